// What kro-tests writes arrives or the run fails: standard output that cannot be written, special
// files as outputs, outputs that would replace the snapshot or each other, directories, signals,
// and counts too large to reserve memory for.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "program_runner.hpp"
#include "special_files.hpp"

namespace {

using program_test::is_kind;
using program_test::make_node;
using program_test::Outcome;
using program_test::run_program;
using program_test::ScratchDir;
using program_test::slurp;

// Three phases on eight tiles.
const std::string kSnapshot = std::string(KRO_REFERENCE_DIR) + "/p2p-multicast-loopback.json";

std::size_t entries(const ScratchDir& scratch) {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator(scratch.dir()), {}));
}

TEST(OutputIntegrity, StandardOutputThatCannotBeWrittenIsAFailure) {
  ScratchDir scratch;
  const std::string full = make_node(scratch, "full", S_IFCHR, program_test::kFullMinor);
  const std::vector<std::vector<std::string>> cases = {
      {kSnapshot},
      {kSnapshot, "--phase", "9"},
      {"--help"},
      {"--version"},
  };
  for (const auto& args : cases) {
    const Outcome outcome = program_test::run_binary(KRO_BENCH_BINARY, args, nullptr, {}, full);
    EXPECT_EQ(outcome.status, 1) << args.back();
    EXPECT_EQ(outcome.err,
              "Error: write standard output\n\nCaused by:\n    No space left on device (os error "
              "28)\n")
        << args.back();
  }
  EXPECT_TRUE(is_kind(full, S_IFCHR));
}

// A reader that goes away ends the program through SIGPIPE's default, quietly (`| head -n 1`).
TEST(OutputIntegrity, AClosedPipeEndsTheProgramQuietly) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  ::close(pipe_ends[0]);
  const Outcome outcome = program_test::run_binary(KRO_BENCH_BINARY, {kSnapshot}, nullptr, {},
                                                   "/proc/self/fd/" + std::to_string(pipe_ends[1]));
  ::close(pipe_ends[1]);
  EXPECT_EQ(outcome.signal, SIGPIPE);
  EXPECT_EQ(outcome.err, "");
}

// Outputs that exist and are not regular files are written in place and stay what they are.
TEST(OutputIntegrity, SpecialFilesAreWrittenInPlace) {
  ScratchDir scratch;
  const std::string fifo = make_node(scratch, "results.fifo", S_IFIFO);
  const std::string null = make_node(scratch, "null", S_IFCHR, program_test::kNullMinor);
  const std::string full = make_node(scratch, "full", S_IFCHR, program_test::kFullMinor);

  std::string results;
  std::thread reader([&] { results = slurp(fifo); });
  const Outcome ran = run_program({kSnapshot, "--json", fifo, "--timeline", null});
  reader.join();
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_TRUE(results.starts_with("{\n  \"formatVersion\": 1,")) << results.substr(0, 100);
  EXPECT_TRUE(results.ends_with("}\n"));

  for (const char* option : {"--json", "--timeline"}) {
    const Outcome failed = run_program({kSnapshot, option, full});
    EXPECT_EQ(failed.status, 1) << option;
    EXPECT_EQ(failed.err, "Error: write " + full +
                              "\n\nCaused by:\n    No space left on device (os error 28)\n")
        << option;
  }
  EXPECT_TRUE(is_kind(fifo, S_IFIFO));
  EXPECT_TRUE(is_kind(null, S_IFCHR));
  EXPECT_TRUE(is_kind(full, S_IFCHR));
  EXPECT_EQ(entries(scratch), 3u) << "no temporary file is left";
}

// An output that is the snapshot or the other output, however spelt, is an argument error, found
// before anything runs; the snapshot stays as it was.
TEST(OutputIntegrity, OutputsMayNotReplaceTheSnapshotOrEachOther) {
  ScratchDir scratch;
  const std::string text = slurp(kSnapshot);
  const std::string victim = scratch.write("victim.json", text);
  std::filesystem::create_hard_link(victim, scratch.path("hard.json"));
  struct Case {
    std::vector<std::string> args;
    std::string error;  // first line on standard error
  };
  const std::vector<Case> cases = {
      {{"victim.json", "--json", "victim.json"}, "--json: names the same file as the snapshot"},
      {{"victim.json", "--timeline", "./victim.json"},
       "--timeline: names the same file as the snapshot"},
      {{"victim.json", "--json", "hard.json"}, "--json: names the same file as the snapshot"},
      {{"victim.json", "--json", "./res.json", "--timeline", "res.json"},
       "--json: names the same file as --timeline"},
      {{"victim.json", "--timeline", "sub/../res.json", "--json", scratch.path("res.json")},
       "--json: names the same file as --timeline"},
  };
  std::filesystem::create_directories(scratch.path("sub"));
  for (const Case& c : cases) {
    const Outcome outcome = run_program(c.args, nullptr, scratch.dir());
    EXPECT_EQ(outcome.status, 2) << c.error;
    EXPECT_EQ(outcome.out, "") << c.error;
    EXPECT_EQ(outcome.err.substr(0, outcome.err.find('\n')), c.error);
    EXPECT_EQ(slurp(victim), text) << c.error;
  }
  EXPECT_EQ(entries(scratch), 3u);
}

// A directory as an output fails at start-up, before the header line, naming the path.
TEST(OutputIntegrity, ADirectoryOutputFailsAtStartUp) {
  ScratchDir scratch;
  for (const std::string& path : {std::string("./"), std::string("."), scratch.dir()}) {
    for (const char* option : {"--json", "--timeline"}) {
      const Outcome outcome = run_program({kSnapshot, option, path}, nullptr, scratch.dir());
      EXPECT_EQ(outcome.status, 1) << option << " " << path;
      EXPECT_EQ(outcome.out, "") << option << " " << path;
      EXPECT_EQ(outcome.err,
                "Error: create " + path + "\n\nCaused by:\n    Is a directory (os error 21)\n");
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(scratch.dir()));
}

// SIGINT and SIGTERM while an output's temporary file exists: the file is removed and the
// program ends by the signal. The program waits for the FIFO's reader, with the timeline's
// temporary file made, when the signal comes.
TEST(OutputIntegrity, SignalsLeaveNoTemporaryFile) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    ScratchDir scratch;
    const std::string fifo = make_node(scratch, "results.fifo", S_IFIFO);
    const std::string timeline = scratch.path("timeline.json");
    const pid_t child = ::fork();
    if (child == 0) {
      ::execl(KRO_BENCH_BINARY, KRO_BENCH_BINARY, kSnapshot.c_str(), "--timeline", timeline.c_str(),
              "--json", fifo.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const std::string temporary = timeline + "." + std::to_string(child) + ".tmp";
    // Waits for the program to reach the FIFO, without a time limit of its own: ctest's
    // timeout ends a hung test.
    while (!std::filesystem::exists(temporary)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(child, signal_number);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number)
        << signal_number << ": wait status " << status;
    EXPECT_FALSE(std::filesystem::exists(temporary)) << signal_number;
    EXPECT_EQ(entries(scratch), 1u) << signal_number;
  }
}

// Huge counts are never reserved up front: the run starts and ends on its first failure (a tile
// the phases do not have), leaving no file behind.
TEST(OutputIntegrity, HugeCountsRunInsteadOfAborting) {
  ScratchDir scratch;
  for (const char* iterations : {"18446744073709551615", "4000000000"}) {
    const Outcome outcome =
        run_program({kSnapshot, "--iterations", iterations, "--dump-tile", "99999", "--json",
                     scratch.path("r.json"), "--timeline", scratch.path("t.json")});
    EXPECT_EQ(outcome.status, 1) << iterations;
    EXPECT_EQ(outcome.err, "Error: logical tile 99999 is out of range\n") << iterations;
    EXPECT_TRUE(std::filesystem::is_empty(scratch.dir())) << iterations;
  }
}

}  // namespace
