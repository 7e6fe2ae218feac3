// An output file that appears at its path complete or not at all: readers see what was there
// before until `commit`, then the whole new text, and a program that fails on the way leaves
// nothing behind.
//
// The text goes to a temporary file beside the path (same directory, so the final rename stays
// on one file system); `commit` flushes it, syncs it to disk and renames it over the path. A file
// dropped without a successful commit removes its temporary file. The class is also a RapidJSON
// output stream (`Ch`, `Put`, `Flush`), buffered, so writers can stream a document into it
// without building it in memory. A failure is a plain value, the step and the operating-system
// error, so that each program words its own message.
//
// A path that exists and is not a regular file once symbolic links are followed (a FIFO, a
// terminal, a device, /dev/stdout, a shell's process substitution /dev/fd/N) is written in place,
// streaming, without a temporary file or a rename: replacing it would break the reader or destroy
// the node. A symbolic link keeps the link, a dangling one too: the file it leads to is written. A
// directory is refused when the file is created (EISDIR), and so is a file that may not be
// replaced: one with no write permission for anyone (EACCES, as `sort -o` refuses it), an
// immutable or append-only one, another user's in a sticky directory (EPERM). A replaced file
// keeps its mode, and its owner where permitted; a hard link to it keeps the old text. The
// temporary file's name, "{name}.{pid}.tmp", is shortened to fit the file system's name limit;
// leftovers of a killed run (whose process is gone) are removed when the path is written again.
// Temporary files are removed when the file is dropped, and by every signal whose default action
// ends the program (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ, SIGALRM, SIGUSR1, ...) and
// on an abort, which then end the program as they would have.
//
//   auto file = kro_runtime::AtomicFile::create("results.json");
//   rapidjson::Writer<kro_runtime::AtomicFile> writer(*file);
//   ...
//   if (auto done = file->commit(); !done) report(done.error().step, done.error().os_error());
//
//   kro_runtime::write_file_atomically("snapshot.json", text);  // a text that is already whole
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kro_runtime {

struct AtomicFileError {
  // `Create` is the temporary file's; the others belong to `commit` (a write error is kept until
  // then).
  enum class Step { Create, Write, Sync, Close, Rename };

  Step step = Step::Create;
  int error_number = 0;  // errno

  // "No such file or directory (os error 2)"
  std::string os_error() const;
};

class AtomicFile {
 public:
  using Ch = char;

  // Creates the temporary file, with the permissions a plain create of the path would give it,
  // or opens a special file for writing in place (which waits for a FIFO's reader).
  [[nodiscard]] static std::expected<AtomicFile, AtomicFileError> create(std::string path);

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

  // Flushes, syncs and closes the temporary file and renames it over the path (`finish`, then
  // `publish`). Fails with the first step that failed and its error (the temporary file is then
  // removed). At most once; a second call fails as a write with EBADF.
  [[nodiscard]] std::expected<void, AtomicFileError> commit();

  // The two halves of `commit`, for a program that writes several files and publishes them only
  // when all of them are complete: `finish` flushes, syncs and closes the temporary file, which
  // stays (and is still removed when the file is dropped or a signal ends the program);
  // `publish` renames it over the path and syncs the directory, so the rename survives a crash.
  // A file written in place is complete with `finish`. Each at most once, in this order;
  // otherwise they fail as a write with EBADF.
  [[nodiscard]] std::expected<void, AtomicFileError> finish();
  [[nodiscard]] std::expected<void, AtomicFileError> publish();

  const std::string& path() const { return path_; }
  // Empty when the file is written in place.
  const std::string& temporary_path() const { return temporary_; }
  bool in_place() const { return temporary_.empty(); }

 private:
  static constexpr std::size_t kBufferSize = 1 << 16;

  AtomicFile(std::string path, std::string target, std::string temporary, int fd);
  void discard();
  // Removes the temporary file if it is still there, and forgets its registration.
  void drop_temporary();

  std::string path_;    // as given
  std::string target_;  // what the temporary file is renamed over: the path, links followed
  std::string temporary_;
  int fd_ = -1;
  int removal_slot_ = -1;  // registration of the temporary file for removal on a signal
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  int error_ = 0;  // errno of the first failed write
  bool finished_ = false;
  bool published_ = false;
  bool holds_temporary_ = false;  // the temporary file exists and is this object's to remove
};

// Writes `contents` through an `AtomicFile`: on failure `path` is left as it was and no temporary
// file remains.
[[nodiscard]] std::expected<void, AtomicFileError> write_file_atomically(std::string path,
                                                                         std::string_view contents);

}  // namespace kro_runtime
