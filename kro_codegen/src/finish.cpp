/*
 * Turns a completed schedule into the physical form of one exchange phase. Both checks come before
 * anything is moved out; after them the programs, tile horizons and activities are moved, leaving
 * scheduled spent.
 */
#include "kro_codegen/exchange/finish.hpp"

#include <fmt/format.h>

namespace kro_codegen::exchange {

LoweringResult<PhysicalExchangePhase> finish_exchange_run(std::uint16_t tile_count,
                                                          std::uint32_t phase,
                                                          std::vector<std::uint32_t> incoming_bases,
                                                          ScheduledPending scheduled) {
  MaterializedSchedule& schedule = scheduled.schedule;
  // finished is dereferenced below with no check of its own, so this call and its error test must
  // come first.
  auto programs = schedule.programs();
  if (!programs) return std::unexpected(ExchangeLoweringError(programs.error()));
  kro_exchange::PhasePrograms* finished = &*schedule.finished;
  // The two must agree because run.horizon is taken from the schedule, while the programs and tile
  // horizons come from finished.
  if (finished->horizon != schedule.event_cycles) {
    return std::unexpected(ExchangeLoweringError::invariant(
        fmt::format("phase {} row horizon {} differs from scheduled horizon {}", phase,
                    finished->horizon, schedule.event_cycles)));
  }
  PhysicalExchangePhase run;
  run.active.reserve(finished->programs.size());
  run.programs.reserve(finished->programs.size());
  for (auto& program : finished->programs) {
    // One push to each vector per pass keeps active[i] and programs[i] about the same program; an
    // absent one becomes a single idle word, not an empty program.
    run.active.push_back(program.has_value());
    if (program) {
      run.programs.push_back(std::move(*program));
    } else {
      run.programs.push_back({kIdleTileProgramWord});
    }
  }
  run.incoming_bases = std::move(incoming_bases);
  run.tile_horizons = std::move(finished->tile_horizons);
  run.activities = std::move(schedule.activities);
  run.repeat_patches.assign(tile_count, {});
  run.phase = phase;
  run.horizon = schedule.event_cycles;
  run.neighborhood_improvements = scheduled.neighborhood_improvements;
  run.initial_horizon = scheduled.initial_horizon;
  run.endpoint_lower_bound = scheduled.endpoint_lower_bound;
  run.reused = scheduled.strategy == kStrategyReused;
  return run;
}

}  // namespace kro_codegen::exchange
