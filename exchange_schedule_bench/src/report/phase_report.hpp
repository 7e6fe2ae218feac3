// The figures of a phase's report, as values: what the report line prints and the JSON results
// (--json) record under the same keys.
//
//   const PhaseReport report = phase_report(problem, last_run, schedule, validation_median_ms);
//   report.horizon - report.endpoint_lower_bound;  // == report.lower_bound_gap when positive
#pragma once

#include <cstddef>
#include <cstdint>

#include "kro_codegen/exchange/physical_phase.hpp"
#include "kro_codegen/exchange/snapshot.hpp"
#include "run/run_statistics.hpp"

namespace exchange_schedule_bench {

// Fields in report-line order; the comments give the report keys.
struct PhaseReport {
  std::uint32_t phase = 0;                    // phase
  std::size_t transfers = 0;                  // transfers
  std::size_t destinations = 0;               // destinations
  std::uint32_t initial_horizon = 0;          // initialHorizonCycles
  std::uint32_t horizon = 0;                  // horizonCycles
  std::uint32_t endpoint_lower_bound = 0;     // endpointLowerBoundCycles
  std::uint32_t lower_bound_gap = 0;          // lowerBoundGapCycles
  std::size_t neighborhood_improvements = 0;  // neighborhoodImprovements
  std::size_t row_words = 0;                  // rowWords
  std::size_t maximum_row_words = 0;          // maximumRowWords
  DurationSummary schedule_codegen;           // scheduleCodegen{Min,Median,P95,Max}Ms
  double validation_median_ms = 0;            // validationMedianMs
  bool reused = false;                        // reused
  std::uint64_t row_fingerprint = 0;          // rowFingerprint
};

// `problem` is the run's effective problem and `run` its result.
PhaseReport phase_report(const kro_codegen::exchange::ExchangeScheduleProblem& problem,
                         const kro_codegen::exchange::PhysicalExchangePhase& run,
                         const DurationSummary& schedule_codegen, double validation_median_ms);

}  // namespace exchange_schedule_bench
