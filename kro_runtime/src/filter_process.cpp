/*
 * Runs a command with the given text as its standard input and returns what it prints, up to a
 * size limit, together with its exit status. The input is written in full to an in-memory file
 * before the child starts, so the parent only has to read the output pipe afterwards and neither
 * side can block waiting for the other.
 */
#include "kro_runtime/filter_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "kro_runtime/os_error.hpp"

extern char** environ;

namespace kro_runtime {
namespace {

// ENOENT is flagged separately, so a caller can tell a command that was not found from other
// failures.
std::unexpected<FilterError> failure(int error) {
  return std::unexpected(FilterError{error == ENOENT, os_error_text(error)});
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::expected<FilterResult, FilterError> run_filter(const std::vector<std::string>& command,
                                                    std::string_view input,
                                                    std::size_t max_output) {
  const int text = ::memfd_create("filter-input", MFD_CLOEXEC);
  if (text < 0) return failure(errno);
  // The child's descriptor shares this file offset, so without the rewind it would start at the
  // end and read nothing.
  if (!write_all(text, input) || ::lseek(text, 0, SEEK_SET) != 0) {
    const int error = errno;
    ::close(text);
    return failure(error);
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(text);
    return failure(error);
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, text, 0);
  ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  std::vector<char*> argv;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  // Returns the error number itself instead of setting errno. The originals are close-on-exec, so
  // the child keeps only the copies on 0 and 1.
  const int spawned = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(text);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return failure(spawned);
  }

  FilterResult result;
  char buffer[1 << 16];
  bool too_much = false;
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Output of exactly `max_output` bytes still passes.
    if (result.output.size() + static_cast<std::size_t>(n) > max_output) {
      too_much = true;
      ::kill(child, SIGKILL);
      break;
    }
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  // Reaped after a kill too, so no zombie stays behind.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by SIGTERM (15) gives 143, as in a shell.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (too_much) return std::unexpected(FilterError{false, "more output than expected"});
  return result;
}

}  // namespace kro_runtime
