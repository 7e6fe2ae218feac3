#include "kro_codegen/exchange/critical_chain.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kro_codegen/exchange/optimize.hpp"
#include "phase_fixture.hpp"

namespace kro_codegen::exchange {
namespace {

using testing_support::PhaseFixture;

constexpr ExchangeItemWidth kWord = ExchangeItemWidth::Word32;
constexpr ExchangeItemWidth kPaired = ExchangeItemWidth::Paired64;

ExchangeScheduleTransfer transfer(std::uint16_t source, std::uint32_t address,
                                  std::vector<ExchangeScheduleDestination> destinations,
                                  std::uint32_t words, ExchangeItemWidth width = kWord) {
  return {source, {address}, std::move(destinations), words, width};
}

// The phase placed in `order`, searches recorded, as the scheduler would place that order.
MaterializedSchedule place(const PhaseFixture& phase, const std::vector<std::size_t>& order) {
  MaterializedSchedule schedule(phase.tile_count, phase.pending);
  schedule.searches.resize(phase.pending.size());
  std::vector<TileOccupancy> occupancy(phase.tile_count);
  std::vector<std::uint32_t> completions(phase.pending.size(), 0);
  for (const std::size_t o : order) {
    std::uint32_t ready = 0;
    for (const std::size_t p : phase.problem.predecessors[o]) {
      ready = std::max(ready, completions[p]);
    }
    auto completion = schedule.append(phase.topology, phase.pending, phase.bases(), phase.counts(),
                                      o, ready, false, occupancy);
    EXPECT_TRUE(completion.has_value()) << testing_support::outcome(completion);
    if (completion) completions[o] = *completion;
  }
  schedule.event_cycles = schedule.builder.event_cycles();
  return schedule;
}

std::string describe(const std::vector<CriticalStep>& chain) {
  std::string text;
  for (const CriticalStep& step : chain) {
    text += std::to_string(step.transfer) + "<" + std::string(hold_reason_name(step.reason));
    if (step.held_by) text += ":" + std::to_string(*step.held_by);
    text += " ";
  }
  return text;
}

struct ChainCase {
  const char* name;
  std::vector<ExchangeScheduleTransfer> transfers;
  std::vector<std::size_t> order;
  // Per step, last first: "{transfer}<{reason}[:{holder}] ".
  std::string chain;
};

// Each phase is built so that one reason holds the transfer that ends last; the chain then
// follows it to a transfer that nothing held.
TEST(CriticalChain, NamesWhatHeldEachStep) {
  const ChainCase cases[] = {
      {"alone", {transfer(0, 0x100, {{1, 0x200}}, 64)}, {0}, "0<start "},
      {"two sends of one tile",
       {transfer(0, 0x100, {{1, 0x200}}, 400), transfer(0, 0x20000, {{2, 0x200}}, 400)},
       {0, 1},
       "1<port:0 0<start "},
      {"two receives on one tile",
       {transfer(0, 0x100, {{2, 0x200}}, 400), transfer(1, 0x100, {{2, 0x20000}}, 400)},
       {0, 1},
       "1<receive:0 0<start "},
      // Transfer 1 overwrites what transfer 0 reads on tile 1, so it may not start before 0
      // has completed; no tile of 1 is busy then.
      {"a memory-reuse predecessor",
       {transfer(1, 0x100, {{2, 0x200}}, 400), transfer(0, 0x40000, {{1, 0x100}}, 400)},
       {0, 1},
       "1<dependency:0 0<start "},
      // No byte is shared, so no dependency orders them, but 1 reads the 16 KiB element of
      // tile 1 that 0 writes.
      {"a send reading an element a receive writes",
       {transfer(0, 0x100, {{1, 0x1000}}, 400), transfer(1, 0x2000, {{2, 0x200}}, 400)},
       {0, 1},
       "1<memory:0 0<start "},
      // Tile 9's paired send borrows the transmitter of its pair tile 8.
      {"a transmitter lent to the pair tile",
       {transfer(9, 0x100, {{2, 0x200}, {3, 0x200}}, 400, kPaired),
        transfer(8, 0x20000, {{5, 0x200}}, 400)},
       {0, 1},
       "1<lent:0 0<start "},
      {"a paired send waiting for its partner's own send",
       {transfer(8, 0x20000, {{5, 0x200}}, 400),
        transfer(9, 0x100, {{2, 0x200}, {3, 0x200}}, 400, kPaired)},
       {0, 1},
       "1<port:0 0<start "},
      {"a chain through two tiles",
       {transfer(0, 0x100, {{1, 0x200}}, 300), transfer(2, 0x100, {{1, 0x20000}}, 300),
        transfer(2, 0x20000, {{3, 0x200}}, 300)},
       {0, 1, 2},
       "2<port:1 1<receive:0 0<start "},
  };
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PhaseFixture phase(16, c.transfers);
    const MaterializedSchedule schedule = place(phase, c.order);
    const std::vector<CriticalStep> chain = critical_chain(phase.problem, schedule);
    EXPECT_EQ(describe(chain), c.chain);
    for (const CriticalStep& step : chain) {
      const PlacementSearch& search = schedule.searches[step.transfer];
      const TransferPlacement& placed = *schedule.placements[step.transfer];
      EXPECT_EQ(step.start_cycle, placed.start);
      EXPECT_EQ(step.end_cycle, placed.completion);
      EXPECT_EQ(step.source, phase.pending[step.transfer].source);
      EXPECT_EQ(step.destinations, phase.pending[step.transfer].destinations.size());
      // Nothing else held these transfers, so all of their wait was for the holder.
      EXPECT_EQ(step.wait_cycles, search.offset);
      if (!step.held_by) {
        EXPECT_EQ(search.offset, 0u);
        continue;
      }
      // The two activities drawn for the hold exist and belong to the two transfers.
      const auto has = [&](std::size_t t, ActivityRef ref) {
        for (const ExchangeActivity& a : schedule.activities[ref.tile]) {
          if (a.transfer == t && a.kind == ref.kind) return true;
        }
        return false;
      };
      EXPECT_TRUE(has(*step.held_by, step.holder_activity));
      EXPECT_TRUE(has(step.transfer, step.held_activity));
    }
  }
}

// When a second constraint asks for nearly as much, the holder held the transfer only for the
// difference: here tile 3's receive stream frees before tile 0's transmitter, and without the
// send of 0 the transfer's receive could have begun where the receive of 1 ends.
TEST(CriticalChain, WaitIsTheMarginOverTheNextConstraint) {
  const PhaseFixture phase(
      16, {transfer(0, 0x100, {{1, 0x200}}, 500), transfer(2, 0x100, {{3, 0x200}}, 400),
           transfer(0, 0x20000, {{3, 0x20000}}, 300)});
  const MaterializedSchedule schedule = place(phase, {0, 1, 2});
  const auto chain = critical_chain(phase.problem, schedule);
  ASSERT_EQ(describe(chain), "2<port:0 0<start ");
  const auto& tile3 = schedule.activities[3];
  ASSERT_EQ(tile3.size(), 2u);
  ASSERT_GT(tile3[1].start, tile3[0].end);
  EXPECT_EQ(chain[0].wait_cycles, tile3[1].start - tile3[0].end);
  EXPECT_LT(chain[0].wait_cycles, schedule.searches[2].offset);
}

TEST(CriticalChain, SearchesAreRecordedOnlyWhenAsked) {
  const PhaseFixture phase(16, {transfer(0, 0x100, {{1, 0x200}}, 64)});
  MaterializedSchedule schedule(phase.tile_count, phase.pending);
  std::vector<TileOccupancy> occupancy(phase.tile_count);
  ASSERT_TRUE(schedule.append(phase.topology, phase.pending, phase.bases(), phase.counts(), 0, 0,
                              false, occupancy));
  EXPECT_TRUE(schedule.searches.empty());
  EXPECT_TRUE(critical_chain(phase.problem, schedule).empty());
}

// The scheduler's own run, explained: the replay reproduces it, and a run of another phase is
// refused rather than explained.
TEST(ExplainExchangeRun, ExplainsTheSchedulersRunAndRefusesAnother) {
  const ExchangeScheduleProblem problem{
      3,
      {transfer(0, 0x100, {{1, 0x200}}, 300), transfer(2, 0x100, {{1, 0x20000}}, 300),
       transfer(2, 0x20000, {{3, 0x200}}, 300), transfer(4, 0x100, {{5, 0x200}, {6, 0x200}}, 50),
       transfer(1, 0x200, {{7, 0x200}}, 100)}};
  const auto run = schedule_exchange_problem(16, problem);
  ASSERT_TRUE(run.has_value());
  const auto chain = explain_exchange_run(16, problem, *run);
  ASSERT_TRUE(chain.has_value()) << chain.error().display();
  ASSERT_FALSE(chain->empty());
  EXPECT_EQ(chain->back().reason, HoldReason::Start);
  std::uint32_t latest = 0;
  for (const auto& tile : run->activities) {
    for (const ExchangeActivity& a : tile) latest = std::max(latest, a.end);
  }
  EXPECT_EQ(chain->front().end_cycle, latest);
  for (std::size_t k = 0; k + 1 < chain->size(); ++k) {
    EXPECT_EQ((*chain)[k].held_by, (*chain)[k + 1].transfer);
  }

  ExchangeScheduleProblem other = problem;
  other.transfers[0].words = 200;
  const auto refused = explain_exchange_run(16, other, *run);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "exchange-schedule invariant failed: the explained schedule differs from the run");
}

}  // namespace
}  // namespace kro_codegen::exchange
