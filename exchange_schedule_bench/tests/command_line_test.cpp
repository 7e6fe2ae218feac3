/*
 * Runs the program with one argument list at a time and compares its exit status, standard output
 * and standard error with what users are promised. The CommandLine tests cover the parser, which
 * refuses bad arguments with status 2. The Startup tests cover what follows a successful parse:
 * status 1 with an "Error:" report when the settings or the snapshot are unusable, otherwise
 * status 0 with a header, one line per selected phase and a total. Inputs are small snapshots
 * written to a scratch directory, or the example file with three phases.
 */
#include <gtest/gtest.h>

#include <regex>

#include "program_runner.hpp"

namespace {

using program_test::Outcome;
using program_test::run_program;
using program_test::ScratchDir;

// A valid snapshot without phases: it loads and passes validation, so a failure in a test that
// uses it comes from the arguments, and there is nothing to schedule.
const std::string kEmptySnapshot = R"({"schema_version":3,"tile_count":4,"phases":[]})";
// The header test below relies on this file's 1472 tiles and on its phases 0, 12 and 5 standing in
// that order.
const std::string kExample = std::string(KRO_EXAMPLES_DIR) + "/three_phases.json";

// The texts are looked up as substrings, so options may be reordered or added freely, but
// rewording one of these texts or wrapping it over two lines fails the test.
TEST(CommandLine, HelpListsEveryArgumentOnStandardOutput) {
  for (const char* flag : {"--help", "-h"}) {
    const Outcome help = run_program({flag});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    for (const char* text :
         {"Replay and validate production exchange scheduling without KRO hardware",
          "kro-tests [OPTIONS] SNAPSHOT",
          "JSON snapshot written by kro-trivial-test --export-exchange-schedule",
          "--phase PHASES",
          "Restrict the benchmark to these physical exchange phase IDs",
          "--warmup WARMUP=0",
          "Untimed scheduler/codegen runs before measurement",
          "--iterations ITERATIONS=1",
          "Timed scheduler/codegen runs per selected phase",
          "--first-iteration-only",
          "Ignore sender addresses after the first Repeat iteration. This reproduces the unsafe "
          "scheduler behavior used before Repeat-aware memory-element hazard checking",
          "--select-widths",
          "Include the production comparison of ordinary and paired transfers",
          "--replay-cache Needs: --select-widths",
          "Populate the production recipe cache before timing, then measure replay",
          "--relocate-by RELOCATE_BY=0 Needs: --replay-cache",
          "Relocate every source/destination by this many bytes after cache warmup",
          "--dump-tile DUMP_TILE",
          "Decode the generated exchange program for this logical tile",
          "--threads N",
          "-V,--version"}) {
      EXPECT_NE(help.out.find(text), std::string::npos) << text << "\n" << help.out;
    }
  }
}

// The output is compared whole, so a new program version has to be entered here as well.
TEST(CommandLine, VersionGoesToStandardOutput) {
  for (const char* flag : {"--version", "-V"}) {
    const Outcome version = run_program({flag});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "kro-tests 0.1.0\n");
    EXPECT_EQ(version.err, "");
  }
}

TEST(CommandLine, ArgumentErrorsExitWithStatusTwo) {
  ScratchDir scratch;
  const std::string snapshot = scratch.write("empty.json", kEmptySnapshot);
  // These lists cover a missing or second snapshot, unmet requirements, malformed or missing
  // numbers, repeated options, flags given a value and unknown options. 4294967296 and
  // 18446744073709551616 are one above the 32-bit and 64-bit maximum. "--relocate-by 0" is refused
  // without --replay-cache although 0 is the default, because the requirement follows from the
  // option being given and not from its value.
  const std::vector<std::vector<std::string>> refused = {
      {},
      {snapshot, "other.json"},
      {snapshot, "--replay-cache"},
      {snapshot, "--relocate-by", "16"},
      {snapshot, "--relocate-by", "0"},
      {snapshot, "--select-widths", "--relocate-by", "16"},
      {snapshot, "--phase", "3,7"},
      {snapshot, "--phase", "3", "7"},
      {snapshot, "--phase"},
      {snapshot, "--phase", "-1"},
      {snapshot, "--phase", "+1"},
      {snapshot, "--phase", "0x10"},
      {snapshot, "--phase", "4294967296"},
      {snapshot, "--relocate-by", "4294967296"},
      {snapshot, "--warmup", "x"},
      {snapshot, "--warmup", "1.5"},
      {snapshot, "--iterations", "18446744073709551616"},
      {snapshot, "--dump-tile", "-3"},
      {snapshot, "--warmup", "1", "--warmup", "2"},
      {snapshot, "--dump-tile", "1", "--dump-tile", "1"},
      {snapshot, "--select-widths", "--select-widths"},
      {snapshot, "--first-iteration-only=false"},
      {snapshot, "--first-iteration-only=true"},
      {snapshot, "--select-widths="},
      {snapshot, "--select-widths", "--replay-cache={}"},
      {snapshot, "--help=1"},
      {snapshot, "--version=true"},
      {snapshot, "--bogus"},
      {snapshot, "-p", "3"},
  };
  for (const auto& args : refused) {
    const Outcome outcome = run_program(args);
    std::string joined;
    for (const auto& arg : args) joined += arg + " ";
    // Only the status and the choice of stream are checked here; the wording of the messages is
    // pinned by the next test.
    EXPECT_EQ(outcome.status, 2) << joined << "\n" << outcome.err;
    EXPECT_EQ(outcome.out, "") << joined;
    EXPECT_NE(outcome.err, "") << joined;
  }
  // After "--" the same text is a snapshot path, not a flag with a value.
  const Outcome path = run_program({"--", "--select-widths=true"});
  // Status 1 shows that parsing succeeded and opening the file failed.
  EXPECT_EQ(path.status, 1);
  EXPECT_TRUE(path.err.starts_with("Error: open --select-widths=true\n")) << path.err;
}

// The parser's words are replaced where they leave the user guessing; the ranges told are the
// ones that run.
TEST(CommandLine, ArgumentErrorsSayWhatToMend) {
  ScratchDir scratch;
  const std::string snapshot = scratch.write("empty.json", kEmptySnapshot);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{snapshot, "--warmup", "1", "--warmup", "2"},
       "--warmup is given 2 times; it may be given once"},
      {{snapshot, "--select-widths", "--select-widths"},
       "--select-widths is given 2 times; it may be given once"},
      {{snapshot, "x", "--jsn", "out.json"}, "unknown option --jsn (did you mean --json?)"},
      {{snapshot, "--iter", "3"}, "unknown option --iter (did you mean --iterations?)"},
      {{snapshot, "--bogus"}, "unknown option --bogus"},
      // Too short to guess from: no suggestion.
      {{snapshot, "-p", "3"}, "unknown option -p"},
      {{snapshot, "--x"}, "unknown option --x"},
      {{snapshot, "--csv=\x1b[31mred", "--cvs=\x1b"}, "unknown option --cvs (did you mean --csv?)"},
      {{snapshot, "--\x1b[2J"}, "unknown option --\\u001b[2J"},
      {{snapshot, "other.json"}, "unexpected argument 'other.json': SNAPSHOT is already given"},
      // After "--" nothing is an option, whatever it looks like.
      {{"--", snapshot, "--iterations", "1"},
       "unexpected argument '--iterations': SNAPSHOT is already given"},
      {{snapshot, "--json"}, "--json needs a value: --json PATH"},
      {{snapshot, "--json="}, "--json needs a value: --json PATH"},
      {{snapshot, "--headroom", "0"},
       "--headroom: expected a decimal integer in 1..=18446744073709551615, got '0'"},
      {{snapshot, "--headroom", "-1"},
       "--headroom: expected a decimal integer in 1..=18446744073709551615, got '-1'"},
      {{snapshot, "--iterations", "-1"},
       "--iterations: expected a decimal integer in 1..=18446744073709551615, got '-1'"},
      {{snapshot, "--threads", "1025"},
       "--threads: expected a decimal integer in 0..=1024, got '1025'"},
      {{snapshot, "--threads", "two"},
       "--threads: expected a decimal integer in 0..=1024, got 'two'"},
      {{snapshot, "--threads", "2", "--threads", "2"},
       "--threads is given 2 times; it may be given once"},
  };
  for (const Case& c : cases) {
    // Prints the argument list with a failure, since the loop would otherwise not tell which case
    // broke.
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Outcome outcome = run_program(c.args);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    // Standard error is compared whole, so exactly one complaint may appear, followed by the hint.
    EXPECT_EQ(outcome.err, c.message + "\nRun with --help for more information.\n");
  }
}

TEST(CommandLine, RequirementsHoldWhenTheRequiredOptionsAreGiven) {
  ScratchDir scratch;
  const std::string snapshot = scratch.write("empty.json", kEmptySnapshot);
  // The counterpart of the refused lists: "--relocate-by 0" passes once both options it depends on
  // are there. The last list takes the largest 32-bit phase ID and the largest 64-bit tile number,
  // one below the values that overflow, and also puts an option in its "=" form ahead of the
  // snapshot.
  const std::vector<std::vector<std::string>> accepted = {
      {snapshot, "--select-widths", "--replay-cache", "--relocate-by", "16"},
      {snapshot, "--select-widths", "--replay-cache", "--relocate-by", "0"},
      {snapshot, "--select-widths", "--replay-cache"},
      {"--phase=4294967295", snapshot, "--select-widths", "--dump-tile", "18446744073709551615"},
  };
  for (const auto& args : accepted) {
    const Outcome outcome = run_program(args);
    // Only the missing phase is left to complain about.
    EXPECT_TRUE(outcome.status == 0 || outcome.err ==
                                           "Error: snapshot does not contain phase "
                                           "4294967295\n")
        << args.back() << "\n"
        << outcome.err;
    // The check above looks only at the error text when the status is not 0, so a refusal by the
    // parser is ruled out separately.
    EXPECT_NE(outcome.status, 2) << outcome.err;
  }
}

TEST(Startup, HeaderAndTotalLinesFrameAnEmptyRun) {
  ScratchDir scratch;
  const std::string snapshot = scratch.write("empty.json", kEmptySnapshot);
  const Outcome outcome = run_program({snapshot});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  // The path becomes part of the pattern, where a dot matches any character, itself included. The
  // total time varies between runs, so only its shape is fixed: digits, a point and three
  // decimals.
  const std::regex expected("snapshot=" + snapshot +
                            " tiles=4 phases=0 warmup=0 iterations=1 repeatAware=true\n"
                            "totalMs=[0-9]+\\.[0-9]{3}\n");
  // regex_match has to cover the whole output, so an extra line anywhere fails the test.
  EXPECT_TRUE(std::regex_match(outcome.out, expected)) << outcome.out;
}

TEST(Startup, HeaderCountsSelectedPhasesAndEchoesTheSettings) {
  struct Case {
    std::vector<std::string> args;
    std::string header;
    std::vector<std::string> phases;  // report lines between header and total, in this order
  };
  // Report lines follow the order of the snapshot, not of the command line or of the IDs: without
  // a selection the phases come as 0, 12, 5, and "--phase 12 --phase 0" still reports 0 before 12.
  // The last case also shows that --first-iteration-only turns repeatAware to false and may
  // precede the snapshot.
  const Case cases[] = {
      {{kExample}, "tiles=1472 phases=3 warmup=0 iterations=1 repeatAware=true", {"0", "12", "5"}},
      {{kExample, "--phase", "12", "--warmup", "3", "--iterations", "7"},
       "tiles=1472 phases=1 warmup=3 iterations=7 repeatAware=true",
       {"12"}},
      {{"--first-iteration-only", kExample, "--phase", "12", "--phase", "0"},
       "tiles=1472 phases=2 warmup=0 iterations=1 repeatAware=false",
       {"0", "12"}},
  };
  for (const Case& c : cases) {
    const Outcome outcome = run_program(c.args);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    std::string reports;
    for (const std::string& phase : c.phases) {
      // The middle of the line is left open but cannot cross a newline, so each phase needs a line
      // of its own that ends in PASS.
      reports += "phase=" + phase + " [^\\n]* invariants=PASS\n";
    }
    const std::regex expected("snapshot=" + kExample + " " + c.header + "\n" + reports +
                              "totalMs=[0-9]+\\.[0-9]{3}\n");
    EXPECT_TRUE(std::regex_match(outcome.out, expected)) << outcome.out;
  }
}

TEST(Startup, EmptyLogFilterStillRuns) {
  ScratchDir scratch;
  const std::string snapshot = scratch.write("empty.json", kEmptySnapshot);
  // An empty filter must neither stop the program nor put anything ahead of the header on standard
  // output.
  const Outcome outcome = run_program({snapshot}, "");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_TRUE(outcome.out.starts_with("snapshot=")) << outcome.out;
}

// Each failure prints exactly its report on standard error, nothing on standard output.
TEST(Startup, FailuresPrintTheirErrorAndExitWithStatusOne) {
  ScratchDir scratch;
  const std::string empty = scratch.write("empty.json", kEmptySnapshot);
  const std::string missing = scratch.path("missing.json");
  const std::string blank = scratch.write("blank.json", "");
  // The text breaks off inside a string on its third line; the blank, the quote and "pha" make up
  // the column 5 that the expected error names.
  const std::string truncated =
      scratch.write("truncated.json", "{\"schema_version\": 3,\n \"tile_count\": 4,\n \"pha");
  const std::string no_tiles =
      scratch.write("no_tiles.json", R"({"schema_version":3,"tile_count":0,"phases":[]})");
  // Both the version and the tile count are unacceptable here, and the expected error names the
  // version, so this pins that the version is checked first.
  const std::string old_schema =
      scratch.write("old.json", R"({"schema_version":2,"tile_count":0,"phases":[]})");
  // 70000 does not fit in 16 bits, so this fails while parsing, before validation; column 38 is
  // the number's last digit.
  const std::string wide =
      scratch.write("wide.json", R"({"schema_version":3,"tile_count":70000,"phases":[]})");
  // The second iteration's address is unaligned: validation sees it even when only the first
  // iteration is kept afterwards.
  const std::string second_iteration = scratch.write(
      "second.json",
      R"({"schema_version":3,"tile_count":4,"phases":[{"phase":1,"transfers":[)"
      R"({"source":0,"source_addresses":[0,6],"destinations":[{"tile":1,"address":0}],"words":4,"width":"Word32"}]}]})");
  // Phase 7 is present, so a selection can mix a known ID with a missing one.
  const std::string phases = scratch.write(
      "phases.json",
      R"({"schema_version":3,"tile_count":4,"phases":[{"phase":7,"transfers":[]},{"phase":3,"transfers":[]}]})");

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Several cases pin the order of the checks. Zero iterations is reported although the file is
  // missing too, so the settings are checked before the file is opened. A repeated phase 5 counts
  // as a duplicate even though the empty snapshot lacks it, so duplicates are checked before
  // presence. When 9 and 2 are both missing, the error names 2, the lower ID, although it was
  // given second. A directory can be opened but not read, so its error says "parse" and not
  // "open".
  const Case cases[] = {
      {{missing, "--iterations", "0"}, "Error: --iterations must be nonzero\n"},
      {{missing},
       "Error: open " + missing + "\n\nCaused by:\n    No such file or directory (os error 2)\n"},
      {{scratch.dir()},
       "Error: parse " + scratch.dir() + "\n\nCaused by:\n    Is a directory (os error 21)\n"},
      {{blank},
       "Error: parse " + blank +
           "\n\nCaused by:\n    EOF while parsing a value at line 1 column 0\n"},
      {{truncated},
       "Error: parse " + truncated +
           "\n\nCaused by:\n    EOF while parsing a string at line 3 column 5\n"},
      {{wide},
       "Error: parse " + wide +
           "\n\nCaused by:\n    invalid value: integer `70000`, expected u16 at line 1 column "
           "38\n"},
      {{no_tiles},
       "Error: invalid exchange-schedule snapshot: tile count 0 is outside the Z310 topology\n"},
      {{old_schema},
       "Error: invalid exchange-schedule snapshot: unsupported schema version 2 (expected 3)\n"},
      {{second_iteration, "--first-iteration-only"},
       "Error: invalid exchange-schedule snapshot: phase 1 transfer 0 has unaligned source "
       "address 0x6\n"},
      {{empty, "--phase", "5", "--phase", "5"}, "Error: --phase contains a duplicate phase ID\n"},
      {{phases, "--phase", "7", "--phase", "7"}, "Error: --phase contains a duplicate phase ID\n"},
      {{phases, "--phase", "9", "--phase", "2"}, "Error: snapshot does not contain phase 2\n"},
      {{phases, "--phase", "7", "--phase", "4"}, "Error: snapshot does not contain phase 4\n"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = run_program(c.args);
    EXPECT_EQ(outcome.status, 1) << c.args.front();
    EXPECT_EQ(outcome.err, c.err) << c.args.front();
    // Nothing on standard output means that these checks, the phase selection among them, are done
    // before the header line is printed.
    EXPECT_EQ(outcome.out, "") << c.args.front();
  }
}

}  // namespace
