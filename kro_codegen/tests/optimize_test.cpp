/*
 * Checks the exchange-schedule optimiser, first on small hand-built phases with exact results,
 * then on seeded random ones. PhaseFixture turns a list of transfers into what the schedulers
 * take: topology, pending list, scheduling problem, incoming bases and receive counts. A greedy
 * schedule built from these is the yardstick against which the result of optimize_pending_schedule
 * is measured. The random test carries a phase furthest, from snapshot validation through
 * scheduling and replay to a finished run that the validator must accept. A random phase depends
 * only on its seed, so a failing one can be rerun alone.
 */
#include "kro_codegen/exchange/optimize.hpp"
#include "kro_codegen/exchange/validate.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kro_codegen/exchange/greedy.hpp"
#include "kro_codegen/exchange/order/critical_neighborhood.hpp"
#include "kro_codegen/exchange/order/matching_waves.hpp"
#include "phase_fixture.hpp"

namespace {

using namespace kro_codegen::exchange;
using testing_support::is_topological_permutation;
using testing_support::outcome;
using testing_support::PhaseFixture;

constexpr ExchangeItemWidth kWord = ExchangeItemWidth::Word32;
// A paired item carries two words, so a 128-word paired transfer counts as 64 items wherever loads
// are added up.
constexpr ExchangeItemWidth kPaired = ExchangeItemWidth::Paired64;
// The random test recognises the one retryable encoding error by this text, so it has to match the
// text the builder reports.
constexpr std::string_view kAlignment = "SENDPICP instruction alignment";

TEST(ScheduleExchangeProblem, TileCountMustFitTheZ310Card) {
  // Without transfers nothing but the tile count can be rejected.
  const ExchangeScheduleProblem empty{3, {}};
  // The two values sit just outside the accepted range: 0 below it, and 1473 one above the 1472
  // tiles accepted further down.
  for (const std::uint16_t tiles : {std::uint16_t{0}, std::uint16_t{1473}}) {
    EXPECT_EQ(outcome(schedule_exchange_problem(tiles, empty)),
              fmt::format("invalid exchange-schedule snapshot: tile count {} is outside the Z310 "
                          "topology",
                          tiles));
  }
  // Tile 1471 is the highest index in a full-size phase, so this also covers the last tile as a
  // source.
  const auto full = schedule_exchange_problem(1472, {3, {{1471, {0x0}, {{0, 0x0}}, 8, kWord}}});
  // gtest evaluates the streamed text only when the assertion fails, so error() is not called on a
  // successful result here or in the similar checks below.
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_EQ(full->programs.size(), 1472u);
  // Idle tiles still get an entry in programs, but only the sender 1471 and the receiver 0 are
  // marked active.
  EXPECT_EQ(std::count(full->active.begin(), full->active.end(), true), 2);
}

// Tile 8 is one past the end of an 8-tile phase. Transfer 0 is valid, so the message must name
// index 1, together with the phase id 5 from the problem.
TEST(ScheduleExchangeProblem, ConversionErrorsComeBeforeScheduling) {
  const ExchangeScheduleProblem problem{
      5, {{0, {0x0}, {{1, 0x0}}, 8, kWord}, {0, {0x0}, {{8, 0x0}}, 8, kWord}}};
  EXPECT_EQ(
      outcome(schedule_exchange_problem(8, problem)),
      "invalid exchange-schedule snapshot: phase 5 transfer 1 has invalid destination tile 8");
}

// Two runs over one problem must compare equal as a whole, so nothing in the result may depend on
// state left by the first call. The phase mixes multicast, paired and plain transfers to exercise
// more than one path.
TEST(ScheduleExchangeProblem, SameInputGivesEqualRuns) {
  const ExchangeScheduleProblem problem{11,
                                        {{0, {0x0}, {{1, 0x0}, {2, 0x0}}, 40, kWord},
                                         {3, {0x100}, {{0, 0x0}}, 100, kWord},
                                         {4, {0x0}, {{6, 0x0}, {7, 0x0}}, 128, kPaired},
                                         {1, {0x0}, {{5, 0x200}}, 16, kWord}}};
  const auto first = schedule_exchange_problem(8, problem);
  const auto second = schedule_exchange_problem(8, problem);
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(first->phase, 11u);
  EXPECT_FALSE(first->reused);
}

struct BoundCase {
  const char* name;
  std::vector<ExchangeScheduleTransfer> transfers;
  // Counted in items, not words: the largest total that a single tile has to send or to receive.
  std::uint32_t expected;
};

// In the multicast case tile 2 receives 30 + 25 = 55 items, while source 0 is charged its 30 once
// although two tiles listen; charging it per destination would give 60 and hide the receive load.
// In the paired case 128 words are 64 items, and partner tile 5 adds its own 60 to reach 124.
TEST(EndpointWorkLowerBound, LargestSendOrReceiveItemLoadOfAnyTile) {
  const BoundCase cases[] = {
      {"no transfers", {}, 0},
      {"sends add up on the source",
       {{0, {0x0}, {{1, 0x0}}, 30, kWord}, {0, {0x0}, {{2, 0x0}}, 20, kWord}},
       50},
      {"receives add up on the destination",
       {{0, {0x0}, {{1, 0x0}, {2, 0x0}}, 30, kWord}, {3, {0x0}, {{2, 0x100}}, 25, kWord}},
       55},
      // 64 items on source 4 and on its partner 5, which also sends 60 of its own.
      {"paired sends load the partner",
       {{4, {0x0}, {{6, 0x0}, {7, 0x0}}, 128, kPaired}, {5, {0x0}, {{1, 0x0}}, 60, kWord}},
       124},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PhaseFixture phase(8, c.transfers);
    EXPECT_EQ(endpoint_work_lower_bound(phase.pending, 8), c.expected);
  }
}

// With one transfer there is nothing to reorder, so the greedy result must come back unimproved
// and its length must equal the initial horizon. The bound is the 100 items sent; the schedule's
// length is not compared with it here.
TEST(OptimizePendingSchedule, SingleTransferStaysFullDuplex) {
  const PhaseFixture phase(8, {{0, {0x0}, {{1, 0x0}}, 100, kWord}});
  const auto scheduled =
      optimize_pending_schedule(phase.topology, phase.pending, phase.bases(), phase.counts(), 8);
  ASSERT_TRUE(scheduled) << scheduled.error().display();
  EXPECT_EQ(scheduled->strategy, kStrategyFullDuplex);
  EXPECT_EQ(scheduled->neighborhood_improvements, 0u);
  EXPECT_EQ(scheduled->schedule.event_cycles, scheduled->initial_horizon);
  EXPECT_EQ(scheduled->endpoint_lower_bound, 100u);
}

// optimize_owned_pending gets only the topology, the list and the tile count, so it has to derive
// the receive counts and incoming bases itself. They must equal those of the fixture, and the
// schedule must equal the one the driver builds when they are passed in.
TEST(OptimizeOwnedPending, ReturnsTheListWithItsReceiveConfigurationAndSchedule) {
  const PhaseFixture phase(
      8, {{0, {0x0}, {{1, 0x0}}, 40, kWord}, {2, {0x0}, {{1, 0x100}, {3, 0x0}}, 20, kWord}});
  const auto owned = optimize_owned_pending(phase.topology, phase.pending, 8);
  ASSERT_TRUE(owned) << owned.error().display();
  EXPECT_EQ(owned->transfers, phase.pending);
  EXPECT_EQ(owned->receive_counts, phase.config.receive_counts);
  EXPECT_EQ(owned->incoming_bases, phase.config.incoming_bases);
  const auto direct =
      optimize_pending_schedule(phase.topology, phase.pending, phase.bases(), phase.counts(), 8);
  ASSERT_TRUE(direct);
  EXPECT_EQ(owned->scheduled.schedule.order, direct->schedule.order);
  EXPECT_EQ(owned->scheduled.schedule.event_cycles, direct->schedule.event_cycles);

  // The fixture is const, so a copy is changed. Transfer 1 is the one with two destinations, and
  // its second moves from tile 3 to tile 8, one past the last tile. The list is handed over
  // directly without conversion from a problem, and the call must report an error instead of a
  // schedule.
  std::vector<PendingTransfer> outside = phase.pending;
  outside[1].destinations[1].tile = 8;
  EXPECT_EQ(outcome(optimize_owned_pending(phase.topology, outside, 8)),
            "exchange destination is not writable");
}

// Short form of a word transfer that leaves out the addresses; independent() fills them in from
// the position in the list.
struct Sketch {
  std::uint16_t source;
  std::vector<std::uint16_t> destinations;
  std::uint32_t words;
};

// Transfer i reads at 0x100 * i and writes at 0x10000 + 0x1000 * i: no two transfers conflict.
std::vector<ExchangeScheduleTransfer> independent(const std::vector<Sketch>& sketches) {
  std::vector<ExchangeScheduleTransfer> transfers;
  for (std::uint32_t i = 0; i < sketches.size(); ++i) {
    // The longest sketch has 190 words, or 760 bytes, which fits in the 0x1000 step between
    // destinations, so the written ranges stay apart. Source ranges step by only 0x100 and may
    // overlap, but they are only read. A sketch of more than 1024 words would break the separation
    // of the writes.
    ExchangeScheduleTransfer t{sketches[i].source, {0x100 * i}, {}, sketches[i].words, kWord};
    for (const std::uint16_t d : sketches[i].destinations) {
      t.destinations.push_back({d, 0x10000 + 0x1000 * i});
    }
    transfers.push_back(t);
  }
  return transfers;
}

struct WavesCase {
  const char* name;
  std::uint16_t tiles;
  std::vector<Sketch> transfers;
  // States a precondition that the test checks for itself before it looks at the driver.
  bool waves_shorter;  // else equally long in another order
  std::string_view strategy;
};

// Each phase is chosen so that the matching-wave order of its greedy schedule is shorter than
// (or as long as) the greedy schedule and no neighbourhood repair improves the outcome; whether
// the driver reports "matching-waves" then shows whether it tried and kept the waves.
TEST(OptimizePendingSchedule, MatchingWavesOnlyForBalancedPointToPointPhasesAndStrictGains) {
  // The expected order is rebuilt here from the same building blocks, greedy schedule first and
  // wave order from it second, and then compared with what the driver returns. That tells apart a
  // driver that skipped the waves from one that tried them and gained nothing.
  const WavesCase cases[] = {
      {"balanced point-to-point phase",
       4,
       {{2, {3}, 49}, {2, {1}, 153}, {3, {0}, 190}, {0, {3}, 97}, {2, {3}, 179}, {3, {1}, 97}},
       true,
       kStrategyMatchingWaves},
      // Tile 0 sends 7 of 9 transfers; 3 senders and 3 receivers allow at most 2 * 3.
      {"one tile sends more than twice the average",
       5,
       {{0, {1}, 124},
        {0, {3}, 185},
        {1, {3}, 58},
        {2, {3}, 54},
        {0, {1}, 53},
        {0, {2}, 73},
        {0, {1}, 123},
        {0, {3}, 30},
        {0, {3}, 179}},
       true,
       kStrategyFullDuplex},
      {"one multicast transfer",
       4,
       {{0, {1, 3}, 128}, {2, {1}, 24}, {0, {3}, 21}},
       true,
       kStrategyFullDuplex},
      {"waves as long as the greedy schedule",
       6,
       {{3, {5}, 25}, {4, {1}, 35}, {4, {0}, 163}, {2, {1}, 50}, {1, {4}, 132}, {3, {5}, 103}},
       false,
       kStrategyFullDuplex},
  };
  for (const WavesCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PhaseFixture phase(c.tiles, independent(c.transfers));
    const auto greedy = materialize_greedy_schedule_impl(phase.topology, phase.problem,
                                                         phase.bases(), phase.counts(), false);
    // The last argument above turns incremental alignment off; the random test shows the same flag
    // switched on for a retry.
    ASSERT_TRUE(greedy);
    const auto order = order::point_to_point_matching_wave_order(phase.problem, *greedy);
    ASSERT_TRUE(order);
    const auto waves = materialize_schedule_order(phase.topology, phase.problem, phase.bases(),
                                                  phase.counts(), *order, false);
    ASSERT_TRUE(waves);
    // These are assertions on the case data, not on the driver. If a scheduler change makes the
    // waves no longer shorter, the expected strategy proves nothing, so the test stops here and
    // the case needs new numbers.
    if (c.waves_shorter) {
      ASSERT_LT(waves->event_cycles, greedy->event_cycles);
    } else {
      ASSERT_EQ(waves->event_cycles, greedy->event_cycles);
      // With equal lengths the orders must differ, otherwise the order check at the end could not
      // show which of the two was kept.
      ASSERT_NE(*order, greedy->order);
    }

    const auto scheduled = optimize_pending_schedule(phase.topology, phase.pending, phase.bases(),
                                                     phase.counts(), c.tiles);
    ASSERT_TRUE(scheduled);
    EXPECT_EQ(scheduled->strategy, c.strategy);
    EXPECT_EQ(scheduled->neighborhood_improvements, 0u);
    // The initial horizon is the greedy length even when the waves win, so the gain can be read
    // from the result.
    EXPECT_EQ(scheduled->initial_horizon, greedy->event_cycles);
    // The strategy label alone could be wrong, so the order behind it is compared too.
    EXPECT_EQ(scheduled->schedule.order,
              c.strategy == kStrategyMatchingWaves ? *order : greedy->order);
  }
}

// ---- randomized property -------------------------------------------------------------------

// Small random phases that pass snapshot validation: point-to-point, multicast, paired and
// loopback transfers, repeated source lists, and addresses drawn near a few bases so that ranges
// and memory elements overlap often.
class RandomPhase {
 public:
  explicit RandomPhase(std::uint64_t seed) : rng_(seed) {}

  ExchangeScheduleSnapshot snapshot() {
    // Gives 8 to 64 tiles. This draw must come before the transfers, because tile() and paired()
    // read tiles_.
    tiles_ = static_cast<std::uint16_t>(8 + below(57));
    // A third of the phases are point-to-point only, the kind the matching waves are made for.
    point_to_point_only_ = chance(33);
    ExchangeScheduleProblem problem{static_cast<std::uint32_t>(below(1000)), {}};
    // Between 1 and 24 transfers, so a phase is never empty.
    const std::uint32_t n = 1 + below(24);
    for (std::uint32_t i = 0; i < n; ++i) problem.transfers.push_back(transfer());
    return {3, tiles_, {problem}};
  }

 private:
  // Yields 0 to n - 1; n must not be 0, since it is the divisor.
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(rng_() % n); }
  bool chance(std::uint32_t percent) { return below(100) < percent; }
  std::uint16_t tile() { return static_cast<std::uint16_t>(below(tiles_)); }

  // The bases are multiples of 8, so the result has the requested alignment for both 4 and 8.
  // Offsets reach 47 steps, which keeps addresses crowded near the bases: from 0x3F00, a payload
  // of 65 words already runs past the element boundary at 0x4000.
  std::uint32_t address(std::uint32_t alignment) {
    static constexpr std::uint32_t kBases[] = {0x0,     0x100,   0x3F00,  0x4000,
                                               0x7FF00, 0x80000, 0x88000, 0xF0000};
    return kBases[below(std::size(kBases))] + alignment * below(48);
  }

  // About 40% of payloads have 1 to 16 words, 45% have 17 to 300, 13% have 301 to 1200, and 2%
  // have 4148, the largest count that conversion accepts.
  std::uint32_t word_count() {
    const std::uint32_t roll = below(100);
    if (roll < 40) return 1 + below(16);
    if (roll < 85) return 17 + below(284);
    if (roll < 98) return 301 + below(900);
    return 4148;
  }

  // `count` distinct tiles, none in `avoid`.
  std::vector<std::uint16_t> tiles(std::size_t count, std::vector<std::uint16_t> avoid) {
    std::vector<std::uint16_t> out;
    // Draws until enough new tiles are found; each pick joins the by-value avoid list, so the
    // result has no duplicates. The loop ends because at most 4 tiles besides the source are
    // requested while a phase has at least 8.
    while (out.size() < count) {
      const std::uint16_t t = tile();
      if (std::find(avoid.begin(), avoid.end(), t) != avoid.end()) continue;
      out.push_back(t);
      avoid.push_back(t);
    }
    return out;
  }

  ExchangeScheduleTransfer transfer() {
    // A fixed 50 passes both special cases and stays under 60, which forces a word transfer with
    // one destination. Otherwise 15% are paired, 7% loopback, 38% have one destination and 40%
    // have two to four.
    const std::uint32_t roll = point_to_point_only_ ? 50 : below(100);
    if (roll < 15) return paired();
    if (roll < 22) return loopback();
    ExchangeScheduleTransfer t;
    t.source = tile();
    t.words = word_count();
    t.width = kWord;
    // One transfer in five lists two or three source addresses.
    const std::size_t sources = chance(20) ? 2 + below(2) : 1;
    for (std::size_t i = 0; i < sources; ++i) t.source_addresses.push_back(address(4));
    const std::size_t destinations = roll < 60 ? 1 : 2 + below(3);
    // The source is excluded because a loopback needs further conditions on its addresses, which
    // loopback() arranges.
    for (const std::uint16_t d : tiles(destinations, {t.source})) {
      t.destinations.push_back({d, address(4)});
    }
    return t;
  }

  ExchangeScheduleTransfer paired() {
    ExchangeScheduleTransfer t;
    t.width = kPaired;
    // Even counts from 128 to 526, because conversion rejects paired payloads that are odd or
    // shorter than 128 words.
    t.words = 128 + 2 * below(200);
    // Pairs are (2k, 2k + 1); the source's pair must lie inside the phase.
    const std::uint16_t pairs = tiles_ / 2;
    const std::uint16_t source_pair = static_cast<std::uint16_t>(below(pairs));
    // Either half of the pair may be the source; pair 3, for example, gives tile 6 or 7. With an
    // odd tile count the last tile belongs to no pair and is not chosen.
    t.source = static_cast<std::uint16_t>(2 * source_pair + below(2));
    t.source_addresses.push_back(address(8));
    std::vector<std::uint16_t> used{source_pair};
    const std::size_t destination_pairs = 1 + below(2);
    // used starts with the source pair, so running while its size is at most destination_pairs
    // adds exactly that many new pairs. At most three pairs are needed and the smallest phase has
    // four, so the loop ends.
    while (used.size() <= destination_pairs) {
      const auto p = static_cast<std::uint16_t>(below(pairs));
      if (std::find(used.begin(), used.end(), p) != used.end()) continue;
      used.push_back(p);
      // Both tiles of a pair are always listed together. Half the time they share one address,
      // otherwise the second is drawn separately; either way it is 8-byte aligned, as conversion
      // requires for paired transfers.
      const std::uint32_t a = address(8);
      t.destinations.push_back({static_cast<std::uint16_t>(2 * p), a});
      t.destinations.push_back(
          {static_cast<std::uint16_t>(2 * p + 1), chance(50) ? a : address(8)});
    }
    return t;
  }

  // Sources in the first two 16 KiB elements, the loopback destination in the upper region, so
  // they never share an element. Now and then a loopback without another destination, which
  // validates but cannot be placed.
  ExchangeScheduleTransfer loopback() {
    ExchangeScheduleTransfer t;
    t.source = tile();
    t.words = 1 + below(300);
    t.width = kWord;
    // Two sources are given because conversion refuses a loopback with only one. The offset is at
    // most 0x3FC and the payload at most 1200 bytes, so each range ends well before the next 16
    // KiB boundary.
    t.source_addresses = {4 * below(256), 0x4000 + 4 * below(256)};
    t.destinations.push_back({t.source, 0x80000 + 4 * below(4096)});
    // In 4% of loopbacks no other destination is added; the rest get one or two.
    const std::size_t others = chance(4) ? 0 : 1 + below(2);
    for (const std::uint16_t d : tiles(others, {t.source}))
      t.destinations.push_back({d, address(4)});
    return t;
  }

  std::mt19937_64 rng_;
  // Replaced by snapshot() before anything reads it.
  std::uint16_t tiles_ = 8;
  bool point_to_point_only_ = false;
};

// Every transfer placed once in dependency order, no earlier than its predecessors completed,
// with a completion that is the latest end of its sender and receivers.
void expect_complete(const SchedulingProblem& problem, const MaterializedSchedule& schedule) {
  // Works on the greedy schedule and on the optimised one alike. ASSERT_TRUE in here leaves only
  // this helper, so the calling test carries on after such a failure.
  EXPECT_TRUE(is_topological_permutation(problem, schedule.order));
  EXPECT_EQ(schedule.event_cycles, schedule.builder.event_cycles());
  std::vector<std::uint32_t> latest_end(problem.transfers.size(), 0);
  for (const auto& tile : schedule.activities) {
    for (const ExchangeActivity& a : tile) {
      // PartnerBusy marks time during which the partner's transmitter is held, not the end of a
      // send or receive, so it must not count towards the completion.
      if (a.kind != ExchangeActivityKind::PartnerBusy) {
        latest_end[a.transfer] = std::max(latest_end[a.transfer], a.end);
      }
    }
  }
  for (std::size_t t = 0; t < problem.transfers.size(); ++t) {
    const auto& placement = schedule.placements[t];
    // A placement can be absent, so its presence is checked before it is dereferenced.
    ASSERT_TRUE(placement) << "transfer " << t;
    EXPECT_EQ(placement->completion, latest_end[t]) << "transfer " << t;
    for (const std::size_t p : problem.predecessors[t]) {
      // Equality is allowed: a transfer may start in the very cycle in which its predecessor
      // completes.
      EXPECT_GE(placement->start, schedule.placements[p]->completion) << t << " after " << p;
    }
  }
}

// Compares the encoded output, so two schedules pass only if they produce the same programs and
// horizons on every tile.
void expect_same_programs(const kro_exchange::PhasePrograms& a,
                          const kro_exchange::PhasePrograms& b) {
  EXPECT_EQ(a.programs, b.programs);
  EXPECT_EQ(a.tile_horizons, b.tile_horizons);
  EXPECT_EQ(a.horizon, b.horizon);
}

// Calls the heuristics directly, since the driver would hide an invalid order that it tried and
// dropped. The matching waves are requested only where every transfer has one destination, the
// same kind of phase to which the driver's result is held.
void expect_heuristic_orders_are_topological(const SchedulingProblem& problem,
                                             const MaterializedSchedule& incumbent) {
  const bool point_to_point =
      std::all_of(problem.transfers.begin(), problem.transfers.end(),
                  [](const PendingTransfer& t) { return t.destinations.size() == 1; });
  if (point_to_point) {
    if (const auto waves = order::point_to_point_matching_wave_order(problem, incumbent)) {
      EXPECT_TRUE(is_topological_permutation(problem, *waves)) << "matching waves";
    }
  }
  // The last argument selects broad (false) or local (true) repair. Broad repair, like the waves,
  // may return no order and is then skipped, whereas local repair must return one for every greedy
  // schedule.
  if (const auto broad = order::critical_neighborhood_order(problem, incumbent, false)) {
    EXPECT_TRUE(is_topological_permutation(problem, *broad)) << "broad repair";
  }
  const auto local = order::critical_neighborhood_order(problem, incumbent, true);
  ASSERT_TRUE(local);
  EXPECT_TRUE(is_topological_permutation(problem, *local)) << "local repair";
}

// For each seed the test builds its own greedy schedule, replays it, checks the heuristic orders,
// and then holds the driver's result against it. A phase that greedy cannot place still counts as
// a check: the driver must fail with the same message.
TEST(SchedulerProperty, RandomPhasesScheduleReplayAndOptimizeConsistently) {
  constexpr std::uint64_t kProblems = 300;
  std::size_t scheduled = 0;
  std::map<std::string, std::size_t> failures;
  // The keys are views and are printed after the loop, so the strategy text must outlive the
  // schedules it was read from.
  std::map<std::string_view, std::size_t> strategies;
  for (std::uint64_t seed = 1; seed <= kProblems; ++seed) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    const ExchangeScheduleSnapshot snapshot = RandomPhase(seed).snapshot();
    // Guards the generator: a phase that fails validation would test the wrong thing, so the run
    // stops at that seed.
    ASSERT_EQ(outcome(snapshot.validate()), "ok");
    const std::uint16_t tiles = snapshot.tile_count;
    const PhaseFixture phase(tiles, snapshot.phases[0].transfers);

    // Greedy, proven to encode, retried with incremental alignment as the driver does.
    bool incremental = false;
    auto greedy = materialize_greedy_schedule_impl(phase.topology, phase.problem, phase.bases(),
                                                   phase.counts(), incremental);
    // The empty Result is a placeholder for a failed greedy schedule; that case leaves the
    // iteration before programs is asserted.
    auto programs =
        greedy ? greedy->builder.finish() : kro_exchange::Result<kro_exchange::PhasePrograms>{};
    // Only the alignment error earns a second attempt. Any other encoding error stays in programs
    // and fails the assertion below.
    if (greedy && !programs && programs.error().is_schedule(kAlignment)) {
      incremental = true;
      greedy = materialize_greedy_schedule_impl(phase.topology, phase.problem, phase.bases(),
                                                phase.counts(), incremental);
      // If the retry itself cannot be placed, programs keeps the old error, but the branch on
      // greedy is taken first.
      if (greedy) programs = greedy->builder.finish();
    }
    const auto optimized = optimize_pending_schedule(phase.topology, phase.pending, phase.bases(),
                                                     phase.counts(), tiles);
    // The driver has already run on the same phase, so both errors can be compared; the message is
    // also tallied for the summary.
    if (!greedy) {
      EXPECT_FALSE(greedy.error().display().empty());
      EXPECT_EQ(outcome(optimized), greedy.error().display());
      ++failures[greedy.error().display()];
      continue;
    }
    ASSERT_TRUE(programs) << programs.error().display();
    expect_complete(phase.problem, *greedy);

    // Replaying the greedy placement order rebuilds the same schedule.
    const auto replay = materialize_schedule_order(phase.topology, phase.problem, phase.bases(),
                                                   phase.counts(), greedy->order, incremental);
    // The replay uses the incremental flag that greedy ended with; a different alignment mode
    // could place the same order differently.
    ASSERT_TRUE(replay) << replay.error().display();
    const auto replayed_programs = replay->builder.finish();
    ASSERT_TRUE(replayed_programs);
    expect_same_programs(*replayed_programs, *programs);
    EXPECT_EQ(replay->activities, greedy->activities);
    EXPECT_EQ(replay->placements, greedy->placements);
    EXPECT_EQ(replay->event_cycles, greedy->event_cycles);

    expect_heuristic_orders_are_topological(phase.problem, *greedy);

    // The optimisation driver.
    ASSERT_TRUE(optimized) << optimized.error().display();
    const ScheduledPending& best = *optimized;
    const bool improved = best.neighborhood_improvements > 0;
    // Holds in both directions: an improvement count above zero and the neighbourhood strategy
    // must appear together.
    EXPECT_EQ(improved, best.strategy == kStrategyCriticalNeighborhood);
    if (!improved) {
      EXPECT_TRUE(best.strategy == kStrategyFullDuplex || best.strategy == kStrategyMatchingWaves)
          << best.strategy;
    }
    if (best.strategy == kStrategyMatchingWaves) {
      // Waves may only be reported for at least two transfers with one destination each, whatever
      // their length.
      EXPECT_GE(phase.pending.size(), 2u);
      for (const PendingTransfer& t : phase.pending) EXPECT_EQ(t.destinations.size(), 1u);
    }
    if (best.strategy == kStrategyFullDuplex) {
      EXPECT_EQ(best.schedule.order, greedy->order);
    }
    EXPECT_EQ(best.initial_horizon, greedy->event_cycles);
    // The driver may keep the greedy result but must never return a longer one.
    EXPECT_LE(best.schedule.event_cycles, best.initial_horizon);
    // A paired send holds its partner's transmitter, and the builder keeps the partner's own
    // sends out of that time, so the bound holds with paired transfers too.
    EXPECT_LE(best.endpoint_lower_bound, best.schedule.event_cycles);
    EXPECT_EQ(best.endpoint_lower_bound, endpoint_work_lower_bound(phase.pending, tiles));
    expect_complete(phase.problem, best.schedule);

    // A second run must match in every compared field. It is not const because its contents are
    // moved into finish_exchange_run, while best still refers to the first result.
    auto again = optimize_pending_schedule(phase.topology, phase.pending, phase.bases(),
                                           phase.counts(), tiles);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->strategy, best.strategy);
    EXPECT_EQ(again->neighborhood_improvements, best.neighborhood_improvements);
    EXPECT_EQ(again->schedule.order, best.schedule.order);
    EXPECT_EQ(again->schedule.placements, best.schedule.placements);
    EXPECT_EQ(again->schedule.activities, best.schedule.activities);

    // Finishing the chosen schedule needs no second thoughts.
    const std::uint32_t horizon = best.schedule.event_cycles;
    const auto run = finish_exchange_run(tiles, 0, phase.config.incoming_bases, std::move(*again));
    ASSERT_TRUE(run) << run.error().display();
    EXPECT_EQ(run->horizon, horizon);
    // Run with the snapshot's phase id, it must pass the independent validation.
    ExchangeScheduleProblem problem = snapshot.phases[0];
    // The random id below 1000 is overwritten with 0 to match the 0 passed to finish_exchange_run.
    problem.phase = 0;
    const auto valid = validate_exchange_schedule(tiles, problem, *run);
    EXPECT_TRUE(valid) << valid.error().display();

    // Reached only by phases that scheduled; failed ones were counted in failures and skipped.
    ++scheduled;
    ++strategies[best.strategy];
  }
  std::string summary = fmt::format("{} of {} scheduled:", scheduled, kProblems);
  for (const auto& [name, count] : strategies) summary += fmt::format(" {} {}", count, name);
  for (const auto& [text, count] : failures) summary += fmt::format("; {} failed: {}", count, text);
  // Stores the line in gtest's report, while puts shows it on the console.
  RecordProperty("summary", summary);
  std::puts(summary.c_str());
  // Most phases schedule, so the properties above are not checked on a handful only.
  EXPECT_GE(scheduled, kProblems * 3 / 4);
}

}  // namespace
