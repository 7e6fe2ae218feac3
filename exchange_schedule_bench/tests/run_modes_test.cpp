// The optional run modes through the built program: relocation, truncation to the first Repeat
// iteration, and every combination of the command-line switches on one small snapshot.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "program_runner.hpp"
#include "report_text.hpp"

namespace {

using report_text::lines_of;

using program_test::Outcome;
using program_test::run_program;
using program_test::ScratchDir;

std::map<std::string, std::string> fields(const std::string& line) {
  std::map<std::string, std::string> out;
  std::istringstream words(line);
  for (std::string word; words >> word;) {
    const auto equals = word.find('=');
    out[word.substr(0, equals)] = equals == std::string::npos ? "" : word.substr(equals + 1);
  }
  return out;
}

std::string header(const std::string& path, int tiles, int phases, int warmup, int iterations,
                   bool repeat_aware) {
  return "snapshot=" + path + " tiles=" + std::to_string(tiles) +
         " phases=" + std::to_string(phases) + " warmup=" + std::to_string(warmup) +
         " iterations=" + std::to_string(iterations) +
         " repeatAware=" + (repeat_aware ? "true" : "false") + "\n";
}

std::string snapshot_json(int tiles, const std::string& phases) {
  return R"({"schema_version": 3, "tile_count": )" + std::to_string(tiles) + R"(, "phases": [)" +
         phases + "]}";
}

// Relocation comes after the population run, so every address it moves has passed validation
// (address + payload below 2^32) and, for sources, the encoder (at most 0xFFFFC). A point-to-point
// destination is never encoded (its tile's incoming base carries it), so it can sit near the top.
TEST(RunModes, RelocationOverflowEndsTheProgram) {
  ScratchDir scratch;
  const auto one_transfer = [&](const char* name, const char* source, const char* destination) {
    return scratch.write(
        name, snapshot_json(8, std::string(R"({"phase": 11, "transfers": [[7, [)") + source +
                                   "], [[2, " + destination + R"(]], 1, "Word32"]]})"));
  };
  const std::string low = one_transfer("low.json", "64", "128");
  const std::string high_destination = one_transfer("high_destination.json", "64", "4294967288");
  const std::string high_source = one_transfer("high_source.json", "4294967288", "128");
  const std::string top = one_transfer("top.json", "4294967292", "128");
  const std::string overflow = "Error: relocated address overflow\n";
  const std::string arithmetic = "Error: exchange address arithmetic overflowed\n";
  const struct {
    std::string snapshot;
    std::string offset;
    bool header;
    std::string err;
  } cases[] = {
      {low, "4294967292", true, overflow},
      {high_destination, "8", true, overflow},
      // Moved to 4294967292, the destination's payload end no longer fits: the run rejects it.
      {high_destination, "4", true, arithmetic},
      {high_source, "8", true, "Error: tile address 0xfffffff8 is not encodable\n"},
      {top, "4", false, arithmetic},
  };
  for (const auto& c : cases) {
    const Outcome outcome =
        run_program({c.snapshot, "--select-widths", "--replay-cache", "--relocate-by", c.offset});
    SCOPED_TRACE(c.snapshot + " by " + c.offset);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, c.header ? header(c.snapshot, 8, 1, 0, 1, true) : "");
    EXPECT_EQ(outcome.err, c.err);
  }
}

// Tile 0 sends its payload from two Repeat buffers while tile 2 overwrites the second one. Only
// the Repeat-aware run keeps the receive away from the send of the later iteration.
TEST(RunModes, FirstIterationOnlyIgnoresLaterSourceBuffers) {
  ScratchDir scratch;
  const std::string snapshot = scratch.write(
      "repeat.json", snapshot_json(8, R"({"phase": 3, "transfers": [)"
                                      R"([0, [65536, 81920], [[1, 393216]], 1024, "Word32"],)"
                                      R"([2, [65536], [[0, 81920]], 1024, "Word32"]]})"));
  const Outcome aware = run_program({snapshot});
  const Outcome unsafe = run_program({snapshot, "--first-iteration-only"});
  ASSERT_EQ(aware.status, 0) << aware.err;
  ASSERT_EQ(unsafe.status, 0) << unsafe.err;
  ASSERT_EQ(lines_of(aware.out).size(), 3u) << aware.out;
  ASSERT_EQ(lines_of(unsafe.out).size(), 3u) << unsafe.out;
  EXPECT_EQ(lines_of(aware.out)[0] + "\n", header(snapshot, 8, 1, 0, 1, true));
  EXPECT_EQ(lines_of(unsafe.out)[0] + "\n", header(snapshot, 8, 1, 0, 1, false));

  auto safe_line = fields(lines_of(aware.out)[1]);
  auto unsafe_line = fields(lines_of(unsafe.out)[1]);
  // Both payloads take over a thousand cycles: one after the other, or side by side.
  EXPECT_GT(std::stoul(safe_line["horizonCycles"]), 2048u) << aware.out;
  EXPECT_LT(std::stoul(unsafe_line["horizonCycles"]), 2048u) << unsafe.out;
  EXPECT_NE(safe_line["rowFingerprint"], unsafe_line["rowFingerprint"]);
  EXPECT_EQ(unsafe_line["invariants"], "PASS");
}

// Loopback is valid only while the other Repeat buffers exist; validation sees the full lists,
// the scheduler sees the truncated one and rejects the transfer on every path.
TEST(RunModes, LoopbackThatNeedsItsLaterSourcesFailsWhenTruncated) {
  ScratchDir scratch;
  const std::string snapshot = scratch.write(
      "loopback.json",
      snapshot_json(8, R"({"phase": 5, "transfers": [)"
                       R"([4, [65536, 81920], [[1, 393216], [4, 131072]], 48, "Word32"]]})"));
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{}, 0},
      {{"--first-iteration-only"}, 1},
      {{"--first-iteration-only", "--select-widths"}, 1},
      {{"--first-iteration-only", "--select-widths", "--replay-cache"}, 1},
      {{"--first-iteration-only", "--warmup", "1"}, 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {snapshot};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome outcome = run_program(args);
    const std::string joined = testing::PrintToString(c.args);
    EXPECT_EQ(outcome.status, c.status) << joined << "\n" << outcome.err;
    if (c.status == 0) continue;
    const int warmup = c.args.back() == "1" ? 1 : 0;
    EXPECT_EQ(outcome.out, header(snapshot, 8, 1, warmup, 1, false)) << joined;
    EXPECT_EQ(outcome.err,
              "Error: invalid exchange-schedule snapshot: phase 5 transfer 0 has invalid "
              "destination tile 4\n")
        << joined;
  }
}

// Two phases on 16 tiles with Repeat transfers and Word32 multicasts to whole destination pairs
// at 8-aligned addresses, every buffer at the start of its memory element so that a 4096-byte
// relocation keeps every element.
const std::string kModesPhases =
    R"({"phase": 4, "transfers": [)"
    R"([0, [65536], [[2, 393216], [3, 393216]], 256, "Word32"],)"
    R"([4, [65536, 81920], [[6, 409600]], 64, "Word32"],)"
    R"([8, [98304], [[10, 425984], [11, 425984], [12, 425984], [13, 425984]], 200, "Word32"],)"
    R"([6, [65536, 81920, 98304], [[9, 442368]], 32, "Word32"]]},)"
    R"({"phase": 9, "transfers": [)"
    R"([14, [131072, 147456], [[0, 458752], [1, 458752]], 256, "Word32"],)"
    R"([3, [131072], [[5, 475136]], 100, "Word32"],)"
    R"([5, [163840], [[7, 491520]], 16, "Word32"]]})";

// Phase, transfers and destinations, in snapshot order.
const std::vector<std::tuple<std::string, std::string, std::string>> kModesSizes = {
    {"4", "4", "8"}, {"9", "3", "4"}};

TEST(RunModes, EveryCombinationOfSwitchesReportsEachSelectedPhaseOnce) {
  ScratchDir scratch;
  const std::string snapshot = scratch.write("modes.json", snapshot_json(16, kModesPhases));
  const std::vector<std::vector<std::string>> width_modes = {
      {},
      {"--select-widths"},
      {"--select-widths", "--replay-cache"},
      {"--select-widths", "--replay-cache", "--relocate-by", "4096"},
  };
  // Runs that schedule the same problem the same way must print the same figures, whatever the
  // warm-ups, timed runs, dump and phase selection; replay reproduces the fresh selection.
  std::map<std::string, std::string> schedule_of;
  int combinations = 0;
  for (std::size_t widths = 0; widths < width_modes.size(); ++widths) {
    for (unsigned bits = 0; bits < 32; ++bits) {
      const bool warmup = bits & 1, iterations = bits & 2, truncate = bits & 4, dump = bits & 8,
                 one_phase = bits & 16;
      std::vector<std::string> args = {snapshot};
      if (warmup) args.insert(args.end(), {"--warmup", "1"});
      if (iterations) args.insert(args.end(), {"--iterations", "2"});
      if (truncate) args.push_back("--first-iteration-only");
      args.insert(args.end(), width_modes[widths].begin(), width_modes[widths].end());
      if (dump) args.insert(args.end(), {"--dump-tile", "0"});
      if (one_phase) args.insert(args.end(), {"--phase", "9"});
      const std::string joined = testing::PrintToString(args);
      ++combinations;

      const Outcome outcome = run_program(args);
      ASSERT_EQ(outcome.status, 0) << joined << "\n" << outcome.err;
      EXPECT_EQ(outcome.err, "") << joined;
      const std::vector<std::string> lines = lines_of(outcome.out);
      ASSERT_GE(lines.size(), 2u) << joined;
      EXPECT_EQ(lines.front() + "\n", header(snapshot, 16, one_phase ? 1 : 2, warmup ? 1 : 0,
                                             iterations ? 2 : 1, !truncate))
          << joined;
      EXPECT_TRUE(lines.back().starts_with("totalMs=")) << joined;

      std::vector<std::size_t> reports;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].ends_with(" invariants=PASS")) reports.push_back(i);
      }
      const std::size_t first_phase = one_phase ? 1 : 0;
      ASSERT_EQ(reports.size(), kModesSizes.size() - first_phase) << joined << "\n" << outcome.out;
      std::size_t previous = 0;
      for (std::size_t k = 0; k < reports.size(); ++k) {
        const auto& [phase, transfers, destinations] = kModesSizes[first_phase + k];
        auto f = fields(lines[reports[k]]);
        EXPECT_EQ(f["phase"], phase) << joined;
        EXPECT_EQ(f["transfers"], transfers) << joined;
        EXPECT_EQ(f["destinations"], destinations) << joined;
        EXPECT_EQ(f["reused"], widths >= 2 ? "true" : "false") << joined;
        // Between the previous report and this one: the dump of tile 0, and nothing without it.
        std::size_t dump_headers = 0;
        for (std::size_t i = previous + 1; i < reports[k]; ++i) {
          EXPECT_TRUE(dump && (lines[i].starts_with("phase=" + phase + " logicalTile=0 ") ||
                               lines[i] == "phase=" + phase + " logicalTile=0" ||
                               !lines[i].starts_with("phase=")))
              << joined << ": " << lines[i];
          dump_headers += lines[i] == "phase=" + phase + " logicalTile=0";
        }
        EXPECT_EQ(dump_headers, dump ? 1u : 0u) << joined;
        previous = reports[k];

        const std::string key = phase + (truncate ? " truncated" : "") +
                                (widths >= 1 ? " widths" : "") + (widths == 3 ? " moved" : "");
        const std::string figures = f["horizonCycles"] + " " + f["rowWords"] + " " +
                                    f["rowFingerprint"] + " " + f["endpointLowerBoundCycles"];
        const auto [known, inserted] = schedule_of.emplace(key, figures);
        EXPECT_EQ(known->second, figures) << joined << ": " << key;
      }
      EXPECT_EQ(lines.size(), previous + 2) << joined << ": lines after the last report";
    }
  }
  EXPECT_EQ(combinations, 128);
  // Relocation moves every address, so the programs differ from the unmoved ones.
  EXPECT_NE(schedule_of["9 widths"], schedule_of["9 widths moved"]);
}

}  // namespace
