/*
 * Pairs the phases of two results by phase number and judges each pair. `compare` walks the base's
 * phases, looks each up in the new results, has `compare_speed` give a verdict on the times, and
 * then applies the requested gates to the pair. Gates only add lines to `failures` or
 * `not_applied`; they never stop the walk, so one call reports every failed check.
 */
#include "comparison.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "comparison_table.hpp"
#include "run_differences.hpp"

namespace kro_compare {
namespace {

// Returns the first match, or null when the phase is absent. The pointer goes into
// `results.phases` and is valid only while that vector is unchanged.
const PhaseResult* find_phase(const ResultsFile& results, std::uint32_t phase) {
  const auto found = std::ranges::find(results.phases, phase, &PhaseResult::phase);
  return found == results.phases.end() ? nullptr : &*found;
}

}  // namespace

SpeedComparison compare_speed(const PhaseResult& base, const PhaseResult& fresh, double alpha) {
  return compare_speed(base.schedule_codegen_median_ms, base.schedule_codegen_ms,
                       fresh.schedule_codegen_median_ms, fresh.schedule_codegen_ms, alpha);
}

SpeedComparison compare_speed(double base_median_ms, const std::vector<double>& base_ms,
                              double new_median_ms, const std::vector<double>& new_ms,
                              double alpha) {
  SpeedComparison speed;
  speed.base_median_ms = base_median_ms;
  speed.new_median_ms = new_median_ms;
  // A base of 0 would divide by zero, so the percentage stays absent. Otherwise 200 to 250 ms
  // gives 25, and 250 to 200 ms gives -20.
  if (speed.base_median_ms > 0) {
    const double change = (speed.new_median_ms - speed.base_median_ms) / speed.base_median_ms * 100;
    // Valid but extreme medians (5e-324 against 1e308) give no percentage a reader could use.
    if (std::isfinite(change)) speed.change_percent = change;
  }
  speed.base_runs = base_ms.size();
  speed.new_runs = new_ms.size();
  // Returning here leaves `test` empty. Every other verdict is set after the test has run, so code
  // that sees Faster or Slower may dereference it.
  if (too_few_samples(speed.base_runs, speed.new_runs, alpha)) {
    speed.verdict = SpeedVerdict::TooFewSamples;
    return speed;
  }
  speed.test = mann_whitney_u(base_ms, new_ms);
  // A p value equal to alpha is not significant.
  if (speed.test->p_value >= alpha) {
    speed.verdict = SpeedVerdict::NoSignificantChange;
  } else {
    // The direction the test found: a base U above its mean means the base runs took longer.
    const double mean_u =
        static_cast<double>(speed.base_runs) * static_cast<double>(speed.new_runs) / 2;
    // With 5 runs a side the mean is 12.5; if every base run took longer than every new one, U is
    // 25 and the verdict is Faster. It follows the ranks, not the medians, so it need not agree
    // with the sign of `change_percent`.
    speed.verdict = speed.test->u > mean_u ? SpeedVerdict::Faster : SpeedVerdict::Slower;
  }
  return speed;
}

Comparison compare(const ResultsFile& base, const ResultsFile& fresh,
                   const CompareOptions& options) {
  Comparison comparison;
  comparison.setting_differences = setting_differences(base, fresh);
  comparison.environment_differences = environment_differences(base, fresh);
  comparison.base_span = run_span(base);
  comparison.new_span = run_span(fresh);
  comparison.drift_note = kro_compare::drift_note(comparison.base_span, comparison.new_span);
  for (const PhaseResult& b : base.phases) {
    const PhaseResult* f = find_phase(fresh, b.phase);
    if (f == nullptr) {
      comparison.only_base.push_back(b.phase);
      continue;
    }
    // The reference holds until the next emplace_back, which comes only in a later iteration. Both
    // phase results are copied in, so the comparison outlives the two inputs.
    PhaseComparison& phase = comparison.phases.emplace_back();
    phase.phase = b.phase;
    phase.base = b;
    phase.fresh = *f;
    phase.speed = compare_speed(b, *f, options.alpha);
    // Judged for the report only: no gate below reads the validation times.
    if (b.validation_median_ms && f->validation_median_ms) {
      phase.validation_speed =
          compare_speed(*b.validation_median_ms, b.validation_ms, *f->validation_median_ms,
                        f->validation_ms, options.alpha);
    }

    // Only growth fails; an equal or shorter horizon passes.
    if (options.fail_on_horizon_growth && f->horizon_cycles > b.horizon_cycles) {
      comparison.failures.push_back(fmt::format("phase {}: horizonCycles grew from {} to {}",
                                                b.phase, b.horizon_cycles, f->horizon_cycles));
    }
    if (options.fail_on_fingerprint_change && f->row_fingerprint != b.row_fingerprint) {
      comparison.failures.push_back(fmt::format("phase {}: rowFingerprint changed from {} to {}",
                                                b.phase, b.row_fingerprint, f->row_fingerprint));
    }
    const SpeedComparison& speed = phase.speed;
    // Too few runs is neither a pass nor a failure, so it is noted apart and does not affect
    // `failures`.
    if (options.fail_on_slowdown_percent && speed.verdict == SpeedVerdict::TooFewSamples) {
      comparison.not_applied.push_back(fmt::format("phase {}: --fail-on-slowdown not applied: {}",
                                                   b.phase, speed_verdict_text(speed)));
    }
    // Significance alone is not enough, the median must also grow by more than the limit: at 12.5
    // percent, 200 to 225 ms is exactly 12.5 and passes.
    if (options.fail_on_slowdown_percent && speed.verdict == SpeedVerdict::Slower) {
      // A base median of 0, or a change beyond the range of a double, is an unbounded slowdown.
      const bool beyond =
          !speed.change_percent || *speed.change_percent > *options.fail_on_slowdown_percent;
      if (beyond) {
        comparison.failures.push_back(fmt::format(
            "phase {}: scheduleCodegenMedianMs slowed down from {} to {} ({}), more "
            "than {}% with p={:.3g}",
            b.phase, figure_text(speed.base_median_ms), figure_text(speed.new_median_ms),
            speed.change_percent       ? percent_text(*speed.change_percent)
            : speed.base_median_ms > 0 ? "beyond the range of a double"
                                       : "from 0",
            *options.fail_on_slowdown_percent, speed.test->p_value));
      }
    }
  }
  // The first loop sees only the base's phases, so those found only in the new results need this
  // second pass.
  for (const PhaseResult& f : fresh.phases) {
    if (find_phase(base, f.phase) == nullptr) comparison.only_new.push_back(f.phase);
  }
  // A gate that compared nothing has not passed: CI must not go green on unrelated files.
  const bool gated = options.fail_on_horizon_growth || options.fail_on_fingerprint_change ||
                     options.fail_on_slowdown_percent.has_value();
  // Without a requested gate, results that share no phase are still a valid comparison and add no
  // failure.
  if (gated && comparison.phases.empty()) {
    comparison.failures.push_back(
        "no phase is in both results, so the requested checks compared nothing");
  }
  return comparison;
}

}  // namespace kro_compare
