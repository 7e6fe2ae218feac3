// Greedy list scheduling: the optimisation driver's starting schedule.
//
// Keeps the transfers whose dependencies are satisfied in a max-heap and repeatedly appends the
// most urgent one (materialize.hpp): the one that can start earliest given the tiles' current
// horizons, then the one whose tiles carry the most remaining work. Keys go stale as horizons
// move and are refreshed lazily when an entry reaches the top. Its horizon is the run's initial
// horizon and its placements feed the critical-path search (order/critical_neighborhood.hpp).
//
//   auto greedy = materialize_greedy_schedule_impl(topology, problem, bases, counts, false);
//   greedy->event_cycles;  // the initial horizon
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kro_codegen/exchange/error.hpp"
#include "kro_codegen/exchange/materialize.hpp"
#include "kro_codegen/exchange/scheduling_problem.hpp"
#include "kro_exchange/topology.hpp"

namespace kro_codegen::exchange {

// The priority of a ready transfer; of two entries the greater is taken first. The queues keep it
// packed as a `ReadyKey` (ready_key.hpp), which orders the same way.
struct ReadyTransfer {
  std::uint32_t ready_at = 0;
  std::uint64_t endpoint_work = 0;
  std::uint64_t destinations = 0;
  std::uint32_t items = 0;
  std::uint16_t source = 0;
  std::size_t transfer = 0;

  // Earlier start, then more work, more destinations, more items, lower source, lower index.
  friend bool operator<(const ReadyTransfer& a, const ReadyTransfer& b);
  friend bool operator==(const ReadyTransfer&, const ReadyTransfer&) = default;
};

// Builds a complete schedule without being given an order. It does not finish the builder.
// Once `abandon` is set (by another thread), it stops at the next placement with an error that
// means nothing but that.
LoweringResult<MaterializedSchedule> materialize_greedy_schedule_impl(
    const kro_exchange::Topology& topology, const SchedulingProblem& problem,
    std::span<const std::uint32_t> incoming_bases, std::span<const std::size_t> receive_counts,
    bool incremental_alignment, const std::atomic<bool>* abandon = nullptr);

}  // namespace kro_codegen::exchange
