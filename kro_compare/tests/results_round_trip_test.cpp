// Every results file that kro-tests --json writes, for the option sets of the reference runs,
// reads back into the values that its header and report lines print.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "program_runner.hpp"
#include "results_file.hpp"

namespace {

namespace fs = std::filesystem;
using program_test::Outcome;
using program_test::ScratchDir;
using program_test::slurp;

using Fields = std::map<std::string, std::string>;

// The `key=value` words of every printed line that starts with `first_key=`.
std::vector<Fields> lines_starting(const std::string& out, const std::string& first_key) {
  // Lines come back in printed order, which lets the tests pair them with the phases by index.
  std::vector<Fields> lines;
  std::istringstream text(out);
  for (std::string line; std::getline(text, line);) {
    // The key is matched against the start of the whole line, so it may contain a space, as
    // `headroom phase` does.
    if (!line.starts_with(first_key + "=")) continue;
    Fields& fields = lines.emplace_back();
    std::istringstream words(line);
    for (std::string word; words >> word;) {
      const auto equals = word.find('=');
      // The split is at the first equals sign, so a value may contain more of them. In a word
      // without one, `equals` is `npos` and `equals + 1` wraps to 0, so the word is stored as both
      // key and value.
      fields[word.substr(0, equals)] = word.substr(equals + 1);
    }
  }
  return lines;
}

// Splits on whitespace alone. Quotes have no meaning here, so an option value in an `.args` file
// cannot contain a space.
std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The value after `option` in the arguments, or `fallback`.
std::string option_value(const std::vector<std::string>& args, const std::string& option,
                         const std::string& fallback) {
  // The first occurrence counts. An option that is the last word has no value after it and gives
  // the fallback.
  const auto found = std::ranges::find(args, option);
  return found != args.end() && found + 1 != args.end() ? *(found + 1) : fallback;
}

bool has(const std::vector<std::string>& args, const std::string& flag) {
  return std::ranges::find(args, flag) != args.end();
}

// Three decimals, as the report lines print their times, so values can be compared as text.
std::string ms(double value) { return fmt::format("{:.3f}", value); }

// Each value is checked against the printed output, and the settings also against the options that
// were passed in. An error shared by the printed line and the file would still show up for those
// settings.
TEST(ResultsRoundTrip, WhatKroTestsWritesReadsBackAsPrinted) {
  ScratchDir scratch;
  const fs::path reference = KRO_REFERENCE_DIR;
  std::vector<std::string> cases;
  for (const auto& entry : fs::directory_iterator(reference)) {
    // `stem` drops only the last extension, so `a.b.args` gives the case name `a.b`.
    if (entry.path().extension() == ".args") cases.push_back(entry.path().stem().string());
  }
  // A directory is listed in no particular order, so sorting makes the cases run in the same order
  // every time.
  std::ranges::sort(cases);
  std::size_t checked = 0;
  for (const std::string& name : cases) {
    if (slurp(reference / (name + ".status")) != "0\n") continue;  // failing runs write nothing
    // The part after the last dot names the option set and the part before it the snapshot, so
    // case `a.b` runs on `a.json`.
    const std::string snapshot = name.substr(0, name.rfind('.')) + ".json";
    const std::vector<std::string> options = words_of(slurp(reference / (name + ".args")));
    std::vector<std::string> args = {snapshot};
    args.insert(args.end(), options.begin(), options.end());
    const std::string path = scratch.path(name + ".results.json");
    args.insert(args.end(), {"--json", path});
    const Outcome run = program_test::run_program(args, nullptr, reference);
    ASSERT_EQ(run.status, 0) << name << "\n" << run.err;

    const auto results = kro_compare::read_results_file(path);
    ASSERT_TRUE(results.has_value()) << name << ": " << results.error();
    const auto headers = lines_starting(run.out, "snapshot");
    ASSERT_EQ(headers.size(), 1u) << name;
    const Fields& header = headers.front();
    EXPECT_EQ(results->snapshot, snapshot) << name;
    EXPECT_EQ(std::to_string(results->tiles), header.at("tiles")) << name;
    EXPECT_EQ(std::to_string(results->warmup), header.at("warmup")) << name;
    EXPECT_EQ(std::to_string(results->iterations), header.at("iterations")) << name;
    EXPECT_EQ(results->repeat_aware ? "true" : "false", header.at("repeatAware")) << name;
    // The fallbacks 0 and 1 stand for the values that kro-tests uses when the option is not given.
    EXPECT_EQ(results->warmup, std::stoull(option_value(options, "--warmup", "0"))) << name;
    EXPECT_EQ(results->iterations, std::stoull(option_value(options, "--iterations", "1")));
    EXPECT_EQ(results->select_widths, has(options, "--select-widths")) << name;
    EXPECT_EQ(results->replay_cache, has(options, "--replay-cache")) << name;
    EXPECT_EQ(results->relocate_by, std::stoull(option_value(options, "--relocate-by", "0")));
    // The 8 skips the length of `totalMs=`. The rest of the output is compared up to its end, so
    // the total and one newline must be the last thing printed.
    EXPECT_EQ(ms(results->total_ms) + "\n", run.out.substr(run.out.rfind("totalMs=") + 8));

    // Report lines; tile-dump lines start with `phase=` too.
    auto reports = lines_starting(run.out, "phase");
    // Only report lines have an `invariants` field, and without this step the dump lines would
    // upset the count and the pairing by index below.
    std::erase_if(reports, [](const Fields& line) { return !line.contains("invariants"); });
    ASSERT_EQ(results->phases.size(), reports.size()) << name;
    EXPECT_EQ(std::to_string(results->phases.size()), header.at("phases")) << name;
    for (std::size_t i = 0; i < reports.size(); ++i) {
      const kro_compare::PhaseResult& p = results->phases[i];
      // kro-tests always writes the validation times.
      ASSERT_TRUE(p.validation_median_ms.has_value()) << name << " phase " << p.phase;
      // The whole maps are compared, so a field that is printed but not listed here fails the test
      // just as a wrong value does. A new field on the report line therefore needs an entry.
      const std::map<std::string, std::string> read = {
          {"phase", std::to_string(p.phase)},
          {"transfers", std::to_string(p.transfers)},
          {"destinations", std::to_string(p.destinations)},
          {"initialHorizonCycles", std::to_string(p.initial_horizon_cycles)},
          {"horizonCycles", std::to_string(p.horizon_cycles)},
          {"endpointLowerBoundCycles", std::to_string(p.endpoint_lower_bound_cycles)},
          {"lowerBoundGapCycles", std::to_string(p.lower_bound_gap_cycles)},
          {"neighborhoodImprovements", std::to_string(p.neighborhood_improvements)},
          {"rowWords", std::to_string(p.row_words)},
          {"maximumRowWords", std::to_string(p.maximum_row_words)},
          {"scheduleCodegenMinMs", ms(p.schedule_codegen_min_ms)},
          {"scheduleCodegenMedianMs", ms(p.schedule_codegen_median_ms)},
          {"scheduleCodegenP95Ms", ms(p.schedule_codegen_p95_ms)},
          {"scheduleCodegenMaxMs", ms(p.schedule_codegen_max_ms)},
          {"validationMedianMs", ms(*p.validation_median_ms)},
          {"reused", p.reused ? "true" : "false"},
          {"rowFingerprint", p.row_fingerprint},
          {"invariants", "PASS"},
      };
      EXPECT_EQ(read, reports[i]) << name << " phase " << p.phase;
      // This equality holds for runs with a fixed iteration count. A reference run with
      // `--min-time` could have more runs per phase.
      EXPECT_EQ(p.schedule_codegen_ms.size(), results->iterations) << name;
      EXPECT_EQ(p.validation_ms.size(), results->iterations) << name;
    }
    ++checked;
  }
  // Without a lower limit the test would pass with nothing checked if the reference folder were
  // empty or its status files had changed form.
  EXPECT_GE(checked, 10u) << "the reference runs that succeed";
}

// A --headroom run reads back with the budget and seed it was given and each phase's figures as
// its headroom line prints them.
TEST(ResultsRoundTrip, AHeadroomRunReadsBackWithItsBudgetSeedAndLines) {
  ScratchDir scratch;
  const std::string path = scratch.path("headroom.results.json");
  const Outcome run = program_test::run_program(
      {"p2p-multicast-loopback.json", "--headroom", "5", "--headroom-seed", "9", "--json", path},
      nullptr, KRO_REFERENCE_DIR);
  ASSERT_EQ(run.status, 0) << run.err;
  const auto results = kro_compare::read_results_file(path);
  ASSERT_TRUE(results.has_value()) << results.error();
  // The order is budget, then seed, matching the 5 and 9 passed above. Two different numbers make
  // a swap visible.
  EXPECT_EQ(results->headroom_settings, (kro_compare::HeadroomSettings{5, 9}));
  // These lines start with the bare word `headroom`, so `phase` is still a field of its own and
  // ordinary report lines do not match.
  const std::vector<Fields> lines = lines_starting(run.out, "headroom phase");
  ASSERT_EQ(lines.size(), results->phases.size());
  // Two empty lists would also have equal sizes, and the loop below would then check nothing.
  ASSERT_FALSE(lines.empty());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const kro_compare::PhaseResult& p = results->phases[i];
    ASSERT_TRUE(p.headroom.has_value()) << p.phase;
    EXPECT_EQ(lines[i].at("phase"), std::to_string(p.phase));
    EXPECT_EQ(lines[i].at("bestHorizonCycles"), std::to_string(p.headroom->best_horizon_cycles));
    EXPECT_EQ(lines[i].at("tightLowerBoundCycles"),
              std::to_string(p.headroom->tight_lower_bound_cycles));
    EXPECT_EQ(lines[i].at("remainingGapCycles"), std::to_string(p.headroom->remaining_gap_cycles));
  }
}

}  // namespace
