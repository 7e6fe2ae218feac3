// The tight bound must hold for every order the scheduler could materialise. Small random phases
// are checked against every topological permutation; larger ones against whatever the headroom
// search finds.
#include "kro_codegen/exchange/tight_lower_bound.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <limits>
#include <vector>

#include "kro_codegen/exchange/headroom.hpp"
#include "kro_codegen/exchange/workload.hpp"
#include "phase_fixture.hpp"
#include "search_phases.hpp"

namespace kro_codegen::exchange {
namespace {

using testing_support::PhaseFixture;
namespace workload = kro_codegen::exchange::workload;

// The shortest horizon over every topological permutation, or nothing when none materialises.
std::optional<std::uint32_t> exhaustive_best(const PhaseFixture& phase) {
  // Depth-first search with backtracking: missing[t] counts the predecessors of t that are not yet
  // in order, and a task may be placed once that count is zero. Take three tasks where 1 needs 0
  // and 2 is free: missing starts as {0, 1, 0} and the search visits 0 1 2, 0 2 1 and 2 0 1. An
  // empty phase has one order, the empty one.
  const std::size_t n = phase.pending.size();
  std::vector<std::size_t> order;
  std::vector<std::size_t> missing(n);
  for (std::size_t t = 0; t < n; ++t) missing[t] = phase.problem.predecessors[t].size();
  std::vector<bool> placed(n, false);
  std::optional<std::uint32_t> best;
  const auto visit = [&](auto& self) -> void {
    if (order.size() == n) {
      auto schedule = materialize_schedule_order(phase.topology, phase.problem, phase.bases(),
                                                 phase.counts(), order, false);
      // The recipe cache's second replay of an order that fails to encode on the fast path.
      if (!schedule &&
          schedule.error().display().find("SENDPICP instruction alignment") != std::string::npos) {
        schedule = materialize_schedule_order(phase.topology, phase.problem, phase.bases(),
                                              phase.counts(), order, true);
      }
      // An order that still fails to materialise is skipped, so best stays empty if none succeeds.
      if (schedule && (!best || schedule->event_cycles < *best)) best = schedule->event_cycles;
      return;
    }
    for (std::size_t t = 0; t < n; ++t) {
      if (placed[t] || missing[t] != 0) continue;
      placed[t] = true;
      // Placing t releases its successors for the deeper levels. The lines after the recursive
      // call undo this, so the next candidate starts from the same counts.
      for (const std::size_t s : phase.problem.successors[t]) --missing[s];
      order.push_back(t);
      self(self);
      order.pop_back();
      for (const std::size_t s : phase.problem.successors[t]) ++missing[s];
      placed[t] = false;
    }
  };
  visit(visit);
  return best;
}

// The test below calls this twice with equal arguments, once for the fixture and once for the
// search, and its comparison needs both calls to yield the same transfers.
std::vector<ExchangeScheduleTransfer> random_transfers(std::uint16_t tiles, std::uint32_t count,
                                                       std::uint64_t seed) {
  return workload::generate({.pattern = workload::Pattern::RandomMixed,
                             .tile_count = tiles,
                             .transfer_count = count,
                             .seed = seed})
      .transfers;
}

TEST(TightLowerBound, NoOrderOfASmallPhaseEndsBeforeIt) {
  // What the cases exercised, so that a generator change cannot make this test vacuous.
  std::size_t paired = 0, multicast = 0, point = 0, repeat = 0, loopback = 0, reuse = 0;
  std::size_t phases = 0, found = 0, tight = 0, above_endpoint = 0;
  // Tile counts run through 4, 6, 8 and 10 and transfer counts through 2 to 7; seed 5, for
  // example, gives 6 tiles and 7 transfers. The cost grows factorially: seven free tasks already
  // have 5040 orders.
  for (std::uint64_t seed = 0; seed < 150; ++seed) {
    const std::uint16_t tiles = static_cast<std::uint16_t>(4 + 2 * (seed % 4));
    const std::uint32_t count = static_cast<std::uint32_t>(2 + seed % 6);
    const PhaseFixture phase(tiles, random_transfers(tiles, count, seed));
    const auto bound =
        tight_lower_bound(phase.topology, phase.problem, phase.bases(), phase.counts());
    ASSERT_TRUE(bound) << bound.error().display();
    EXPECT_GE(bound->cycles, bound->endpoint);
    const auto best = exhaustive_best(phase);
    // A phase without an order that materialises has nothing to compare; the check for 120 phases
    // after the loop lets at most 30 of the 150 seeds drop out here.
    if (!best) continue;
    ++phases;
    EXPECT_GE(*best, bound->cycles) << "seed " << seed << ": some order ends before the bound";
    tight += *best == bound->cycles;
    above_endpoint += bound->cycles > bound->endpoint;
    // These counters count transfers, not phases, and one transfer can raise several. Each
    // transfer must have at least one destination, because destinations[0] is read before the size
    // is tested.
    for (std::size_t t = 0; t < phase.pending.size(); ++t) {
      const PendingTransfer& p = phase.pending[t];
      paired += p.paired();
      multicast += p.destinations.size() > 1;
      point += phase.counts()[p.destinations[0].tile] == 1 && p.destinations.size() == 1;
      repeat += p.source_addresses.size() > 1;
      loopback += std::ranges::any_of(
          p.destinations, [&](const PendingDestination& d) { return d.tile == p.source; });
      reuse += !phase.problem.predecessors[t].empty();
    }
    // How often a small search budget reaches the exhaustive best.
    const auto headroom = analyze_headroom(
        tiles, ExchangeScheduleProblem{7, random_transfers(tiles, count, seed)}, {20, seed});
    ASSERT_TRUE(headroom) << headroom.error().display();
    // The search also picks from the orders enumerated above, so it can match the exhaustive best
    // but not beat it.
    EXPECT_GE(headroom->best_horizon, *best);
    found += headroom->best_horizon == *best;
  }
  EXPECT_GE(phases, 120u);
  EXPECT_GT(paired, 0u);
  EXPECT_GT(multicast, 0u);
  EXPECT_GT(point, 0u);
  EXPECT_GT(repeat, 0u);
  EXPECT_GT(loopback, 0u);
  EXPECT_GT(reuse, 0u);
  // Without a phase whose bound exceeds its endpoint, the test would say nothing about the part
  // that makes the bound tighter than the endpoint.
  EXPECT_GT(above_endpoint, 0u);
  std::cout << "exhaustive phases " << phases << ", bound equal to the best " << tight
            << ", search with 20 candidates found the best " << found << "\n";
}

TEST(TightLowerBound, NoScheduleTheSearchFindsEndsBeforeIt) {
  for (const auto& parameters : testing_support::search_phases()) {
    const auto problem = workload::generate(parameters);
    const auto headroom = analyze_headroom(parameters.tile_count, problem, {60, parameters.seed});
    ASSERT_TRUE(headroom) << headroom.error().display();
    EXPECT_GE(headroom->best_horizon, headroom->bound.cycles)
        << workload::pattern_name(parameters.pattern);
    // The search's best may not be worse than the horizon reported alongside it; with the check
    // above, best_horizon lies between the bound and that horizon.
    EXPECT_LE(headroom->best_horizon, headroom->horizon);
    EXPECT_EQ(headroom->best.horizon, headroom->best_horizon);
  }
}

}  // namespace
}  // namespace kro_codegen::exchange
