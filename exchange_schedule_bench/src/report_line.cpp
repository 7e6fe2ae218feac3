/*
 * Computes a phase's totals directly from the problem and the run's result and formats them, with
 * the summarized timings, as a single key=value line.
 */
#include "report_line.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>

#include "row_fingerprint.hpp"

namespace exchange_schedule_bench {

std::string report_line(const kro_codegen::exchange::ExchangeScheduleProblem& problem,
                        const kro_codegen::exchange::PhysicalExchangePhase& run,
                        const DurationSummary& schedule_codegen, double validation_median_ms) {
  std::size_t destinations = 0;
  // A destination counts once for each transfer that lists it: transfers with 2 and 3 destinations
  // give 5.
  for (const auto& transfer : problem.transfers) destinations += transfer.destinations.size();
  std::size_t row_words = 0;
  std::size_t maximum_row_words = 0;
  // One pass yields both the total and the longest row; without programs both stay 0.
  for (const auto& row : run.programs) {
    row_words += row.size();
    maximum_row_words = std::max(maximum_row_words, row.size());
  }
  // A bound above the horizon gives a gap of 0, not a wrapped-around one.
  const std::uint32_t gap =
      run.horizon > run.endpoint_lower_bound ? run.horizon - run.endpoint_lower_bound : 0;
  // The argument order has to follow the placeholders, since they are matched by position. The
  // PASS at the end is literal text, so this must be called only once the phase's runs have
  // validated. The fingerprint is computed here from all the program words.
  return fmt::format(
      "phase={} transfers={} destinations={} initialHorizonCycles={} horizonCycles={} "
      "endpointLowerBoundCycles={} lowerBoundGapCycles={} neighborhoodImprovements={} "
      "rowWords={} maximumRowWords={} scheduleCodegenMinMs={:.3f} scheduleCodegenMedianMs={:.3f} "
      "scheduleCodegenP95Ms={:.3f} scheduleCodegenMaxMs={:.3f} validationMedianMs={:.3f} "
      "reused={} rowFingerprint={:016x} invariants=PASS\n",
      problem.phase, problem.transfers.size(), destinations, run.initial_horizon, run.horizon,
      run.endpoint_lower_bound, gap, run.neighborhood_improvements, row_words, maximum_row_words,
      schedule_codegen.minimum_ms, schedule_codegen.median_ms, schedule_codegen.p95_ms,
      schedule_codegen.maximum_ms, validation_median_ms, run.reused, row_fingerprint(run.programs));
}

}  // namespace exchange_schedule_bench
