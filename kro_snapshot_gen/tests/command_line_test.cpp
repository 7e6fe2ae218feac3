// The command line of kro-snapshot-gen: argument errors, help and version, and the output file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "program_runner.hpp"

namespace {

using program_test::Outcome;
using program_test::run_binary;
using program_test::ScratchDir;

// Runs the built generator as a process of its own, so the tests check the exit status and output
// streams that a shell would see.
Outcome generate(const std::vector<std::string>& args) {
  return run_binary(KRO_GENERATOR_BINARY, args);
}

// A table of wrong command lines, each held to the same three checks: status 2, nothing on
// standard output and the exact error text.
TEST(GeneratorCommandLine, BadArgumentsExitWithStatusTwoAndSayWhy) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // the first line on standard error
  };
  // Several rows sit just past a limit: 1473 tiles against 1472, 4149 words against 4148. A 40x40
  // grid needs 40 * 40 = 1600 tiles, above the default 1472. Seed 18446744073709551616 is 2^64,
  // one past the largest 64-bit value. Two phases from 4294967295 would need ID 4294967296, which
  // does not fit in 32 bits. The empty row fails on --transfers because random-mixed is the
  // default pattern.
  const Case cases[] = {
      {{}, "--pattern random-mixed needs --transfers"},
      {{"--pattern", "halo"}, "--pattern halo needs --grid"},
      {{"--pattern", "gaussian"},
       "--pattern: unknown pattern 'gaussian', expected one of random-mixed, halo, all-to-all, "
       "broadcast, gather, pair-friendly"},
      {{"--transfers", "10", "--tiles", "1473"},
       "--tiles 1473 is outside 2..1472: the Z310 card has 1472 tiles and a transfer needs two"},
      {{"--transfers", "10", "--tiles", "1"},
       "--tiles 1 is outside 2..1472: the Z310 card has 1472 tiles and a transfer needs two"},
      {{"--pattern", "gather", "--words", "4149"},
       "--words 4149 is outside 1..4148: one transfer carries at most 4148 words"},
      {{"--pattern", "gather", "--words", "0"},
       "--words 0 is outside 1..4148: one transfer carries at most 4148 words"},
      {{"--pattern", "halo", "--grid", "40x40"},
       "--grid 40x40 needs 1600 tiles, more than the 1472 of --tiles"},
      {{"--pattern", "halo", "--grid", "1x1"}, "--grid 1x1 has fewer than 2 tiles"},
      {{"--pattern", "halo", "--grid", "40"}, "--grid: expected WIDTHxHEIGHT in decimal, got '40'"},
      {{"--pattern", "all-to-all", "--tiles", "8", "--group", "9"},
       "--group 9 is outside 2..8, the tiles of --tiles"},
      {{"--pattern", "pair-friendly", "--tiles", "3", "--transfers", "5"},
       "pair-friendly transfers need two tile pairs, so 4 tiles"},
      {{"--pattern", "halo", "--grid", "2x2", "--transfers", "5"},
       "--transfers does not apply to --pattern halo (only to random-mixed, broadcast, "
       "pair-friendly)"},
      {{"--transfers", "10", "--words", "5"},
       "--words does not apply to --pattern random-mixed (only to halo, all-to-all, broadcast, "
       "gather)"},
      {{"--transfers", "0"}, "--transfers must be at least 1"},
      {{"--transfers", "-5"},
       "--transfers: expected a decimal integer in 0..=4294967295, got '-5'"},
      {{"--transfers", "10", "--seed", "18446744073709551616"},
       "--seed: expected a decimal integer in 0..=18446744073709551615, got "
       "'18446744073709551616'"},
      {{"--transfers", "10", "--phases", "0"}, "--phases must be at least 1"},
      {{"--transfers", "10", "--first-phase", "4294967295", "--phases", "2"},
       "--first-phase 4294967295 with --phases 2 goes beyond phase ID 4294967295"},
      {{"--transfers", "10", "--phase-id", "3", "--phase-id", "3"},
       "--phase-id 3 is given twice: phase IDs are unique in a snapshot"},
      {{"--transfers", "10", "--phase-id", "3", "--phases", "2"}, "--phases excludes --phase-id"},
      {{"--transfers", "10", "--tiles", "8", "--tiles", "9"},
       "--tiles is given 2 times; it may be given once"},
      {{"--transfers", "10", "--no-loopback=true"},
       "--no-loopback takes no value, got '--no-loopback=true'"},
      {{"--transfers", "10", "--output", ""}, "--output needs a file name"},
      {{"--transfers", "10", "extra"},
       "unexpected argument 'extra': the program takes no file name"},
      {{"--transfers", "10", "--outptu", "x.json"},
       "unknown option --outptu (did you mean --output?)"},
      {{"--transfers", "10", "--no-such-option"}, "unknown option --no-such-option"},
      {{"--transfers", "10", "--", "x"},
       "unexpected argument 'x': the program takes no file name"},
      {{"--pattern", "halo", "--grid", "2x2", "--no-paired64"},
       "--no-paired64 does not apply to --pattern halo (only to random-mixed)"},
      {{"--pattern", "gather", "--no-loopback"},
       "--no-loopback does not apply to --pattern gather (only to random-mixed)"},
      {{"--pattern", "pair-friendly", "--transfers", "4", "--no-loopback"},
       "--no-loopback does not apply to --pattern pair-friendly (only to random-mixed)"},
      // A value out of range is told before an option that is missing.
      {{"--pattern", "halo", "--words", "0"},
       "--words 0 is outside 1..4148: one transfer carries at most 4148 words"},
      {{"--pattern", "broadcast", "--tiles", "1"},
       "--tiles 1 is outside 2..1472: the Z310 card has 1472 tiles and a transfer needs two"},
  };
  for (const Case& c : cases) {
    // The checks below do not name the row, so the trace prints its arguments with a failure.
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Outcome outcome = generate(c.args);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    // Whole-string equality also shows that only one error is told, even for rows that break two
    // rules, such as halo with --words 0 and no --grid.
    EXPECT_EQ(outcome.err, c.message + "\nRun with --help for more information.\n");
  }
}

TEST(GeneratorCommandLine, HelpAndVersionGoToStandardOutput) {
  const Outcome version = generate({"--version"});
  EXPECT_EQ(version.status, 0);
  // Compared in full, so a new version number has to be changed here as well.
  EXPECT_EQ(version.out, "kro-snapshot-gen 0.1.0\n");
  const Outcome help = generate({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  // An option with a default shows it after the equals sign, so changing a default, such as 1472
  // for --tiles, fails this test too.
  for (const char* text :
       {"kro-snapshot-gen [OPTIONS]", "--pattern PATTERN=random-mixed", "--tiles TILES=1472",
        "--transfers TRANSFERS", "--grid WxH", "--group K", "--words WORDS", "--phases PHASES=1",
        "--first-phase FIRST_PHASE=0", "--phase-id ID", "--seed SEED=0", "--no-paired64",
        "--no-loopback", "--output PATH"}) {
    // Searching for fragments leaves the order and descriptions of the help text free to change; a
    // miss prints the whole text.
    EXPECT_NE(help.out.find(text), std::string::npos) << text << "\n" << help.out;
  }
}

// The file is replaced as a whole, and a file that cannot be written leaves nothing behind.
TEST(GeneratorCommandLine, OutputReplacesTheFileOrFailsWithStatusOne) {
  ScratchDir scratch;
  const std::string path = scratch.write("snapshot.json", "old contents");
  // Gather needs no --transfers: four tiles give 4 - 1 = 3 transfers, one from each other tile to
  // the collecting one.
  const Outcome written = generate({"--pattern", "gather", "--tiles", "4", "--output", path});
  EXPECT_EQ(written.status, 0) << written.err;
  EXPECT_EQ(written.out, "");
  // Only the opening is compared, enough to show that the old contents are gone without tying this
  // test to the generated transfers.
  EXPECT_TRUE(program_test::slurp(path).starts_with(
      "{\"schema_version\": 3, \"tile_count\": 4, \"phases\": ["));
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(scratch.dir())) {
    files.push_back(entry.path().filename().string());
  }
  // A temporary file left beside the target would be a second entry and break the equality.
  EXPECT_EQ(files, std::vector<std::string>{"snapshot.json"});

  // The directory is never created, so not even a temporary file can be made beside the target.
  const std::string missing = scratch.path("missing") + "/snapshot.json";
  const Outcome failed = generate({"--pattern", "gather", "--tiles", "4", "--output", missing});
  // Status 1 tells a failed write from the argument errors above, which end with 2.
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  // The message names the path as it was given, not a temporary file; error 2 is ENOENT.
  EXPECT_EQ(failed.err, "Error: write " + missing +
                            "\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

}  // namespace
