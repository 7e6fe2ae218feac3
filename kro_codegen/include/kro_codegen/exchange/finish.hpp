// Run finishing: the last stage of a phase's road. Has the builder encode and check every tile's
// program, checks that the programs end exactly at the schedule's horizon, and packs programs,
// per-tile state and activities into the phase's `PhysicalExchangePhase`.
//
// Called by `schedule_exchange_problem` (optimize.hpp) and the recipe cache (reuse/) with the
// chosen schedule.
//
//   auto run = finish_exchange_run(tile_count, problem.phase, std::move(bases), std::move(best));
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "kro_codegen/exchange/error.hpp"
#include "kro_codegen/exchange/materialize.hpp"
#include "kro_codegen/exchange/physical_phase.hpp"

namespace kro_codegen::exchange {

inline constexpr std::string_view kStrategyFullDuplex = "full-duplex";
inline constexpr std::string_view kStrategyMatchingWaves = "matching-waves";
inline constexpr std::string_view kStrategyCriticalNeighborhood = "critical-neighborhood";
inline constexpr std::string_view kStrategyReused = "reused";

// The result of optimising one pending list.
struct ScheduledPending {
  MaterializedSchedule schedule;
  std::string_view strategy = kStrategyFullDuplex;
  std::size_t neighborhood_improvements = 0;
  std::uint32_t initial_horizon = 0;
  std::uint32_t endpoint_lower_bound = 0;
  // Whether `schedule` was materialised with incremental alignment validation (its order may
  // not encode on the fast path).
  bool incremental_alignment = false;
};

LoweringResult<PhysicalExchangePhase> finish_exchange_run(std::uint16_t tile_count,
                                                          std::uint32_t phase,
                                                          std::vector<std::uint32_t> incoming_bases,
                                                          ScheduledPending scheduled);

}  // namespace kro_codegen::exchange
