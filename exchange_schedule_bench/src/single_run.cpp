/*
 * Schedules the problem directly, with no cache involved, and wraps the resulting phase or passes
 * the scheduling error on; the optional first field stays empty.
 */
#include "single_run.hpp"

#include "kro_codegen/exchange/optimize.hpp"

namespace exchange_schedule_bench {

kro_codegen::exchange::LoweringResult<SingleRun> perform_run(
    std::uint16_t tile_count, const kro_codegen::exchange::ExchangeScheduleProblem& problem) {
  auto result = kro_codegen::exchange::schedule_exchange_problem(tile_count, problem);
  if (!result) return std::unexpected(std::move(result.error()));
  return SingleRun{std::nullopt, std::move(*result)};
}

}  // namespace exchange_schedule_bench
