/*
 * Gathers the figures of one phase into a PhaseReport: sizes come from the problem, schedule
 * quality and program size from the run's result, and the timings arrive already summarized.
 */
#include "report/phase_report.hpp"

#include <algorithm>

#include "report/row_fingerprint.hpp"

namespace exchange_schedule_bench {

PhaseReport phase_report(const kro_codegen::exchange::ExchangeScheduleProblem& problem,
                         const kro_codegen::exchange::PhysicalExchangePhase& run,
                         const DurationSummary& schedule_codegen, double validation_median_ms) {
  PhaseReport report;
  report.phase = problem.phase;
  report.transfers = problem.transfers.size();
  // Counted per transfer, so a tile that two transfers deliver to adds 2.
  for (const auto& transfer : problem.transfers)
    report.destinations += transfer.destinations.size();
  report.initial_horizon = run.initial_horizon;
  report.horizon = run.horizon;
  report.endpoint_lower_bound = run.endpoint_lower_bound;
  // A bound above the horizon gives a gap of 0, not a wrapped-around one.
  report.lower_bound_gap =
      run.horizon > run.endpoint_lower_bound ? run.horizon - run.endpoint_lower_bound : 0;
  report.neighborhood_improvements = run.neighborhood_improvements;
  // Rows of 3 and 5 words give row_words 8 and maximum_row_words 5; a run without programs leaves
  // both at 0.
  for (const auto& row : run.programs) {
    report.row_words += row.size();
    report.maximum_row_words = std::max(report.maximum_row_words, row.size());
  }
  report.schedule_codegen = schedule_codegen;
  report.validation_median_ms = validation_median_ms;
  report.reused = run.reused;
  report.row_fingerprint = row_fingerprint(run.programs);
  return report;
}

}  // namespace exchange_schedule_bench
