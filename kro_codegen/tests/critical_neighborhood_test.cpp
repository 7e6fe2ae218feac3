#include "kro_codegen/exchange/order/critical_neighborhood.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "log_capture.hpp"
#include "phase_fixture.hpp"

namespace {

using namespace kro_codegen::exchange;
using order::critical_neighborhood_order;
using testing_support::is_topological_permutation;
using testing_support::PhaseFixture;

constexpr ExchangeItemWidth kWord = ExchangeItemWidth::Word32;

// Per transfer index: its completion and critical predecessor in the incumbent.
struct Placed {
  std::uint32_t completion;
  std::optional<std::size_t> critical_predecessor = std::nullopt;
};

// The repair reads only the incumbent's placement order and placement records.
MaterializedSchedule incumbent(const PhaseFixture& phase, std::vector<std::size_t> order,
                               const std::vector<Placed>& placed) {
  MaterializedSchedule schedule(phase.tile_count, phase.pending);
  schedule.order = std::move(order);
  for (std::size_t t = 0; t < placed.size(); ++t) {
    schedule.placements[t] =
        TransferPlacement{placed[t].critical_predecessor, 0, placed[t].completion, 0};
  }
  return schedule;
}

ExchangeScheduleTransfer p2p(std::uint16_t source, std::uint16_t destination, std::uint32_t words,
                             std::uint32_t destination_address = 0x0) {
  return {source, {0x0}, {{destination, destination_address}}, words, kWord};
}

TEST(CriticalNeighborhood, FewerThanTwoTransfersKeepTheIncumbentOrder) {
  const PhaseFixture none(4, std::vector<ExchangeScheduleTransfer>{});
  const PhaseFixture one(4, {p2p(0, 1, 16)});
  for (const bool local : {false, true}) {
    EXPECT_EQ(critical_neighborhood_order(none.problem, incumbent(none, {}, {}), local),
              std::vector<std::size_t>{});
    EXPECT_EQ(critical_neighborhood_order(one.problem, incumbent(one, {0}, {{5}}), local),
              std::vector<std::size_t>{0});
  }
}

struct PathCase {
  const char* name;
  std::vector<Placed> placed;
  std::vector<std::size_t> expected;
};

TEST(CriticalNeighborhood, CriticalPathSeedsTheNeighbourhoodThatWinsTies) {
  // Four independent transfers; buckets of isqrt(4) = 2 positions. Transfer 1 carries the most
  // work, so outside the neighbourhood it would lead its bucket.
  const PhaseFixture phase(8, {p2p(0, 1, 10), p2p(2, 3, 20), p2p(4, 5, 10), p2p(6, 7, 10)});
  const PathCase cases[] = {
      {"a one-transfer neighbourhood keeps the incumbent", {{1}, {2}, {3}, {9}}, {0, 1, 2, 3}},
      {"path 3 <- 2: work decides the first bucket", {{1}, {2}, {3}, {9, 2}}, {1, 0, 2, 3}},
      {"path 3 <- 0: neighbourhood members beat work and position",
       {{1}, {2}, {3}, {9, 0}},
       {0, 1, 3, 2}},
      {"a cycle of critical predecessors ends at the first repeat",
       {{1}, {2}, {3, 3}, {9, 2}},
       {1, 0, 2, 3}},
      {"equal latest completions start at the higher index", {{1}, {9, 0}, {3}, {9}}, {0, 1, 2, 3}},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    const MaterializedSchedule best = incumbent(phase, {0, 1, 2, 3}, c.placed);
    for (const bool local : {false, true}) {
      EXPECT_EQ(critical_neighborhood_order(phase.problem, best, local), c.expected);
    }
  }
}

TEST(CriticalNeighborhood, NeighbourhoodWindowOnATileIsItsSquareRootWide) {
  // Nine equal transfers from tile 0, incumbent in reverse index order. The critical transfer 3
  // sits at position 5 of tile 0's sequence of 9, so positions 2 to 8 join the neighbourhood;
  // only the transfer at position 2 is a member in the first bucket (positions 0 to 2).
  std::vector<ExchangeScheduleTransfer> transfers;
  for (std::uint16_t d = 1; d <= 9; ++d) transfers.push_back(p2p(0, d, 16));
  const PhaseFixture phase(10, transfers);
  std::vector<Placed> placed(9, Placed{10});
  placed[3].completion = 100;
  const MaterializedSchedule best = incumbent(phase, {8, 7, 6, 5, 4, 3, 2, 1, 0}, placed);
  for (const bool local : {false, true}) {
    EXPECT_EQ(critical_neighborhood_order(phase.problem, best, local),
              (std::vector<std::size_t>{6, 8, 7, 5, 4, 3, 2, 1, 0}));
  }
}

TEST(CriticalNeighborhood, ReceiveContinuingTheLastBlockGoesFirstInItsBucket) {
  // One group, tile 0 to tile 1. After transfer 1 (0x2000, 16 words) the stream continues at
  // 0x2040, where transfer 3 writes; transfer 2 would come first by position.
  const PhaseFixture phase(2, {p2p(0, 1, 16, 0x1000), p2p(0, 1, 16, 0x2000), p2p(0, 1, 16, 0x3000),
                               p2p(0, 1, 16, 0x2040)});
  const MaterializedSchedule best = incumbent(phase, {0, 1, 2, 3}, {{1}, {2}, {9}, {3}});
  for (const bool local : {false, true}) {
    EXPECT_EQ(critical_neighborhood_order(phase.problem, best, local),
              (std::vector<std::size_t>{0, 1, 3, 2}));
  }
}

TEST(CriticalNeighborhood, BroadModeTakesFreeEndpointsLocalModeKeepsBuckets) {
  // After transfer 0, transfer 1 waits for tile 0 while transfers 2 and 3 (the later bucket)
  // could start at once.
  const PhaseFixture phase(8, {p2p(0, 1, 16), p2p(0, 2, 16), p2p(3, 4, 16), p2p(5, 6, 16)});
  const MaterializedSchedule best = incumbent(phase, {0, 1, 2, 3}, {{1}, {9, 0}, {2}, {3}});
  EXPECT_EQ(critical_neighborhood_order(phase.problem, best, false),
            (std::vector<std::size_t>{0, 2, 3, 1}));
  EXPECT_EQ(critical_neighborhood_order(phase.problem, best, true),
            (std::vector<std::size_t>{0, 1, 2, 3}));
}

TEST(CriticalNeighborhood, TakesEveryTransferOnlyAfterItsPredecessors) {
  // Transfer 1 reads on tile 1 what transfer 0 writes; the incumbent lists it first anyway.
  const PhaseFixture phase(
      8, {p2p(0, 1, 16, 0x100), {1, {0x100}, {{2, 0x0}}, 16, kWord}, p2p(3, 4, 16), p2p(5, 6, 16)});
  const MaterializedSchedule best = incumbent(phase, {1, 0, 2, 3}, {{1}, {9, 0}, {2}, {3}});
  for (const bool local : {false, true}) {
    const auto order = critical_neighborhood_order(phase.problem, best, local);
    ASSERT_TRUE(order);
    EXPECT_TRUE(is_topological_permutation(phase.problem, *order));
  }
}

// 400 senders to one tile: every placement moves the shared receiver's horizon, so each of the
// other groups' heap entries goes stale and is popped and re-pushed once per placement, about
// 80000 pops against a budget of max(65536, 8 * 400).
class RepairBudgetTest : public ::testing::Test {
 protected:
  static constexpr std::uint16_t kSenders = 400;

  static std::vector<ExchangeScheduleTransfer> fan_in() {
    std::vector<ExchangeScheduleTransfer> transfers;
    for (std::uint16_t s = 1; s <= kSenders; ++s) transfers.push_back(p2p(s, 0, 1, 0x10u * s));
    return transfers;
  }

  PhaseFixture phase{static_cast<std::uint16_t>(kSenders + 1), fan_in()};
  MaterializedSchedule best = [this] {
    std::vector<std::size_t> order(kSenders);
    std::vector<Placed> placed(kSenders, Placed{10});
    for (std::size_t t = 0; t < kSenders; ++t) order[t] = t;
    placed[kSenders / 2].completion = 100;
    return incumbent(phase, order, placed);
  }();
};

TEST_F(RepairBudgetTest, BroadModeGivesUpLocalModeFinishes) {
  EXPECT_EQ(critical_neighborhood_order(phase.problem, best, false), std::nullopt);
  const auto local = critical_neighborhood_order(phase.problem, best, true);
  ASSERT_TRUE(local);
  EXPECT_TRUE(is_topological_permutation(phase.problem, *local));
}

TEST_F(RepairBudgetTest, ExhaustionIsLoggedOneVisitAboveTheBudget) {
  const auto child = [this] {
    const auto lines = kro_runtime::testing_support::capture_log_lines(
        "kro_codegen::exchange::order=debug",
        [&] { (void)critical_neighborhood_order(phase.problem, best, false); });
    std::vector<std::string> failures;
    const std::string expected =
        " DEBUG kro_codegen::exchange::order: broader exchange repair reached its queue-work "
        "budget transfers=400 visits=65537";
    if (lines.size() != 1 || !lines[0].ends_with(expected)) {
      failures.push_back(fmt::format("{} lines, first: {}", lines.size(),
                                     lines.empty() ? std::string() : lines[0]));
    }
    kro_runtime::testing_support::finish_child(failures);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

}  // namespace
