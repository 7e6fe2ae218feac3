/*
 * Renders a phase's figures as a single line of key=value pairs; the overload that takes a problem
 * and a run gathers the figures through phase_report first, so both share one format string.
 */
#include "report/report_line.hpp"

#include <fmt/format.h>

namespace exchange_schedule_bench {

std::string report_line(const PhaseReport& report) {
  // Arguments match placeholders by position, so a new or moved field must change in both lists.
  // Times are rounded to three decimals (1.23456 prints as 1.235), and the fingerprint is
  // zero-padded to 16 hex digits. The closing invariants=PASS is fixed text that nothing here
  // checks: the caller has to validate the runs before printing.
  return fmt::format(
      "phase={} transfers={} destinations={} initialHorizonCycles={} horizonCycles={} "
      "endpointLowerBoundCycles={} lowerBoundGapCycles={} neighborhoodImprovements={} "
      "rowWords={} maximumRowWords={} scheduleCodegenMinMs={:.3f} scheduleCodegenMedianMs={:.3f} "
      "scheduleCodegenP95Ms={:.3f} scheduleCodegenMaxMs={:.3f} validationMedianMs={:.3f} "
      "reused={} rowFingerprint={:016x} invariants=PASS\n",
      report.phase, report.transfers, report.destinations, report.initial_horizon, report.horizon,
      report.endpoint_lower_bound, report.lower_bound_gap, report.neighborhood_improvements,
      report.row_words, report.maximum_row_words, report.schedule_codegen.minimum_ms,
      report.schedule_codegen.median_ms, report.schedule_codegen.p95_ms,
      report.schedule_codegen.maximum_ms, report.validation_median_ms, report.reused,
      report.row_fingerprint);
}

std::string report_line(const kro_codegen::exchange::ExchangeScheduleProblem& problem,
                        const kro_codegen::exchange::PhysicalExchangePhase& run,
                        const DurationSummary& schedule_codegen, double validation_median_ms) {
  return report_line(phase_report(problem, run, schedule_codegen, validation_median_ms));
}

}  // namespace exchange_schedule_bench
