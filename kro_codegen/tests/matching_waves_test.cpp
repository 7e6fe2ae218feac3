/*
 * Tests the order that sends point-to-point transfers in waves, where a wave uses a tile at most
 * once as source and once as destination. The reference below recomputes every wave from nothing:
 * ready transfers, candidates per source, a maximum matching, then the release of successors.
 * Random phases compare the real function with it, and small hand-worked phases fix the expected
 * orders. In both, the incumbent order breaks ties and decides the sequence within a wave.
 */
#include "kro_codegen/exchange/order/matching_waves.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <utility>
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

// The addresses default to 0x0; a test passes others to keep two transfers apart in memory or to
// make one depend on another.
ExchangeScheduleTransfer p2p(std::uint16_t source, std::uint16_t destination,
                             std::uint32_t source_address = 0x0,
                             std::uint32_t destination_address = 0x0) {
  return {source, {source_address}, {{destination, destination_address}}, 16, kWord};
}

// The waves worked out from scratch every wave: the ready transfers, each source's candidates
// (its first ready transfer towards each destination, by incumbent position), the active sources
// by their first candidate, and the layered matching over them in that order. The order kept
// up to date from wave to wave must be this one.
std::optional<std::vector<std::size_t>> waves_from_scratch(const SchedulingProblem& problem,
                                                           const std::vector<std::size_t>& order) {
  // Marks a missing partner in the matched tables. In the layer table it means not reached, or
  // already found to be a dead end.
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  const auto transfers = problem.transfers;
  const std::size_t n = transfers.size();
  const std::size_t tiles = problem.tile_count;
  std::vector<std::size_t> pos(n);
  // Inverts the order: pos[t] is the rank of transfer t in the incumbent. For the order {1, 0, 2},
  // pos is {1, 0, 2} too, and lower ranks win below.
  for (std::size_t i = 0; i < n; ++i) pos[order[i]] = i;
  const auto destination = [&](std::size_t t) { return transfers[t].destinations[0].tile; };
  std::vector<std::size_t> waiting(n);
  // Counts the predecessors not yet sent; a transfer is ready at zero.
  for (std::size_t t = 0; t < n; ++t) waiting[t] = problem.predecessors[t].size();
  std::vector<bool> taken(n, false);
  std::vector<std::size_t> out;
  while (out.size() < n) {
    std::vector<std::vector<std::size_t>> candidates(tiles);
    for (std::size_t t = 0; t < n; ++t) {
      if (taken[t] || waiting[t] != 0) continue;
      auto& list = candidates[transfers[t].source];
      const auto same = std::find_if(list.begin(), list.end(), [&](std::size_t c) {
        return destination(c) == destination(t);
      });
      if (same == list.end()) {
        list.push_back(t);
      } else if (pos[t] < pos[*same]) {
        *same = t;
      }
    }
    std::vector<std::size_t> active;
    std::vector<bool> reached(tiles, false);
    for (std::size_t s = 0; s < tiles; ++s) {
      auto& list = candidates[s];
      std::sort(list.begin(), list.end(),
                [&](std::size_t a, std::size_t b) { return pos[a] < pos[b]; });
      for (const std::size_t t : list) reached[destination(t)] = true;
      if (!list.empty()) active.push_back(s);
    }
    // Transfers remain but none is ready, which can happen only if the dependencies form a cycle.
    if (active.empty()) return std::nullopt;
    std::sort(active.begin(), active.end(), [&](std::size_t a, std::size_t b) {
      return pos[candidates[a][0]] < pos[candidates[b][0]];
    });
    // No matching can exceed the number of destinations reached, so this count lets the loops
    // below stop early.
    const auto destinations =
        static_cast<std::size_t>(std::count(reached.begin(), reached.end(), true));
    std::vector<std::size_t> matched_transfer(tiles, kNone);
    std::vector<std::size_t> matched_source(tiles, kNone);
    // With the layers all zero, the test for a layer one deeper never holds, so the first pass
    // takes free destinations only and is a plain greedy matching.
    std::vector<std::size_t> layer(tiles, 0);
    const auto augment = [&](auto& self, std::size_t s) -> bool {
      for (const std::size_t t : candidates[s]) {
        const std::size_t s2 = matched_source[destination(t)];
        // Takes a free destination, or makes its present owner move elsewhere. With 0->1, 2->1 and
        // 0->3, the greedy pass gives tile 1 to source 0. Source 2 then asks for tile 1, source 0
        // moves on to tile 3, and both send. Requiring the next layer keeps the recursion from
        // returning to a source on its own path.
        if (s2 == kNone || (layer[s2] == layer[s] + 1 && self(self, s2))) {
          matched_transfer[s] = t;
          matched_source[destination(t)] = s;
          return true;
        }
      }
      // A source that found nothing is dropped for the rest of this phase, so other paths do not
      // search it again.
      layer[s] = kNone;
      return false;
    };
    std::size_t matched = 0;
    for (bool first_phase = true; matched < destinations; first_phase = false) {
      if (!first_phase) {
        std::vector<std::size_t> queue;
        for (const std::size_t s : active) {
          // Breadth-first search starts from the unmatched sources at layer 0; matched ones are
          // layered when a path reaches them through their destination.
          layer[s] = matched_transfer[s] == kNone ? 0 : kNone;
          if (layer[s] == 0) queue.push_back(s);
        }
        bool free_destination = false;
        for (std::size_t q = 0; q < queue.size(); ++q) {
          for (const std::size_t t : candidates[queue[q]]) {
            const std::size_t s2 = matched_source[destination(t)];
            if (s2 == kNone) {
              free_destination = true;
            } else if (layer[s2] == kNone) {
              layer[s2] = layer[queue[q]] + 1;
              queue.push_back(s2);
            }
          }
        }
        // If no path from an unmatched source ends at a free destination, the matching is already
        // maximum.
        if (!free_destination) break;
      }
      bool augmented = false;
      for (const std::size_t s : active) {
        if (matched == destinations) break;
        if (matched_transfer[s] == kNone && augment(augment, s)) {
          augmented = true;
          ++matched;
        }
      }
      if (!augmented) break;
    }
    std::vector<std::size_t> wave;
    // The matching is gathered by source tile, so it must be sorted back into incumbent order
    // before it is emitted.
    for (std::size_t s = 0; s < tiles; ++s) {
      if (matched_transfer[s] != kNone) wave.push_back(matched_transfer[s]);
    }
    std::sort(wave.begin(), wave.end(),
              [&](std::size_t a, std::size_t b) { return pos[a] < pos[b]; });
    for (const std::size_t t : wave) {
      taken[t] = true;
      out.push_back(t);
      // Candidates were fixed at the top of the loop, so a successor released here can join the
      // next wave at the earliest.
      for (const std::size_t successor : problem.successors[t]) --waiting[successor];
    }
  }
  return out;
}

// Random point-to-point phases on few tiles, so that sources and destinations repeat and
// matchings need augmenting paths, with addresses drawn from a few so that transfers wait for
// each other's memory and are released in the middle of waves; each under a random incumbent
// order.
TEST(MatchingWaves, KeptCandidatesGiveTheOrderOfCandidatesWorkedOutEachWave) {
  std::size_t dependent = 0;
  for (std::uint64_t seed = 0; seed < 300; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 random(seed);
    const auto tiles = static_cast<std::uint16_t>(3 + random() % 8);
    const std::size_t count = 1 + random() % 60;
    std::vector<ExchangeScheduleTransfer> transfers;
    for (std::size_t i = 0; i < count; ++i) {
      const auto source = static_cast<std::uint16_t>(random() % tiles);
      // Adds 1 to tiles - 1 before wrapping, so the destination never equals the source. With 3
      // tiles, source 2 and a draw of 1, it is (2 + 1 + 1) % 3 = 1.
      const auto destination =
          static_cast<std::uint16_t>((source + 1 + random() % (tiles - 1)) % tiles);
      const auto address = [&] { return static_cast<std::uint32_t>(0x100 * (random() % 4)); };
      // Drawn in a statement of its own, because C++ does not fix the order in which function
      // arguments are evaluated and the two draws could otherwise swap.
      const std::uint32_t from = address();
      transfers.push_back(p2p(source, destination, from, address()));
    }
    const PhaseFixture phase(tiles, transfers);
    for (const auto& before : phase.problem.predecessors) dependent += before.empty() ? 0 : 1;
    std::vector<std::size_t> order(phase.pending.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::shuffle(order.begin(), order.end(), random);
    EXPECT_EQ(point_to_point_matching_wave_order(phase.problem, incumbent(phase, order)),
              waves_from_scratch(phase.problem, order));
  }
  // The phases must have had dependencies to release.
  EXPECT_GT(dependent, 1000u);
}

// The transfers are numbered by their position in the list; both the incumbent and the expected
// order use those numbers.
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
    // Filled in by hand, so that payloads of unusual size reach the ordering function directly.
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
    // The first record is valid. One bad payload must make the function decline the whole phase,
    // not just leave that transfer out.
    const PhaseFixture phase(4,
                             std::vector<PendingTransfer>{record(4, kWord), record(words, width)});
    EXPECT_EQ(point_to_point_matching_wave_order(phase.problem, incumbent(phase, {0, 1})),
              std::nullopt);
  }
}

}  // namespace
