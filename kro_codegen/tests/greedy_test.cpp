/*
 * Tests the greedy scheduler, which repeatedly places the ready transfer of highest priority. The
 * first test fixes the comparison between two ready entries, key by key. The others run whole
 * phases through the fixture, which turns a transfer list into a scheduling problem, and look at
 * the resulting order, at the wait for predecessors, at an empty phase and at a placement that
 * fails.
 */
#include "kro_codegen/exchange/greedy.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "phase_fixture.hpp"

namespace {

using namespace kro_codegen::exchange;
using testing_support::PhaseFixture;

constexpr ExchangeItemWidth kWord = ExchangeItemWidth::Word32;

// Two edits to copies of one base entry. Where both are used, the second improves a lower-ranked
// key by a wide margin, to prove that the higher-ranked key still decides.
struct PriorityCase {
  const char* name;
  std::function<void(ReadyTransfer&)> first;   // applied to the entry expected to go first
  std::function<void(ReadyTransfer&)> second;  // applied to the other one
};

TEST(ReadyTransfer, PriorityComparesStartWorkDestinationsItemsSourceThenIndex) {
  // In order: ready_at, endpoint_work, destinations, items, source, transfer. The single-key cases
  // move one value by one step, such as ready_at from 10 to 9 or items from 50 to 51.
  const ReadyTransfer base{10, 100, 2, 50, 5, 7};
  const PriorityCase cases[] = {
      {"earlier start", [](auto& e) { e.ready_at = 9; }, [](auto&) {}},
      {"earlier start beats more work",
       [](auto& e) {
         e.ready_at = 9;
         e.endpoint_work = 1;
       },
       [](auto& e) { e.endpoint_work = 1000; }},
      {"more work", [](auto& e) { e.endpoint_work = 101; }, [](auto&) {}},
      {"more work beats more destinations",
       [](auto& e) {
         e.endpoint_work = 101;
         e.destinations = 1;
       },
       [](auto& e) { e.destinations = 5; }},
      {"more destinations", [](auto& e) { e.destinations = 3; }, [](auto&) {}},
      {"more destinations beat more items",
       [](auto& e) {
         e.destinations = 3;
         e.items = 1;
       },
       [](auto& e) { e.items = 1000; }},
      {"more items", [](auto& e) { e.items = 51; }, [](auto&) {}},
      {"more items beat a lower source",
       [](auto& e) {
         e.items = 51;
         e.source = 9;
       },
       [](auto& e) { e.source = 0; }},
      {"lower source", [](auto& e) { e.source = 4; }, [](auto&) {}},
      {"lower source beats a lower index",
       [](auto& e) {
         e.source = 4;
         e.transfer = 99;
       },
       [](auto& e) { e.transfer = 0; }},
      {"lower index", [](auto& e) { e.transfer = 6; }, [](auto&) {}},
  };
  for (const PriorityCase& c : cases) {
    SCOPED_TRACE(c.name);
    ReadyTransfer first = base;
    ReadyTransfer second = base;
    c.first(first);
    c.second(second);
    // The comparison is inverted: the entry to be placed first is the greater one, which is what a
    // max-heap such as std::priority_queue puts on top.
    EXPECT_TRUE(second < first);
    EXPECT_FALSE(first < second);
  }
  // An entry must not be less than itself, as a strict weak ordering requires.
  EXPECT_FALSE(base < base);
}

std::vector<std::size_t> greedy_order(const PhaseFixture& phase, bool incremental_alignment) {
  auto schedule = materialize_greedy_schedule_impl(phase.topology, phase.problem, phase.bases(),
                                                   phase.counts(), incremental_alignment);
  EXPECT_TRUE(schedule) << schedule.error().display();
  // On failure an empty order is returned, so the caller's comparison fails as well instead of
  // reading an absent schedule.
  return schedule ? schedule->order : std::vector<std::size_t>{};
}

TEST(GreedySchedule, GroupOfEqualEndpointsGoesByItemsThenIndex) {
  // Tile 0 to tiles (1, 2) with 10, 30 and 30 items.
  const PhaseFixture phase(4, {{0, {0x0}, {{1, 0x0}, {2, 0x0}}, 10, kWord},
                               {0, {0x1000}, {{1, 0x1000}, {2, 0x1000}}, 30, kWord},
                               {0, {0x2000}, {{1, 0x2000}, {2, 0x2000}}, 30, kWord}});
  for (const bool incremental : {false, true}) {
    SCOPED_TRACE(incremental ? "incremental alignment" : "deferred alignment");
    // Both 30-item transfers precede the 10-item one, and their tie falls to the lower index,
    // giving 1, 2, 0. The way alignment is handled must not alter this.
    EXPECT_EQ(greedy_order(phase, incremental), (std::vector<std::size_t>{1, 2, 0}));
  }
}

TEST(GreedySchedule, TakesTheEarliestStartBeforeTheLargerWork) {
  // Transfer 1 has the most work; afterwards transfer 0 must wait for tile 0 while transfer 2,
  // with far less work, can start at once.
  const PhaseFixture phase(8, {{0, {0x0}, {{1, 0x0}}, 10, kWord},
                               {0, {0x100}, {{2, 0x0}}, 1000, kWord},
                               {3, {0x0}, {{4, 0x0}}, 5, kWord}});
  EXPECT_EQ(greedy_order(phase, false), (std::vector<std::size_t>{1, 2, 0}));
}

TEST(GreedySchedule, SuccessorWaitsForItsLatestCompletingPredecessor) {
  // Transfer 2 overwrites both senders' source spans. The long transfer 0 is placed first, the
  // short transfer 1 second and completes earlier.
  const PhaseFixture phase(8, {{0, {0x100}, {{1, 0x0}}, 2000, kWord},
                               {2, {0x100}, {{3, 0x0}}, 10, kWord},
                               {4, {0x0}, {{0, 0x100}, {2, 0x100}}, 10, kWord}});
  // Makes sure the phase really has the two dependencies; without them the later checks would say
  // nothing about waiting.
  ASSERT_EQ(phase.problem.predecessors[2], (std::vector<std::size_t>{0, 1}));
  const auto schedule = materialize_greedy_schedule_impl(phase.topology, phase.problem,
                                                         phase.bases(), phase.counts(), false);
  ASSERT_TRUE(schedule) << schedule.error().display();
  ASSERT_EQ(schedule->order, (std::vector<std::size_t>{0, 1, 2}));
  const auto& placements = schedule->placements;
  // The predecessor placed last is the one that completes first. A scheduler that released
  // transfer 2 at the completion of its most recently placed predecessor would therefore start it
  // too early, and the next check would catch that.
  ASSERT_LT(placements[1]->completion, placements[0]->completion);
  EXPECT_GE(placements[2]->start, placements[0]->completion);
}

TEST(GreedySchedule, EmptyPhaseStoresTheEmptyBuilderHorizon) {
  const PhaseFixture phase(5, std::vector<ExchangeScheduleTransfer>{});
  const auto schedule = materialize_greedy_schedule_impl(phase.topology, phase.problem,
                                                         phase.bases(), phase.counts(), false);
  ASSERT_TRUE(schedule);
  EXPECT_TRUE(schedule->order.empty());
  EXPECT_TRUE(schedule->placements.empty());
  // The stored horizon is compared with that of the builder rather than with zero, as an empty
  // builder may have a horizon of its own.
  EXPECT_EQ(schedule->event_cycles, schedule->builder.event_cycles());
  // The activity table has one entry per tile even when nothing is sent.
  EXPECT_EQ(schedule->activities.size(), 5u);
}

TEST(GreedySchedule, PlacementErrorEndsTheRun) {
  // A single-destination loopback passes conversion but cannot be placed.
  const PhaseFixture phase(
      8, {{3, {0x0}, {{4, 0x0}}, 4, kWord}, {5, {0x0, 0x4000}, {{5, 0x10000}}, 4, kWord}});
  // Transfer 0, from tile 3 to tile 4, is valid, yet the loopback on tile 5 makes the whole call
  // fail rather than yield a partial schedule.
  const auto schedule = materialize_greedy_schedule_impl(phase.topology, phase.problem,
                                                         phase.bases(), phase.counts(), false);
  ASSERT_FALSE(schedule);
  // The text is the bare message, without the invariant prefix that the display form puts before
  // it.
  EXPECT_EQ(schedule.error().text(),
            "multicast loopback requires separate source and destination memory elements");
}

}  // namespace
