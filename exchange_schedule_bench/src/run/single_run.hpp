// One run of the scheduler and code generator on a phase: the unit that warm-ups repeat untimed
// and timed runs repeat under the clock. Everything a run returns is dropped at its end.
//
//   auto run = perform_run(tile_count, problem, nullptr, false);        // direct path
//   auto cached = perform_run(tile_count, problem, &cache, replay);     // --select-widths
//   validate_exchange_schedule(tile_count, run->problem(problem), run->result);
#pragma once

#include <cstdint>
#include <optional>

#include "kro_codegen/exchange/error.hpp"
#include "kro_codegen/exchange/physical_phase.hpp"
#include "kro_codegen/exchange/reuse/schedule_cache.hpp"
#include "kro_codegen/exchange/snapshot.hpp"

namespace exchange_schedule_bench {

struct SingleRun {
  // The problem the run scheduled when it is not the phase problem itself: the recipe cache
  // returns the transfers with the widths it chose.
  std::optional<kro_codegen::exchange::ExchangeScheduleProblem> owned_problem;
  kro_codegen::exchange::PhysicalExchangePhase result;

  // The effective problem: what validation and the report must see.
  const kro_codegen::exchange::ExchangeScheduleProblem& problem(
      const kro_codegen::exchange::ExchangeScheduleProblem& phase_problem) const {
    return owned_problem ? *owned_problem : phase_problem;
  }
};

// Without a cache, schedules `problem` with `schedule_exchange_problem`. With the phase's recipe
// cache (--select-widths) the run goes through the cache, which compares ordinary and paired
// transfers; unless `keep_recipes` (--replay-cache) the cache is emptied first, so every such run
// is a fresh selection.
kro_codegen::exchange::LoweringResult<SingleRun> perform_run(
    std::uint16_t tile_count, const kro_codegen::exchange::ExchangeScheduleProblem& problem,
    kro_codegen::exchange::reuse::ExchangeScheduleCache* cache, bool keep_recipes);

}  // namespace exchange_schedule_bench
