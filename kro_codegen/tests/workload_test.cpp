/*
 * Checks the exchange workload generator from outside: each test builds WorkloadParameters, calls
 * generate or generate_snapshot, and inspects the transfers that come back. A shared table of
 * parameter sets drives the validity and seed tests, while the others fix one pattern and count
 * its links, addresses and overlaps. row_shape_failure and Span hold the rules that several checks
 * need, so limits on addresses and pairs are written once. One test compares a whole problem
 * literally, and the last feeds in parameters that must be refused before anything is generated.
 */
#include "kro_codegen/exchange/workload.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <utility>

namespace {

using namespace kro_codegen::exchange;
using namespace kro_codegen::exchange::workload;

// A half-open byte range [start, end) in the memory of one tile. Equal addresses on different
// tiles are different memory, so the tile is part of the comparison.
struct Span {
  std::uint16_t tile;
  std::uint32_t start;
  std::uint32_t end;
};

// Ranges that only touch do not overlap: [0, 8) and [8, 16) on one tile fail the test 8 < 8. Empty
// ranges are not expected, since transfers carry at least one word.
bool overlaps(const Span& a, const Span& b) {
  return a.tile == b.tile && a.start < b.end && b.start < a.end;
}

// What validation leaves to the scheduler's rows: addresses below 1 MiB, loopback only beside
// another destination, paired sources with their pair inside the tile count sending to complete
// pairs other than their own. Empty when the problem keeps to all of it.
std::string row_shape_failure(const ExchangeScheduleProblem& problem, std::uint16_t tile_count) {
  for (std::size_t i = 0; i < problem.transfers.size(); ++i) {
    const ExchangeScheduleTransfer& t = problem.transfers[i];
    const auto where = " in transfer " + std::to_string(i);
    const std::uint32_t bytes = 4 * t.words;
    for (const std::uint32_t a : t.source_addresses) {
      // The sum is the first byte after the buffer, so a buffer ending exactly at the limit
      // passes: 0xFFFF0 plus 16 bytes gives 0x100000, which is not greater.
      if (a + bytes > 0x100000) return "source beyond 1 MiB" + where;
    }
    for (const ExchangeScheduleDestination& d : t.destinations) {
      if (d.address + bytes > 0x100000) return "destination beyond 1 MiB" + where;
      if (d.tile == t.source && t.destinations.size() < 2) return "lone loopback" + where;
    }
    if (t.width != ExchangeItemWidth::Paired64) continue;
    // Flipping the lowest bit gives the other tile of a pair: 6 and 7 belong together. With 15
    // tiles, source 14 has partner 15, which is outside, so it cannot send a paired transfer.
    if ((t.source ^ 1) >= tile_count) return "paired source without partner" + where;
    for (const ExchangeScheduleDestination& d : t.destinations) {
      // The partner may stand anywhere in the list, so the order of destinations does not matter
      // here.
      const bool partner_listed =
          std::any_of(t.destinations.begin(), t.destinations.end(),
                      [&](const ExchangeScheduleDestination& e) { return e.tile == (d.tile ^ 1); });
      if (!partner_listed) return "incomplete destination pair" + where;
      // Comparing with the source alone rules out both tiles of its pair. If source 4 sent to 5,
      // the check above would demand that 4 be listed too, and 4 is then refused here.
      if ((d.tile ^ 1) == (t.source ^ 1) || d.tile == t.source) return "own pair" + where;
    }
  }
  return "";
}

struct Case {
  const char* name;
  WorkloadParameters parameters;
};

// The sizes run from two tiles, through odd counts where the last tile has no partner, to 1472.
// The 4x4 grid uses 16 of 20 tiles, so some stay idle, while 32x46 fills all 1472. Fields not
// named keep their defaults.
const Case kCases[] = {
    {"mixed on 2 tiles", {.tile_count = 2, .transfer_count = 60}},
    {"mixed on 15 tiles", {.tile_count = 15, .transfer_count = 400, .seed = 1}},
    {"mixed on the card", {.tile_count = 1472, .transfer_count = 3000, .seed = 2}},
    {"halo 2x1", {.pattern = Pattern::Halo, .tile_count = 2, .grid_width = 2, .grid_height = 1}},
    {"halo 4x4 of 20",
     {.pattern = Pattern::Halo, .tile_count = 20, .grid_width = 4, .grid_height = 4, .seed = 3}},
    {"halo on the card",
     {.pattern = Pattern::Halo, .tile_count = 1472, .grid_width = 32, .grid_height = 46}},
    {"all-to-all of 2", {.pattern = Pattern::AllToAll, .tile_count = 2}},
    {"all-to-all of 64 on the card",
     {.pattern = Pattern::AllToAll, .tile_count = 1472, .group_size = 64, .seed = 4}},
    {"broadcast to 1", {.pattern = Pattern::Broadcast, .tile_count = 2, .transfer_count = 1}},
    {"broadcast to the card",
     {.pattern = Pattern::Broadcast, .tile_count = 1472, .transfer_count = 4, .seed = 5}},
    {"gather of 2", {.pattern = Pattern::Gather, .tile_count = 2}},
    {"gather of the card", {.pattern = Pattern::Gather, .tile_count = 1472, .seed = 6}},
    {"pair-friendly on 4",
     {.pattern = Pattern::PairFriendly, .tile_count = 4, .transfer_count = 20}},
    {"pair-friendly on 15",
     {.pattern = Pattern::PairFriendly, .tile_count = 15, .transfer_count = 100, .seed = 7}},
    {"pair-friendly on the card",
     {.pattern = Pattern::PairFriendly, .tile_count = 1472, .transfer_count = 500, .seed = 8}},
};

// Parameters must pass check_parameters before generate_snapshot is called, and the snapshot must
// hold a single phase before phases[0] is read. The ASSERT forms end the whole test at the first
// bad case, and SCOPED_TRACE names that case.
TEST(Workload, EveryPatternValidatesAtSeveralSizes) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(check_parameters(c.parameters).has_value());
    const auto snapshot = generate_snapshot(c.parameters);
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error().display();
    ASSERT_EQ(snapshot->phases.size(), 1u);
    EXPECT_FALSE(snapshot->phases[0].transfers.empty());
    // Comparing with an empty string rather than testing a flag makes a failure print the broken
    // rule and the transfer's index.
    EXPECT_EQ(row_shape_failure(snapshot->phases[0], c.parameters.tile_count), "");
  }
}

TEST(Workload, SameSeedGivesTheSameProblemOtherSeedsDiffer) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WorkloadParameters other = c.parameters;
    // A step of one is enough to demand a different problem, even for the smallest cases such as a
    // single broadcast between two tiles. A pattern whose links are fixed must therefore still let
    // the seed show elsewhere in its output.
    other.seed += 1;
    EXPECT_EQ(generate(c.parameters), generate(c.parameters));
    EXPECT_NE(generate(c.parameters), generate(other));
  }
}

TEST(Workload, KeepsItsOutputForAGivenSeed) {
  // Pins the PRNG and the order of draws: the same parameters must give this problem on every
  // machine, and a change here changes every benchmark's input.
  const ExchangeScheduleProblem expected{
      5,
      {{3,
        {0x10030, 0x11ea8},
        {{5, 0x60030}, {14, 0x60030}, {15, 0x60038}},
        1940,
        ExchangeItemWidth::Word32},
       {13, {0x10028}, {{7, 0x60008}}, 4103, ExchangeItemWidth::Word32},
       {1,
        {0x10030},
        {{6, 0x64058}, {7, 0x64058}, {10, 0x60028}, {11, 0x60028}},
        286,
        ExchangeItemWidth::Paired64}}};
  EXPECT_EQ(generate({.tile_count = 16, .transfer_count = 3, .phase = 5, .seed = 42}), expected);
}

TEST(Workload, RegularPatternsHaveTheRequestedShape) {
  {  // Halo: one transfer per ordered pair of grid neighbours.
    const int w = 5, h = 3;
    const auto p = generate({.pattern = Pattern::Halo,
                             .tile_count = 16,
                             .grid_width = w,
                             .grid_height = h,
                             .words = 24});
    // Each of the 3 rows has 4 horizontal borders and each of the 5 columns has 2 vertical ones,
    // all used in both directions: 24 + 20 = 44 transfers. The sixteenth tile lies outside the
    // 15-cell grid.
    EXPECT_EQ(p.transfers.size(), std::size_t(2 * (w - 1) * h + 2 * w * (h - 1)));
    std::set<std::pair<int, int>> links;
    for (const ExchangeScheduleTransfer& t : p.transfers) {
      ASSERT_EQ(t.destinations.size(), 1u);
      const int from = t.source, to = t.destinations[0].tile;
      // Tiles are numbered row by row, so the remainder is the column and the quotient the row.
      // Tiles 4 and 5 have consecutive numbers but differ by 4 columns and 1 row, so a link
      // wrapping round the edge fails.
      const int dx = std::abs(from % w - to % w), dy = std::abs(from / w - to / w);
      EXPECT_EQ(dx + dy, 1) << from << " -> " << to;
      EXPECT_LT(to, w * h);
      EXPECT_EQ(t.words, 24u);
      // The second member is false when the pair was already in the set, so a repeated link fails
      // even if the total count is right.
      EXPECT_TRUE(links.insert({from, to}).second);
    }
  }
  {  // All-to-all: every ordered pair of the first k tiles once.
    const int k = 7;
    const auto p = generate({.pattern = Pattern::AllToAll, .tile_count = 30, .group_size = k});
    // Seven tiles each send to the six others, which makes 42 transfers although 30 tiles exist.
    EXPECT_EQ(p.transfers.size(), std::size_t(k * (k - 1)));
    std::set<std::pair<int, int>> links;
    for (const ExchangeScheduleTransfer& t : p.transfers) {
      ASSERT_EQ(t.destinations.size(), 1u);
      EXPECT_LT(t.destinations[0].tile, k);
      EXPECT_TRUE(links.insert({t.source, t.destinations[0].tile}).second);
    }
    EXPECT_EQ(links.size(), p.transfers.size());
  }
  {  // Broadcast: tile 0 to tiles 1..k-1, at one address on all of them.
    const auto p = generate(
        {.pattern = Pattern::Broadcast, .tile_count = 40, .transfer_count = 3, .group_size = 9});
    ASSERT_EQ(p.transfers.size(), 3u);
    for (const ExchangeScheduleTransfer& t : p.transfers) {
      EXPECT_EQ(t.source, 0);
      // The group size counts the source, so 9 leaves 8 destinations. The length is asserted first
      // because the loop below indexes all eight.
      ASSERT_EQ(t.destinations.size(), 8u);
      for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(t.destinations[i].tile, i + 1);
        EXPECT_EQ(t.destinations[i].address, t.destinations[0].address);
      }
    }
  }
  {  // Gather: tiles 1..k-1 to tile 0, into buffers that do not overlap.
    const auto p = generate({.pattern = Pattern::Gather, .tile_count = 1472, .seed = 9});
    // No group size is given, and the default takes in every tile: all but tile 0 send once.
    ASSERT_EQ(p.transfers.size(), 1471u);
    std::vector<Span> landed;
    for (std::size_t i = 0; i < p.transfers.size(); ++i) {
      const ExchangeScheduleTransfer& t = p.transfers[i];
      EXPECT_EQ(t.source, i + 1);
      ASSERT_EQ(t.destinations.size(), 1u);
      EXPECT_EQ(t.destinations[0].tile, 0);
      const Span span{0, t.destinations[0].address, t.destinations[0].address + 4 * t.words};
      // Every buffer is compared with all earlier ones, so each pair is checked once. The ASSERT
      // stops at the first collision instead of reporting up to a million.
      for (const Span& earlier : landed) ASSERT_FALSE(overlaps(span, earlier)) << i;
      landed.push_back(span);
    }
  }
}

TEST(Workload, PairFriendlyTransfersAllHaveAPairedForm) {
  const std::uint16_t tiles = 15;  // tile 14's pair is outside
  const auto p = generate(
      {.pattern = Pattern::PairFriendly, .tile_count = tiles, .transfer_count = 200, .seed = 3});
  for (const ExchangeScheduleTransfer& t : p.transfers) {
    EXPECT_EQ(t.width, ExchangeItemWidth::Word32);
    // An even number of 4-byte words fills whole 8-byte units, which goes with the 8-byte
    // alignment required of the addresses below.
    EXPECT_TRUE(t.words >= 128 && t.words % 2 == 0) << t.words;
    EXPECT_LT(t.source ^ 1, tiles);
    EXPECT_EQ(t.source_addresses[0] % 8, 0u);
    // The loop reads two destinations at a time, so an odd count would make it index past the end.
    ASSERT_EQ(t.destinations.size() % 2, 0u);
    for (std::size_t i = 0; i < t.destinations.size(); i += 2) {
      const ExchangeScheduleDestination &a = t.destinations[i], &b = t.destinations[i + 1];
      EXPECT_EQ(a.tile ^ 1, b.tile);
      EXPECT_EQ(a.address, b.address);
      EXPECT_EQ(a.address % 8, 0u);
      EXPECT_NE(a.tile ^ 1, t.source ^ 1) << "the source's own pair";
    }
  }
}

TEST(Workload, RandomMixHasEveryKindSomeReuseAndSkewedSizes) {
  const auto p = generate({.tile_count = 1472, .transfer_count = 3000, .seed = 11});
  // Each counter adds a bool, so a transfer counts at most once per kind, but the kinds are not
  // exclusive: a multicast may also have repeated sources or a loopback.
  int point = 0, multicast = 0, paired = 0, repeat = 0, loopback = 0;
  int read_after_write = 0, write_after_write = 0, write_after_read = 0;
  std::vector<Span> reads, writes;
  std::vector<std::uint32_t> words;
  for (const ExchangeScheduleTransfer& t : p.transfers) {
    const std::size_t n = t.destinations.size();
    point += n == 1 && t.source_addresses.size() == 1;
    multicast += n > 1 && t.width == ExchangeItemWidth::Word32;
    paired += t.width == ExchangeItemWidth::Paired64;
    repeat += t.source_addresses.size() > 1;
    EXPECT_LE(t.source_addresses.size(), 3u);
    loopback += std::any_of(t.destinations.begin(), t.destinations.end(),
                            [&](const auto& d) { return d.tile == t.source; });
    const std::uint32_t bytes = 4 * t.words;
    // These flags compare the transfer with earlier ones only. Its own ranges join the lists after
    // the checks, because otherwise every write would overlap itself and count as a write after
    // write.
    bool raw = false, waw = false, war = false;
    for (const std::uint32_t a : t.source_addresses) {
      const Span read{t.source, a, a + bytes};
      for (const Span& w : writes) raw |= overlaps(read, w);
    }
    for (const ExchangeScheduleDestination& d : t.destinations) {
      const Span write{d.tile, d.address, d.address + bytes};
      for (const Span& w : writes) waw |= overlaps(write, w);
      for (const Span& r : reads) war |= overlaps(write, r);
    }
    read_after_write += raw;
    write_after_write += waw;
    write_after_read += war;
    for (const std::uint32_t a : t.source_addresses) reads.push_back({t.source, a, a + bytes});
    for (const auto& d : t.destinations) writes.push_back({d.tile, d.address, d.address + bytes});
    words.push_back(t.words);
  }
  for (const int count : {point, multicast, paired, repeat, loopback, read_after_write,
                          write_after_write, write_after_read}) {
    EXPECT_GT(count, 0);
  }
  // Reuse is the exception: most transfers stay independent.
  EXPECT_LT(read_after_write + write_after_write + write_after_read, 600);
  std::sort(words.begin(), words.end());
  EXPECT_EQ(words.front(), 1u);
  EXPECT_GE(words.back(), 4096u);
  // After sorting, the middle element is the median. A median below 256 next to a maximum of at
  // least 4096 shows many small transfers and a long tail.
  EXPECT_LT(words[words.size() / 2], 256u);
}

TEST(Workload, OrdinaryCaptureKeepsThePairedLayoutAndCanLeaveOutLoopback) {
  const WorkloadParameters mixed{.tile_count = 1472, .transfer_count = 3000, .seed = 11};
  WorkloadParameters ordinary = mixed;
  ordinary.paired64 = false;
  // Only the width changes: the paired share makes the same draws, so its layout stays pairable.
  const auto with_paired = generate(mixed);
  const auto without_paired = generate(ordinary);
  ASSERT_EQ(without_paired.transfers.size(), with_paired.transfers.size());
  int pairable = 0;
  for (std::size_t i = 0; i < with_paired.transfers.size(); ++i) {
    // The width is changed on a copy and the whole transfer compared, so any shift in the random
    // draws shows up in addresses, sizes or destinations.
    ExchangeScheduleTransfer expected = with_paired.transfers[i];
    if (expected.width == ExchangeItemWidth::Paired64) {
      expected.width = ExchangeItemWidth::Word32;
      ++pairable;
    }
    EXPECT_EQ(without_paired.transfers[i], expected) << i;
  }
  // Without a paired transfer in the mix, the comparison above would prove nothing about the
  // switch.
  EXPECT_GT(pairable, 0);

  WorkloadParameters plain = ordinary;
  plain.loopback = false;
  const auto snapshot = generate_snapshot(plain);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().display();
  int repeat = 0;
  for (const ExchangeScheduleTransfer& t : snapshot->phases[0].transfers) {
    EXPECT_EQ(t.width, ExchangeItemWidth::Word32);
    repeat += t.source_addresses.size() > 1;
    for (const ExchangeScheduleDestination& d : t.destinations) EXPECT_NE(d.tile, t.source);
  }
  // Turning off pairing and loopback must not remove transfers with several source addresses.
  EXPECT_GT(repeat, 0);
}

TEST(Workload, RefusesParametersThatMakeNoProblem) {
  // Many entries sit just past a limit: 1473 tiles, a 3x3 grid needing 9 of 8 tiles, a group of 9
  // on 8. Others leave nothing to send, such as a 1x1 grid or a gather by one tile. Pair-friendly
  // needs two complete pairs, and 3 tiles hold only tiles 0 and 1.
  const WorkloadParameters refused[] = {
      {.tile_count = 1, .transfer_count = 5},
      {.tile_count = 1473, .transfer_count = 5},
      {.tile_count = 8, .words = 4149},
      {.pattern = Pattern::Halo, .tile_count = 8, .grid_width = 3, .grid_height = 3},
      {.pattern = Pattern::Halo, .tile_count = 8, .grid_width = 1, .grid_height = 1},
      {.pattern = Pattern::AllToAll, .tile_count = 8, .group_size = 9},
      {.pattern = Pattern::Gather, .tile_count = 8, .group_size = 1},
      {.pattern = Pattern::Broadcast, .tile_count = 8, .transfer_count = 0},
      {.pattern = Pattern::PairFriendly, .tile_count = 3, .transfer_count = 5},
  };
  for (const WorkloadParameters& parameters : refused) {
    EXPECT_FALSE(check_parameters(parameters).has_value()) << pattern_name(parameters.pattern);
  }
}

}  // namespace
