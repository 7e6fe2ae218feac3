#include "kro_runtime/atomic_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "kro_runtime/os_error.hpp"

namespace kro_runtime {
namespace {

// Temporary names carry the process id, and a counter for leftovers of a killed earlier run
// with the same id, so that concurrent runs writing to one directory never share a file.
constexpr int kNameAttempts = 100;

std::unexpected<AtomicFileError> failed(AtomicFileError::Step step, int error) {
  return std::unexpected(AtomicFileError{step, error});
}

}  // namespace

std::string AtomicFileError::os_error() const { return os_error_text(error_number); }

AtomicFile::AtomicFile(std::string path, std::string temporary, int fd)
    : path_(std::move(path)),
      temporary_(std::move(temporary)),
      fd_(fd),
      buffer_(std::make_unique<char[]>(kBufferSize)) {}

std::expected<AtomicFile, AtomicFileError> AtomicFile::create(std::string path) {
  int error = 0;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string temporary = attempt == 0 ? fmt::format("{}.{}.tmp", path, ::getpid())
                                         : fmt::format("{}.{}-{}.tmp", path, ::getpid(), attempt);
    // 0666 under the umask: the file gets the permissions a plain create would give it.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return AtomicFile(std::move(path), std::move(temporary), fd);
    error = errno;
    if (error != EEXIST) break;
  }
  return failed(AtomicFileError::Step::Create, error);
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)),
      temporary_(std::move(other.temporary_)),
      fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      used_(std::exchange(other.used_, 0)),
      error_(std::exchange(other.error_, 0)) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    temporary_ = std::move(other.temporary_);
    fd_ = std::exchange(other.fd_, -1);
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
  ::unlink(temporary_.c_str());
  fd_ = -1;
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
    if (n < 0) {
      error_ = errno;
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
  // Without the sync a crash soon after the rename could leave an empty file under the path.
  if (error.error_number == 0 && ::fsync(fd_) != 0) error = {Step::Sync, errno};
  if (::close(fd_) != 0 && error.error_number == 0) error = {Step::Close, errno};
  fd_ = -1;
  if (error.error_number == 0 && std::rename(temporary_.c_str(), path_.c_str()) != 0) {
    error = {Step::Rename, errno};
  }
  if (error.error_number != 0) {
    ::unlink(temporary_.c_str());
    return std::unexpected(error);
  }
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
