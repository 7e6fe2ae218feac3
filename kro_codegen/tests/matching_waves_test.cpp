#include "kro_codegen/exchange/order/matching_waves.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "phase_fixture.hpp"

namespace {

using namespace kro_codegen::exchange;
using order::point_to_point_matching_wave_order;
using testing_support::PhaseFixture;

constexpr ExchangeItemWidth kWord = ExchangeItemWidth::Word32;
constexpr ExchangeItemWidth kPaired = ExchangeItemWidth::Paired64;

// The waves only read the incumbent's placement order.
MaterializedSchedule incumbent(const PhaseFixture& phase, std::vector<std::size_t> order) {
  MaterializedSchedule schedule(phase.tile_count, phase.pending);
  schedule.order = std::move(order);
  return schedule;
}

ExchangeScheduleTransfer p2p(std::uint16_t source, std::uint16_t destination,
                             std::uint32_t source_address = 0x0,
                             std::uint32_t destination_address = 0x0) {
  return {source, {source_address}, {{destination, destination_address}}, 16, kWord};
}

struct WaveCase {
  const char* name;
  std::vector<ExchangeScheduleTransfer> transfers;
  std::vector<std::size_t> incumbent;
  std::vector<std::size_t> expected;
};

TEST(MatchingWaves, EachWaveIsAMaximumMatchingTakenInIncumbentOrder) {
  const WaveCase cases[] = {
      // Tiles 0->1 and 3->4 share the first wave; 0->2 needs a second one.
      {"distinct endpoints share a wave, one source sends once per wave",
       {p2p(0, 1), p2p(0, 2), p2p(3, 4)},
       {0, 1, 2},
       {0, 2, 1}},
      {"the source's lower incumbent position goes first",
       {p2p(0, 1), p2p(0, 2), p2p(3, 4)},
       {1, 0, 2},
       {1, 2, 0}},
      {"several transfers of one pair: the lowest position is the candidate",
       {p2p(0, 1), p2p(0, 1, 0x0, 0x100), p2p(2, 3)},
       {1, 0, 2},
       {1, 2, 0}},
      // A greedy matching takes 0->1 first and leaves 2->1 without a partner; the maximum
      // matching sends 0->3 and 2->1 together.
      {"augmenting path frees a destination",
       {p2p(0, 1), p2p(2, 1, 0x0, 0x100), p2p(0, 3)},
       {0, 1, 2},
       {1, 2, 0}},
      // Transfer 1 reads on tile 1 what transfer 0 writes there.
      {"released successors join a later wave",
       {p2p(0, 1, 0x0, 0x100), p2p(1, 2, 0x100), p2p(3, 4)},
       {0, 1, 2},
       {0, 2, 1}},
  };
  for (const WaveCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PhaseFixture phase(8, c.transfers);
    const auto order =
        point_to_point_matching_wave_order(phase.problem, incumbent(phase, c.incumbent));
    ASSERT_TRUE(order);
    EXPECT_EQ(*order, c.expected);
  }
}

TEST(MatchingWaves, ZeroWordsOrAnOddPairedPayloadGiveNothing) {
  const auto record = [](std::uint32_t words, ExchangeItemWidth width) {
    PendingTransfer t;
    t.source = 0;
    t.source_addresses = {0x0};
    t.destinations = {{1, 0x0}};
    t.words = words;
    t.width = width;
    t.refresh_source_elements();
    return t;
  };
  for (const auto& [words, width] : {std::pair{0u, kWord}, std::pair{129u, kPaired}}) {
    SCOPED_TRACE(words);
    const PhaseFixture phase(4,
                             std::vector<PendingTransfer>{record(4, kWord), record(words, width)});
    EXPECT_EQ(point_to_point_matching_wave_order(phase.problem, incumbent(phase, {0, 1})),
              std::nullopt);
  }
}

}  // namespace
