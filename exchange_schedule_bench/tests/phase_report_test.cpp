// The per-phase output of the built program: report lines, tile dumps and their failures.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "program_runner.hpp"
#include "report_text.hpp"

namespace {

using report_text::mask_timings;

using program_test::Outcome;
using program_test::run_program;
using program_test::ScratchDir;

const std::string kExample = std::string(KRO_EXAMPLES_DIR) + "/three_phases.json";

// One phase without transfers on eight tiles, written in array form.
const std::string kIdleSnapshot = R"([3, 8, [[9, []]]])";

// Two small transfers on eight tiles: 7 -> 2, and 5 -> {4, 0}.
const std::string kSmallSnapshot =
    R"({"schema_version": 3, "tile_count": 8, "phases": [)"
    R"([11, [[7, [64], [[2, 128]], 3, "Word32"], [5, [0], [[4, 4], [0, 8]], 60, "Word32"]]]]})";

// Millisecond figures differ from run to run; everything else must not. A figure that is not
// written with exactly three decimals stays unmasked and fails the comparison.
std::string header(const std::string& path, int phases, int warmup, int iterations) {
  // The tile count is fixed at 8, which fits the idle and small snapshots above but not just any
  // input. A run given neither --warmup nor --iterations is expected to print 0 and 1 for them.
  return "snapshot=" + path + " tiles=8 phases=" + std::to_string(phases) +
         " warmup=" + std::to_string(warmup) + " iterations=" + std::to_string(iterations) +
         " repeatAware=true\n";
}

// Keys stand in the order the report line prints them, because the tests compare the whole output
// as one string.
const std::string kMaskedTimings =
    "scheduleCodegenMinMs=* scheduleCodegenMedianMs=* scheduleCodegenP95Ms=* "
    "scheduleCodegenMaxMs=* validationMedianMs=*";

// The values of one report line by key.
std::map<std::string, std::string> fields(const std::string& line) {
  std::map<std::string, std::string> out;
  std::istringstream words(line);
  std::string word;
  while (words >> word) {
    // Splits at the first equals sign, so a value may contain another. For a word with none, npos
    // + 1 wraps to 0 and the whole word becomes both key and value.
    const auto equals = word.find('=');
    out[word.substr(0, equals)] = word.substr(equals + 1);
  }
  return out;
}

std::vector<std::string> report_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream text(out);
  std::string line;
  while (std::getline(text, line)) {
    // The suffix drops the header, dump and totalMs lines. A phase that did not end in PASS would
    // be missing here, so callers check the number of lines first.
    if (line.ends_with(" invariants=PASS")) lines.push_back(line);
  }
  return lines;
}

TEST(PhaseReport, PhaseWithoutTransfersReportsIdlePrograms) {
  ScratchDir scratch;
  const std::string snapshot = scratch.write("idle.json", kIdleSnapshot);
  const Outcome outcome = run_program({snapshot, "--warmup", "1", "--iterations", "2"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  // A total of 8 row words with a maximum of 1 over eight tiles means one word for each tile, even
  // with nothing to transfer. The fingerprint is a literal, so a change to the generated rows that
  // alters it needs a new value here.
  EXPECT_EQ(mask_timings(outcome.out),
            header(snapshot, 1, 1, 2) +
                "phase=9 transfers=0 destinations=0 initialHorizonCycles=0 horizonCycles=0 "
                "endpointLowerBoundCycles=0 lowerBoundGapCycles=0 neighborhoodImprovements=0 "
                "rowWords=8 maximumRowWords=1 " +
                kMaskedTimings + " reused=false rowFingerprint=76851c49d5f50150 invariants=PASS\n" +
                "totalMs=*\n");
}

// Expected values worked out independently for this snapshot.
TEST(PhaseReport, SmallPhaseDumpsItsTileBeforeTheReportLine) {
  ScratchDir scratch;
  const std::string snapshot = scratch.write("small.json", kSmallSnapshot);
  const Outcome outcome = run_program({snapshot, "--dump-tile", "0"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // Tile 0 receives the second transfer, index 1: 60 words in cycles 57 to 117. The word lines
  // join without gaps, each starting where the one before ends, and the five of them match
  // maximumRowWords=5. The gap is 175 - 60 = 115, and the three destinations are one from the
  // first transfer plus two from the second.
  EXPECT_EQ(mask_timings(outcome.out),
            header(snapshot, 1, 0, 1) +
                "phase=11 logicalTile=0 transfer=1 Receive cycles=57..117 memoryEnd=122 "
                "address=0x8 words=60\n"
                "phase=11 logicalTile=0\n"
                "word+0 cycles=0..5 IncomingControl(IncomingControl { stream: Xpic, value: 130 })\n"
                "word+1 cycles=5..57 IncomingControl(IncomingControl { stream: Pic, value: 2 })\n"
                "word+2 cycles=57..65 IncomingControl(IncomingControl { stream: Xpic, value: 1600 "
                "})\n"
                "word+3 cycles=65..122 Delay\n"
                "word+4 cycles=122..122 Return\n"
                "\n"
                "phase=11 transfers=2 destinations=3 initialHorizonCycles=175 horizonCycles=175 "
                "endpointLowerBoundCycles=60 lowerBoundGapCycles=115 neighborhoodImprovements=0 "
                "rowWords=24 maximumRowWords=5 " +
                kMaskedTimings + " reused=false rowFingerprint=0786222c4e1917c5 invariants=PASS\n" +
                "totalMs=*\n");
}

TEST(PhaseReport, DumpTileBeyondTheTilesFailsBeforeAnyDumpLine) {
  ScratchDir scratch;
  const std::string snapshot = scratch.write("small.json", kSmallSnapshot);
  // Eight tiles are numbered 0 to 7, so 8 is the first value out of range.
  const Outcome outcome = run_program({snapshot, "--dump-tile", "8"});
  EXPECT_EQ(outcome.status, 1);
  // The header is already out when the tile is refused; no dump, report or total line follows it.
  EXPECT_EQ(outcome.out, header(snapshot, 1, 0, 1));
  EXPECT_EQ(outcome.err, "Error: logical tile 8 is out of range\n");
}

// Two processes, each with a warm-up and several timed runs that must agree with their first,
// print the same lines apart from the timings.
TEST(PhaseReport, ExampleReportsAreTheSameInEveryProcess) {
  const std::vector<std::string> args = {kExample, "--warmup", "1", "--iterations", "3"};
  const Outcome first = run_program(args);
  const Outcome second = run_program(args);
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(second.status, 0) << second.err;
  // Cycle counts and fingerprints are not masked, so a schedule that depended on anything
  // particular to one process, such as memory addresses, would show up here.
  EXPECT_EQ(mask_timings(first.out), mask_timings(second.out));

  const auto lines = report_lines(first.out);
  // Must stop the test on a mismatch, since the loop below indexes sizes by line and a fourth line
  // would read past its end.
  ASSERT_EQ(lines.size(), 3u) << first.out;
  // Phase, transfers and destinations of the example, in snapshot order.
  const std::vector<std::vector<std::string>> sizes = {
      {"0", "300", "763"}, {"12", "300", "749"}, {"5", "300", "794"}};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Not const, because operator[] on a map inserts missing keys. A missing key yields an empty
    // string, on which std::stod throws, so an absent number fails the test too.
    auto f = fields(lines[i]);
    EXPECT_EQ((std::vector{f["phase"], f["transfers"], f["destinations"]}), sizes[i]);
    const auto number = [&](const char* key) { return std::stod(f[key]); };
    // The search keeps a candidate only when it is shorter than the greedy start.
    EXPECT_LE(number("horizonCycles"), number("initialHorizonCycles")) << lines[i];
    // The gap is clamped at zero, so a horizon below the bound would not print a negative figure.
    EXPECT_EQ(number("lowerBoundGapCycles"),
              std::max(0.0, number("horizonCycles") - number("endpointLowerBoundCycles")));
    EXPECT_LE(number("maximumRowWords"), number("rowWords"));
    // These are the printed figures, rounded to three decimals. Rounding can make neighbours equal
    // but cannot swap them, hence LE rather than LT.
    EXPECT_LE(number("scheduleCodegenMinMs"), number("scheduleCodegenMedianMs"));
    EXPECT_LE(number("scheduleCodegenMedianMs"), number("scheduleCodegenP95Ms"));
    EXPECT_LE(number("scheduleCodegenP95Ms"), number("scheduleCodegenMaxMs"));
    EXPECT_EQ(f["reused"], "false");
    // Only the form is checked: exactly 16 lowercase hex digits, with leading zeros kept as in
    // 0786222c4e1917c5.
    EXPECT_TRUE(std::regex_match(f["rowFingerprint"], std::regex("[0-9a-f]{16}"))) << lines[i];
  }
}

// The bundled example is an ordinary-transfer capture without Repeat loopback, so every option
// of the command line runs on it.
TEST(PhaseReport, ExampleRunsWithEveryOption) {
  struct Case {
    std::vector<std::string> options;
    const char* reused;
  };
  // Reuse is expected only in the rows with --replay-cache; --select-widths alone still reports
  // false.
  const Case cases[] = {
      {{}, "false"},
      {{"--select-widths"}, "false"},
      {{"--select-widths", "--replay-cache"}, "true"},
      {{"--select-widths", "--replay-cache", "--relocate-by", "4096"}, "true"},
      {{"--first-iteration-only"}, "false"},
      {{"--dump-tile", "0"}, "false"},
      {{"--warmup", "1", "--iterations", "5"}, "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    std::vector<std::string> args = {kExample};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Outcome outcome = run_program(args);
    // A failed ASSERT leaves the whole test, so the remaining rows do not run after it.
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    const auto lines = report_lines(outcome.out);
    ASSERT_EQ(lines.size(), 3u) << outcome.out;
    // Snapshot order, not numeric order: 12 comes before 5.
    const char* phases[] = {"0", "12", "5"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
      auto f = fields(lines[i]);
      EXPECT_EQ(f["phase"], phases[i]);
      EXPECT_EQ(f["reused"], c.reused) << lines[i];
    }
    // The size check comes first because the first row has no options to index. The name check is
    // still needed, as the --select-widths and --replay-cache row also has two entries.
    if (c.options.size() == 2 && c.options[0] == "--dump-tile") {
      for (const char* phase : phases) {
        // The newline is part of the match: it picks the heading of the dump and not a transfer
        // line, which goes on after the tile number.
        const std::string dump = "phase=" + std::string(phase) + " logicalTile=0\n";
        EXPECT_NE(outcome.out.find(dump), std::string::npos) << outcome.out;
      }
    }
  }
}

TEST(PhaseReport, SingleTimedRunGivesOneFigureFourTimes) {
  // Without --iterations there is one timed run, and with a single sample the minimum, median,
  // 95th percentile and maximum are all that sample. The --phase option cuts the three report
  // lines of the example to one.
  const Outcome outcome = run_program({kExample, "--phase", "12"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const auto lines = report_lines(outcome.out);
  ASSERT_EQ(lines.size(), 1u);
  auto f = fields(lines[0]);
  // Compared as printed text, so the figures must agree to the last decimal.
  EXPECT_EQ(f["scheduleCodegenMinMs"], f["scheduleCodegenMedianMs"]);
  EXPECT_EQ(f["scheduleCodegenMinMs"], f["scheduleCodegenP95Ms"]);
  EXPECT_EQ(f["scheduleCodegenMinMs"], f["scheduleCodegenMaxMs"]);
}

}  // namespace
