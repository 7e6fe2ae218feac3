// Special files for the tests, made in their own scratch directory: a FIFO, or a character device
// node with the numbers of the kernel's null (1, 3) or full (1, 7) device. Never a real /dev path:
// a regression that replaced the file would replace the system's node.
//
//   const std::string full = make_node(scratch, "full", S_IFCHR, kFullMinor);
//   EXPECT_TRUE(is_kind(full, S_IFCHR));
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "scratch_dir.hpp"

namespace program_test {

inline constexpr unsigned kNullMinor = 3;  // writes vanish
inline constexpr unsigned kFullMinor = 7;  // writes fail with ENOSPC

inline std::string make_node(const ScratchDir& scratch, const std::string& name, mode_t type,
                             unsigned minor = kNullMinor) {
  const std::string path = scratch.path(name);
  const int made = type == S_IFIFO ? ::mkfifo(path.c_str(), 0600)
                                   : ::mknod(path.c_str(), S_IFCHR | 0600, ::makedev(1, minor));
  EXPECT_EQ(made, 0) << path << ": " << std::strerror(errno);
  return path;
}

// Whether `path` itself (a link not followed) is of `type` (S_IFIFO, S_IFCHR, S_IFLNK, ...).
inline bool is_kind(const std::string& path, mode_t type) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && (status.st_mode & S_IFMT) == type;
}

}  // namespace program_test
