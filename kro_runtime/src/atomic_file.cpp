#include "kro_runtime/atomic_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "kro_runtime/os_error.hpp"
#include "removal_on_signal.hpp"

namespace kro_runtime {
namespace {

// Temporary names carry the process id, and a counter for leftovers of a killed earlier run
// with the same id, so that concurrent runs writing to one directory never share a file.
constexpr int kNameAttempts = 100;

std::unexpected<AtomicFileError> failed(AtomicFileError::Step step, int error) {
  return std::unexpected(AtomicFileError{step, error});
}

// Where the new file goes: a symbolic link to a regular file is followed so that the link stays.
std::string replacement_target(const std::string& path) {
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return path;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string target(resolved);
  std::free(resolved);
  return target;
}

}  // namespace

std::string AtomicFileError::os_error() const { return os_error_text(error_number); }

AtomicFile::AtomicFile(std::string path, std::string target, std::string temporary, int fd)
    : path_(std::move(path)),
      target_(std::move(target)),
      temporary_(std::move(temporary)),
      fd_(fd),
      removal_slot_(temporary_.empty() ? -1 : register_removal_on_signal(temporary_)),
      buffer_(std::make_unique<char[]>(kBufferSize)) {}

std::expected<AtomicFile, AtomicFileError> AtomicFile::create(std::string path) {
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0) {
    if (S_ISDIR(existing.st_mode)) return failed(AtomicFileError::Step::Create, EISDIR);
    if (!S_ISREG(existing.st_mode)) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
      if (fd < 0) return failed(AtomicFileError::Step::Create, errno);
      return AtomicFile(std::move(path), {}, {}, fd);
    }
  }
  std::string target = replacement_target(path);
  const HeldRemovalSignals held;  // until the temporary file is registered for removal
  int error = 0;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string temporary = attempt == 0 ? fmt::format("{}.{}.tmp", target, ::getpid())
                                         : fmt::format("{}.{}-{}.tmp", target, ::getpid(), attempt);
    // 0666 under the umask: the file gets the permissions a plain create would give it.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return AtomicFile(std::move(path), std::move(target), std::move(temporary), fd);
    error = errno;
    if (error != EEXIST) break;
  }
  return failed(AtomicFileError::Step::Create, error);
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      fd_(std::exchange(other.fd_, -1)),
      removal_slot_(std::exchange(other.removal_slot_, -1)),
      buffer_(std::move(other.buffer_)),
      used_(std::exchange(other.used_, 0)),
      error_(std::exchange(other.error_, 0)) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    target_ = std::move(other.target_);
    temporary_ = std::move(other.temporary_);
    fd_ = std::exchange(other.fd_, -1);
    removal_slot_ = std::exchange(other.removal_slot_, -1);
    buffer_ = std::move(other.buffer_);
    used_ = std::exchange(other.used_, 0);
    error_ = std::exchange(other.error_, 0);
  }
  return *this;
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  if (in_place()) return;
  ::unlink(temporary_.c_str());
  unregister_removal_on_signal(std::exchange(removal_slot_, -1));
}

void AtomicFile::write(std::string_view text) {
  while (!text.empty()) {
    if (used_ == kBufferSize) Flush();
    const std::size_t n = std::min(text.size(), kBufferSize - used_);
    std::memcpy(buffer_.get() + used_, text.data(), n);
    used_ += n;
    text.remove_prefix(n);
  }
}

void AtomicFile::Flush() {
  const char* data = buffer_.get();
  std::size_t left = used_;
  used_ = 0;
  while (left > 0 && error_ == 0 && fd_ >= 0) {
    const ssize_t n = ::write(fd_, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = n < 0 ? errno : EIO;
      return;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::expected<void, AtomicFileError> AtomicFile::commit() {
  using Step = AtomicFileError::Step;
  if (fd_ < 0) return failed(Step::Write, EBADF);
  Flush();
  AtomicFileError error{Step::Write, error_};
  // Without the sync a crash soon after the rename could leave an empty file under the path. A
  // file written in place is no file system's file to sync (a FIFO refuses it).
  if (!in_place() && error.error_number == 0 && ::fsync(fd_) != 0) error = {Step::Sync, errno};
  if (::close(fd_) != 0 && error.error_number == 0) error = {Step::Close, errno};
  fd_ = -1;
  if (in_place())
    return error.error_number == 0 ? std::expected<void, AtomicFileError>{}
                                   : std::unexpected(error);
  if (error.error_number == 0 && std::rename(temporary_.c_str(), target_.c_str()) != 0) {
    error = {Step::Rename, errno};
  }
  if (error.error_number != 0) ::unlink(temporary_.c_str());
  // Only now: a signal in between finds the temporary name gone, which does no harm.
  unregister_removal_on_signal(std::exchange(removal_slot_, -1));
  if (error.error_number != 0) return std::unexpected(error);
  return {};
}

std::expected<void, AtomicFileError> write_file_atomically(std::string path,
                                                           std::string_view contents) {
  auto file = AtomicFile::create(std::move(path));
  if (!file) return std::unexpected(file.error());
  file->write(contents);
  return file->commit();
}

}  // namespace kro_runtime
