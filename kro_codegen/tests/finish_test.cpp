/*
 * Checks how a scheduled phase is packed into a finished exchange run. The fixture schedules two
 * small transfers greedily and wraps the result with a strategy name and search statistics;
 * finish_exchange_run then consumes that bundle. Because the bundle is moved in, the tests copy
 * whatever they want to compare before the call. They cover the packed fields, the flag derived
 * from the strategy name, and the refusal of a schedule whose stored horizon disagrees with its
 * rows.
 */
#include "kro_codegen/exchange/finish.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kro_codegen/exchange/greedy.hpp"
#include "phase_fixture.hpp"

namespace {

using namespace kro_codegen::exchange;
using testing_support::PhaseFixture;

constexpr ExchangeItemWidth kWord = ExchangeItemWidth::Word32;

// Tiles 0 to 3 exchange; tiles 4 and 5 take no part.
class FinishTest : public ::testing::Test {
 protected:
  // Tile 1 receives from both tile 0 and tile 2, so its program holds two receives, while tile 3
  // takes part only as the second destination of tile 2.
  PhaseFixture phase{
      6, {{0, {0x0}, {{1, 0x100}}, 16, kWord}, {2, {0x0}, {{1, 0x200}, {3, 0x0}}, 8, kWord}}};

  ScheduledPending scheduled(std::string_view strategy) const {
    auto greedy = materialize_greedy_schedule_impl(phase.topology, phase.problem, phase.bases(),
                                                   phase.counts(), false);
    EXPECT_TRUE(greedy) << greedy.error().display();
    // The numbers 3, 1234 and 56 are arbitrary but distinct, so a swap of the improvement count,
    // initial horizon and lower bound would show in the finished run.
    return ScheduledPending{std::move(*greedy), strategy, 3, 1234, 56};
  }
};

TEST_F(FinishTest, PacksProgramsHorizonsActivitiesAndStatistics) {
  ScheduledPending result = scheduled(kStrategyCriticalNeighborhood);
  // The expected programs come from the same builder, finished here before the schedule is moved
  // away.
  const auto programs = result.schedule.builder.finish();
  ASSERT_TRUE(programs);
  const auto activities = result.schedule.activities;
  const std::uint32_t horizon = result.schedule.event_cycles;
  // Six different values, one per tile, so that a reordered or shifted copy cannot pass.
  const std::vector<std::uint32_t> bases{7, 6, 5, 4, 3, 2};

  const auto run = finish_exchange_run(6, 9, bases, std::move(result));
  ASSERT_TRUE(run) << run.error().display();
  EXPECT_EQ(run->active, (std::vector<bool>{true, true, true, true, false, false}));
  for (std::size_t tile = 0; tile < 6; ++tile) {
    SCOPED_TRACE(tile);
    if (run->active[tile]) {
      EXPECT_EQ(run->programs[tile], *programs->programs[tile]);
      EXPECT_FALSE(run->activities[tile].empty());
    } else {
      // A tile without transfers still gets a program of exactly one word, not an empty one.
      EXPECT_EQ(run->programs[tile], std::vector<std::uint32_t>{0x43a00000});
      EXPECT_TRUE(run->activities[tile].empty());
      EXPECT_EQ(run->tile_horizons[tile], 0u);
    }
  }
  EXPECT_EQ(run->tile_horizons, programs->tile_horizons);
  EXPECT_EQ(run->activities, activities);
  EXPECT_EQ(run->incoming_bases, bases);
  // A run that was not built from repeat rows has an empty patch list for each of the six tiles.
  EXPECT_EQ(run->repeat_patches, std::vector<std::vector<ExchangeRowPatch>>(6));
  EXPECT_EQ(run->phase, 9u);
  EXPECT_EQ(run->horizon, horizon);
  EXPECT_EQ(run->neighborhood_improvements, 3u);
  EXPECT_EQ(run->initial_horizon, 1234u);
  EXPECT_EQ(run->endpoint_lower_bound, 56u);
  EXPECT_FALSE(run->reused);
}

TEST_F(FinishTest, OnlyTheReusedStrategyMarksTheRunReused) {
  // The name is compared by content, not by the address of the constant.
  const std::string reused_copy(kStrategyReused);
  const std::pair<std::string_view, bool> cases[] = {{kStrategyFullDuplex, false},
                                                     {kStrategyMatchingWaves, false},
                                                     {kStrategyCriticalNeighborhood, false},
                                                     {kStrategyReused, true},
                                                     {reused_copy, true}};
  for (const auto& [strategy, reused] : cases) {
    SCOPED_TRACE(strategy);
    // The schedule is built anew for each name, since finishing consumes it.
    const auto run = finish_exchange_run(6, 1, phase.config.incoming_bases, scheduled(strategy));
    ASSERT_TRUE(run);
    EXPECT_EQ(run->reused, reused);
  }
}

TEST_F(FinishTest, RowHorizonMustEqualTheScheduledHorizon) {
  ScheduledPending result = scheduled(kStrategyFullDuplex);
  const std::uint32_t row_horizon = result.schedule.builder.event_cycles();
  // Greedy scheduling stores the builder's horizon, so the two agree until the test changes one of
  // them.
  ASSERT_EQ(result.schedule.event_cycles, row_horizon);
  // The horizon is unsigned; at zero the subtraction below would wrap around instead of giving a
  // slightly smaller value.
  ASSERT_GT(row_horizon, 0u);
  // Lowers the stored copy alone. The builder's rows keep the true horizon, so a difference of a
  // single cycle has to be reported.
  result.schedule.event_cycles = row_horizon - 1;
  const auto run = finish_exchange_run(6, 7, phase.config.incoming_bases, std::move(result));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().display(),
            fmt::format("exchange-schedule invariant failed: phase 7 row horizon {} differs from "
                        "scheduled horizon {}",
                        row_horizon, row_horizon - 1));
}

}  // namespace
