/*
 * Replaces a file as a whole by filling a temporary one beside it and renaming that over the
 * target. Each step runs only if the one before it succeeded: create, set permissions, write,
 * flush, close, rename. A failure after creation removes the temporary file and returns the
 * system's error text.
 */
#include "atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace kro_snapshot_gen {
namespace {

std::string os_error(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

}  // namespace

std::expected<void, std::string> write_file_atomically(const std::string& path,
                                                       std::string_view contents) {
  // The temporary file lies in the target's directory: rename is atomic only within one file
  // system.
  std::vector<char> temporary(path.begin(), path.end());
  for (const char c : std::string_view(".tmp-XXXXXX")) temporary.push_back(c);
  temporary.push_back('\0');
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return std::unexpected(os_error(errno));
  // The error number is passed by value, so it is read before close and unlink can overwrite
  // errno.
  const auto fail = [&](int error) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(temporary.data());
    return std::unexpected(os_error(error));
  };
  // mkstemp creates the file for its owner only; a snapshot is an ordinary file.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(fd, 0666 & ~mask) != 0) return fail(errno);
  // write may take fewer bytes than asked, so each round resumes at `done`.
  for (std::size_t done = 0; done < contents.size();) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that after a crash the name does not point at data that never
  // reached the disk.
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    // `fail` would close the descriptor a second time, so this path only unlinks.
    const int error = errno;
    ::unlink(temporary.data());
    return std::unexpected(os_error(error));
  }
  if (std::rename(temporary.data(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.data());
    return std::unexpected(os_error(error));
  }
  return {};
}

}  // namespace kro_snapshot_gen
