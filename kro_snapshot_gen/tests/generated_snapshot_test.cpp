// What kro-snapshot-gen writes: snapshots that kro-tests schedules, for every pattern, and the same
// bytes for the same arguments.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "program_runner.hpp"

namespace {

using program_test::Outcome;
using program_test::run_binary;
using program_test::run_program;
using program_test::ScratchDir;

Outcome generate(const std::vector<std::string>& args) {
  return run_binary(KRO_GENERATOR_BINARY, args);
}

// "phase=ID transfers=N" of every report line.
std::vector<std::string> reported_phases(const std::string& out) {
  std::vector<std::string> phases;
  std::istringstream text(out);
  std::string line;
  while (std::getline(text, line)) {
    if (!line.ends_with(" invariants=PASS")) continue;
    const auto end = line.find(' ', line.find(" transfers=") + 1);
    phases.push_back(line.substr(0, end));
  }
  return phases;
}

// The transfer list of phase `id` in a written snapshot.
std::string transfers_of(const std::string& snapshot, int id) {
  const std::string opening = "{\"phase\": " + std::to_string(id) + ", \"transfers\": [";
  const auto start = snapshot.find(opening);
  if (start == std::string::npos) return "";
  const auto list = start + opening.size();
  return snapshot.substr(list, snapshot.find("]}", list) - list);
}

TEST(GeneratedSnapshot, EveryPatternAtASmallSizeIsScheduledByKroTests) {
  struct Case {
    std::vector<std::string> generator;
    std::vector<std::string> benchmark;  // options of kro-tests
    std::vector<std::string> phases;     // expected report lines, up to the transfer count
  };
  const Case cases[] = {
      {{"--tiles", "64", "--transfers", "100", "--phases", "2", "--seed", "3"},
       {},
       {"phase=0 transfers=100", "phase=1 transfers=100"}},
      // Without the two flags both runs below fail: width selection refuses Paired64 input, and a
      // loopback cut to its first iteration is invalid.
      {{"--tiles", "64", "--transfers", "100", "--no-paired64", "--no-loopback"},
       {"--select-widths"},
       {"phase=0 transfers=100"}},
      {{"--tiles", "64", "--transfers", "100", "--no-paired64", "--no-loopback"},
       {"--first-iteration-only"},
       {"phase=0 transfers=100"}},
      {{"--pattern", "halo", "--tiles", "16", "--grid", "4x4", "--first-phase", "7"},
       {},
       {"phase=7 transfers=48"}},
      {{"--pattern", "all-to-all", "--tiles", "16", "--group", "6", "--words", "40"},
       {},
       {"phase=0 transfers=30"}},
      {{"--pattern", "broadcast", "--tiles", "16", "--transfers", "4", "--group", "8"},
       {},
       {"phase=0 transfers=4"}},
      {{"--pattern", "gather", "--tiles", "16", "--phase-id", "9", "--phase-id", "2"},
       {},
       {"phase=9 transfers=15", "phase=2 transfers=15"}},
      {{"--pattern", "pair-friendly", "--tiles", "16", "--transfers", "20"},
       {"--select-widths"},
       {"phase=0 transfers=20"}},
  };
  ScratchDir scratch;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.generator));
    std::vector<std::string> args = c.generator;
    args.insert(args.end(), {"--output", scratch.path("generated.json")});
    const Outcome generated = generate(args);
    ASSERT_EQ(generated.status, 0) << generated.err;
    EXPECT_EQ(generated.out + generated.err, "");

    std::vector<std::string> run = {scratch.path("generated.json")};
    run.insert(run.end(), c.benchmark.begin(), c.benchmark.end());
    const Outcome scheduled = run_program(run);
    EXPECT_EQ(scheduled.status, 0) << scheduled.err;
    EXPECT_EQ(reported_phases(scheduled.out), c.phases) << scheduled.out;
  }
}

TEST(GeneratedSnapshot, SameArgumentsGiveTheSameBytes) {
  // Pinned: the generator's draws and the per-phase seeds must not depend on the machine.
  const Outcome tiny = generate(
      {"--pattern", "gather", "--tiles", "3", "--words", "2", "--phases", "2", "--seed", "7"});
  ASSERT_EQ(tiny.status, 0) << tiny.err;
  EXPECT_EQ(tiny.out,
            R"({"schema_version": 3, "tile_count": 3, "phases": [
  {"phase": 0, "transfers": [
    {"source": 1, "source_addresses": [65568], "destinations": [{"tile": 0, "address": 393272}], "words": 2, "width": "Word32"},
    {"source": 2, "source_addresses": [65560], "destinations": [{"tile": 0, "address": 393296}], "words": 2, "width": "Word32"}
  ]},
  {"phase": 1, "transfers": [
    {"source": 1, "source_addresses": [65560], "destinations": [{"tile": 0, "address": 393248}], "words": 2, "width": "Word32"},
    {"source": 2, "source_addresses": [65576], "destinations": [{"tile": 0, "address": 393256}], "words": 2, "width": "Word32"}
  ]}
]}
)");

  const std::vector<std::string> args = {
      "--tiles", "200", "--transfers", "300", "--phase-id", "4", "--phase-id", "12", "--seed", "5"};
  const Outcome first = generate(args);
  const Outcome second = generate(args);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, second.out);

  ScratchDir scratch;
  std::vector<std::string> to_file = args;
  to_file.insert(to_file.end(), {"--output", scratch.path("out.json")});
  ASSERT_EQ(generate(to_file).status, 0);
  EXPECT_EQ(program_test::slurp(scratch.path("out.json")), first.out);

  // A phase depends on the seed and its own ID, not on the phases beside it.
  const Outcome alone =
      generate({"--tiles", "200", "--transfers", "300", "--first-phase", "12", "--seed", "5"});
  EXPECT_NE(transfers_of(first.out, 12), "");
  EXPECT_EQ(transfers_of(alone.out, 12), transfers_of(first.out, 12));
  EXPECT_NE(transfers_of(first.out, 4), transfers_of(first.out, 12));

  const Outcome other_seed = generate({"--tiles", "200", "--transfers", "300", "--phase-id", "4",
                                       "--phase-id", "12", "--seed", "6"});
  EXPECT_NE(other_seed.out, first.out);
}

// The bundled example is exactly what examples/regenerate.sh writes: a change of the generator
// that would change the example shows here.
TEST(GeneratedSnapshot, BundledExampleIsWhatItsCommandWrites) {
  const Outcome generated =
      generate({"--transfers", "300", "--phase-id", "0", "--phase-id", "12", "--phase-id", "5",
                "--seed", "1", "--no-paired64", "--no-loopback"});
  ASSERT_EQ(generated.status, 0) << generated.err;
  EXPECT_TRUE(generated.out ==
              program_test::slurp(std::string(KRO_EXAMPLES_DIR) + "/three_phases.json"))
      << "examples/three_phases.json differs from the output of examples/regenerate.sh";
}

}  // namespace
