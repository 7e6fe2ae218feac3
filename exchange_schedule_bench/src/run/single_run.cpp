/*
 * Schedules a problem through the recipe cache or directly and brings both outcomes into one
 * SingleRun; a scheduling error is passed on as it came.
 */
#include "run/single_run.hpp"

#include "kro_codegen/exchange/optimize.hpp"

namespace exchange_schedule_bench {

kro_codegen::exchange::LoweringResult<SingleRun> perform_run(
    std::uint16_t tile_count, const kro_codegen::exchange::ExchangeScheduleProblem& problem,
    kro_codegen::exchange::reuse::ExchangeScheduleCache* cache, bool keep_recipes) {
  if (cache != nullptr) {
    if (!keep_recipes) cache->clear();
    auto scheduled = cache->schedule_problem(tile_count, problem);
    if (!scheduled) return std::unexpected(std::move(scheduled.error()));
    // Keeping the cache's problem makes SingleRun::problem() return it in place of the phase
    // problem.
    return SingleRun{std::move(scheduled->first), std::move(scheduled->second)};
  }
  auto result = kro_codegen::exchange::schedule_exchange_problem(tile_count, problem);
  if (!result) return std::unexpected(std::move(result.error()));
  return SingleRun{std::nullopt, std::move(*result)};
}

}  // namespace exchange_schedule_bench
