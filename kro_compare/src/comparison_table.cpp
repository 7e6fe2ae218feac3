/*
 * Turns the comparison of two results into plain text. render_comparison fills one string from top
 * to bottom: both runs, what differs between them, a table for each compared phase, then one-sided
 * phases, checks that were not applied, and failures. Each table is first gathered as rows of
 * finished strings, because render_table has to see all cells before it can size a column. The
 * corpus report calls the figure, verdict and whole-comparison functions too, so a change to their
 * output shows up there as well.
 */
#include "comparison_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <vector>

#include "kro_runtime/printable.hpp"

namespace kro_compare {
namespace {

using Row = std::array<std::string, 4>;  // field, base, new, change

// The main settings are printed whatever their values. The optional ones appear only when they are
// set, and the thread count only when it is not 1.
std::string run_description(const ResultsFile& r) {
  std::string text = fmt::format(
      "kro-tests {}, snapshot={} warmup={} iterations={} repeatAware={} selectWidths={} "
      "replayCache={} relocateBy={}",
      kro_runtime::printable(r.version), kro_runtime::printable(r.snapshot), r.warmup, r.iterations,
      r.repeat_aware, r.select_widths, r.replay_cache, r.relocate_by);
  if (r.min_time_seconds) text += fmt::format(" minTimeSeconds={}", *r.min_time_seconds);
  if (r.headroom_settings) {
    text += fmt::format(" headroomCandidates={} headroomSeed={}", r.headroom_settings->candidates,
                        r.headroom_settings->seed);
  }
  if (r.threads != 1) text += fmt::format(" threads={}", r.threads);
  return text;
}

// Gives the sign, the integer difference and the relative change: 373 to 380 is "+7 (+1.9%)", 380
// to 373 is "-7 (-1.8%)". Equal counts give a bare "0". A base of 0 gives the difference alone,
// since there is nothing to divide by.
std::string count_change(std::uint64_t base, std::uint64_t fresh) {
  if (base == fresh) return "0";
  // Converted before subtracting: the counts are unsigned, so a shrinking one would wrap around to
  // a huge number. This value serves only the percentage.
  const double difference = static_cast<double>(fresh) - static_cast<double>(base);
  const std::string sign = fresh > base ? "+" : "-";
  // Smaller from larger, in integers, so the printed count stays exact even above 2^53, where a
  // double no longer holds every integer.
  const std::uint64_t magnitude = fresh > base ? fresh - base : base - fresh;
  if (base == 0) return fmt::format("{}{}", sign, magnitude);
  return fmt::format("{}{} ({:+.1f}%)", sign, magnitude,
                     difference / static_cast<double>(base) * 100);
}

// Goes over the rows twice: once for the widest cell of the first three columns, once to print.
// The fourth column is last on its line and is left unpadded, so a long verdict does not widen the
// table.
void render_table(std::back_insert_iterator<std::string> out, const std::vector<Row>& rows) {
  std::array<std::size_t, 3> width{};
  for (const Row& row : rows) {
    for (std::size_t c = 0; c < width.size(); ++c) width[c] = std::max(width[c], row[c].size());
  }
  for (const Row& row : rows) {
    // Names left-aligned, figures right-aligned under their headings.
    fmt::format_to(out, "  {:<{}}  {:>{}}  {:>{}}  {}\n", row[0], width[0], row[1], width[1],
                   row[2], width[2], row[3]);
  }
}

}  // namespace

// The limit itself already takes the scientific form: 1e15 prints as "1.000e+15". Small values
// keep three decimals, so 0.0004 prints as "0.000".
std::string figure_text(double value) {
  return value < 1e15 ? fmt::format("{:.3f}", value) : fmt::format("{:.3e}", value);
}

// The limit applies to the magnitude, so large falls and large rises switch form at the same
// point.
std::string percent_text(double percent) {
  return std::abs(percent) < 1e15 ? fmt::format("{:+.1f}%", percent)
                                  : fmt::format("{:+.3e}%", percent);
}

std::string speed_verdict_text(const SpeedComparison& speed) {
  // A missing test result is handled like too few samples, which is what allows the lines below to
  // dereference speed.test.
  if (speed.verdict == SpeedVerdict::TooFewSamples || !speed.test) {
    return fmt::format("too few samples to judge ({} vs {} runs)", speed.base_runs, speed.new_runs);
  }
  const char* word = speed.verdict == SpeedVerdict::Faster   ? "faster"
                     : speed.verdict == SpeedVerdict::Slower ? "slower"
                                                             : "no significant change";
  const char* method =
      speed.test->method == UMethod::Exact ? "exact U test" : "U test, normal approximation";
  return fmt::format("{} (p={:.3g}, {}, {} vs {} runs)", word, speed.test->p_value, method,
                     speed.base_runs, speed.new_runs);
}

std::string render_comparison(const Comparison& comparison, const std::string& base_path,
                              const ResultsFile& base, const std::string& new_path,
                              const ResultsFile& fresh) {
  std::string text;
  auto out = std::back_inserter(text);
  fmt::format_to(out, "base: {} ({})\n", kro_runtime::printable(base_path), run_description(base));
  fmt::format_to(out, "new:  {} ({})\n", kro_runtime::printable(new_path), run_description(fresh));
  if (!comparison.setting_differences.empty()) {
    fmt::format_to(out, "settings differ: {}\n", fmt::join(comparison.setting_differences, ", "));
  }
  if (!comparison.environment_differences.empty()) {
    fmt::format_to(out, "environment differs: {}\n",
                   fmt::join(comparison.environment_differences, ", "));
  }
  if (comparison.drift_note) fmt::format_to(out, "{}\n", *comparison.drift_note);

  for (const PhaseComparison& phase : comparison.phases) {
    const PhaseResult& b = phase.base;
    const PhaseResult& f = phase.fresh;
    const SpeedComparison& speed = phase.speed;
    // Builds the row for any timed quantity, so codegen and validation times read alike. The
    // fourth cell joins the relative change and the verdict.
    const auto speed_row = [](const char* field, const SpeedComparison& s) {
      // Without a percentage, the base median tells the two cases apart: above 0 the change exists
      // but does not fit a double, otherwise there was no base to relate it to.
      const std::string change = s.change_percent       ? percent_text(*s.change_percent)
                                 : s.base_median_ms > 0 ? "n/a (beyond the range of a double)"
                                                        : "n/a";
      return Row{field, figure_text(s.base_median_ms), figure_text(s.new_median_ms),
                 fmt::format("{}  {}", change, speed_verdict_text(s))};
    };
    std::vector<Row> rows = {
        Row{"field", "base", "new", "change"},
        Row{"horizonCycles", std::to_string(b.horizon_cycles), std::to_string(f.horizon_cycles),
            count_change(b.horizon_cycles, f.horizon_cycles)},
        Row{"lowerBoundGapCycles", std::to_string(b.lower_bound_gap_cycles),
            std::to_string(f.lower_bound_gap_cycles),
            count_change(b.lower_bound_gap_cycles, f.lower_bound_gap_cycles)},
        Row{"rowWords", std::to_string(b.row_words), std::to_string(f.row_words),
            count_change(b.row_words, f.row_words)},
        Row{"rowFingerprint", b.row_fingerprint, f.row_fingerprint,
            b.row_fingerprint == f.row_fingerprint ? "unchanged" : "changed"},
        speed_row("scheduleCodegenMedianMs", speed),
    };
    if (phase.validation_speed)
      rows.push_back(speed_row("validationMedianMs", *phase.validation_speed));
    // The headroom figures only when both runs had --headroom: one side alone compares nothing.
    if (b.headroom && f.headroom) {
      const auto count_row = [](const char* name, std::uint64_t base, std::uint64_t fresh) {
        return Row{name, std::to_string(base), std::to_string(fresh), count_change(base, fresh)};
      };
      rows.push_back(count_row("bestHorizonCycles", b.headroom->best_horizon_cycles,
                               f.headroom->best_horizon_cycles));
      rows.push_back(count_row("tightLowerBoundCycles", b.headroom->tight_lower_bound_cycles,
                               f.headroom->tight_lower_bound_cycles));
      rows.push_back(count_row("remainingGapCycles", b.headroom->remaining_gap_cycles,
                               f.headroom->remaining_gap_cycles));
    }
    // phase_rows in the corpus report searches for exactly this heading, blank line included, to
    // cut out a table. The two must change together.
    fmt::format_to(out, "\nphase {}\n", phase.phase);
    render_table(out, rows);
  }

  // One blank line sets off both lists together, so it is written when either has an entry.
  if (!comparison.only_base.empty() || !comparison.only_new.empty()) text += "\n";
  for (const std::uint32_t phase : comparison.only_base) {
    fmt::format_to(out, "phase {}: only in base\n", phase);
  }
  for (const std::uint32_t phase : comparison.only_new) {
    fmt::format_to(out, "phase {}: only in new\n", phase);
  }
  if (!comparison.not_applied.empty()) text += "\n";
  for (const std::string& line : comparison.not_applied) fmt::format_to(out, "{}\n", line);
  if (!comparison.failures.empty()) text += "\n";
  for (const std::string& failure : comparison.failures) {
    fmt::format_to(out, "FAILED {}\n", failure);
  }
  return text;
}

}  // namespace kro_compare
