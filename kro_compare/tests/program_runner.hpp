// Runs a built program (kro-compare, or kro-tests to make results) and captures what it printed.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace compare_test {

// The default status -1 is also what `run` reports for a child that did not exit by itself, for
// example one ended by a signal.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The child sends its output to two files instead of pipes, so a program that prints a lot cannot
// block on a full pipe. An `execv` that fails ends the child with status 127.
inline Outcome run(const char* binary, const std::vector<std::string>& args) {
  const auto dir = std::filesystem::temp_directory_path();
  // The process ID keeps test processes running at the same time out of each other's files. Calls
  // within one process reuse the same two names, so they must not overlap.
  const auto out_path = dir / ("kro_compare_out_" + std::to_string(::getpid()));
  const auto err_path = dir / ("kro_compare_err_" + std::to_string(::getpid()));
  const pid_t child = ::fork();
  if (child == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::unsetenv("KRO_LOG");
    // The pointers borrow from `binary` and `args`, which outlive the `execv` call. The list must
    // end with a null pointer.
    std::vector<char*> argv{const_cast<char*>(binary)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(binary, argv.data());
    ::_exit(127);
  }
  int wait_status = 0;
  ::waitpid(child, &wait_status, 0);
  // The files are read only after the wait, when the child has finished writing them.
  Outcome outcome;
  outcome.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  outcome.out = slurp(out_path);
  outcome.err = slurp(err_path);
  std::filesystem::remove(out_path);
  std::filesystem::remove(err_path);
  return outcome;
}

// A scratch directory, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir()
      : path_(std::filesystem::temp_directory_path() /
              ("kro_compare_test_" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }

  std::string write(const std::string& name, const std::string& contents) const {
    const auto file = path_ / name;
    std::ofstream(file, std::ios::binary) << contents;
    return file.string();
  }
  std::string path(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace compare_test
