// The stream the programs' writers put an output file's text into: an `AtomicFile`, with a gzip
// layer (zlib's deflate, gzip framing) between the writer and the file when asked for. The file
// keeps every property of `AtomicFile`; the layer only changes the bytes that reach it, so a
// compressed output is created, checked, committed and cleaned up exactly like a plain one.
//
// Like `AtomicFile` it is a RapidJSON output stream (`Ch`, `Put`, `Flush`). Plain text goes
// straight into the file's buffer; compressed, `Flush` runs the buffered text through the
// compressor without ending the stream, which only `commit` finishes.
//
//   auto out = kro_runtime::OutputStream::create(path, kro_runtime::gzip_path(path));
//   rapidjson::Writer<kro_runtime::OutputStream> writer(*out);
//   ...
//   if (auto done = out->commit(); !done) report(done.error());
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "kro_runtime/atomic_file.hpp"

namespace kro_runtime {

// Whether an output path asks for gzip: it ends in ".gz".
bool gzip_path(std::string_view path);

class OutputStream {
 public:
  using Ch = char;

  // Creates the file (`AtomicFile::create`) and, with `gzip`, the compressor; a compressor that
  // cannot be made fails as `Create` with ENOMEM.
  [[nodiscard]] static std::expected<OutputStream, AtomicFileError> create(std::string path,
                                                                           bool gzip);

  OutputStream(OutputStream&&) noexcept;
  OutputStream& operator=(OutputStream&&) noexcept;
  ~OutputStream();

  void Put(char c) {
    if (deflater_ == nullptr) return file_.Put(c);
    if (used_ == kBufferSize) Flush();
    buffer_[used_++] = c;
  }
  void write(std::string_view text);
  void Flush();

  // Ends the compressed stream, if any, and commits the file (`AtomicFile::commit`).
  [[nodiscard]] std::expected<void, AtomicFileError> commit();
  // The two halves of `commit` (`AtomicFile::finish`, then `AtomicFile::publish`).
  [[nodiscard]] std::expected<void, AtomicFileError> finish();
  [[nodiscard]] std::expected<void, AtomicFileError> publish();

  const std::string& path() const { return file_.path(); }
  bool compressed() const { return deflater_ != nullptr; }

 private:
  struct Deflater;
  static constexpr std::size_t kBufferSize = 1 << 16;

  OutputStream(AtomicFile file, std::unique_ptr<Deflater> deflater);
  // Runs the buffered text, or `input`, through the compressor with zlib's `flush` mode.
  void deflate_buffer(int flush);
  void deflate_input(std::string_view input, int flush);

  AtomicFile file_;
  std::unique_ptr<Deflater> deflater_;  // null: plain text
  std::unique_ptr<char[]> buffer_;      // compressor input; none for plain text
  std::size_t used_ = 0;
  int error_ = 0;  // errno-style code of a compressor failure, kept for `commit`
};

}  // namespace kro_runtime
