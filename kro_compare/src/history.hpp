// A history of results, set by set in the order they were measured (history_sets.hpp), analysed
// per phase: phases are matched across sets by file name and phase ID (by phase ID alone when
// every set is one file), and each phase's series — the median schedule/codegen and validation
// times, horizonCycles, headroom's remainingGapCycles where the runs had it, and rowFingerprint —
// are searched for change points.
//
// Timing series go through E-divisive means on every set's runs (change_point.hpp); a change
// point counts when it is significant and the medians of the segments on its two sides differ by
// more than `min_change_percent`, since a significant change smaller than that is the ordinary
// drift between runs on one machine. The segment median is the median of the sets' medians. The
// other series change exactly: every change of value is a change point. A phase missing from some
// sets is named and followed over the sets that have it.
//
//   const History history = analyse_history(std::move(sets), {.alpha = 0.05});
//   for (const HistoryChange& c : history.changes) ...  // worst first
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history_sets.hpp"

namespace kro_compare {

enum class SeriesKind : std::uint8_t {
  ScheduleCodegen,
  Validation,
  Horizon,
  RemainingGap,
  Fingerprint
};
inline constexpr std::array kSeriesKinds = {SeriesKind::ScheduleCodegen, SeriesKind::Validation,
                                            SeriesKind::Horizon, SeriesKind::RemainingGap,
                                            SeriesKind::Fingerprint};

// "scheduleCodegenMedianMs", "validationMedianMs", "horizonCycles", "remainingGapCycles",
// "rowFingerprint".
std::string_view series_name(SeriesKind kind);
bool is_timing(SeriesKind kind);

// One set's value of a series.
struct SeriesPoint {
  std::size_t set = 0;  // index into History::sets
  double value = 0;     // the median time in ms, or the cycles
  // The runs' spread: minimum, quartiles and maximum; all `value` for exact series.
  double low = 0;
  double q1 = 0;
  double q3 = 0;
  double high = 0;
  std::string fingerprint;  // rowFingerprint series only
};

struct HistorySeries {
  SeriesKind kind = SeriesKind::ScheduleCodegen;
  std::vector<SeriesPoint> points;  // in set order, only sets that have it
};

struct HistoryChange {
  std::size_t phase = 0;  // index into History::phases
  SeriesKind series = SeriesKind::ScheduleCodegen;
  std::size_t point = 0;         // index into the series' points: the first after the change
  std::size_t set = 0;           // the set where it starts
  std::size_t previous_set = 0;  // the last set before it with the phase
  double before = 0;             // the segments' medians, or the values on the two sides
  double after = 0;
  std::optional<double> ratio;  // after / before; absent when before is 0 or for fingerprints
  std::optional<double> p;      // timing series only
  std::string before_text;      // as printed
  std::string after_text;

  // Slower, or more cycles.
  bool regression() const;
};

struct HistoryPhase {
  std::string file;  // the results file name (printable), empty when every set is one file
  std::uint32_t id = 0;
  std::string label;                  // "x.json phase 3", or "phase 3"
  std::vector<HistorySeries> series;  // the series it has, in kSeriesKinds order
  std::vector<std::size_t> missing;   // sets without the phase
  std::vector<std::size_t> changes;   // into History::changes, worst first
};

struct HistorySetInfo {
  std::string path;        // printable
  std::string revision;    // sourceRevision of its results ("a1b2c3", "a1,b2" or "unknown")
  std::string start_time;  // printable; empty when not recorded
  // Differences from the set before it: "environment differs from set 3: cpuModel \"A\" ->
  // \"B\"", "x.json: settings differ from set 3: iterations 5 -> 10".
  std::vector<std::string> differences;
};

struct HistoryOptions {
  double alpha = 0.05;
  double min_change_percent = 5;
  bool fail_on_change_point = false;
};

struct History {
  std::vector<HistorySetInfo> sets;  // oldest first
  // Phases with a change point, worst first; then the others by file name and phase ID.
  std::vector<HistoryPhase> phases;
  std::vector<HistoryChange> changes;  // counted change points, worst first
  HistoryOptions options;
  std::size_t permutations = 0;
  // With fail_on_change_point: one line per change point that the newest set starts and that
  // is a slowdown of scheduleCodegenMedianMs or a growth of horizonCycles.
  std::vector<std::string> failures;
};

// `sets` are in order, oldest first; at least one phase must be in two sets or more (the error
// says so otherwise).
std::expected<History, std::string> analyse_history(std::vector<HistorySet> sets,
                                                    const HistoryOptions& options);

// "+12.5%" for a ratio of 1.125; "n/a" without one.
std::string change_text(const std::optional<double>& ratio);

}  // namespace kro_compare
