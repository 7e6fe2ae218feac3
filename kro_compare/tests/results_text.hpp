// Results documents for the tests, in the form kro-tests --json writes them, and running the
// built kro-compare on them.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "program_runner.hpp"

namespace compare_test {

// The built kro-compare with `args`.
inline program_test::Outcome compare(const std::vector<std::string>& args) {
  return program_test::run_binary(KRO_COMPARE_BINARY, args);
}

struct Phase {
  std::uint32_t phase = 3;
  std::uint64_t horizon = 373;
  std::uint64_t gap = 303;
  std::uint64_t row_words = 47;
  std::string fingerprint = "cdb12b74e51efc35";
  // Written as given; the median of `runs` when absent.
  std::optional<double> median = std::nullopt;
  std::vector<double> runs = {10, 11, 12, 9, 9.5};
  // Written as given; 0.1 for every run when empty, and their median when absent.
  std::optional<double> validation_median = std::nullopt;
  std::vector<double> validation_runs = {};
};

// The run at the report line's percentile position: clamp(ceil(n * p / 100), 1, n) - 1.
inline double percentile(std::vector<double> runs, std::size_t percent) {
  std::ranges::sort(runs);
  const std::size_t rank = (runs.size() * percent + 99) / 100;
  return runs[std::clamp<std::size_t>(rank, 1, runs.size()) - 1];
}

inline std::string phase_text(const Phase& p) {
  const std::vector<double> validation =
      p.validation_runs.empty() ? std::vector<double>(p.runs.size(), 0.1) : p.validation_runs;
  return fmt::format(
      R"({{"phase": {}, "transfers": 6, "destinations": 8, "initialHorizonCycles": {},
 "horizonCycles": {}, "endpointLowerBoundCycles": {}, "lowerBoundGapCycles": {},
 "neighborhoodImprovements": 0, "rowWords": {}, "maximumRowWords": {},
 "scheduleCodegenMinMs": {}, "scheduleCodegenMedianMs": {}, "scheduleCodegenP95Ms": {},
 "scheduleCodegenMaxMs": {}, "validationMedianMs": {}, "reused": false,
 "rowFingerprint": "{}", "invariants": "PASS", "scheduleCodegenMs": [{}],
 "validationMs": [{}], "timedRuns": {}}})",
      p.phase, p.horizon, p.horizon, p.horizon - std::min(p.horizon, p.gap), p.gap, p.row_words,
      std::min<std::uint64_t>(9, p.row_words), percentile(p.runs, 0),
      p.median.value_or(percentile(p.runs, 50)), percentile(p.runs, 95), percentile(p.runs, 100),
      p.validation_median.value_or(percentile(validation, 50)), p.fingerprint,
      fmt::join(p.runs, ", "), fmt::join(validation, ", "), p.runs.size());
}

// The `environment` object of kro-tests 0.1.0 with the fields a comparison reads.
inline std::string environment_text(const std::string& cpu, const std::string& build,
                                    const std::string& revision) {
  return fmt::format(
      R"({{"hostName": "h", "cpuModel": "{}", "logicalCores": 2, "kernelRelease": "6.1.0",
 "compiler": "g++", "compilerVersion": "12.2.0", "buildType": "{}", "sourceRevision": "{}",
 "startTimeUtc": "2026-12-12T23:04:05Z", "loadAverage": [0.5, 0.4, 0.3]}})",
      cpu, build, revision);
}

// Without `environment` (an object's text), the document has none, as older ones do not.
// `min_time_seconds` is the JSON text of `minTimeSeconds`: "null" for a run of exactly
// `iterations` runs per phase; a number lets a phase have more.
inline std::string results_text(const std::vector<Phase>& phases, std::uint64_t iterations = 5,
                                const std::string& environment = "",
                                const std::string& min_time_seconds = "null") {
  std::vector<std::string> reports;
  for (const Phase& p : phases) reports.push_back(phase_text(p));
  return fmt::format(
      R"({{"formatVersion": 1, "tool": "kro-tests", "version": "0.1.0", "snapshot": "s.json",
 "tiles": 8, "phases": {}, "warmup": 1, "iterations": {}, "repeatAware": true,
 "selectWidths": false, "replayCache": false, "relocateBy": 0, "minTimeSeconds": {},{}
 "phaseReports": [{}], "totalMs": 12.5}})",
      phases.size(), iterations, min_time_seconds,
      environment.empty() ? "" : fmt::format(" \"environment\": {},", environment),
      fmt::join(reports, ",\n"));
}

}  // namespace compare_test
