#include "kro_runtime/atomic_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "kro_runtime/os_error.hpp"
#include "removal_on_signal.hpp"

namespace kro_runtime {
namespace {

// Temporary names carry the process id, and a counter for leftovers of a killed earlier run
// with the same id, so that concurrent runs writing to one directory never share a file.
constexpr int kNameAttempts = 100;
// Links followed at most to find what a path names, as the kernel's own limit.
constexpr int kMostLinks = 40;

std::unexpected<AtomicFileError> failed(AtomicFileError::Step step, int error) {
  return std::unexpected(AtomicFileError{step, error});
}

std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Where the new file goes: symbolic links are followed, a dangling one too, so that the link
// stays and the file it names is written.
std::string replacement_target(const std::string& path) {
  std::string target = path;
  for (int hop = 0; hop < kMostLinks; ++hop) {
    struct stat link {};
    if (::lstat(target.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return target;
    std::string text(static_cast<std::size_t>(link.st_size > 0 ? link.st_size : 4096) + 1, '\0');
    const ssize_t n = ::readlink(target.c_str(), text.data(), text.size());
    if (n < 0 || static_cast<std::size_t>(n) >= text.size()) return target;
    text.resize(static_cast<std::size_t>(n));
    target = text.starts_with('/') ? text : directory_of(target) + "/" + text;
  }
  return target;
}

// The temporary file's name in the target's directory: "{name}.{pid}.tmp", or with "-{attempt}"
// after the pid, the name shortened so that the whole stays within the file system's limit.
std::string temporary_name(const std::string& target, int attempt) {
  const std::string suffix = attempt == 0 ? fmt::format(".{}.tmp", ::getpid())
                                          : fmt::format(".{}-{}.tmp", ::getpid(), attempt);
  std::string name = name_of(target);
  const long limit = ::pathconf(directory_of(target).c_str(), _PC_NAME_MAX);
  const std::size_t most = limit > 0 ? static_cast<std::size_t>(limit) : 255;
  if (name.size() + suffix.size() > most)
    name.resize(most > suffix.size() ? most - suffix.size() : 0);
  const std::string directory = target.find('/') == std::string::npos ? "" : directory_of(target);
  return (directory.empty() ? "" : (directory == "/" ? "/" : directory + "/")) + name + suffix;
}

// A temporary file of an earlier run that was killed (SIGKILL, a power cut) has the pid of a
// process that is gone: such leftovers of this target are removed. A live process's, or one
// whose pid was reused, is left alone.
void remove_leftovers(const std::string& target) {
  const std::string prefix = name_of(temporary_name(target, 0));
  // "{name}." with the name as the temporary names shorten it.
  const std::string stem = prefix.substr(0, prefix.rfind('.', prefix.size() - 5) + 1);
  std::error_code error;
  for (std::filesystem::directory_iterator it(directory_of(target), error), end;
       !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(stem) || !name.ends_with(".tmp")) continue;
    const std::string middle = name.substr(stem.size(), name.size() - stem.size() - 4);
    const std::string pid_text = middle.substr(0, middle.find('-'));
    if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos ||
        pid_text.size() > 9) {
      continue;
    }
    const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
    if (pid == ::getpid() || pid <= 0) continue;
    if (::kill(pid, 0) != 0 && errno == ESRCH) ::unlink(it->path().c_str());
  }
}

// What may not be replaced although it could be opened: a file nobody may write (as `sort -o`
// refuses one), an immutable or append-only file, another user's file in a sticky directory.
// Found before the run, so that no benchmark is measured for an output that cannot land.
int replacement_refused(const std::string& target, const struct stat& existing) {
  if ((existing.st_mode & 0222) == 0) return EACCES;
  const int fd = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0) {
    int flags = 0;
    const bool known = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    ::close(fd);
    if (known && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0) return EPERM;
  }
  struct stat directory {};
  if (::geteuid() != 0 && ::stat(directory_of(target).c_str(), &directory) == 0 &&
      (directory.st_mode & S_ISVTX) != 0 && existing.st_uid != ::geteuid() &&
      directory.st_uid != ::geteuid()) {
    return EPERM;
  }
  return 0;
}

// Makes the rename durable: the directory entry is on disk too. File systems that cannot sync a
// directory (EINVAL) have nothing to do.
int sync_directory(const std::string& target) {
  const int fd = ::open(directory_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  const int result = ::fsync(fd) == 0 || errno == EINVAL || errno == EROFS ? 0 : errno;
  ::close(fd);
  return result;
}

}  // namespace

std::string AtomicFileError::os_error() const { return os_error_text(error_number); }

AtomicFile::AtomicFile(std::string path, std::string target, std::string temporary, int fd)
    : path_(std::move(path)),
      target_(std::move(target)),
      temporary_(std::move(temporary)),
      fd_(fd),
      removal_slot_(temporary_.empty() ? -1 : register_removal_on_signal(temporary_)),
      buffer_(std::make_unique<char[]>(kBufferSize)),
      holds_temporary_(!temporary_.empty()) {}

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
  struct stat replaced {};
  const bool replacing = ::stat(target.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode);
  if (replacing) {
    if (const int refused = replacement_refused(target, replaced); refused != 0) {
      return failed(AtomicFileError::Step::Create, refused);
    }
  }
  remove_leftovers(target);
  const HeldRemovalSignals held;  // until the temporary file is registered for removal
  int error = 0;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string temporary = temporary_name(target, attempt);
    // 0666 under the umask: a new file gets the permissions a plain create would give it.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      if (replacing) {
        // A replaced file keeps what its owner set: its mode, and its owner where that may be
        // given (a user cannot give a file away; root can).
        ::fchmod(fd, replaced.st_mode & 07777);
        if (::fchown(fd, replaced.st_uid, replaced.st_gid) != 0) {
          // Not permitted: the new file is the writer's own, with the old mode.
        }
      }
      return AtomicFile(std::move(path), std::move(target), std::move(temporary), fd);
    }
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
      error_(std::exchange(other.error_, 0)),
      finished_(std::exchange(other.finished_, true)),
      published_(std::exchange(other.published_, true)),
      holds_temporary_(std::exchange(other.holds_temporary_, false)) {}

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
    finished_ = std::exchange(other.finished_, true);
    published_ = std::exchange(other.published_, true);
    holds_temporary_ = std::exchange(other.holds_temporary_, false);
  }
  return *this;
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  drop_temporary();
}

void AtomicFile::drop_temporary() {
  if (std::exchange(holds_temporary_, false)) ::unlink(temporary_.c_str());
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

std::expected<void, AtomicFileError> AtomicFile::finish() {
  using Step = AtomicFileError::Step;
  if (fd_ < 0 || finished_) return failed(Step::Write, EBADF);
  Flush();
  AtomicFileError error{Step::Write, error_};
  // Without the sync a crash soon after the rename could leave an empty file under the path. A
  // file written in place is no file system's file to sync (a FIFO refuses it).
  if (!in_place() && error.error_number == 0 && ::fsync(fd_) != 0) error = {Step::Sync, errno};
  if (::close(fd_) != 0 && error.error_number == 0) error = {Step::Close, errno};
  fd_ = -1;
  finished_ = true;
  if (error.error_number != 0) {
    drop_temporary();
    return std::unexpected(error);
  }
  return {};
}

std::expected<void, AtomicFileError> AtomicFile::publish() {
  using Step = AtomicFileError::Step;
  if (!finished_ || published_) return failed(Step::Write, EBADF);
  published_ = true;
  if (in_place()) return {};
  AtomicFileError error{Step::Rename, 0};
  if (std::rename(temporary_.c_str(), target_.c_str()) == 0) {
    holds_temporary_ = false;
  } else {
    error.error_number = errno;
  }
  // Only now: a signal in between finds the temporary name gone, which does no harm.
  drop_temporary();
  if (error.error_number == 0) {
    if (const int sync_error = sync_directory(target_); sync_error != 0) {
      error = {Step::Sync, sync_error};
    }
  }
  if (error.error_number != 0) return std::unexpected(error);
  return {};
}

std::expected<void, AtomicFileError> AtomicFile::commit() {
  if (auto finished = finish(); !finished) return finished;
  return publish();
}

std::expected<void, AtomicFileError> write_file_atomically(std::string path,
                                                           std::string_view contents) {
  auto file = AtomicFile::create(std::move(path));
  if (!file) return std::unexpected(file.error());
  file->write(contents);
  return file->commit();
}

}  // namespace kro_runtime
