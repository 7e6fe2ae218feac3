// The bytes of an input file, read through a bounded buffer: plain text as it stands, or a gzip
// stream (one or more members, recognised by its magic bytes whatever the file's name)
// decompressed on the way. Readers of untrusted files stream from it, so memory follows what they
// keep, not what the file holds; a cap on the bytes delivered stops a decompression bomb or an
// endless device early.
//
//   auto input = InputBytes::open("results.json.gz", {.max_bytes = 1 << 30});
//   char buffer[65536];
//   while (std::size_t n = input->read(buffer, sizeof buffer)) consume(buffer, n);
//   if (!input->error().empty()) fail(input->error());
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <string>

namespace kro_runtime {

struct InputLimits {
  // Bytes delivered (after decompression) beyond which reading stops with an error.
  std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max();
};

class InputBytes {
 public:
  // Opens `path` for reading; the error is the operating system's text.
  [[nodiscard]] static std::expected<InputBytes, std::string> open(const std::string& path,
                                                                   InputLimits limits = {});
  // Reads from an open descriptor, which stays open and the caller's.
  explicit InputBytes(int fd, InputLimits limits = {});

  InputBytes(InputBytes&&) noexcept;
  InputBytes& operator=(InputBytes&&) noexcept;
  ~InputBytes();

  // Up to `size` bytes into `buffer`; 0 at the end of the input or after an error.
  std::size_t read(char* buffer, std::size_t size);

  // Empty while all is well; otherwise what went wrong: an operating-system error, "gzip: ..." for
  // a damaged or cut compressed stream or data after it, or "more than N bytes" past the cap.
  const std::string& error() const;
  // The errno of a failed read, 0 for other errors.
  int os_error() const;
  // Bytes delivered so far.
  std::uint64_t delivered() const;
  // Whether reading stopped at `max_bytes`.
  bool exceeded_limit() const;

 private:
  struct State;
  explicit InputBytes(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kro_runtime
