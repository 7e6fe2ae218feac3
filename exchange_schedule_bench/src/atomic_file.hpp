// An output file that appears at its path complete or not at all, for the optional JSON outputs
// (--timeline, --json) of a run that may still fail after they were started.
//
// The text goes to a temporary file beside the path (same directory, so the final rename stays
// on one file system); `commit` flushes it to disk and renames it over the path. A file that is
// dropped without a successful commit removes its temporary file, so a failed run leaves nothing
// behind. The class is also a RapidJSON output stream (`Put`, `Flush`), buffered, so writers can
// stream into it without building the document in memory.
//
//   auto file = AtomicFile::create("results.json");
//   rapidjson::Writer<AtomicFile> writer(*file);
//   ...
//   if (auto done = file->commit(); !done) return std::unexpected(done.error());
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "error_report.hpp"

namespace exchange_schedule_bench {

class AtomicFile {
 public:
  using Ch = char;

  // Creates the temporary file. Fails with "create {path}" and the operating-system error.
  static std::expected<AtomicFile, ErrorReport> create(std::string path);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  void Put(char c) {
    if (used_ == kBufferSize) Flush();
    buffer_[used_++] = c;
  }
  void write(std::string_view text);
  // Hands the buffered text to the operating system. The first write error is kept for `commit`.
  void Flush();

  // Flushes, syncs and closes the temporary file and renames it over the path. Fails with
  // "write {path}" and the first operating-system error of any of these steps (the temporary
  // file is then removed). At most once.
  std::expected<void, ErrorReport> commit();

  const std::string& path() const { return path_; }
  const std::string& temporary_path() const { return temporary_; }

 private:
  static constexpr std::size_t kBufferSize = 1 << 16;

  AtomicFile(std::string path, std::string temporary, int fd);
  void discard();

  std::string path_;
  std::string temporary_;
  int fd_ = -1;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  int error_ = 0;  // errno of the first failed write
};

}  // namespace exchange_schedule_bench
