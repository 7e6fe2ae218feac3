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

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kro_codegen/exchange/error.hpp"
#include "kro_codegen/exchange/finish.hpp"
#include "kro_codegen/exchange/pending_transfer.hpp"
#include "kro_codegen/exchange/physical_phase.hpp"
#include "kro_codegen/exchange/scheduling_problem.hpp"
#include "kro_codegen/exchange/snapshot.hpp"
#include "kro_exchange/topology.hpp"

namespace kro_codegen::exchange {

// The phase topology: the first `tile_count` tiles of the Z310 card, so logical tiles mean the
// same in the phase and on the card.
LoweringResult<kro_exchange::Topology> phase_topology(std::uint16_t tile_count);

// Where the optimisation of one phase spent its time and what each stage proposed; filled only
// when asked for, so that benchmarks can show the split.
struct OptimizationStatistics {
  std::chrono::nanoseconds greedy{0};       // greedy schedule, its finish and any retry
  std::chrono::nanoseconds waves_order{0};  // computing the matching-wave order
  std::chrono::nanoseconds waves_materialize{0};
  std::chrono::nanoseconds repair_order{0};  // computing neighbourhood orders (broad and local)
  std::chrono::nanoseconds repair_materialize{0};
  bool alignment_retry = false;
  std::size_t wave_candidates = 0;  // wave orders materialised
  std::size_t wave_accepted = 0;
  std::size_t repair_orders = 0;      // neighbourhood orders computed
  std::size_t repair_local = 0;       // of which in local mode, after the broad budget ran out
  std::size_t repair_candidates = 0;  // orders that differed from the incumbent and were tried
  std::size_t repair_accepted = 0;
};

// Greedy schedule, then matching waves and critical-neighbourhood repair; a candidate replaces
// the incumbent only when its horizon is strictly shorter.
LoweringResult<ScheduledPending> optimize_pending_schedule(
    const kro_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    std::span<const std::uint32_t> incoming_bases, std::span<const std::size_t> receive_counts,
    std::uint16_t tile_count, OptimizationStatistics* statistics = nullptr);

// A pending list optimised together with its receive configuration.
struct OptimizedPending {
  std::vector<PendingTransfer> transfers;
  std::vector<std::size_t> receive_counts;
  std::vector<std::uint32_t> incoming_bases;
  ScheduledPending scheduled;
};

LoweringResult<OptimizedPending> optimize_owned_pending(const kro_exchange::Topology& topology,
                                                        std::vector<PendingTransfer> transfers,
                                                        std::uint16_t tile_count);

// The largest send or receive item work of any tile (a paired transfer loads its partner too),
// saturated to 32 bits: no schedule can be shorter.
std::uint32_t endpoint_work_lower_bound(std::span<const PendingTransfer> transfers,
                                        std::uint16_t tile_count);

// What the optimisation of one phase starts from: its topology, its transfers as pending
// records and its receive configuration.
struct PreparedPhase {
  kro_exchange::Topology topology;
  std::vector<PendingTransfer> pending;
  ReceiveConfiguration config;
};

// The steps of `schedule_exchange_problem` before the optimisation, with their errors; the
// headroom analysis starts from the same place.
LoweringResult<PreparedPhase> prepare_phase(std::uint16_t tile_count,
                                            const ExchangeScheduleProblem& problem);

// Schedules one phase and finishes its programs; the first failing step's error is returned.
LoweringResult<PhysicalExchangePhase> schedule_exchange_problem(
    std::uint16_t tile_count, const ExchangeScheduleProblem& problem);

}  // namespace kro_codegen::exchange
