// The scheduler's entry for one exchange phase and the search for a short transfer order.
//
// Road of a phase: schedule_exchange_problem -> pending_from_problem (pending_transfer.hpp) ->
// receive_configuration (scheduling_problem.hpp) -> optimize_pending_schedule [greedy
// (greedy.hpp), matching waves and neighbourhood repair (order/), each candidate materialised
// (materialize.hpp)] -> finish_exchange_run (finish.hpp).
//
//   auto run = schedule_exchange_problem(snapshot.tile_count, snapshot.phases[0]);
//   if (run) fmt::print("horizon {}\n", run->horizon);
#pragma once

#include <cstdint>

#include "kro_codegen/exchange/error.hpp"
#include "kro_codegen/exchange/physical_phase.hpp"
#include "kro_codegen/exchange/snapshot.hpp"

namespace kro_codegen::exchange {

// Schedules one phase and finishes its programs; the first failing step's error is returned.
LoweringResult<PhysicalExchangePhase> schedule_exchange_problem(
    std::uint16_t tile_count, const ExchangeScheduleProblem& problem);

}  // namespace kro_codegen::exchange
