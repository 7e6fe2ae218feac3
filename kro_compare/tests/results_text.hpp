// Results documents for the tests, in the form kro-tests --json writes them.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <string>
#include <vector>

namespace compare_test {

struct Phase {
  std::uint32_t phase = 3;
  std::uint64_t horizon = 373;
  std::uint64_t gap = 303;
  std::uint64_t row_words = 47;
  std::string fingerprint = "cdb12b74e51efc35";
  double median = 10;
  std::vector<double> runs = {10, 11, 12, 9, 10.5};
  double validation_median = 0.1;
  std::vector<double> validation_runs = {0.1};
};

inline std::string phase_text(const Phase& p) {
  return fmt::format(
      R"({{"phase": {}, "transfers": 6, "destinations": 8, "initialHorizonCycles": {},
 "horizonCycles": {}, "endpointLowerBoundCycles": 70, "lowerBoundGapCycles": {},
 "neighborhoodImprovements": 0, "rowWords": {}, "maximumRowWords": 9,
 "scheduleCodegenMinMs": 1, "scheduleCodegenMedianMs": {}, "scheduleCodegenP95Ms": 1,
 "scheduleCodegenMaxMs": 1, "validationMedianMs": {}, "reused": false,
 "rowFingerprint": "{}", "invariants": "PASS", "scheduleCodegenMs": [{}],
 "validationMs": [{}]}})",
      p.phase, p.horizon, p.horizon, p.gap, p.row_words, p.median, p.validation_median,
      p.fingerprint, fmt::join(p.runs, ", "), fmt::join(p.validation_runs, ", "));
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
inline std::string results_text(const std::vector<Phase>& phases, std::uint64_t iterations = 5,
                                const std::string& environment = "") {
  std::vector<std::string> reports;
  for (const Phase& p : phases) reports.push_back(phase_text(p));
  return fmt::format(
      R"({{"formatVersion": 1, "tool": "kro-tests", "version": "0.1.0", "snapshot": "s.json",
 "tiles": 8, "phases": {}, "warmup": 1, "iterations": {}, "repeatAware": true,
 "selectWidths": false, "replayCache": false, "relocateBy": 0,{}
 "phaseReports": [{}], "totalMs": 12.5}})",
      phases.size(), iterations,
      environment.empty() ? "" : fmt::format(" \"environment\": {},", environment),
      fmt::join(reports, ",\n"));
}

}  // namespace compare_test
