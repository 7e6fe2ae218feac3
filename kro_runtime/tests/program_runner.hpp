// Runs a built program and captures what it printed, for the tests of every program. A suite that
// includes this defines KRO_BENCH_BINARY, the path of the built kro-tests, which `run_program`
// runs; other programs go through `run_binary`.
//
//   const Outcome outcome = run_binary(KRO_GENERATOR_BINARY, {"--version"});
//   EXPECT_EQ(outcome.status, 0);
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "scratch_dir.hpp"

namespace program_test {

struct Outcome {
  int status = -1;  // -1 when a signal ended the program
  int signal = 0;   // the signal that ended it
  std::string out;
  std::string err;
};

// Runs the program `binary` with `args`; `KRO_LOG` is removed from its environment unless
// `log_filter` is given, so log lines never mix into the checked output. A `working_directory`
// makes the program resolve relative paths there.
// With a `stdout_target`, standard output goes to that existing file (a FIFO or a device node
// the test made) instead of being captured.
inline Outcome run_binary(const char* binary, const std::vector<std::string>& args,
                          const char* log_filter = nullptr,
                          const std::filesystem::path& working_directory = {},
                          const std::filesystem::path& stdout_target = {}) {
  const auto dir = std::filesystem::temp_directory_path();
  const auto out_path = dir / ("kro_program_out_" + std::to_string(::getpid()));
  const auto err_path = dir / ("kro_program_err_" + std::to_string(::getpid()));
  const pid_t child = ::fork();
  if (child == 0) {
    const int out = stdout_target.empty()
                        ? ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)
                        : ::open(stdout_target.c_str(), O_WRONLY);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (!working_directory.empty() && ::chdir(working_directory.c_str()) != 0) {
      ::dprintf(2, "cannot enter %s\n", working_directory.c_str());
      ::_exit(127);
    }
    if (log_filter) {
      ::setenv("KRO_LOG", log_filter, 1);
    } else {
      ::unsetenv("KRO_LOG");
    }
    std::vector<char*> argv{const_cast<char*>(binary)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(binary, argv.data());
    ::_exit(127);
  }
  int wait_status = 0;
  ::waitpid(child, &wait_status, 0);
  Outcome outcome;
  outcome.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  outcome.signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
  outcome.out = slurp(out_path);
  outcome.err = slurp(err_path);
  std::filesystem::remove(out_path);
  std::filesystem::remove(err_path);
  return outcome;
}

// Runs kro-tests.
inline Outcome run_program(const std::vector<std::string>& args, const char* log_filter = nullptr,
                           const std::filesystem::path& working_directory = {}) {
  return run_binary(KRO_BENCH_BINARY, args, log_filter, working_directory);
}

}  // namespace program_test
