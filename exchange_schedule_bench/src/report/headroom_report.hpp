// --headroom: the headroom analysis of one phase (kro_codegen/exchange/headroom.hpp) run after
// its report line, outside the timed regions, and its own report line:
//
//   headroom phase=0 horizonCycles=13409 bestHorizonCycles=13390 tightLowerBoundCycles=13380
//   endpointLowerBoundCycles=13250 remainingGapCycles=10 candidates=200 improvements=3
//   searchMs=412.345 bestFingerprint=0123456789abcdef invariants=PASS   (one line)
//
// The best schedule passes the same validation as every timed run before the line is printed;
// its fingerprint is computed like `rowFingerprint`.
//
//   auto headroom = run_headroom(tile_count, effective, report, {200, 0});
//   fmt::print("{}", headroom_line(headroom->report));
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "kro_codegen/exchange/headroom.hpp"
#include "kro_codegen/exchange/physical_phase.hpp"
#include "kro_codegen/exchange/snapshot.hpp"
#include "report/error_report.hpp"
#include "report/phase_report.hpp"

namespace exchange_schedule_bench {

// Fields in line order; the comments give the keys.
struct HeadroomReport {
  std::uint32_t phase = 0;                 // phase
  std::uint32_t horizon = 0;               // horizonCycles (the phase report's)
  std::uint32_t best_horizon = 0;          // bestHorizonCycles
  std::uint32_t tight_lower_bound = 0;     // tightLowerBoundCycles
  std::uint32_t endpoint_lower_bound = 0;  // endpointLowerBoundCycles (the phase report's)
  std::uint32_t remaining_gap = 0;         // remainingGapCycles
  std::size_t candidates = 0;              // candidates
  std::size_t improvements = 0;            // improvements
  double search_ms = 0;                    // searchMs
  std::uint64_t best_fingerprint = 0;      // bestFingerprint
};

struct HeadroomRun {
  HeadroomReport report;
  kro_codegen::exchange::PhysicalExchangePhase best;
};

// Analyses `problem` (the phase's effective problem) and validates the best schedule; the first
// scheduling or validation error is returned.
std::expected<HeadroomRun, ErrorReport> run_headroom(
    std::uint16_t tile_count, const kro_codegen::exchange::ExchangeScheduleProblem& problem,
    const PhaseReport& phase, const kro_codegen::exchange::HeadroomOptions& options);

// The line, newline included.
std::string headroom_line(const HeadroomReport& report);

}  // namespace exchange_schedule_bench
