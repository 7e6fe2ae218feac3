/*
 * Checks the tile map, the timing model and the row builders on top of them: point-to-point,
 * multicast and paired multicast, along with the functions that patch finished rows. Expected rows
 * are compared word for word, or decoded again with sender_row_timing and receive_row_timing and
 * held against cycles worked out from time_to_mux. Builders take logical tiles, while time_to_mux
 * and direction take physical ones, so tests convert with physical() first. The failure tables
 * combine several bad arguments in one call to fix the order of the checks, and the cases around a
 * limit show its last accepted value.
 */
#include "kro_exchange/topology.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kro_exchange/row_timing.hpp"
#include "kro_exchange/words.hpp"
#include "log_capture.hpp"

namespace kro_exchange {
namespace {

namespace testing_support = kro_runtime::testing_support;

using Words = std::vector<std::uint32_t>;

// A result that unexpectedly succeeded is recorded as a test failure, and host_packet() is
// returned so that the caller's comparison still has an error to work on.
template <class T>
ExchangeError error_of(const Result<T>& result) {
  EXPECT_FALSE(result.has_value());
  return result ? ExchangeError::host_packet() : result.error();
}

template <std::size_t N>
Words as_words(const std::array<std::uint32_t, N>& row) {
  return Words(row.begin(), row.end());
}

// Cycles a row occupies from its Sync up to its Return.
template <std::size_t N>
std::uint32_t row_cycles(const std::array<std::uint32_t, N>& row) {
  // Words go to duration() one at a time, so this suits rows without a PicPair; the second word of
  // a pair would be measured as an instruction of its own.
  std::uint32_t cycles = 0;
  for (const std::uint32_t word : row) {
    if (word == words::kReturn) break;
    cycles += words::duration(word);
  }
  return cycles;
}

// Send control of the row's Explicit send.
std::uint32_t explicit_control(const Row& row) {
  for (const std::uint32_t word : row) {
    if (words::classify(word) == words::Kind::ExplicitSend) return words::send_control(word);
  }
  ADD_FAILURE() << "no Explicit send";
  return 0;
}

Topology custom(std::vector<std::uint16_t> map) {
  Result<Topology> topology = Topology::create(std::move(map));
  EXPECT_TRUE(topology.has_value());
  return std::move(*topology);
}

const Topology& z310() { return Topology::z310(); }

// ---- tile map -----------------------------------------------------------------------------------

TEST(TopologyMap, Z310MapsTheWorkedExamplesAndIsAPermutation) {
  // The examples sit where the numbering turns. A row spans 64 physical numbers, so logical 44 to
  // 47 lie in row 22 (1408 / 64), where the climb ends and the descent begins, and 91 and 92 lie
  // in row 0, where it turns again.
  const std::vector<std::uint16_t> logical = {0, 1, 2, 44, 45, 46, 47, 91, 92, 1470, 1471};
  const std::vector<std::uint16_t> physical = {0, 2, 64, 1408, 1410, 1409, 1411, 3, 4, 61, 63};
  ASSERT_EQ(z310().len(), 1472u);
  for (std::size_t i = 0; i < logical.size(); ++i) {
    EXPECT_EQ(z310().physical(logical[i]), physical[i]) << "logical " << logical[i];
  }
  std::vector<std::uint16_t> sorted(z310().tile_map().begin(), z310().tile_map().end());
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::uint16_t> all(1472);
  std::iota(all.begin(), all.end(), std::uint16_t{0});
  EXPECT_EQ(sorted, all);
}

TEST(TopologyMap, CreateRejectsEmptyAndRepeatedMaps) {
  EXPECT_EQ(error_of(Topology::create({})), ExchangeError::receiver_set());
  EXPECT_EQ(error_of(Topology::create({4, 9, 4})), ExchangeError::receiver_set());
  // A map may have gaps: 4, 9, 70 is accepted, so a physical number can exceed the map's length.
  // Repeats are refused, as one physical tile would then have two logical numbers.
  const Result<Topology> ok = Topology::create({4, 9, 70});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->physical(2), 70);
}

TEST(TopologyMap, PairedLogicalFindsThePartnerOrFailsWithTile) {
  for (std::uint16_t g = 0; g < 1472; ++g) {
    // Partners differ in bit 1 of the physical number, as 0 and 2 do, and on this map that comes
    // out as bit 0 of the logical number. The reduced map below shows that g ^ 1 does not hold for
    // other maps.
    ASSERT_EQ(z310().paired_logical(g), Result<std::uint16_t>(g ^ 1)) << g;
  }
  EXPECT_EQ(error_of(z310().paired_logical(1472)), ExchangeError::tile(1472));
  // Physical 0's partner is 2, which this map does not hold; 64's partner 66 is logical 2.
  const Topology reduced = custom({0, 64, 66, 1});
  EXPECT_EQ(error_of(reduced.paired_logical(0)), ExchangeError::tile(0));
  EXPECT_EQ(reduced.paired_logical(1), Result<std::uint16_t>(2));
  EXPECT_EQ(reduced.paired_logical(2), Result<std::uint16_t>(1));
  EXPECT_EQ(error_of(reduced.paired_logical(3)), ExchangeError::tile(3));
}

// ---- timing model ------------------------------------------------------------------------------

static_assert(Topology::time_to_mux(0, 2) == -28 && Topology::direction(0, 2) == 1);
static_assert(Topology::time_to_mux(1409, 0) == 19 && Topology::direction(1409, 0) == 2);

TEST(TimingModel, Z310LeadTimesSpanMinus78To112) {
  const auto map = z310().tile_map();
  std::int32_t lowest = INT32_MAX;
  std::int32_t highest = INT32_MIN;
  for (const std::uint16_t s : map) {
    for (const std::uint16_t r : map) {
      if (s == r) continue;
      // The extremes matter to the point-to-point builder, which starts the send at 112 - lead: a
      // lead of 112 gives no wait and -78 the longest one, 190 cycles. A lead above 112 would need
      // a negative wait.
      const std::int32_t lead = Topology::time_to_mux(s, r);
      lowest = std::min(lowest, lead);
      highest = std::max(highest, lead);
      const std::uint8_t direction = Topology::direction(s, r);
      ASSERT_TRUE(direction == 1 || direction == 2) << s << " -> " << r;
    }
  }
  EXPECT_EQ(lowest, -78);
  EXPECT_EQ(highest, 112);
}

// ---- point to point ----------------------------------------------------------------------------

struct PointCase {
  std::uint32_t count;
  Words sender;
  Words receiver;
};

// Logical 0 (physical 0) to logical 2 (physical 64, row 1): lead time -31, direction 1, so the
// send waits 143 cycles.
TEST(PointToPoint, BuildsTheExactRowsAroundTheSendAndTeardownBoundaries) {
  // Under 52 words the teardown comes before the pointer; from 52 on the pointer comes first. The
  // teardown then waits count - 53, which would be negative at 52 words and is held at 0, so the
  // receiver rows for 52 and 53 words are identical. From 65 words on the sender adds a second
  // send for what exceeds 64.
  const std::vector<PointCase> cases = {
      {1,
       {0x41800003, 0x40a0008e, 0x78000001, 0x43a00000, 0, 0, 0, 0, 0},
       {0x41800003, 0x641c0000, 0x64000640, 0x61a00000, 0x40a00005, 0x43a00000, 0, 0}},
      {51,
       {0x41800003, 0x40a0008e, 0x7e400001, 0x43a00000, 0, 0, 0, 0, 0},
       {0x41800003, 0x641c0000, 0x640c8640, 0x60100000, 0x40a00037, 0x43a00000, 0, 0}},
      {52,
       {0x41800003, 0x40a0008e, 0x7e600001, 0x43a00000, 0, 0, 0, 0, 0},
       {0x41800003, 0x641c0000, 0x61a80000, 0x64000640, 0x40a00038, 0x43a00000, 0, 0}},
      {53,
       {0x41800003, 0x40a0008e, 0x7e800001, 0x43a00000, 0, 0, 0, 0, 0},
       {0x41800003, 0x641c0000, 0x61a80000, 0x64000640, 0x40a00038, 0x43a00000, 0, 0}},
      {64,
       {0x41800003, 0x40a0008e, 0x7fe00001, 0x43a00000, 0, 0, 0, 0, 0},
       {0x41800003, 0x641c0000, 0x61a80000, 0x6402c640, 0x40a00038, 0x43a00000, 0, 0}},
      {65,
       {0x41800003, 0x40a0008e, 0x7fe00001, 0x70000001, 0x43a00000, 0, 0, 0, 0},
       {0x41800003, 0x641c0000, 0x61a80000, 0x64030640, 0x40a00038, 0x43a00000, 0, 0}},
      {4148,
       {0x41800003, 0x40a0008e, 0x7fe00001, 0x766fc001, 0x43a00000, 0, 0, 0, 0},
       {0x41800003, 0x641c0000, 0x61a80000, 0x67ffc640, 0x40a00038, 0x43a00000, 0, 0}},
  };
  // The largest count sets the teardown's wait to 4148 - 53 = 4095, seen in 0x67ffc640, which
  // fills the twelve bits from 14 to 25. One more word would not fit there.
  for (const PointCase& c : cases) {
    const Result<PointToPointExchange> exchange = z310().point_to_point(0, 2, c.count);
    ASSERT_TRUE(exchange.has_value()) << c.count;
    EXPECT_EQ(as_words(exchange->sender), c.sender) << c.count;
    EXPECT_EQ(as_words(exchange->receiver.words), c.receiver) << c.count;
    EXPECT_EQ(exchange->receiver.patch_index, 1u);
  }
}

// The send starts at 112 - lead so its first word arrives at cycle 112, and the receiver row
// lasts 170 + 2 * row + count cycles (53 + 2 * row + 170 at 52 words: its teardown cannot be
// shorter than one cycle).
TEST(PointToPoint, SenderAndReceiverTimingHoldForEveryCount) {
  struct Pair {
    std::uint16_t sender;
    std::uint16_t receiver;
  };
  // The pair 780 and 0 has a lead of 112 and so no leading Delay; with it, counts below six show
  // the padding of the sender row to six cycles.
  for (const Pair pair : {Pair{0, 2}, Pair{46, 1200}, Pair{780, 0}, Pair{1471, 45}}) {
    const std::uint16_t s = z310().physical(pair.sender);
    const std::uint16_t r = z310().physical(pair.receiver);
    const std::int32_t lead = Topology::time_to_mux(s, r);
    for (std::uint32_t count = 1; count <= kMaximumExchangeWords; ++count) {
      const Result<PointToPointExchange> exchange =
          z310().point_to_point(pair.sender, pair.receiver, count);
      ASSERT_TRUE(exchange.has_value());
      const Result<SenderRowTiming> timing = sender_row_timing(exchange->sender, 0);
      ASSERT_TRUE(timing.has_value());
      ASSERT_EQ(timing->payload_start, static_cast<std::uint32_t>(112 - lead));
      ASSERT_EQ(timing->payload_end, timing->payload_start + count);
      ASSERT_EQ(timing->horizon, std::max(timing->payload_end, 6u));
      // Take 51 words in row 1: source at 113, teardown at 164, pointer at 167, then a Delay of
      // 56, which makes 223 = 170 + 2 + 51. At 52 words the teardown's held wait costs the extra
      // cycle that the comparison adds.
      const std::uint32_t expected = 170 + 2 * physical_id::row(r) + count + (count == 52);
      ASSERT_EQ(row_cycles(exchange->receiver.words), expected) << count;
    }
  }
}

TEST(PointToPoint, LeadTimeOf112NeedsNoLeadingDelay) {
  // Logical 780 (physical 1440) reaches logical 0 in exactly 112 cycles.
  ASSERT_EQ(Topology::time_to_mux(z310().physical(780), 0), 112);
  // Start cycle 112 - 112 = 0 lets the send follow Sync directly. One payload cycle and a Delay of
  // five make up the six-cycle minimum; six words reach it without a Delay.
  const Result<PointToPointExchange> one = z310().point_to_point(780, 0, 1);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(as_words(one->sender),
            (Words{0x41800003, 0x78000002, 0x40a00004, 0x43a00000, 0, 0, 0, 0, 0}));
  EXPECT_EQ(one->receiver.words[1], 0x641c0000u);
  const Result<PointToPointExchange> six = z310().point_to_point(780, 0, 6);
  ASSERT_TRUE(six.has_value());
  EXPECT_EQ(as_words(six->sender), (Words{0x41800003, 0x78a00002, 0x43a00000, 0, 0, 0, 0, 0, 0}));
}

TEST(PointToPoint, ReportsTheFirstFailingCheck) {
  struct Case {
    std::uint16_t sender;
    std::uint16_t receiver;
    std::uint32_t count;
    ExchangeError error;
  };
  // The cases fix the order of the checks: count, then equal tiles, then the sender's range, then
  // the receiver's. That is why 2000 to 2000 reports a duplicate and 2000 to 3000 names the
  // sender.
  const std::vector<Case> cases = {
      {0, 1, 0, ExchangeError::count(0)},
      {0, 1, 4149, ExchangeError::count(4149)},
      {5, 5, 0, ExchangeError::count(0)},
      {5, 5, 1, ExchangeError::duplicate_tile()},
      {2000, 2000, 1, ExchangeError::duplicate_tile()},
      {2000, 3000, 1, ExchangeError::tile(2000)},
      {1472, 0, 1, ExchangeError::tile(1472)},
      {0, 1472, 1, ExchangeError::tile(1472)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(z310().point_to_point(c.sender, c.receiver, c.count)), c.error)
        << c.sender << " " << c.receiver << " " << c.count;
  }
  // Physical 1504 lies beyond the card's rows: it reaches 0 in 114 cycles and 2 in 113.
  const Topology far = custom({1504, 0, 2});
  // Physical 1504 is in row 23, one past the rows 0 to 22 of the z310 map. The wait of 112 - lead
  // becomes -2 and -1 here, so the second case is the nearest one that fails.
  EXPECT_EQ(error_of(far.point_to_point(0, 1, 1)), ExchangeError::schedule("sender delay"));
  EXPECT_EQ(error_of(far.point_to_point(0, 2, 1)), ExchangeError::schedule("sender delay"));
}

TEST(PointToPoint, FinalizeSelectsTheSourceAndPadsToARow) {
  const Result<PointToPointExchange> exchange = z310().point_to_point(46, 2, 100);
  ASSERT_TRUE(exchange.has_value());
  // The builder leaves the source field of word 1 at zero, and finalizing fills in the physical
  // sender, 1409 for logical 46. The sender is passed again here because the receiver row does not
  // hold it yet.
  const Result<PointReceiverWords> finished =
      Topology::finalize_point_receiver(exchange->receiver, 1409);
  ASSERT_TRUE(finished.has_value());
  PointReceiverWords expected = exchange->receiver.words;
  expected[1] = 0x641c0000 | 1409;
  EXPECT_EQ(*finished, expected);
  const Row row = to_row(*finished);
  EXPECT_TRUE(std::equal(finished->begin(), finished->end(), row.begin()));
  EXPECT_EQ(row[8], 0u);
  const Result<ReceiveRowTiming> timing = receive_row_timing(row, 0);
  ASSERT_TRUE(timing.has_value());
  EXPECT_EQ(timing->source, 113u);
  EXPECT_FALSE(timing->paired);

  // Only bits 0-12 are replaced.
  PointReceiverRow patched = exchange->receiver;
  // Starting from a field of ones, finalizing with 5 shows that the old bits are cleared first; a
  // plain OR would leave 8191.
  patched.words[1] |= 0x1fff;
  EXPECT_EQ(Topology::finalize_point_receiver(patched, 8191)->at(1), 0x641c0000u | 8191);
  EXPECT_EQ(Topology::finalize_point_receiver(patched, 5)->at(1), 0x641c0000u | 5);

  const ExchangeError patch_error = ExchangeError::schedule("point receiver patch index");
  // 8191 is the largest number that thirteen bits hold, so 8192 is refused before it can spill
  // into bit 13. A patch index beyond the eight words reports the same error, and index 7 is the
  // last one accepted.
  EXPECT_EQ(error_of(Topology::finalize_point_receiver(exchange->receiver, 8192)), patch_error);
  PointReceiverRow beyond = exchange->receiver;
  beyond.patch_index = 8;
  EXPECT_EQ(error_of(Topology::finalize_point_receiver(beyond, 0)), patch_error);
  beyond.patch_index = 7;
  EXPECT_TRUE(Topology::finalize_point_receiver(beyond, 0).has_value());
}

// ---- multicast ---------------------------------------------------------------------------------

struct MulticastCase {
  std::uint16_t sender;
  std::vector<std::uint16_t> receivers;
  std::uint32_t count;
  std::uint32_t offset;
  Words sender_words;
  std::vector<Words> receiver_words;
};

TEST(Multicast, BuildsTheExactRows) {
  // The send starts late enough to make the lowest lead non-negative, plus the offset. The first
  // case starts at 31, encoded as 30 in 0x40a0001e, so the arrivals are 31 - 28 = 3 and 31 - 31 =
  // 0. The second starts at 31 + 7 = 38 and arrives at 7. The pointer's wait grows by two per row,
  // from 51 in row 0 to 53 in row 1 for 100 words.
  const std::vector<MulticastCase> cases = {
      // Leads -28 and -31: the send starts at 31, arrivals 3 and 0; control 3 for two receivers.
      {0,
       {1, 2},
       100,
       0,
       {0x41800003, 0x40a0001e, 0x7fe00003, 0x74600003, 0x43a00000, 0, 0, 0, 0},
       {{0x41800003, 0x6400c000, 0x61994000, 0x640bc640, 0x40a00038, 0x43a00000, 0, 0, 0},
        {0x41800003, 0x64000000, 0x61a94000, 0x640bc640, 0x40a00038, 0x43a00000, 0, 0, 0}}},
      // One receiver: its direction; held back 7 cycles beyond the lead time.
      {0,
       {2},
       10,
       7,
       {0x41800003, 0x40a00025, 0x79200001, 0x43a00000, 0, 0, 0, 0, 0},
       {{0x41800003, 0x6401c000, 0x64024640, 0x61594000, 0x40a0000e, 0x43a00000, 0, 0, 0}}},
      // Lead time 0 and one word: the sender row is padded to six cycles.
      {4, {736}, 1, 0, {0x41800003, 0x78000001, 0x40a00004, 0x43a00000, 0, 0, 0, 0, 0}, {}},
  };
  for (const MulticastCase& c : cases) {
    const Result<MulticastExchange> exchange =
        z310().multicast(c.sender, c.receivers, c.count, c.offset);
    ASSERT_TRUE(exchange.has_value());
    EXPECT_EQ(as_words(exchange->sender), c.sender_words);
    ASSERT_EQ(exchange->receivers.size(), c.receivers.size());
    for (std::size_t i = 0; i < c.receiver_words.size(); ++i) {
      EXPECT_EQ(as_words(exchange->receivers[i]), c.receiver_words[i]) << i;
    }
  }
}

TEST(Multicast, ChoosesTheSendControlAndAcceptsTheSenderAmongOthers) {
  const std::uint16_t s = z310().physical(46);
  const Result<MulticastExchange> one =
      z310().multicast(46, std::vector<std::uint16_t>{900}, 70, 0);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(explicit_control(one->sender), Topology::direction(s, z310().physical(900)));
  const Result<MulticastExchange> with_sender =
      z310().multicast(46, std::vector<std::uint16_t>{46, 900}, 70, 0);
  ASSERT_TRUE(with_sender.has_value());
  ASSERT_EQ(with_sender->receivers.size(), 2u);
  // Every payload send of a multi-receiver row uses control 3.
  for (const std::uint32_t word : with_sender->sender) {
    if (words::is_payload_send(words::classify(word))) {
      EXPECT_EQ(words::send_control(word), 3u);
    }
  }
  // Each receiver row selects the sender and decodes as an ordinary receive whose source takes
  // effect when the first word arrives.
  const Result<SenderRowTiming> send = sender_row_timing(with_sender->sender, 0);
  ASSERT_TRUE(send.has_value());
  for (std::size_t i = 0; i < 2; ++i) {
    const Result<ReceiveRowTiming> receive = receive_row_timing(with_sender->receivers[i], 0);
    ASSERT_TRUE(receive.has_value());
    const std::uint16_t q = z310().physical(i == 0 ? 46 : 900);
    // The row's source wait equals the arrival cycle of the first word, and a wait of n acts after
    // n + 1 cycles, hence the + 1.
    EXPECT_EQ(receive->source, send->payload_start + Topology::time_to_mux(s, q) + 1);
    EXPECT_EQ(receive->events[0].control & 0x1fff, s);
    EXPECT_FALSE(receive->paired);
  }
}

TEST(Multicast, ReportsTheFirstFailingCheck) {
  struct Case {
    std::uint16_t sender;
    std::vector<std::uint16_t> receivers;
    std::uint32_t count;
    std::uint32_t offset;
    ExchangeError error;
  };
  const ExchangeError set = ExchangeError::receiver_set();
  const ExchangeError start = ExchangeError::schedule("multicast start cycle");
  const ExchangeError arrival = ExchangeError::schedule("multicast receive cycle");
  // Count is checked first, then the sender, then the receivers, where an out-of-range tile also
  // reports receiver_set. Start and arrival may not exceed 4095. Logical 2 has lead -31, so offset
  // 4065 starts at 4096 and fails while 4064 passes. Logical 780 starts at the offset itself and
  // arrives 112 later, so 3984 fails and 3983 passes.
  const std::vector<Case> cases = {
      {2000, {}, 0, 0, ExchangeError::count(0)},
      {0, {1}, 4149, 0, ExchangeError::count(4149)},
      {2000, {}, 1, 0, ExchangeError::tile(2000)},
      {0, {}, 1, 0, set},
      {0, {0}, 1, 0, set},
      {0, {1, 2, 1}, 1, 0, set},
      {0, {1, 1472}, 1, 0, set},
      {0, {1472}, 1, 0, set},
      // Logical 2 is reached 31 cycles before the send starts: the start absorbs that.
      {0, {2}, 1, 4065, start},
      {0, {2}, 1, 0xffffffff, start},
      // Logical 780 reaches logical 0 in 112 cycles.
      {780, {0}, 1, 3984, arrival},
      {780, {1, 0}, 1, 3984, arrival},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(z310().multicast(c.sender, c.receivers, c.count, c.offset)), c.error)
        << c.error.debug();
  }
  EXPECT_TRUE(z310().multicast(0, std::vector<std::uint16_t>{2}, 1, 4064).has_value());
  EXPECT_TRUE(z310().multicast(780, std::vector<std::uint16_t>{0}, 1, 3983).has_value());
}

// ---- paired ------------------------------------------------------------------------------------

TEST(PairedMulticast, BuildsPairedRowsWithTheDirectionalPairControl) {
  const std::vector<std::uint16_t> receivers = {2, 3};
  const Result<MulticastExchange> exchange = z310().paired_multicast(0, receivers, 100);
  ASSERT_TRUE(exchange.has_value());
  // The ordinary multicast start (31 cycles), with control 1 + 4.
  EXPECT_EQ(as_words(exchange->sender),
            (Words{0x41800003, 0x40a0001e, 0x7fe00005, 0x74600005, 0x43a00000, 0, 0, 0, 0}));
  ASSERT_EQ(exchange->receivers.size(), 2u);
  // Physical 64 is reached one cycle before its partner 66, so it selects the source itself.
  EXPECT_EQ(as_words(exchange->receivers[0]),
            (Words{0x41800003, 0x64002000, 0x61a40001, 0x60080000, 0x640b2640, 0x61a40000,
                   0x40a00006, 0x43a00000, 0}));
  // The pair's later lead is -30 and the start 31, so both tiles use arrival 1. Their format
  // starts at 1 + 51 + 2 = 54, the pointer follows at 56 and the format ends at 154. The row above
  // also has a source at 1 and a teardown at 101; this one goes without both and waits longer
  // instead.
  EXPECT_EQ(as_words(exchange->receivers[1]), (Words{0x41800003, 0x61ac0001, 0x60080000, 0x630c0000,
                                                     0x40a00006, 0x43a00000, 0, 0, 0}));

  const Result<MulticastExchange> four =
      z310().paired_multicast(0, std::vector<std::uint16_t>{2, 3, 4, 5}, 100);
  ASSERT_TRUE(four.has_value());
  // Two directions give control 3, and paired sending adds 4. The second pair has the lower lead,
  // so it sets the minimum and arrives at 1, while the first pair moves back from 1 to 3, seen as
  // a wait of 2 in 0x6400a000.
  EXPECT_EQ(words::send_control(four->sender[2]), 7u);
  EXPECT_EQ(words::send_control(four->sender[3]), 7u);
  EXPECT_EQ(as_words(four->receivers[0]),
            (Words{0x41800003, 0x6400a000, 0x61a40001, 0x60080000, 0x640b2640, 0x61a40000,
                   0x40a00006, 0x43a00000, 0}));
  EXPECT_EQ(as_words(four->receivers[2]),
            (Words{0x41800003, 0x64002000, 0x61b40001, 0x60080000, 0x640aa640, 0x61b40000,
                   0x40a00006, 0x43a00000, 0}));

  // A pair sent towards direction 2 uses control 6.
  const std::uint16_t s = z310().physical(46);
  const std::uint16_t q = z310().physical(0);
  ASSERT_EQ(Topology::direction(s, q), 2);
  const Result<MulticastExchange> back =
      z310().paired_multicast(46, std::vector<std::uint16_t>{0, 1}, 64);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(explicit_control(back->sender), 6u);
}

// The rows decode as paired receives: the pointer is a PairedPointer, the format starts with the
// direction and ends `count` cycles later, and only the later tile of a pair selects the source.
TEST(PairedMulticast, ReceiverRowsDecodeAsPairedReceives) {
  const std::uint16_t sender = 46;
  const std::vector<std::uint16_t> receivers = {1200, 1201, 300, 301};
  const std::uint32_t count = 300;
  const Result<MulticastExchange> exchange = z310().paired_multicast(sender, receivers, count);
  ASSERT_TRUE(exchange.has_value());
  const std::uint16_t s = z310().physical(sender);
  // A pair counts as reached when its later tile is, hence the max inside the min. The lowest of
  // these values decides how far the whole schedule shifts.
  std::int32_t minimum = INT32_MAX;
  for (const std::uint16_t r : receivers) {
    const std::uint16_t q = z310().physical(r);
    minimum =
        std::min(minimum, std::max(Topology::time_to_mux(s, q),
                                   Topology::time_to_mux(s, static_cast<std::uint16_t>(q ^ 2))));
  }
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const std::uint16_t q = z310().physical(receivers[i]);
    const std::int32_t own = Topology::time_to_mux(s, q);
    const std::int32_t partner = Topology::time_to_mux(s, static_cast<std::uint16_t>(q ^ 2));
    // The shift makes the earliest pair arrive at cycle 1 or later. A minimum of -30 gives a shift
    // of 31; a minimum of 1 or more needs none.
    const auto arrival =
        static_cast<std::uint32_t>(std::max(own, partner) + std::max(0, 1 - minimum));
    const std::uint32_t start = arrival + 51 + 2 * (q / 64);

    const Result<ReceiveRowTiming> timing = receive_row_timing(exchange->receivers[i], 0);
    ASSERT_TRUE(timing.has_value()) << timing.error().debug();
    EXPECT_TRUE(timing->paired);
    EXPECT_EQ(timing->paired_start, start);
    EXPECT_EQ(timing->paired_end, start + count);
    EXPECT_EQ(timing->pointer, start + 2);
    EXPECT_EQ(timing->address, 0u);
    EXPECT_EQ(timing->horizon, start + count + 7);
    std::vector<ReceiveEventKind> kinds;
    for (const ReceiveEvent& event : timing->events) kinds.push_back(event.kind);
    // The tile with the smaller lead carries the source and teardown, and its partner has just the
    // format and pointer controls.
    if (own < partner) {
      EXPECT_EQ(timing->source, arrival);
      EXPECT_EQ(timing->teardown, arrival + count);
      // The selection is the sender's physical number, with bit 1 flipped when the receiver has
      // that bit set, plus the paired mark 0x2000. The mask 0x3fff drops the wait, which starts at
      // bit 14.
      const std::uint32_t select = 0x2000 | ((s & 0x1fff) ^ (q & 2));
      EXPECT_EQ(timing->events[0].control & 0x3fff, select);
    } else {
      EXPECT_EQ(timing->source, std::nullopt);
      EXPECT_EQ(timing->teardown, std::nullopt);
    }
    const auto format = std::find(kinds.begin(), kinds.end(), ReceiveEventKind::Format);
    ASSERT_NE(format, kinds.end());
    const ReceiveEvent& first_format =
        timing->events[static_cast<std::size_t>(format - kinds.begin())];
    // Bit 18 marks a format control, and the bits below it hold the direction at the start and 0
    // at the end. The mask keeps the 19 value bits and drops the wait.
    EXPECT_EQ(first_format.control & 0x7ffff, 0x40000u + Topology::direction(s, q));
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), ReceiveEventKind::PairedPointer), 1);
  }
}

TEST(PairedMulticast, ReportsTheFirstFailingCheck) {
  struct Case {
    const Topology* topology;
    std::uint16_t sender;
    std::vector<std::uint16_t> receivers;
    std::uint32_t count;
    ExchangeError error;
  };
  const ExchangeError set = ExchangeError::receiver_set();
  // Physical 0 has no partner here; 64 and 66 are a pair; 128 has no partner.
  const Topology reduced = custom({0, 64, 66, 128, 2 + 128 * 2, 256});
  const Topology* card = &z310();
  // Count comes first, with 64 as the smallest accepted. Next is the shape of the receiver list,
  // so an empty or odd list is reported before the unknown sender 2000. Then the sender and its
  // partner must exist, which gives tile(0) on the reduced map, and last the receivers must form
  // pairs, with unknown tiles reported as receiver_set.
  const std::vector<Case> cases = {
      {card, 0, {2, 3}, 63, ExchangeError::count(63)},
      {card, 0, {2, 3}, 4149, ExchangeError::count(4149)},
      {card, 2000, {}, 63, ExchangeError::count(63)},
      {card, 2000, {}, 64, set},
      {card, 0, {2, 3, 4}, 64, set},
      {card, 0, {2, 2}, 64, set},
      {card, 0, {0, 2}, 64, set},
      // Receivers out of range are tested after the sender.
      {card, 2000, {5000, 5001}, 64, ExchangeError::tile(2000)},
      {&reduced, 0, {1, 2}, 64, ExchangeError::tile(0)},
      {card, 0, {1, 2}, 64, set},
      {card, 0, {2, 4}, 64, set},
      {card, 0, {2, 3, 1472, 1473}, 64, set},
      {&reduced, 1, {3, 5}, 64, set},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(c.topology->paired_multicast(c.sender, c.receivers, c.count)), c.error)
        << c.sender << " " << c.error.debug();
  }
  EXPECT_TRUE(z310().paired_multicast(0, std::vector<std::uint16_t>{3, 2}, 4148).has_value());
}

TEST(PairedReceiverRow, ReportsTheFirstFailingCheck) {
  struct Case {
    std::uint16_t sender;
    std::uint16_t receiver;
    std::uint32_t count;
    std::int32_t minimum;
    ExchangeError error;
  };
  // Logical 0 reaches logical 2 (physical 64) in -31 cycles and its partner in -30; the format
  // then starts at arrival + 53 cycles.
  const std::uint32_t format_start = 1 + 51 + 2;
  // Minimum -30 gives arrival 1 and format start 54; minimum 1 or 0 shifts too little and leaves
  // the arrival negative. Count 2 puts the format end on the pointer at 56, and count 0 puts it on
  // the format start. An end of 0xfffffff9 plus seven closing cycles reaches 2^32; 0xfffffff8
  // still fits, but its long wait needs more words than a row has. With INT32_MIN, 1 - minimum
  // exceeds 32 bits and the capacity error is still expected.
  const std::vector<Case> cases = {
      {1472, 2000, 100, -30, ExchangeError::tile(1472)},
      {0, 2000, 100, -30, ExchangeError::tile(2000)},
      {0, 2, 100, 1, ExchangeError::schedule("paired source timing")},
      {0, 2, 100, 0, ExchangeError::schedule("paired source timing")},
      {0, 2, 2, -30, ExchangeError::schedule("paired receive coincident controls")},
      {0, 2, 0, -30, ExchangeError::schedule("paired receive coincident controls")},
      {0, 2, 0xfffffff9 - format_start, -30,
       ExchangeError::schedule("paired receive horizon overflow")},
      {0, 2, 0xffffffff, -30, ExchangeError::schedule("paired receive horizon overflow")},
      {0, 2, 0xfffffff8 - format_start, -30,
       ExchangeError::schedule("paired receive row capacity")},
      {0, 2, 100, -10000000, ExchangeError::schedule("paired receive row capacity")},
      {0, 2, 100, INT32_MIN, ExchangeError::schedule("paired receive row capacity")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(z310().paired_receiver_row(c.sender, c.receiver, c.count, c.minimum)),
              c.error)
        << c.count << " " << c.minimum;
  }
  // A lower pair minimum holds every event back by the same amount.
  const Result<Row> held_back = z310().paired_receiver_row(0, 2, 100, -31);
  ASSERT_TRUE(held_back.has_value());
  const Result<ReceiveRowTiming> timing = receive_row_timing(*held_back, 0);
  ASSERT_TRUE(timing.has_value());
  EXPECT_EQ(timing->source, 2u);
  EXPECT_EQ(timing->paired_start, format_start + 1);
}

// ---- row patches -------------------------------------------------------------------------------

TEST(SetSenderControl, ReplacesTheControlOfEveryPayloadSend) {
  Row row = z310().point_to_point(0, 2, 100)->sender;
  const Row before = row;
  ASSERT_TRUE(Topology::set_sender_control(row, 7).has_value());
  for (std::size_t i = 0; i < row.size(); ++i) {
    // A 100-word row holds Sync, a Delay, a send of 64, a send of 36 and the Return, so the sends
    // are at 2 and 3. The control is the low three bits; the count and operand above them must
    // stay.
    const bool payload = i == 2 || i == 3;
    EXPECT_EQ(row[i], payload ? (before[i] & ~7u) | 7 : before[i]) << i;
  }

  // A PicPair whose control bits 0-1 are set carries payload; one with control 4 or 0 does not.
  // Its second word is data even when it looks like an Explicit send.
  const auto with_payload = words::picpair_send(4, 1, 9, 0x5, 0x1e00);
  const auto control_four = words::picpair_send(4, 4, 9, 0x5, 0x12);
  const auto receive_only = words::picpair_send(4, 0, 0, 0x5, 0x12);
  // Confirms what the case depends on: the pair's data word has the top bits of an Explicit send,
  // so code that did not skip it would overwrite its low bits.
  ASSERT_EQ(with_payload[1] & 0xf8000000, 0x78000000u);
  Row mixed = {words::kSync3,   with_payload[0], with_payload[1],
               control_four[0], control_four[1], receive_only[0],
               receive_only[1], words::kReturn,  0};
  const Row mixed_before = mixed;
  ASSERT_TRUE(Topology::set_sender_control(mixed, 6).has_value());
  Row expected = mixed_before;
  expected[1] = (expected[1] & ~7u) | 6;
  EXPECT_EQ(mixed, expected);
}

TEST(SetSenderControl, FailsWithoutChangingTheRow) {
  Row row = z310().point_to_point(0, 2, 100)->sender;
  const Row before = row;
  // A control of 8 no longer fits the three low bits, and writing 0xffffffff unmasked would
  // destroy the rest of the word. The row is compared after each attempt because a refused control
  // must not leave some sends changed.
  for (const std::uint32_t control : {0u, 8u, 0xffffffffu}) {
    EXPECT_EQ(error_of(Topology::set_sender_control(row, control)),
              ExchangeError::schedule("send control"));
    EXPECT_EQ(row, before);
  }
  const auto receive_only = words::picpair_send(4, 4, 0, 0x5, 0x12);
  Row no_payload = {words::kSync3, receive_only[0], receive_only[1], words::kReturn, 0, 0, 0, 0, 0};
  const Row no_payload_before = no_payload;
  EXPECT_EQ(error_of(Topology::set_sender_control(no_payload, 1)),
            ExchangeError::schedule("sender payload"));
  EXPECT_EQ(no_payload, no_payload_before);
  Row receiver = to_row(z310().point_to_point(0, 2, 100)->receiver.words);
  EXPECT_EQ(error_of(Topology::set_sender_control(receiver, 1)),
            ExchangeError::schedule("sender payload"));
}

TEST(PatchSenderAddress, WritesTheSourceInWordsOrPairedUnits) {
  struct Case {
    std::uint32_t control;
    std::uint32_t address;
    std::optional<std::uint32_t> operand;  // none: Address(address)
  };
  // Without control bit 2 the address is divided by 4, and with it by 8: 0x100 becomes 0x40 or
  // 0x20. It must divide evenly, so 0x104 passes with control 3 and fails with 5. The result must
  // fit 18 bits: 0xffffc / 4 and 0x1ffff8 / 8 both give the largest, 0x3ffff, and one step more is
  // refused.
  const std::vector<Case> cases = {
      {1, 0x100, 0x40},
      {1, 0xffffc, 0x3ffff},
      {1, 0x0, 0x0},
      {1, 0x102, std::nullopt},
      {1, 0x100000, std::nullopt},
      {3, 0x104, 0x41},
      {5, 0x100, 0x20},
      {5, 0x104, std::nullopt},
      {6, 0x1ffff8, 0x3ffff},
      {7, 0x200000, std::nullopt},
  };
  for (const Case& c : cases) {
    Row row = z310().point_to_point(0, 2, 100)->sender;
    ASSERT_TRUE(Topology::set_sender_control(row, c.control).has_value());
    const Row before = row;
    const Result<void> patched = Topology::patch_sender_address(row, c.address);
    if (c.operand) {
      ASSERT_TRUE(patched.has_value()) << c.address;
      Row expected = before;
      expected[2] = words::with_send_operand(before[2], *c.operand);
      EXPECT_EQ(row, expected) << c.address;
    } else {
      EXPECT_EQ(error_of(patched), ExchangeError::address(c.address));
      EXPECT_EQ(row, before);
    }
  }
}

TEST(PatchSenderAddress, PatchesOnlyTheFirstExplicitSend) {
  Row two = {words::kSync3,
             words::explicit_send(4, 0, 1),
             words::explicit_send(4, 0, 1),
             words::kReturn,
             0,
             0,
             0,
             0,
             0};
  ASSERT_TRUE(Topology::patch_sender_address(two, 0x40).has_value());
  EXPECT_EQ(two[1], words::explicit_send(4, 0x10, 1));
  EXPECT_EQ(two[2], words::explicit_send(4, 0, 1));

  Row receiver = to_row(z310().point_to_point(0, 2, 100)->receiver.words);
  const Row before = receiver;
  EXPECT_EQ(error_of(Topology::patch_sender_address(receiver, 0x40)), ExchangeError::address(0x40));
  EXPECT_EQ(receiver, before);
}

// ---- log events --------------------------------------------------------------------------------

TEST(TopologyLog, AssembledExchangesEmitDebugEventsAndFailuresNone) {
  // EXPECT_EXIT runs this lambda in a child process, so the log setup stays out of the other
  // tests. The parent sees the exit code, which is why mismatches are collected and handed to
  // finish_child instead of using EXPECT here.
  const auto child = [] {
    const std::vector<std::string> lines =
        testing_support::capture_log_lines("kro_exchange=debug", [] {
          (void)z310().point_to_point(0, 2, 52);
          (void)z310().point_to_point(0, 0, 52);
          (void)z310().multicast(0, std::vector<std::uint16_t>{1, 2}, 100, 5);
          (void)z310().multicast(0, std::vector<std::uint16_t>{}, 100, 5);
          (void)z310().paired_multicast(0, std::vector<std::uint16_t>{2, 3}, 64);
        });
    // Five calls give three lines: the one with equal tiles and the one without receivers emit
    // nothing. paired_multicast logs the multicast message with schedule_offset=0. What precedes a
    // suffix in its line is not compared.
    const std::vector<std::string> suffixes = {
        " DEBUG kro_exchange: assembled point-to-point exchange sender_logical=0 "
        "receiver_logical=2 count=52",
        " DEBUG kro_exchange: assembled multicast exchange sender_logical=0 receiver_logical=[1, "
        "2] count=100 schedule_offset=5",
        " DEBUG kro_exchange: assembled multicast exchange sender_logical=0 receiver_logical=[2, "
        "3] count=64 schedule_offset=0",
    };
    std::vector<std::string> failures;
    if (lines.size() != suffixes.size()) failures.push_back(fmt::format("{} lines", lines.size()));
    for (std::size_t i = 0; i < std::min(lines.size(), suffixes.size()); ++i) {
      if (!lines[i].ends_with(suffixes[i])) failures.push_back(lines[i]);
    }
    testing_support::finish_child(failures);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kro_exchange
