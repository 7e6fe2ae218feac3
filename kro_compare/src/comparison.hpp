// Comparing two kro-tests results phase by phase: schedule quality (horizon, lower-bound gap,
// program size, fingerprint) and scheduler speed (median schedule/codegen time, judged by a
// Mann-Whitney U test on the raw per-run times), and the checks that make a comparison fail.
//
//   const Comparison c = compare(base, fresh, {.fail_on_horizon_growth = true});
//   fmt::print("{}", render_comparison(c, "base.json", "new.json"));
//   return c.failures.empty() ? 0 : 1;
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mann_whitney.hpp"
#include "results_file.hpp"
#include "run_interleaving.hpp"

namespace kro_compare {

struct CompareOptions {
  bool fail_on_horizon_growth = false;
  bool fail_on_fingerprint_change = false;
  // Fail when the median time grows by more than this many percent with significance.
  std::optional<double> fail_on_slowdown_percent = std::nullopt;
  double alpha = 0.05;  // significance level of the U test (p < alpha is significant)
};

enum class SpeedVerdict { TooFewSamples, NoSignificantChange, Faster, Slower };

struct SpeedComparison {
  double base_median_ms = 0;
  double new_median_ms = 0;
  // (new − base) / base in percent; absent when the base median is 0.
  std::optional<double> change_percent;
  std::size_t base_runs = 0;
  std::size_t new_runs = 0;
  // Absent when there are too few samples.
  std::optional<MannWhitneyResult> test;
  SpeedVerdict verdict = SpeedVerdict::TooFewSamples;
};

struct PhaseComparison {
  std::uint32_t phase = 0;
  PhaseResult base;
  PhaseResult fresh;
  SpeedComparison speed;  // of the schedule/codegen times
  // Of the validation times, when both sides have them.
  std::optional<SpeedComparison> validation_speed;
};

struct Comparison {
  std::vector<PhaseComparison> phases;  // present on both sides, in the base's order
  std::vector<std::uint32_t> only_base;
  std::vector<std::uint32_t> only_new;
  // Settings that differ between the runs, as "name base -> new" (they still compare).
  std::vector<std::string> setting_differences;
  // Where the runs were measured, when both record it and the CPU model, build type or source
  // revision differ: "cpuModel \"A\" -> \"B\"" and the like.
  std::vector<std::string> environment_differences;
  // When each run took place, where recorded, and a note when they were not taken interleaved
  // and far apart in time or load (see run_interleaving.hpp).
  std::optional<RunSpan> base_span;
  std::optional<RunSpan> new_span;
  std::optional<std::string> drift_note;
  // One line per failed check, in phase order; with a check requested and no phase in both
  // results, one line that says so.
  std::vector<std::string> failures;
  // One line per requested check that could not be applied to a phase, and why: "phase 3:
  // --fail-on-slowdown not applied: too few samples to judge (5 vs 2 runs)".
  std::vector<std::string> not_applied;
};

SpeedComparison compare_speed(const PhaseResult& base, const PhaseResult& fresh, double alpha);

// The same for any series of per-run times and their medians.
SpeedComparison compare_speed(double base_median_ms, const std::vector<double>& base_ms,
                              double new_median_ms, const std::vector<double>& new_ms,
                              double alpha);

Comparison compare(const ResultsFile& base, const ResultsFile& fresh,
                   const CompareOptions& options);

}  // namespace kro_compare
