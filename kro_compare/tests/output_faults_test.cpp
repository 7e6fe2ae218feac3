// Every program's output files under faults: a full file system, a closed or broken standard
// output, signals, a file size limit, a read-only destination, a newline in the path, a dangling
// link. Whatever happens, a run that succeeded left a complete new file, a run that failed left
// the old one byte for byte, and no temporary file remains.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gunzip.hpp"
#include "program_runner.hpp"
#include "results_text.hpp"

namespace {

namespace fs = std::filesystem;
using program_test::Outcome;
using program_test::ScratchDir;
using program_test::slurp;

// Three phases on eight tiles: quick to run.
const std::string kSnapshot = std::string(KRO_REFERENCE_DIR) + "/p2p-multicast-loopback.json";
const std::string kOld = "the old file\n";

struct OutputKind {
  std::string name;
  std::string file;  // the output's file name
  std::function<std::vector<std::string>(const std::string& output, const std::string& results)>
      command;  // the program and its arguments
  std::function<bool(const std::string& text)> complete;
};

std::vector<std::string> bench(std::vector<std::string> args) {
  args.insert(args.begin(), {KRO_BENCH_BINARY, kSnapshot});
  return args;
}

bool json_document(const std::string& text) {
  return text.starts_with("{") && text.ends_with("}\n");
}

const std::vector<OutputKind>& kinds() {
  static const std::vector<OutputKind> all = {
      {"results JSON", "r.json",
       [](const std::string& out, const std::string&) {
         return bench({"--iterations", "3", "--json", out});
       },
       json_document},
      {"results JSON gzip", "r.json.gz",
       [](const std::string& out, const std::string&) {
         return bench({"--iterations", "3", "--json", out});
       },
       [](const std::string& text) {
         const auto plain = program_test::gunzip(text);
         return plain && json_document(*plain);
       }},
      {"CSV", "r.csv",
       [](const std::string& out, const std::string&) {
         return bench({"--iterations", "3", "--csv", out});
       },
       [](const std::string& text) {
         return text.starts_with("phase,") && std::ranges::count(text, '\n') == 4;
       }},
      {"Markdown", "r.md",
       [](const std::string& out, const std::string&) {
         return bench({"--iterations", "3", "--markdown", out});
       },
       [](const std::string& text) { return text.find("| phase |") != std::string::npos; }},
      {"timeline", "t.json",
       [](const std::string& out, const std::string&) {
         return bench({"--iterations", "3", "--timeline", out});
       },
       [](const std::string& text) { return text.starts_with("{") && text.ends_with("]}"); }},
      {"generated snapshot", "s.json",
       [](const std::string& out, const std::string&) {
         return std::vector<std::string>{
             KRO_GENERATOR_BINARY, "--tiles", "64", "--transfers", "3000", "--output", out};
       },
       json_document},
      {"plot", "p.svg",
       [](const std::string& out, const std::string& results) {
         return std::vector<std::string>{KRO_COMPARE_BINARY, results, results, "--plot", out};
       },
       [](const std::string& text) {
         const auto end = text.find_last_not_of(" \n");
         return text.find("<svg") != std::string::npos && end != std::string::npos &&
                text.substr(0, end + 1).ends_with("</svg>");
       }},
  };
  return all;
}

Outcome run(std::vector<std::string> command) {
  const std::string program = command.front();
  command.erase(command.begin());
  return program_test::run_binary(program.c_str(), command);
}

// Runs the command through bash with `prefix` before it (a redirection, a limit) and `suffix`
// after it (a pipe); the status is the program's.
Outcome run_shell(const std::vector<std::string>& command, const std::string& prefix,
                  const std::string& suffix = "") {
  std::vector<std::string> args = {"-c", prefix + " \"$@\" " + suffix + "; exit ${PIPESTATUS[0]}",
                                   "bash"};
  args.insert(args.end(), command.begin(), command.end());
  return program_test::run_binary("/bin/bash", args);
}

// The program started, `signal_number` sent once its temporary file exists, and waited for.
int run_and_signal(const std::vector<std::string>& command, const fs::path& dir,
                   int signal_number) {
  const pid_t child = ::fork();
  if (child == 0) {
    // No core file from SIGQUIT in the output's folder.
    const struct rlimit no_core { 0, 0 };
    ::setrlimit(RLIMIT_CORE, &no_core);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> argv;
    for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(child, &status, WNOHANG) == child) return status;
    bool temporary = false;
    for (const auto& entry : fs::directory_iterator(dir)) {
      temporary = temporary || entry.path().filename().string().ends_with(".tmp");
    }
    if (temporary) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(child, signal_number);
  ::waitpid(child, &status, 0);
  return status;
}

// Names in `dir` that end in ".tmp".
std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".tmp")) found.push_back(name);
  }
  return found;
}

// Whatever the run's end: a success left a complete file, a failure the old one, and nothing
// else is left behind.
void expect_sound(const OutputKind& kind, const std::string& fault, const fs::path& dir,
                  const std::string& path, bool succeeded) {
  const std::string what = kind.name + ", " + fault;
  EXPECT_EQ(temporaries(dir), std::vector<std::string>{}) << what;
  const std::string text = slurp(path);
  if (succeeded) {
    EXPECT_TRUE(kind.complete(text)) << what << ": " << text.size() << " bytes";
  } else {
    EXPECT_EQ(text, kOld) << what;
  }
}

class OutputFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    results_ = scratch_.write("results.json", compare_test::results_text({compare_test::Phase{}}));
    fs::create_directories(dir_);
  }
  // The output's folder with only the old file in it.
  std::string fresh(const OutputKind& kind) {
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
    const std::string path = (dir_ / kind.file).string();
    scratch_.write("out/" + kind.file, kOld);
    return path;
  }

  ScratchDir scratch_;
  fs::path dir_ = fs::path(scratch_.dir()) / "out";
  std::string results_;
};

TEST_F(OutputFaults, StandardOutputClosedOrGoneReplacesNothingHalfWay) {
  for (const OutputKind& kind : kinds()) {
    const std::string path = fresh(kind);
    const Outcome closed = run_shell(kind.command(path, results_), "", ">&-");
    expect_sound(kind, "closed standard output", dir_, path, closed.status == 0);
    // A program that reports on standard output fails; the generator with --output prints
    // nothing there and succeeds.
    if (kind.name != "generated snapshot") {
      EXPECT_NE(closed.status, 0) << kind.name;
    }

    fresh(kind);
    const Outcome cut = run_shell(kind.command(path, results_), "", "| head -c 10 >/dev/null");
    expect_sound(kind, "| head -c 10", dir_, path, cut.status == 0);
  }
}

TEST_F(OutputFaults, SignalsAndFileSizeLimitsLeaveNoTemporaryFile) {
  for (const OutputKind& kind : kinds()) {
    std::string path = fresh(kind);
    std::vector<std::string> command = kind.command(path, results_);
    // Long enough for the signal to find the run under way.
    if (command.front() == KRO_BENCH_BINARY) command[3] = "400";
    const int status = run_and_signal(command, dir_, SIGQUIT);
    expect_sound(kind, "SIGQUIT", dir_, path, WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // `ulimit -f 1`: a write beyond 1 KiB raises SIGXFSZ, which ends the program.
    fresh(kind);
    const Outcome limited = run_shell(kind.command(path, results_), "ulimit -f 1;");
    expect_sound(kind, "ulimit -f 1", dir_, path, limited.status == 0);
  }
}

TEST_F(OutputFaults, DestinationsAreRespected) {
  for (const OutputKind& kind : kinds()) {
    // A file nobody may write is refused, as `sort -o` refuses it, before any work.
    std::string path = fresh(kind);
    ::chmod(path.c_str(), 0444);
    const Outcome read_only = run(kind.command(path, results_));
    EXPECT_NE(read_only.status, 0) << kind.name;
    EXPECT_NE(read_only.err.find("Permission denied"), std::string::npos)
        << kind.name << ": " << read_only.err;
    expect_sound(kind, "read-only", dir_, path, false);

    // A replaced file keeps its mode.
    path = fresh(kind);
    ::chmod(path.c_str(), 0600);
    EXPECT_EQ(run(kind.command(path, results_)).status, 0) << kind.name;
    expect_sound(kind, "mode 0600", dir_, path, true);
    struct stat replaced {};
    ::stat(path.c_str(), &replaced);
    EXPECT_EQ(replaced.st_mode & 0777, 0600u) << kind.name;

    // A newline in the path is part of the name, never anything more.
    fresh(kind);
    const std::string odd = (dir_ / ("a\nb" + kind.file)).string();
    EXPECT_EQ(run(kind.command(odd, results_)).status, 0) << kind.name;
    EXPECT_TRUE(kind.complete(slurp(odd))) << kind.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2)
        << kind.name;

    // A dangling link is written through: the link stays, its target appears.
    fresh(kind);
    const std::string link = (dir_ / ("link-" + kind.file)).string();
    const std::string target = (dir_ / ("target-" + kind.file)).string();
    ASSERT_EQ(::symlink(("target-" + kind.file).c_str(), link.c_str()), 0);
    EXPECT_EQ(run(kind.command(link, results_)).status, 0) << kind.name;
    EXPECT_TRUE(fs::is_symlink(link)) << kind.name;
    EXPECT_TRUE(kind.complete(slurp(target))) << kind.name;
    EXPECT_EQ(temporaries(dir_), std::vector<std::string>{}) << kind.name;
  }
}

// A small tmpfs filled up: every output fails and keeps the old file. Mounting needs root.
TEST_F(OutputFaults, AFullFileSystemKeepsTheOldFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=256k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  for (const OutputKind& kind : kinds()) {
    const std::string path = fresh(kind);
    // The rest of the space taken, less than a block left.
    const std::string filler = (dir_ / "filler").string();
    std::string block(4096, 'x');
    if (FILE* f = std::fopen(filler.c_str(), "w")) {
      while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
      }
      std::fclose(f);
    }
    const Outcome full = run(kind.command(path, results_));
    EXPECT_NE(full.status, 0) << kind.name;
    EXPECT_NE(full.err.find("No space left on device"), std::string::npos)
        << kind.name << ": " << full.err;
    expect_sound(kind, "full file system", dir_, path, false);
  }
  ::umount(dir_.c_str());
}

// The plot may not replace what it compares: a results file, or a file of a results folder.
TEST_F(OutputFaults, ThePlotNeverReplacesAnInput) {
  const std::string kept = slurp(results_);
  const Outcome self = run({KRO_COMPARE_BINARY, results_, results_, "--plot", results_});
  EXPECT_EQ(self.status, 2);
  EXPECT_EQ(self.err, "kro-compare: --plot: names the same file as BASE\n");
  fs::create_directories(dir_ / "base");
  const std::string inside = (dir_ / "base" / "x.json").string();
  scratch_.write("out/base/x.json", kept);
  const Outcome folder = run(
      {KRO_COMPARE_BINARY, (dir_ / "base").string(), (dir_ / "base").string(), "--plot", inside});
  EXPECT_EQ(folder.status, 2);
  EXPECT_EQ(folder.err, "kro-compare: --plot: names the same file as BASE file x.json\n");
  EXPECT_EQ(slurp(results_), kept);
  EXPECT_EQ(slurp(inside), kept);
}

}  // namespace
