/*
 * Turns an ordered list of result sets into one series per phase and figure, finds where each
 * series changes and ranks the changes. analyse_history describes each set against the one before
 * it, gathers the points in a map keyed by file name and phase ID, and hands each series to
 * timing_changes or exact_changes. Sets are walked in ascending order throughout, which keeps a
 * series' points, its runs and the list of sets with the phase in step. Changes name their phase
 * by index, so those indices are rewritten once the phases are put in their final order; failure
 * texts are built after that.
 */
#include "history.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <tuple>

#include "bootstrap.hpp"
#include "change_point.hpp"
#include "comparison_table.hpp"
#include "kro_runtime/printable.hpp"
#include "run_differences.hpp"

namespace kro_compare {
namespace {

// x.json.gz holds the same results as x.json, compressed.
std::string match_key(const std::string& name) {
  // Cutting three characters takes off only ".gz", so "a.json.gz" and "a.json" both give "a.json".
  // Other names pass unchanged.
  return name.ends_with(".json.gz") ? name.substr(0, name.size() - 3) : name;
}

using PhaseKey = std::pair<std::string, std::uint32_t>;

// The std::set sorts the revisions and drops repeats: files at b2, a1 and b2 give "a1,b2". Files
// without a recorded revision are skipped, so "unknown" appears only when no file has one.
std::string set_revision(const HistorySet& set) {
  std::set<std::string> revisions;
  for (const NamedResults& file : set.files) {
    if (file.results.environment && !file.results.environment->source_revision.empty()) {
      revisions.insert(kro_runtime::printable(file.results.environment->source_revision));
    }
  }
  if (revisions.empty()) return "unknown";
  return fmt::format("{}", fmt::join(revisions, ","));
}

// Differences of each set from the one before it, file by matching file.
std::vector<std::string> set_differences(const HistorySet& before, HistorySet& set,
                                         std::size_t before_number, bool by_name) {
  std::vector<std::string> lines;
  for (NamedResults& file : set.files) {
    // Without by_name the test is true for the first file of the set before, so two single files
    // are compared whatever their names. A file with no counterpart is skipped and adds no line.
    const auto previous = std::ranges::find_if(before.files, [&](const NamedResults& b) {
      return !by_name || match_key(b.name) == match_key(file.name);
    });
    if (previous == before.files.end()) continue;
    ResultsFile& results = file.results;
    // Sweeps of copies of a corpus name their snapshots in different folders; the same snapshot
    // name is the same snapshot.
    if (std::filesystem::path(previous->results.snapshot).filename() ==
        std::filesystem::path(results.snapshot).filename()) {
      // The path is overwritten in the set itself, which is why `set` is not const. On the next
      // call this set is `before` and carries the older path, whose file name is the same, so the
      // test above still works.
      results.snapshot = previous->results.snapshot;
    }
    const std::string prefix = by_name ? kro_runtime::printable(file.name) + ": " : "";
    const auto settings = setting_differences(previous->results, results);
    const auto environment = environment_differences(previous->results, results, false);
    if (!environment.empty()) {
      lines.push_back(fmt::format("{}environment differs from set {}: {}", prefix, before_number,
                                  fmt::join(environment, ", ")));
    }
    if (!settings.empty()) {
      lines.push_back(fmt::format("{}settings differ from set {}: {}", prefix, before_number,
                                  fmt::join(settings, ", ")));
    }
  }
  return lines;
}

// The median is taken as given, while the spread is worked out from a sorted copy, so the caller's
// runs keep their order. `runs` must hold at least one value for front() and back(); 250 and 750
// give the quartiles q1 and q3.
SeriesPoint timing_point(std::size_t set, double median, const std::vector<double>& runs) {
  std::vector<double> sorted = runs;
  std::ranges::sort(sorted);
  return {set,           median, sorted.front(), percentile(sorted, 250), percentile(sorted, 750),
          sorted.back(), {}};
}

// The whole spread collapses onto the value, so code that scales by low and high needs no case of
// its own for exact series.
SeriesPoint exact_point(std::size_t set, double value) {
  return {set, value, value, value, value, value, {}};
}

// One phase's series being gathered, with the runs of the timing series.
struct Gathered {
  // One slot per SeriesKind, indexed by the enum's value. The element types do not convert
  // implicitly from a number, so the braces pick the count constructor, not a list of one element.
  std::vector<HistorySeries> series{kSeriesKinds.size()};
  // In the timing slots entry i holds the runs behind point i of the same series; the other slots
  // stay empty.
  std::vector<std::vector<std::vector<double>>> runs{kSeriesKinds.size()};
  // Ascending set indices; the search for missing sets in analyse_history relies on that order.
  std::vector<std::size_t> present;
};

// Appends one set's figures for one phase. A point and its runs are pushed together, because the
// split positions found in the runs are later used as indices into the points.
void gather(Gathered& g, std::size_t set, const PhaseResult& phase) {
  const auto index = [](SeriesKind kind) { return static_cast<std::size_t>(kind); };
  g.present.push_back(set);
  g.series[index(SeriesKind::ScheduleCodegen)].points.push_back(
      timing_point(set, phase.schedule_codegen_median_ms, phase.schedule_codegen_ms));
  g.runs[index(SeriesKind::ScheduleCodegen)].push_back(phase.schedule_codegen_ms);
  // Both the median and at least one run are needed, as timing_point reads the first and last run.
  // A set without them leaves a hole in this series alone; the phase still counts as present.
  if (phase.validation_median_ms && !phase.validation_ms.empty()) {
    g.series[index(SeriesKind::Validation)].points.push_back(
        timing_point(set, *phase.validation_median_ms, phase.validation_ms));
    g.runs[index(SeriesKind::Validation)].push_back(phase.validation_ms);
  }
  g.series[index(SeriesKind::Horizon)].points.push_back(
      exact_point(set, static_cast<double>(phase.horizon_cycles)));
  if (phase.headroom) {
    g.series[index(SeriesKind::RemainingGap)].points.push_back(
        exact_point(set, static_cast<double>(phase.headroom->remaining_gap_cycles)));
  }
  // The 0 only fills the numeric fields: exact_changes compares this series by its text.
  SeriesPoint fingerprint = exact_point(set, 0);
  fingerprint.fingerprint = kro_runtime::printable(phase.row_fingerprint);
  g.series[index(SeriesKind::Fingerprint)].points.push_back(std::move(fingerprint));
}

std::string value_text(SeriesKind kind, double value) {
  return is_timing(kind) ? figure_text(value) : fmt::format("{:.0f}", value);
}

std::optional<double> ratio_of(double before, double after) {
  // Written as a negation so that NaN is turned away along with 0 and negative values.
  if (!(before > 0)) return std::nullopt;
  const double ratio = after / before;
  // A tiny `before` can overflow the division: 10 / 1e-308 is infinite, and is then treated as no
  // ratio.
  return std::isfinite(ratio) ? std::optional(ratio) : std::nullopt;
}

// The lower median of the points' values in [first, end).
double segment_median(const std::vector<SeriesPoint>& points, std::size_t first, std::size_t end) {
  std::vector<double> values;
  for (std::size_t i = first; i < end; ++i) values.push_back(points[i].value);
  return median_run(values);
}

void timing_changes(std::vector<HistoryChange>& out, std::size_t phase, const HistorySeries& series,
                    const std::vector<std::vector<double>>& runs, const HistoryOptions& options) {
  const auto splits = e_divisive(runs, {.alpha = options.alpha});
  const auto& points = series.points;
  for (std::size_t s = 0; s < splits.size(); ++s) {
    // Each split is judged against its neighbouring segments only. With 10 points and splits at 4
    // and 7, the first compares [0,4) with [4,7) and the second [4,7) with [7,10). A split dropped
    // below as too small still bounds the segments beside it.
    const std::size_t first = s == 0 ? 0 : splits[s - 1].group;
    const std::size_t at = splits[s].group;
    const std::size_t end = s + 1 < splits.size() ? splits[s + 1].group : points.size();
    const double before = segment_median(points, first, at);
    const double after = segment_median(points, at, end);
    const auto ratio = ratio_of(before, after);
    // Larger than the drift that --min-change allows; from 0, any growth is.
    const bool large =
        ratio ? std::abs(*ratio - 1) * 100 > options.min_change_percent : after != before;
    // At the default of 5 percent, 10 ms to 10.4 ms (ratio 1.04) is dropped and 10 ms to 10.6 ms
    // is kept. The absolute value lets speedups count as well.
    if (!large) continue;
    // Both set indices are read from the points, because `at` counts points and sets without the
    // phase leave holes in the numbering.
    out.push_back({phase, series.kind, at, points[at].set, points[at - 1].set, before, after, ratio,
                   splits[s].p, value_text(series.kind, before), value_text(series.kind, after)});
  }
}

void exact_changes(std::vector<HistoryChange>& out, std::size_t phase,
                   const HistorySeries& series) {
  const auto& points = series.points;
  // Neighbouring points are compared, so 100, 90, 100 gives two changes, and a series of one point
  // gives none.
  for (std::size_t i = 1; i < points.size(); ++i) {
    const SeriesPoint& a = points[i - 1];
    const SeriesPoint& b = points[i];
    if (series.kind == SeriesKind::Fingerprint) {
      if (a.fingerprint != b.fingerprint) {
        out.push_back({phase, series.kind, i, b.set, a.set, 0, 0, std::nullopt, std::nullopt,
                       a.fingerprint, b.fingerprint});
      }
    } else if (a.value != b.value) {
      out.push_back({phase, series.kind, i, b.set, a.set, a.value, b.value,
                     ratio_of(a.value, b.value), std::nullopt, value_text(series.kind, a.value),
                     value_text(series.kind, b.value)});
    }
  }
}

// Worst first: horizon growth, slowdowns, growth of the remaining gap, changed programs, then
// improvements; the largest first within each. The phase (in name order), series and set make the
// order total.
auto severity(const HistoryChange& c) {
  int rank = 4;
  if (c.series == SeriesKind::Fingerprint) {
    rank = 3;
  } else if (c.regression()) {
    rank = c.series == SeriesKind::Horizon ? 0 : is_timing(c.series) ? 1 : 2;
  }
  const double infinite = std::numeric_limits<double>::infinity();
  // A missing ratio counts as infinite, so growth from 0 leads its rank. For regressions 1.5 comes
  // before 1.2 through the keys -1.5 and -1.2; for improvements 0.5 comes before 0.9. Fingerprints
  // all tie here and fall back to phase and set.
  const double size = c.ratio ? *c.ratio : infinite;
  // Regressions by falling ratio, improvements by rising ratio.
  const double key = rank == 4 ? size : -size;
  return std::tuple(rank, key, c.phase, static_cast<int>(c.series), c.set);
}

// Looks the phase up in history.phases, so it may run only after c.phase has been rewritten to the
// final order. The wording covers just the two series that the failure check lets through.
std::string failure_text(const History& history, const HistoryChange& c) {
  const HistorySetInfo& set = history.sets[c.set];
  const std::string by = c.ratio ? fmt::format("{}", change_text(c.ratio)) : std::string("from 0");
  const std::string p = c.p ? fmt::format(", p={:.3g}", *c.p) : "";
  return fmt::format("{}: {} {} from {} to {} ({}{}) from the newest set {} ({})",
                     history.phases[c.phase].label, series_name(c.series),
                     c.series == SeriesKind::Horizon ? "grew" : "slowed down", c.before_text,
                     c.after_text, by, p, set.path, set.revision);
}

}  // namespace

std::string_view series_name(SeriesKind kind) {
  switch (kind) {
    case SeriesKind::ScheduleCodegen:
      return "scheduleCodegenMedianMs";
    case SeriesKind::Validation:
      return "validationMedianMs";
    case SeriesKind::Horizon:
      return "horizonCycles";
    case SeriesKind::RemainingGap:
      return "remainingGapCycles";
    case SeriesKind::Fingerprint:
      return "rowFingerprint";
  }
  return "";
}

bool is_timing(SeriesKind kind) {
  return kind == SeriesKind::ScheduleCodegen || kind == SeriesKind::Validation;
}

bool HistoryChange::regression() const {
  return series != SeriesKind::Fingerprint && after > before;
}

std::string change_text(const std::optional<double>& ratio) {
  return ratio ? percent_text((*ratio - 1) * 100) : std::string("n/a");
}

std::expected<History, std::string> analyse_history(std::vector<HistorySet> sets,
                                                    const HistoryOptions& options) {
  History history;
  history.options = options;
  history.permutations = permutation_count({.alpha = options.alpha});
  // Only the first set is asked, so the sets must be all folders or all single files. An empty
  // list gives false and ends in the error below.
  const bool by_name = !sets.empty() && sets.front().folder;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    HistorySetInfo& info = history.sets.emplace_back();
    info.path = kro_runtime::printable(sets[i].path);
    info.revision = set_revision(sets[i]);
    info.start_time = kro_runtime::printable(sets[i].start_time);
    // Texts number the sets from 1, so index i is also the number of the set before this one.
    if (i > 0) info.differences = set_differences(sets[i - 1], sets[i], i, by_name);
  }

  // Phases by file name and ID, in that order.
  std::map<PhaseKey, Gathered> gathered;
  for (std::size_t s = 0; s < sets.size(); ++s) {
    for (const NamedResults& file : sets[s].files) {
      // The key ignores ".gz", so a phase stays one series when its file is compressed in some
      // sets only. For single files the name is empty and the phase ID alone decides.
      const std::string name = by_name ? kro_runtime::printable(match_key(file.name)) : "";
      for (const PhaseResult& phase : file.results.phases)
        gather(gathered[{name, phase.phase}], s, phase);
    }
  }
  // One phase seen twice is enough to go on; phases seen once are still reported, without changes.
  const bool followed = std::ranges::any_of(
      gathered, [](const auto& entry) { return entry.second.present.size() >= 2; });
  if (!followed) {
    return std::unexpected(std::string(
        "--history: no phase is in two sets or more, so there is nothing to follow (are the "
        "sets results of the same snapshots?)"));
  }

  std::vector<HistoryPhase> phases;
  std::vector<HistoryChange> changes;
  for (auto& [key, g] : gathered) {
    HistoryPhase& phase = phases.emplace_back();
    phase.file = key.first;
    phase.id = key.second;
    phase.label = by_name ? fmt::format("{} phase {}", key.first, key.second)
                          : fmt::format("phase {}", key.second);
    // Walks the sets and the ascending `present` list together: present {0, 2} among 4 sets gives
    // missing {1, 3}.
    for (std::size_t s = 0, p = 0; s < sets.size(); ++s) {
      if (p < g.present.size() && g.present[p] == s) {
        ++p;
      } else {
        phase.missing.push_back(s);
      }
    }
    const std::size_t index = phases.size() - 1;
    for (std::size_t k = 0; k < kSeriesKinds.size(); ++k) {
      HistorySeries& series = g.series[k];
      // The gathered slots all start with the default kind, so the real one is set here, before it
      // is tested. This needs kSeriesKinds to list the kinds in enum order, since gather filled
      // the slots by enum value.
      series.kind = kSeriesKinds[k];
      if (series.points.empty()) continue;
      if (is_timing(series.kind)) {
        timing_changes(changes, index, series, g.runs[k], options);
      } else {
        exact_changes(changes, index, series);
      }
      // Moved only after the search for changes, which still reads the points.
      phase.series.push_back(std::move(series));
    }
  }

  // Has to come before the phases are reordered: c.phase is still the index in name order here,
  // which severity uses to break ties.
  std::ranges::sort(changes, {}, [](const HistoryChange& c) { return severity(c); });
  // Phases in the order of their worst change point, then the others in name order.
  std::vector<std::size_t> order;
  std::vector<bool> placed(phases.size());
  for (const HistoryChange& c : changes) {
    if (!placed[c.phase]) order.push_back(c.phase);
    placed[c.phase] = true;
  }
  for (std::size_t i = 0; i < phases.size(); ++i) {
    if (!placed[i]) order.push_back(i);
  }
  // The inverse of `order`: for order {2, 0, 1}, old phase 2 is now at 0, so position[2] is 0,
  // position[0] is 1 and position[1] is 2.
  std::vector<std::size_t> position(phases.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    position[order[i]] = i;
    history.phases.push_back(std::move(phases[order[i]]));
  }
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // The index is rewritten first and then used to find the phase. As i rises through the sorted
    // changes, each phase's own list also ends up worst first.
    changes[i].phase = position[changes[i].phase];
    history.phases[changes[i].phase].changes.push_back(i);
  }
  history.changes = std::move(changes);

  if (options.fail_on_change_point) {
    // There is at least one set here, since an empty list has already returned the error.
    const std::size_t newest = history.sets.size() - 1;
    for (const HistoryChange& c : history.changes) {
      const bool gated = c.series == SeriesKind::ScheduleCodegen || c.series == SeriesKind::Horizon;
      // A regression that began in an earlier set does not fail the check, even if it still lasts
      // in the newest one.
      if (c.set == newest && gated && c.regression()) {
        history.failures.push_back(failure_text(history, c));
      }
    }
  }
  return history;
}

}  // namespace kro_compare
