// Whether two sides of a comparison were measured interleaved. A machine drifts (other load, clock
// and thermal state, a changed kernel), and drift between the sides shows as a change of speed
// that the U test cannot tell from one of the code. Taken interleaved, drift hits both sides
// alike; taken one after the other, far apart in time or under unlike load, it may not.
//
//   not interleaved: new started 3 h 5 min after base ended, 1-minute load average 0.50 -> 3.20;
//   drift of the machine in between shows as a change of speed (scripts/sweep.sh --baseline
//   interleaves the runs)
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "results_file.hpp"

namespace kro_compare {

// When a run took place: its start (seconds since 1970) and its total time, and the machine's
// 1-minute load average when it started.
struct RunSpan {
  std::int64_t start = 0;
  double seconds = 0;
  std::optional<double> load = std::nullopt;
};

// Absent when the results do not record their start time.
std::optional<RunSpan> run_span(const ResultsFile& results);

// Starts this far apart count as far apart: more than a sweep's neighbouring runs and the few
// minutes a machine's state usually lasts.
inline constexpr std::int64_t kFarApartSeconds = 10 * 60;
// Loads differ widely when the larger is at least twice the smaller and a whole core above it.
inline constexpr double kLoadRatio = 2;
inline constexpr double kLoadDifference = 1;

// The note for two runs whose spans do not overlap and whose starts are more than
// kFarApartSeconds apart or whose loads differ widely; nothing otherwise, or when either does not
// record its start.
std::optional<std::string> drift_note(const std::optional<RunSpan>& base,
                                      const std::optional<RunSpan>& fresh);

// The same for two corpora: every start time of one side before every one of the other, and the
// sides' median starts far apart or their mean loads unlike. Runs without a start time are left
// out.
std::optional<std::string> corpus_drift_note(std::span<const RunSpan> base,
                                             std::span<const RunSpan> fresh);

}  // namespace kro_compare
