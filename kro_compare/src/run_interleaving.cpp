/*
 * Decides whether two measurements were taken one after the other under conditions that could pass
 * for a change of speed, and words the warning. Results are first reduced to spans by run_span;
 * drift_note then compares two spans and corpus_drift_note two sets of them. Both first require
 * that the sides do not mix in time, then that they are far apart or unlike in load, and return
 * nothing otherwise.
 */
#include "run_interleaving.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "utc_time.hpp"

namespace kro_compare {
namespace {

// Both conditions are needed: 0.1 against 0.9 is nine times as much but only 0.8 apart, and 10
// against 12 is 2 apart but far from double, so neither counts. Multiplying instead of dividing
// keeps an idle machine's load of 0 harmless; the difference alone then decides.
bool loads_differ_widely(double base, double fresh) {
  const double low = std::min(base, fresh);
  const double high = std::max(base, fresh);
  return high - low >= kLoadDifference && high >= kLoadRatio * low;
}

// The text brings its own leading comma, so an empty result drops out of the sentence without
// leaving a stray separator.
std::string load_text(const char* what, std::optional<double> base, std::optional<double> fresh) {
  if (!base || !fresh) return "";
  return fmt::format(", {} {:.2f} -> {:.2f}", what, *base, *fresh);
}

constexpr const char* kAdvice =
    "; drift of the machine in between shows as a change of speed (scripts/sweep.sh --baseline "
    "interleaves the runs)";

// Rounded up to whole seconds, the unit of the starts: a run from 100 that takes 2.3 s ends at
// 103, so one that starts at 102 still overlaps it.
std::int64_t end_of(const RunSpan& span) {
  return span.start + static_cast<std::int64_t>(std::ceil(span.seconds));
}

std::optional<double> mean_load(std::span<const RunSpan> runs) {
  double sum = 0;
  for (const RunSpan& run : runs) {
    // A single run without a load withdraws the mean of its whole side, since an average over the
    // others would describe a different set of runs.
    if (!run.load) return std::nullopt;
    sum += *run.load;
  }
  return runs.empty() ? std::nullopt : std::optional(sum / static_cast<double>(runs.size()));
}

// The lower median of the start times.
std::int64_t median_start(std::span<const RunSpan> runs) {
  std::vector<std::int64_t> starts;
  for (const RunSpan& run : runs) starts.push_back(run.start);
  std::ranges::sort(starts);
  // Needs at least one run, as the size is unsigned and 0 - 1 would wrap; corpus_drift_note
  // returns early on an empty side. Of four starts it takes index 1, a time that really occurred.
  return starts[(starts.size() - 1) / 2];
}

}  // namespace

std::optional<RunSpan> run_span(const ResultsFile& results) {
  if (!results.environment) return std::nullopt;
  const auto start = utc_seconds(results.environment->start_time_utc);
  if (!start) return std::nullopt;
  RunSpan span{*start, results.total_ms / 1000, std::nullopt};
  if (results.environment->load_average) span.load = (*results.environment->load_average)[0];
  return span;
}

std::optional<std::string> drift_note(const std::optional<RunSpan>& base,
                                      const std::optional<RunSpan>& fresh) {
  if (!base || !fresh) return std::nullopt;
  const bool new_later = fresh->start >= end_of(*base);
  const bool new_earlier = end_of(*fresh) <= base->start;
  // Equal starts overlap whatever the durations.
  if ((!new_later && !new_earlier) || fresh->start == base->start) return std::nullopt;
  // Distance is measured between starts, while the note tells the pause between the runs: a base
  // from 0 to 500 and a new run at 700 are 700 s apart and so far, yet the text says "3 min
  // after".
  const bool far = std::abs(fresh->start - base->start) > kFarApartSeconds;
  const bool loaded = base->load && fresh->load && loads_differ_widely(*base->load, *fresh->load);
  if (!far && !loaded) return std::nullopt;
  const std::string when = new_later ? fmt::format("new started {} after base ended",
                                                   duration_text(fresh->start - end_of(*base)))
                                     : fmt::format("new ended {} before base started",
                                                   duration_text(base->start - end_of(*fresh)));
  return fmt::format("not interleaved: {}{}{}", when,
                     load_text("1-minute load average", base->load, fresh->load), kAdvice);
}

std::optional<std::string> corpus_drift_note(std::span<const RunSpan> base,
                                             std::span<const RunSpan> fresh) {
  if (base.empty() || fresh.empty()) return std::nullopt;
  const auto [base_first, base_last] = std::ranges::minmax(base, {}, &RunSpan::start);
  const auto [new_first, new_last] = std::ranges::minmax(fresh, {}, &RunSpan::start);
  // Only starts are compared here, not ends, and strictly: base starts of 100 to 200 and new ones
  // of 200 to 300 share a start and give no note.
  const bool new_later = new_first.start > base_last.start;
  const bool new_earlier = new_last.start < base_first.start;
  if (!new_later && !new_earlier) return std::nullopt;
  // Negative when the new side came first; the threshold test and duration_text both drop the
  // sign, and the words "after" or "before" carry the direction. Medians keep one stray run from
  // setting the distance.
  const std::int64_t apart = median_start(fresh) - median_start(base);
  const auto base_load = mean_load(base);
  const auto new_load = mean_load(fresh);
  const bool far = std::abs(apart) > kFarApartSeconds;
  const bool loaded = base_load && new_load && loads_differ_widely(*base_load, *new_load);
  if (!far && !loaded) return std::nullopt;
  return fmt::format(
      "not interleaved: every new run started {} every base run, the median starts {} apart{}{}",
      new_later ? "after" : "before", duration_text(apart),
      load_text("mean 1-minute load average", base_load, new_load), kAdvice);
}

}  // namespace kro_compare
