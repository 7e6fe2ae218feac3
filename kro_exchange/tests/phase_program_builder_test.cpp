#include "kro_exchange/phase_program_builder.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "kro_exchange/diagnostic.hpp"
#include "kro_exchange/encoding.hpp"
#include "kro_exchange/words.hpp"

namespace kro_exchange {
namespace {

// The first `n` tiles of the Z310 card, as the scheduler builds a phase's topology.
Topology small_card(std::size_t n) {
  const auto map = Topology::z310().tile_map();
  return *Topology::create(std::vector<std::uint16_t>(map.begin(), map.begin() + n));
}

TransferRows point_rows(const Topology& topology, std::uint16_t sender, std::uint16_t receiver,
                        std::uint32_t count) {
  auto exchange = topology.point_to_point(sender, receiver, count);
  EXPECT_TRUE(exchange) << exchange.error().display();
  auto words = Topology::finalize_point_receiver(exchange->receiver, topology.physical(sender));
  EXPECT_TRUE(words);
  return TransferRows{{to_row(*words)}, exchange->sender};
}

std::vector<std::uint16_t> one(std::uint16_t tile) { return {tile}; }

class BuilderTest : public ::testing::Test {
 protected:
  Topology topology = small_card(16);
};

TEST_F(BuilderTest, BuilderWithoutTilesFinishesEmpty) {
  PhaseProgramBuilder builder(0);
  EXPECT_EQ(builder.event_cycles(), 0u);
  auto programs = builder.finish();
  ASSERT_TRUE(programs);
  EXPECT_TRUE(programs->programs.empty());
  EXPECT_TRUE(programs->tile_horizons.empty());
  EXPECT_EQ(programs->horizon, 0u);
}

TEST_F(BuilderTest, EveryOperationChecksRowCountAndTileRange) {
  PhaseProgramBuilder builder(16);
  const TransferRows rows = point_rows(topology, 0, 5, 10);
  const std::vector<std::uint16_t> two{5, 6};
  const std::vector<std::uint16_t> none;
  const std::vector<std::uint16_t> outside{16};
  const auto row_count = ExchangeError::schedule("receiver row count");

  EXPECT_EQ(builder.earliest_transfer_offset(0, none, two, rows, 10, 0).error(), row_count);
  EXPECT_EQ(builder.earliest_transfer_offset_deferred(0, none, two, rows, 10, 0).error(),
            row_count);
  EXPECT_EQ(builder.transfer_timing_at(0, two, rows, 0, 10).error(), row_count);
  EXPECT_EQ(builder.append_transfer_at(0, none, two, rows, 0, 10).error(), row_count);

  EXPECT_EQ(builder.earliest_transfer_offset_deferred(16, none, one(5), rows, 10, 0).error(),
            ExchangeError::tile(16));
  EXPECT_EQ(builder.earliest_transfer_offset_deferred(0, none, outside, rows, 10, 0).error(),
            ExchangeError::tile(16));
  EXPECT_EQ(builder.earliest_transfer_offset(0, outside, one(5), rows, 10, 0).error(),
            ExchangeError::tile(16));
  EXPECT_EQ(builder.append_transfer_at(0, outside, one(5), rows, 0, 10).error(),
            ExchangeError::tile(16));
}

TEST_F(BuilderTest, SecondSendFromOneTileStartsWhereTheFirstPayloadEnds) {
  PhaseProgramBuilder builder(16);
  const TransferRows first = point_rows(topology, 0, 5, 100);
  auto k1 = builder.earliest_transfer_offset_deferred(0, {}, one(5), first, 100, 0);
  ASSERT_TRUE(k1);
  EXPECT_EQ(*k1, 0u);
  auto t1 = builder.append_transfer_at(0, {}, one(5), first, *k1, 100);
  ASSERT_TRUE(t1);

  const TransferRows second = point_rows(topology, 0, 9, 40);
  auto k2 = builder.earliest_transfer_offset_deferred(0, {}, one(9), second, 40, 0);
  ASSERT_TRUE(k2);
  auto t2 = builder.transfer_timing_at(0, one(9), second, *k2, 40);
  ASSERT_TRUE(t2);
  EXPECT_EQ(t2->sender_payload_start, t1->sender_payload_end);
}

TEST_F(BuilderTest, TimingIntoAReusedTimingIsTheTimingAtThatOffset) {
  // A timing filled before for a wider multicast must come out exactly as a fresh one: no
  // receiver entries or horizon of the earlier fill survive.
  PhaseProgramBuilder builder(16);
  ASSERT_TRUE(builder.append_transfer_at(0, {}, one(5), point_rows(topology, 0, 5, 100), 0, 100));
  const std::vector<std::uint16_t> wide{5, 6, 7};
  auto wide_rows = topology.multicast(1, wide, 300, 0);
  ASSERT_TRUE(wide_rows);
  const std::vector<std::uint16_t> narrow{9};
  const TransferRows narrow_rows = point_rows(topology, 2, 9, 10);

  PhaseTransferTiming reused;
  auto k_wide = builder.earliest_transfer_offset_deferred(1, {}, wide, *wide_rows, 300, 0);
  ASSERT_TRUE(k_wide);
  ASSERT_TRUE(builder.transfer_timing_into(1, wide, *wide_rows, *k_wide, 300, reused));
  EXPECT_EQ(reused, builder.transfer_timing_at(1, wide, *wide_rows, *k_wide, 300).value());
  EXPECT_EQ(reused.receiver_pointers.size(), 3u);

  auto k_narrow = builder.earliest_transfer_offset_deferred(2, {}, narrow, narrow_rows, 10, 0);
  ASSERT_TRUE(k_narrow);
  ASSERT_TRUE(builder.transfer_timing_into(2, narrow, narrow_rows, *k_narrow, 10, reused));
  EXPECT_EQ(reused, builder.transfer_timing_at(2, narrow, narrow_rows, *k_narrow, 10).value());
  EXPECT_LT(reused.horizon, builder.transfer_timing_at(1, wide, *wide_rows, *k_wide, 300)->horizon);

  EXPECT_EQ(builder.transfer_timing_into(16, narrow, narrow_rows, 0, 10, reused).error(),
            ExchangeError::tile(16));
}

TEST_F(BuilderTest, ReceiveControlsAvoidTheReceiversOwnSendStarts) {
  // Tile 5 sends first; transfers into tile 5 must not put a control on the cycle at which one of
  // its sends starts or the cycle after.
  for (std::uint32_t count : {1u, 30u, 64u, 65u}) {
    PhaseProgramBuilder builder(16);
    const TransferRows out = point_rows(topology, 5, 1, count);
    ASSERT_TRUE(builder.append_transfer_at(5, {}, one(1), out, 0, count));
    const TransferRows in = point_rows(topology, 3, 5, 20);
    auto k = builder.earliest_transfer_offset_deferred(3, {}, one(5), in, 20, 0);
    ASSERT_TRUE(k);
    auto timing = builder.transfer_timing_at(3, one(5), in, *k, 20);
    ASSERT_TRUE(timing);
    ASSERT_TRUE(builder.append_transfer_at(3, {}, one(5), in, *k, 20));
    const auto& tile = builder.tiles()[5];
    const std::uint32_t send_start = tile.sender_rows[0].payload_start;
    for (const ReceiveEvent& e : tile.receive_events) {
      EXPECT_NE(e.cycle, send_start) << "count " << count;
      EXPECT_NE(e.cycle, send_start + 1) << "count " << count;
    }
    EXPECT_TRUE(builder.finish()) << "count " << count;
  }
}

TEST_F(BuilderTest, BudgetBelowTheFirstValidationFailsAndLeavesTheCounterUnchanged) {
  const TransferRows rows = point_rows(topology, 0, 5, 10);
  // Work of the first validation: (0 rows + 0 events + 1) for the sender and the receiver.
  PhaseProgramBuilder small = PhaseProgramBuilder(16).with_validation_budget(1);
  EXPECT_EQ(small.earliest_transfer_offset(0, {}, one(5), rows, 10, 0).error(),
            ExchangeError::validation_budget_exceeded());
  EXPECT_EQ(small.validation_budget(), 1u);
  EXPECT_TRUE(small.earliest_transfer_offset_deferred(0, {}, one(5), rows, 10, 0));

  PhaseProgramBuilder enough = PhaseProgramBuilder(16).with_validation_budget(2);
  PhaseProgramBuilder clone = enough;
  ASSERT_TRUE(enough.earliest_transfer_offset(0, {}, one(5), rows, 10, 0));
  // Clones share the counter.
  EXPECT_EQ(clone.validation_budget(), 0u);
  EXPECT_EQ(clone.earliest_transfer_offset(0, {}, one(5), rows, 10, 0).error(),
            ExchangeError::validation_budget_exceeded());
}

TEST_F(BuilderTest, AppendCommitsTheStagedPlacementOnlyAtTheStagedOffset) {
  const TransferRows rows = point_rows(topology, 0, 5, 10);
  PhaseProgramBuilder builder(16);
  auto k = builder.earliest_transfer_offset(0, {}, one(5), rows, 10, 0);
  ASSERT_TRUE(k);
  ASSERT_TRUE(builder.staged().has_value());
  const auto staged_sender = builder.staged()->tiles.front().second.encoded();
  ASSERT_TRUE(staged_sender);

  PhaseProgramBuilder elsewhere = builder;
  ASSERT_TRUE(builder.append_transfer_at(0, {}, one(5), rows, *k, 10));
  EXPECT_FALSE(builder.staged().has_value());
  // The staged tile, with the encoding made while validating, is now the builder's tile.
  EXPECT_TRUE(builder.tiles()[0].has_cached_encoding());
  EXPECT_EQ(builder.tiles()[0].encoded()->get(), staged_sender->get());

  ASSERT_TRUE(elsewhere.append_transfer_at(0, {}, one(5), rows, *k + 3, 10));
  EXPECT_FALSE(elsewhere.staged().has_value());
  // Prepared again without validation: nothing was encoded.
  EXPECT_FALSE(elsewhere.tiles()[0].has_cached_encoding());
  EXPECT_EQ(elsewhere.tiles()[0].sender_rows[0].payload_start,
            builder.tiles()[0].sender_rows[0].payload_start + 3);
}

TEST_F(BuilderTest, RepeatedReceiverAndPartnerClashesAreDuplicateTiles) {
  auto rows = topology.multicast(0, std::vector<std::uint16_t>{5, 6}, 10, 0);
  ASSERT_TRUE(rows);
  TransferRows twice{{rows->receivers[0], rows->receivers[0]}, rows->sender};
  const std::vector<std::uint16_t> receivers{5, 5};
  PhaseProgramBuilder builder(16);
  EXPECT_EQ(builder.earliest_transfer_offset(0, {}, receivers, twice, 10, 0).error(),
            ExchangeError::duplicate_tile());
  EXPECT_EQ(builder.append_transfer_at(0, {}, receivers, twice, 0, 10).error(),
            ExchangeError::duplicate_tile());

  const TransferRows single = point_rows(topology, 0, 5, 10);
  for (const std::vector<std::uint16_t>& partners :
       {std::vector<std::uint16_t>{0}, std::vector<std::uint16_t>{5},
        std::vector<std::uint16_t>{1, 1}}) {
    EXPECT_EQ(builder.append_transfer_at(0, partners, one(5), single, 0, 10).error(),
              ExchangeError::duplicate_tile());
  }
  // Failed placements leave the builder as it was.
  EXPECT_EQ(builder.event_cycles(), 0u);
  for (const auto& tile : builder.tiles()) {
    EXPECT_TRUE(tile.sender_rows.is_empty());
    EXPECT_TRUE(tile.receive_events.is_empty());
  }
}

TEST_F(BuilderTest, PartnersCoverTheSendAndUntouchedTilesHaveNoProgram) {
  const TransferRows rows = point_rows(topology, 0, 5, 10);
  PhaseProgramBuilder builder(16);
  auto timing = builder.append_transfer_at(0, one(1), one(5), rows, 0, 10);
  ASSERT_TRUE(timing);
  EXPECT_EQ(builder.tiles()[1].horizon, timing->sender_horizon);
  auto programs = builder.finish();
  ASSERT_TRUE(programs);
  ASSERT_EQ(programs->programs.size(), 16u);
  for (std::size_t t = 0; t < 16; ++t) {
    EXPECT_EQ(programs->programs[t].has_value(), t == 0 || t == 1 || t == 5) << t;
  }
  EXPECT_EQ(programs->horizon, builder.event_cycles());
  EXPECT_EQ(programs->horizon, timing->horizon);
}

// ---- hand-made rows
// ------------------------------------------------------------------------------
//
// The scenarios below need controls at exact cycles, so they build their rows directly instead of
// taking them from the topology.

constexpr std::uint32_t kSelect = 9;  // the source tile select of every hand-made receive
constexpr std::uint32_t kTeardownSelect = 0x640;
constexpr std::uint32_t kPairedSelect = 0x2000 | kSelect;
constexpr std::uint32_t kPairedTeardownSelect = 0x2640;
constexpr std::uint32_t kFormatEnd = 0x40000;
constexpr std::uint32_t format_start(std::uint32_t value) { return 0x40000 | value; }

struct Control {
  std::uint32_t cycle = 0;
  bool pic = false;
  std::uint32_t value = 0;
};
Control xpic(std::uint32_t cycle, std::uint32_t value) { return {cycle, false, value}; }
Control pic(std::uint32_t cycle, std::uint32_t value) { return {cycle, true, value}; }

// Sync(3), each control taking effect at its cycle (two at one cycle share a PicPair), Return.
Row receiver_row(std::initializer_list<Control> list) {
  const std::vector<Control> controls(list);
  Row row{};
  std::size_t n = 0;
  row[n++] = words::kSync3;
  std::uint32_t cur = 0;
  for (std::size_t i = 0; i < controls.size(); ++i) {
    const Control& c = controls[i];
    if (i + 1 < controls.size() && controls[i + 1].cycle == c.cycle) {
      const Control& d = controls[++i];
      const Control& p = c.pic ? c : d;
      const Control& x = c.pic ? d : c;
      if (c.cycle - 1 > cur) row[n++] = words::delay(c.cycle - 1 - cur);
      const auto pair = words::picpair_send(1, 0, 0, p.value, x.value);
      row[n++] = pair[0];
      row[n++] = pair[1];
      cur = c.cycle;
      continue;
    }
    std::uint32_t gap = c.cycle - cur;
    const std::uint32_t longest = c.pic ? words::kMaxPicAdvance + 1 : words::kMaxXpicAdvance + 1;
    if (gap > longest) {
      row[n++] = words::delay(gap - longest);
      gap = longest;
    }
    row[n++] = c.pic ? words::pic_control(c.value, gap - 1) : words::xpic_control(c.value, gap - 1);
    cur = c.cycle;
  }
  row[n++] = words::kReturn;
  EXPECT_LE(n, kRowWords);
  return row;
}

// An ordinary receive: source at `source`, pointer (to `address_words`) at `pointer`.
Row ordinary_row(std::uint32_t source, std::uint32_t pointer, std::uint32_t address_words) {
  return receiver_row(
      {xpic(source, kSelect), pic(pointer, address_words), xpic(pointer + 1, kTeardownSelect)});
}

// A paired receive of `count` words whose format (value `format`) starts at `start`; with
// `source`, it also selects its source there and tears it down `count` cycles later.
Row paired_row(std::optional<std::uint32_t> source, std::uint32_t start, std::uint32_t count,
               std::uint32_t format) {
  if (source) {
    return receiver_row({xpic(*source, kPairedSelect), pic(start, format_start(format)),
                         pic(start + 2, 0x100), xpic(*source + count, kPairedTeardownSelect),
                         pic(start + count, kFormatEnd)});
  }
  return receiver_row(
      {pic(start, format_start(format)), pic(start + 2, 0x100), pic(start + count, kFormatEnd)});
}

// Sync(3), an optional Delay, then `count` payload words.
Row sender_row(std::uint32_t count, std::uint32_t delay_cycles = 0) {
  Row row{};
  std::size_t n = 0;
  row[n++] = words::kSync3;
  if (delay_cycles > 0) row[n++] = words::delay(delay_cycles);
  row[n++] = words::explicit_send(std::min(count, 64u), 0, 1);
  if (count > 64) row[n++] = words::offset_send(count - 64, 0, 1);
  row[n++] = words::kReturn;
  return row;
}

TransferRows single(const Row& sender, const Row& receiver) {
  return TransferRows{{receiver}, sender};
}

using Timeline = std::vector<std::pair<std::uint32_t, ReceiveEventKind>>;
Timeline timeline(const TileProgramSchedule& tile) {
  Timeline out;
  for (const ReceiveEvent& e : tile.receive_events) out.emplace_back(e.cycle, e.kind);
  return out;
}

// Places a transfer at the deferred search's offset and returns that offset.
std::uint32_t place(PhaseProgramBuilder& builder, std::uint16_t sender, std::uint16_t receiver,
                    const TransferRows& rows, std::uint32_t count, std::uint32_t bound = 0) {
  auto k = builder.earliest_transfer_offset_deferred(sender, {}, one(receiver), rows, count, bound);
  EXPECT_TRUE(k) << k.error().display();
  if (!k) return 0;
  auto timing = builder.append_transfer_at(sender, {}, one(receiver), rows, *k, count);
  EXPECT_TRUE(timing) << timing.error().display();
  return *k;
}

using K = ReceiveEventKind;

TEST(BuilderReceive, OrdinaryReceiveContinuingAtTheSourceEndTakesOverTeardownAndPointer) {
  PhaseProgramBuilder builder(8);
  // 20 words to byte 0x400: source 5..25, pointer 10, data written until 30.
  EXPECT_EQ(place(builder, 1, 4, single(sender_row(20), ordinary_row(5, 10, 0x100)), 20), 0u);
  ASSERT_TRUE(builder.tiles()[4].encoded());
  // The next 20 words go right behind (word 0x114): the old teardown at 25 gives way to the new
  // source, and the pointer carries on without a new control.
  const TransferRows next = single(sender_row(20), ordinary_row(5, 10, 0x114));
  EXPECT_EQ(builder.earliest_transfer_offset(2, {}, one(4), next, 20, 0), 20u);
  EXPECT_EQ(place(builder, 2, 4, next, 20), 20u);

  const TileProgramSchedule& tile = builder.tiles()[4];
  EXPECT_EQ(timeline(tile),
            (Timeline{{5, K::Source}, {10, K::Pointer}, {25, K::Source}, {45, K::Teardown}}));
  ASSERT_TRUE(tile.incoming);
  EXPECT_EQ(tile.incoming->source_end, 45u);
  EXPECT_EQ(tile.incoming->payload_end, 50u);
  EXPECT_EQ(tile.incoming->address_end, 0x400u + 160);
  // The removed teardown was the first changed event.
  ASSERT_TRUE(tile.base);
  EXPECT_EQ(tile.base->events_clean, 2u);
  EXPECT_TRUE(builder.finish());
}

TEST(BuilderReceive, WorkRememberedFromASearchServesOnlyBuildersInTheSameState) {
  // Tile 4 of `continuing` has received 20 words to byte 0x400, so the next receive at offset 20
  // continues its pointer and takes over its teardown; tile 4 of `fresh` has received nothing.
  PhaseProgramBuilder continuing(8);
  EXPECT_EQ(place(continuing, 1, 4, single(sender_row(20), ordinary_row(5, 10, 0x100)), 20), 0u);
  const PhaseProgramBuilder copy = continuing;
  PhaseProgramBuilder copy_to_append = continuing;
  PhaseProgramBuilder fresh(8);
  const TransferRows next = single(sender_row(20), ordinary_row(5, 10, 0x114));

  // Search in one builder, then time and append the same transfer at the same offset in others.
  EXPECT_EQ(continuing.earliest_transfer_offset_deferred(2, {}, one(4), next, 20, 0), 20u);
  ASSERT_TRUE(fresh.append_transfer_at(2, {}, one(4), next, 20, 20));
  EXPECT_EQ(timeline(fresh.tiles()[4]),
            (Timeline{{25, K::Source}, {30, K::Pointer}, {45, K::Teardown}}));

  EXPECT_EQ(continuing.earliest_transfer_offset_deferred(2, {}, one(4), next, 20, 0), 20u);
  ASSERT_TRUE(continuing.append_transfer_at(2, {}, one(4), next, 20, 20));
  const Timeline continued{{5, K::Source}, {10, K::Pointer}, {25, K::Source}, {45, K::Teardown}};
  EXPECT_EQ(timeline(continuing.tiles()[4]), continued);
  // A copy taken before the append still has the old state, and the same result for it.
  ASSERT_TRUE(copy_to_append.append_transfer_at(2, {}, one(4), next, 20, 20));
  EXPECT_EQ(timeline(copy_to_append.tiles()[4]), continued);
  EXPECT_EQ(timeline(copy.tiles()[4]),
            (Timeline{{5, K::Source}, {10, K::Pointer}, {25, K::Teardown}}));
  // After its own append, the builder places the same rows against its new state.
  auto again = continuing.transfer_timing_at(2, one(4), next, 20, 20);
  auto expected = scheduled_receive_window(*receive_row_timing(next.receivers[0], 0), 20, 20,
                                           continuing.tiles()[4].incoming);
  ASSERT_TRUE(again);
  ASSERT_TRUE(expected);
  EXPECT_EQ(again->receiver_horizons, std::vector<std::uint32_t>{expected->horizon});
  EXPECT_EQ(continuing.append_transfer_at(3, {}, one(4), next, 20, 20).error(),
            ExchangeError::schedule("overlapping receive streams"));
}

TEST(BuilderReceive, PairedFormatContinuesOnlyWithTheSameFormatValue) {
  struct Case {
    std::uint32_t format;
    std::uint32_t offset;
    Timeline events;
  };
  const std::vector<Case> cases{
      // Same format, starting where the previous one ends: the format end and start cancel, and
      // the paired teardown at the source end gives way to the new source.
      {1,
       40,
       {{5, K::PairedSource},
        {15, K::Format},
        {17, K::PairedPointer},
        {45, K::PairedSource},
        {57, K::PairedPointer},
        {85, K::PairedTeardown},
        {95, K::Format}}},
      // Another format cannot start on the cycle the previous one ends, nor select its source
      // where the previous teardown stays.
      {2,
       41,
       {{5, K::PairedSource},
        {15, K::Format},
        {17, K::PairedPointer},
        {45, K::PairedTeardown},
        {46, K::PairedSource},
        {55, K::Format},
        {56, K::Format},
        {58, K::PairedPointer},
        {86, K::PairedTeardown},
        {96, K::Format}}},
  };
  for (const Case& c : cases) {
    PhaseProgramBuilder builder(8);
    EXPECT_EQ(place(builder, 1, 4, single(sender_row(40), paired_row(5, 15, 40, 1)), 40), 0u);
    EXPECT_EQ(place(builder, 2, 4, single(sender_row(40), paired_row(5, 15, 40, c.format)), 40),
              c.offset)
        << "format " << c.format;
    const TileProgramSchedule& tile = builder.tiles()[4];
    EXPECT_EQ(timeline(tile), c.events) << "format " << c.format;
    ASSERT_TRUE(tile.incoming);
    EXPECT_TRUE(tile.incoming->paired_format);
    EXPECT_EQ(tile.incoming->format_value, c.format);
    EXPECT_EQ(tile.incoming->format_end, c.offset + 55);
    EXPECT_TRUE(builder.finish()) << "format " << c.format;
  }
}

TEST(BuilderReceive, OffsetWaitsForTheTilesPreviousReceive) {
  struct Case {
    const char* name;
    Row first;
    Row second;
    std::uint32_t offset;
  };
  const std::vector<Case> cases{
      // The new source starts where the previous one is released.
      {"source end", ordinary_row(5, 10, 0x100), ordinary_row(5, 40, 0x200), 20},
      // The new pointer waits for the last word of the previous receive.
      {"payload end", ordinary_row(5, 100, 0x100), ordinary_row(5, 10, 0x200), 110},
      // A paired format starts only after an ordinary receive has written its last word.
      {"paired start", ordinary_row(5, 60, 0x100), paired_row(std::nullopt, 10, 30, 1), 70},
  };
  for (const Case& c : cases) {
    PhaseProgramBuilder builder(8);
    EXPECT_EQ(place(builder, 1, 4, single(sender_row(20), c.first), 20), 0u);
    EXPECT_EQ(place(builder, 2, 4, single(sender_row(30), c.second), 30), c.offset) << c.name;
    EXPECT_TRUE(builder.finish()) << c.name;
  }
}

TEST(BuilderReceive, NewEventsFollowTheExistingEventsOfTheirCycle) {
  PhaseProgramBuilder builder(8);
  EXPECT_EQ(place(builder, 1, 4, single(sender_row(20), ordinary_row(5, 30, 0x100)), 20), 0u);
  // The next source lands on the previous pointer's cycle, the two form one PicPair.
  EXPECT_EQ(place(builder, 2, 4, single(sender_row(20), ordinary_row(5, 25, 0x200)), 20), 25u);
  EXPECT_EQ(timeline(builder.tiles()[4]), (Timeline{{5, K::Source},
                                                    {25, K::Teardown},
                                                    {30, K::Pointer},
                                                    {30, K::Source},
                                                    {50, K::Pointer},
                                                    {50, K::Teardown}}));
  EXPECT_TRUE(builder.finish());
}

TEST(BuilderReceive, ControlsSkipEveryOffsetThatPutsOneOnOrJustAfterASendStart) {
  // Tile 5 sends from cycle 30. The receive into it has controls at K + 5, K + 8 and K + 25 (the
  // teardown at the source end), so offsets 5, 6, 22, 23, 25 and 26 are out.
  PhaseProgramBuilder builder(8);
  ASSERT_TRUE(builder.append_transfer_at(
      5, {}, one(6), single(sender_row(10, 30), ordinary_row(40, 45, 0)), 0, 10));
  const TransferRows in = single(sender_row(20), ordinary_row(5, 8, 0x100));
  const auto clashes = [](std::uint32_t k) {
    for (const std::uint32_t cycle : {k + 5, k + 8, k + 25}) {
      if (cycle == 30 || cycle == 31) return true;
    }
    return false;
  };
  for (std::uint32_t bound = 0; bound <= 40; ++bound) {
    std::uint32_t expected = bound;
    while (clashes(expected)) ++expected;
    EXPECT_EQ(builder.earliest_transfer_offset_deferred(3, {}, one(5), in, 20, bound), expected)
        << "bound " << bound;
  }
}

TEST(BuilderSearch, PartnerMustHaveFinishedItsSends) {
  PhaseProgramBuilder builder(8);
  ASSERT_TRUE(builder.append_transfer_at(1, {}, one(6),
                                         single(sender_row(30), ordinary_row(5, 8, 0)), 0, 30));
  const TransferRows rows = single(sender_row(10), ordinary_row(5, 8, 0x100));
  EXPECT_EQ(builder.earliest_transfer_offset_deferred(0, one(1), one(4), rows, 10, 0), 30u);
  EXPECT_EQ(builder.earliest_transfer_offset_deferred(0, {}, one(4), rows, 10, 0), 0u);
}

TEST(BuilderSearch, SenderRowInsertedBeforeLaterRowsMarksTheEncodingDirtyFromThere) {
  struct Case {
    std::uint32_t bound;
    std::uint32_t offset;
    std::uint64_t rows_clean;
  };
  for (const Case c : {Case{0, 0, 0}, Case{200, 200, 1}}) {
    PhaseProgramBuilder builder(8);
    ASSERT_TRUE(builder.append_transfer_at(
        0, {}, one(6), single(sender_row(30, 100), ordinary_row(150, 155, 0)), 0, 30));
    ASSERT_TRUE(builder.tiles()[0].encoded());
    const TransferRows rows = single(sender_row(20), ordinary_row(5, 8, 0x100));
    EXPECT_EQ(builder.earliest_transfer_offset(0, {}, one(7), rows, 20, c.bound), c.offset);
    ASSERT_TRUE(builder.staged());
    const TileProgramSchedule& sender = builder.staged()->tiles.front().second;
    ASSERT_TRUE(sender.base);
    EXPECT_EQ(sender.base->rows_clean, c.rows_clean) << "bound " << c.bound;
  }
}

TEST(BuilderSearch, ValidatedOffsetMovesOnWhenTheEncoderCannotAlignAPicPair) {
  // Tile 4 holds three controls (an odd word count) ending with the teardown at 25. The next
  // receive selects its source and pointer in one cycle; at the deferred offset that cycle is 26,
  // straight after the teardown, where the PicPair would start at an odd word index.
  const TransferRows first = single(sender_row(20), ordinary_row(5, 6, 0x100));
  const TransferRows pair = single(
      sender_row(20), receiver_row({xpic(1, kSelect), pic(1, 0x200), xpic(2, kTeardownSelect)}));

  PhaseProgramBuilder builder = PhaseProgramBuilder(8).with_validation_budget(100);
  EXPECT_EQ(place(builder, 1, 4, first, 20), 0u);
  EXPECT_EQ(builder.earliest_transfer_offset_deferred(2, {}, one(4), pair, 20, 0), 25u);

  PhaseProgramBuilder deferred = builder;
  ASSERT_TRUE(deferred.append_transfer_at(2, {}, one(4), pair, 25, 20));
  const auto misaligned = deferred.tiles()[4].encoded();
  ASSERT_FALSE(misaligned);
  EXPECT_TRUE(misaligned.error().is_schedule("SENDPICP instruction alignment"));

  EXPECT_EQ(builder.earliest_transfer_offset(2, {}, one(4), pair, 20, 0), 26u);
  // Both validations were paid for: (0 + 0 + 1) for the sender, (0 + 3 + 1) for tile 4.
  EXPECT_EQ(builder.validation_budget(), 90u);
  ASSERT_TRUE(builder.append_transfer_at(2, {}, one(4), pair, 26, 20));
  EXPECT_TRUE(builder.finish());

  // A budget that pays for the failed validation only: the retry is refused, the rest is kept.
  PhaseProgramBuilder tight = PhaseProgramBuilder(8).with_validation_budget(9);
  EXPECT_EQ(place(tight, 1, 4, first, 20), 0u);
  EXPECT_EQ(tight.earliest_transfer_offset(2, {}, one(4), pair, 20, 0).error(),
            ExchangeError::validation_budget_exceeded());
  EXPECT_EQ(tight.validation_budget(), 4u);
}

TEST(BuilderPlacement, AppendAtAClashingOffsetFailsAndLeavesTheBuilderAsItWas) {
  const auto overflow = ExchangeError::schedule("receive address overflow");
  const auto outgoing = ExchangeError::schedule("overlapping outgoing messages");
  const auto initial = ExchangeError::schedule("unencodable initial send control");
  const auto streams = ExchangeError::schedule("overlapping receive streams");
  struct Case {
    const char* name;
    // Placed first (at offset `first_offset`): sender 0 to receiver 4.
    Row first_sender;
    Row first_receiver;
    std::uint32_t first_offset;
    // Then appended at `offset`, from sender `sender` to receiver `receiver`.
    std::uint16_t sender;
    std::uint16_t receiver;
    Row second_receiver;
    std::uint32_t offset;
    std::uint32_t count;
    std::optional<ExchangeError> error;
  };
  const Row plain = ordinary_row(5, 10, 0x100);
  const std::vector<Case> cases{
      // Tile 0 sends [0, 20): a second send may start at 20 at the earliest.
      {"send inside the placed one", sender_row(20), plain, 0, 0, 5, plain, 10, 20, outgoing},
      {"send after the placed one", sender_row(20), plain, 0, 0, 5, plain, 20, 20, std::nullopt},
      // Tile 0 sends [50, 70): a 20-word send ends by 50 at the latest.
      {"send into the placed one", sender_row(20), plain, 50, 0, 5, plain, 31, 20, outgoing},
      {"send before the placed one", sender_row(20), plain, 50, 0, 5, plain, 30, 20, std::nullopt},
      // Tile 4 receives controls at 5, 10 and 25: its own send may not start on one of them or
      // on the cycle before one.
      {"send starting on a control", sender_row(20), plain, 0, 4, 5, plain, 10, 20, initial},
      {"send starting before a control", sender_row(20), plain, 0, 4, 5, plain, 24, 20, initial},
      {"send starting two before a control", sender_row(20), plain, 0, 4, 5, plain, 23, 20,
       std::nullopt},
      // Tile 4's source is released at 25 and its last word written at 30.
      {"source too early", sender_row(20), plain, 0, 1, 4, plain, 19, 20, streams},
      {"pointer too early", sender_row(20), plain, 0, 1, 4, ordinary_row(5, 8, 0x200), 21, 20,
       streams},
      {"right behind", sender_row(20), plain, 0, 1, 4, ordinary_row(5, 8, 0x200), 22, 20,
       std::nullopt},
      // The received data must end within the 32-bit address space (8 bytes a word if paired).
      {"ordinary address end", sender_row(20), plain, 0, 1, 6, plain, 0, 0x40000000, overflow},
      {"ordinary address end fits", sender_row(20), plain, 0, 1, 6, plain, 0, 0x3ffffe00,
       std::nullopt},
      {"paired address end", sender_row(20), plain, 0, 1, 6, paired_row(5, 15, 40, 1), 0,
       0x20000000, overflow},
      // The address is checked before the streams.
      {"address before streams", sender_row(20), plain, 0, 1, 4, plain, 0, 0x40000000, overflow},
  };
  for (const Case& c : cases) {
    PhaseProgramBuilder builder(8);
    ASSERT_TRUE(builder.append_transfer_at(0, {}, one(4), single(c.first_sender, c.first_receiver),
                                           c.first_offset, 20))
        << c.name;
    // A staged placement of something else is consumed by the append either way.
    const TransferRows other = single(sender_row(20), ordinary_row(5, 10, 0x100));
    ASSERT_TRUE(builder.earliest_transfer_offset(7, {}, one(3), other, 20, 0)) << c.name;
    const PhaseProgramBuilder before = builder;
    auto result =
        builder.append_transfer_at(c.sender, {}, one(c.receiver),
                                   single(sender_row(20), c.second_receiver), c.offset, c.count);
    EXPECT_FALSE(builder.staged()) << c.name;
    if (!c.error) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().display();
      continue;
    }
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), *c.error) << c.name << ": " << result.error().display();
    for (std::size_t t = 0; t < 8; ++t) {
      EXPECT_EQ(timeline(builder.tiles()[t]), timeline(before.tiles()[t])) << c.name;
      EXPECT_EQ(builder.tiles()[t].sender_rows, before.tiles()[t].sender_rows) << c.name;
      EXPECT_EQ(builder.tiles()[t].horizon, before.tiles()[t].horizon) << c.name;
      EXPECT_EQ(builder.tiles()[t].incoming, before.tiles()[t].incoming) << c.name;
    }
  }
}

TEST(BuilderPlacement, StagedTransferIsDroppedWhenTheNextValidationFailsButNotWhenItIsRefused) {
  const TransferRows staged = single(sender_row(20), ordinary_row(5, 10, 0x100));
  const TransferRows twice{{ordinary_row(5, 10, 0x100), ordinary_row(5, 10, 0x200)},
                           sender_row(20)};
  const std::vector<std::uint16_t> repeated{5, 5};

  // The first validation costs 1 + 1 and leaves 3: enough for a sender with two receivers, not
  // for one with three.
  PhaseProgramBuilder builder = PhaseProgramBuilder(8).with_validation_budget(5);
  ASSERT_TRUE(builder.earliest_transfer_offset(0, {}, one(4), staged, 20, 0));
  ASSERT_TRUE(builder.staged());
  // Refused for want of budget: the staged placement stays.
  PhaseProgramBuilder poor = builder;
  const std::vector<std::uint16_t> three{5, 6, 3};
  const TransferRows wide{{ordinary_row(5, 10, 0), ordinary_row(5, 10, 0), ordinary_row(5, 10, 0)},
                          sender_row(20)};
  EXPECT_EQ(poor.earliest_transfer_offset(1, {}, three, wide, 20, 0).error(),
            ExchangeError::validation_budget_exceeded());
  EXPECT_TRUE(poor.staged());
  // Validated and failed: nothing stays staged.
  EXPECT_EQ(builder.earliest_transfer_offset(1, {}, repeated, twice, 20, 0).error(),
            ExchangeError::duplicate_tile());
  EXPECT_FALSE(builder.staged());
}

// ---- borrowed transmitters ----------------------------------------------------------------------
//
// A paired send holds its partner tile's transmitter from its payload start to its horizon.

using Windows = std::vector<BorrowedTransmitWindow>;
Windows windows(const TileProgramSchedule& tile) {
  return Windows(tile.borrowed.begin(), tile.borrowed.end());
}

// Sync(3), `count` payload words, then `tail` idle cycles: the horizon lies beyond the payload.
Row sender_row_with_tail(std::uint32_t count, std::uint32_t tail) {
  return Row{words::kSync3, words::explicit_send(count, 0, 1), words::delay(tail), words::kReturn};
}

// Tile 0 sends 40 words from cycle 10 with tile 1 as its partner: tile 1 lends [10, 50).
PhaseProgramBuilder builder_lending_tile_1() {
  PhaseProgramBuilder builder(8);
  const TransferRows paired = single(sender_row(40, 10), ordinary_row(5, 10, 0x100));
  EXPECT_TRUE(builder.append_transfer_at(0, one(1), one(4), paired, 0, 40));
  return builder;
}

TEST(BuilderBorrowedTransmit, PartnerKeepsTheWindowWithoutChangingItsProgram) {
  PhaseProgramBuilder builder = builder_lending_tile_1();
  const TileProgramSchedule& partner = builder.tiles()[1];
  EXPECT_EQ(windows(partner), (Windows{{10, 50}}));
  EXPECT_TRUE(partner.sender_rows.is_empty());
  EXPECT_TRUE(partner.receive_events.is_empty());
  EXPECT_EQ(partner.horizon, 50u);
  auto programs = builder.finish();
  ASSERT_TRUE(programs);
  EXPECT_EQ(programs->programs[1], (std::vector<std::uint32_t>{words::delay(50), words::kReturn}));
}

TEST(BuilderBorrowedTransmit, PartnersOwnSendMovesPastTheLentWindow) {
  struct Case {
    const char* name;
    std::uint32_t count;
    std::uint32_t bound;
    std::uint32_t offset;
  };
  const std::vector<Case> cases{
      {"ends where the window starts", 10, 0, 0}, {"runs into the window", 11, 0, 50},
      {"starts inside the window", 10, 20, 50},   {"starts where the window ends", 10, 50, 50},
      {"after the window", 10, 60, 60},
  };
  for (const Case& c : cases) {
    PhaseProgramBuilder builder = builder_lending_tile_1();
    const TransferRows own = single(sender_row(c.count), ordinary_row(5, 10, 0x100));
    EXPECT_EQ(builder.earliest_transfer_offset_deferred(1, {}, one(5), own, c.count, c.bound),
              c.offset)
        << c.name;
    EXPECT_EQ(builder.earliest_transfer_offset(1, {}, one(5), own, c.count, c.bound), c.offset)
        << c.name;
    ASSERT_TRUE(builder.append_transfer_at(1, {}, one(5), own, c.offset, c.count)) << c.name;
    // The window stays and the tile's own send lies outside it.
    EXPECT_EQ(windows(builder.tiles()[1]), (Windows{{10, 50}})) << c.name;
    EXPECT_TRUE(builder.finish()) << c.name;
  }
}

TEST(BuilderBorrowedTransmit, SendsInsideALentWindowAreRejected) {
  const auto outgoing = ExchangeError::schedule("overlapping outgoing messages");
  struct Case {
    const char* name;
    std::uint16_t sender;
    std::vector<std::uint16_t> partners;
    Row sender_row;
    std::uint32_t offset;
    std::optional<ExchangeError> error;
  };
  const std::vector<Case> cases{
      // Tile 1's own send of 10 words in [10, 50).
      {"own send inside", 1, {}, sender_row(10), 45, outgoing},
      {"own send over the start", 1, {}, sender_row(10), 1, outgoing},
      {"own send before", 1, {}, sender_row(10), 0, std::nullopt},
      {"own send after", 1, {}, sender_row(10), 50, std::nullopt},
      // Another send borrowing tile 1 while it is lent already.
      {"second borrower inside", 2, {1}, sender_row(10), 49, outgoing},
      {"second borrower after", 2, {1}, sender_row(10), 50, std::nullopt},
      // A borrowed window whose horizon runs past its payload into the lent window.
      {"second borrower's tail", 2, {1}, sender_row_with_tail(5, 1), 5, outgoing},
      {"second borrower's tail before", 2, {1}, sender_row_with_tail(5, 5), 0, std::nullopt},
  };
  for (const Case& c : cases) {
    PhaseProgramBuilder builder = builder_lending_tile_1();
    const PhaseProgramBuilder before = builder;
    auto result =
        builder.append_transfer_at(c.sender, c.partners, one(5),
                                   single(c.sender_row, ordinary_row(5, 10, 0x100)), c.offset, 10);
    if (!c.error) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().display();
      EXPECT_TRUE(builder.finish()) << c.name;
      continue;
    }
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), *c.error) << c.name;
    for (std::size_t t = 0; t < 8; ++t) {
      EXPECT_EQ(builder.tiles()[t].sender_rows, before.tiles()[t].sender_rows) << c.name;
      EXPECT_EQ(windows(builder.tiles()[t]), windows(before.tiles()[t])) << c.name;
      EXPECT_EQ(builder.tiles()[t].horizon, before.tiles()[t].horizon) << c.name;
    }
  }

  // The partner may not be sending itself when its transmitter is borrowed.
  PhaseProgramBuilder builder(8);
  ASSERT_TRUE(builder.append_transfer_at(
      1, {}, one(5), single(sender_row(20), ordinary_row(5, 10, 0x100)), 0, 20));
  const TransferRows paired = single(sender_row(40, 10), ordinary_row(5, 10, 0x100));
  EXPECT_EQ(builder.append_transfer_at(0, one(1), one(4), paired, 0, 40).error(), outgoing);
  EXPECT_TRUE(builder.append_transfer_at(0, one(1), one(4), paired, 10, 40));
}

// The borrowed-transmitter checks come after every placement check: a send inside tile 1's lent
// window that also breaks a placement check reports that check.
TEST(BuilderBorrowedTransmit, PlacementChecksComeFirst) {
  const auto outgoing = ExchangeError::schedule("overlapping outgoing messages");
  struct Case {
    const char* name;
    std::vector<std::uint16_t> partners;
    std::uint16_t receiver;
    std::uint32_t offset;
    ExchangeError error;
  };
  const std::vector<Case> cases{
      // Tile 4 still receives the paired send when this one would start to arrive.
      {"partner is a receiver that is busy",
       {4},
       4,
       10,
       ExchangeError::schedule("overlapping receive streams")},
      {"partner is the sender", {1}, 5, 10, ExchangeError::duplicate_tile()},
      {"partner is a free receiver", {5}, 5, 10, ExchangeError::duplicate_tile()},
      {"no partner, busy receiver",
       {},
       4,
       10,
       ExchangeError::schedule("overlapping receive streams")},
      {"no partner", {}, 5, 10, outgoing},
      {"no partner, late", {}, 5, 45, outgoing},
  };
  for (const Case& c : cases) {
    PhaseProgramBuilder builder = builder_lending_tile_1();
    const auto result = builder.append_transfer_at(
        1, c.partners, one(c.receiver), single(sender_row(10), ordinary_row(5, 10, 0x100)),
        c.offset, 10);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name << ": " << result.error().display();
  }
}

TEST(BuilderBorrowedTransmit, WindowsLentToOneTileNeverOverlap) {
  // Sends whose horizon lies 10 cycles past their payload: [0, 20) with horizon 30.
  const TransferRows tailed = single(sender_row_with_tail(20, 10), ordinary_row(5, 10, 0x100));
  struct Case {
    const char* name;
    std::uint16_t sender;
    std::vector<std::uint16_t> partners;
    std::uint32_t offset;
  };
  const std::vector<Case> cases{
      // The same sender again: its payload may follow at 20, its window only at 30.
      {"same sender, same partner", 0, {1}, 30},
      {"same sender, no partner", 0, {}, 20},
      // Another sender borrowing the same tile waits for the window to end.
      {"other sender, same partner", 2, {1}, 30},
      {"other sender, other partner", 2, {3}, 0},
  };
  for (const Case& c : cases) {
    PhaseProgramBuilder builder(8);
    ASSERT_TRUE(builder.append_transfer_at(0, one(1), one(4), tailed, 0, 20)) << c.name;
    const TransferRows next = single(sender_row_with_tail(20, 10), ordinary_row(5, 10, 0x200));
    EXPECT_EQ(builder.earliest_transfer_offset_deferred(c.sender, c.partners, one(5), next, 20, 0),
              c.offset)
        << c.name;
    EXPECT_EQ(builder.earliest_transfer_offset(c.sender, c.partners, one(5), next, 20, 0), c.offset)
        << c.name;
    ASSERT_TRUE(builder.append_transfer_at(c.sender, c.partners, one(5), next, c.offset, 20))
        << c.name;
    EXPECT_TRUE(builder.finish()) << c.name;
  }
}

// ---- random transfer sequences ------------------------------------------------------------------

struct RandomTransfer {
  std::uint16_t sender = 0;
  std::vector<std::uint16_t> partners;
  std::vector<std::uint16_t> receivers;
  TransferRows rows;
  std::uint32_t count = 0;
};

// Builds a point-to-point, multicast or paired transfer the topology accepts.
std::optional<RandomTransfer> random_transfer(const Topology& topology, std::mt19937& rng) {
  const auto n = static_cast<std::uint16_t>(topology.len());
  auto tile = [&] { return static_cast<std::uint16_t>(rng() % n); };
  auto words = [&](std::uint32_t low) {
    switch (rng() % 4) {
      case 0:
        return low + rng() % 16;
      case 1:
        return low + rng() % 80;
      case 2:
        return low + rng() % 400;
      default:
        return low + rng() % 4100 > 4148 ? 4148 : low + rng() % 4100;
    }
  };
  RandomTransfer t;
  t.sender = tile();
  switch (rng() % 3) {
    case 0: {
      const std::uint16_t receiver = tile();
      if (receiver == t.sender) return std::nullopt;
      t.count = 1 + words(0);
      t.receivers = {receiver};
      t.rows = point_rows(topology, t.sender, receiver, t.count);
      return t;
    }
    case 1: {
      const std::size_t k = 1 + rng() % 4;
      while (t.receivers.size() < k) {
        const std::uint16_t r = tile();
        if (r != t.sender &&
            std::find(t.receivers.begin(), t.receivers.end(), r) == t.receivers.end()) {
          t.receivers.push_back(r);
        }
      }
      t.count = 1 + words(0);
      auto rows = topology.multicast(t.sender, t.receivers, t.count, 0);
      if (!rows) return std::nullopt;
      t.rows = *rows;
      return t;
    }
    default: {
      const std::uint16_t partner = t.sender ^ 1;
      const std::size_t pairs = 1 + rng() % 2;
      while (t.receivers.size() < 2 * pairs) {
        const std::uint16_t r = tile() & ~1u;
        if (r == (t.sender & ~1u) ||
            std::find(t.receivers.begin(), t.receivers.end(), r) != t.receivers.end()) {
          continue;
        }
        t.receivers.push_back(r);
        t.receivers.push_back(r + 1);
      }
      t.count = 64 + (words(0) & ~1u);
      if (t.count > 4148) t.count = 4148;
      auto rows = topology.paired_multicast(t.sender, t.receivers, t.count);
      if (!rows) return std::nullopt;
      t.partners = {partner};
      t.rows = *rows;
      return t;
    }
  }
}

// Every tile's incremental encoding (resumed from bases along the way) equals a fresh encoding.
void expect_incremental_encodings_match_fresh(const PhaseProgramBuilder& builder) {
  for (std::size_t t = 0; t < builder.tiles().size(); ++t) {
    const auto& tile = builder.tiles()[t];
    if (tile.horizon == 0) continue;
    auto incremental = tile.encoded();
    auto fresh = encoding::build_scheduled_program(tile.sender_rows, tile.receive_events,
                                                   tile.horizon, std::nullopt);
    ASSERT_EQ(incremental.has_value(), fresh.has_value()) << "tile " << t;
    if (!fresh) continue;
    EXPECT_EQ((*incremental)->words.range(0, (*incremental)->words.len()),
              fresh->words.range(0, fresh->words.len()))
        << "tile " << t;
  }
}

TEST(BuilderProperty, ValidatedPlacementsFinishAndEveryProgramChecks) {
  const Topology topology = small_card(24);
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    std::mt19937 rng(seed);
    PhaseProgramBuilder builder(24);
    int placed = 0;
    for (int i = 0; i < 60; ++i) {
      auto t = random_transfer(topology, rng);
      if (!t) continue;
      const std::uint32_t bound = rng() % 3 == 0 ? rng() % 2000 : 0;
      const PhaseProgramBuilder before = builder;
      auto deferred = builder.earliest_transfer_offset_deferred(
          t->sender, t->partners, t->receivers, t->rows, t->count, bound);
      auto k = builder.earliest_transfer_offset(t->sender, t->partners, t->receivers, t->rows,
                                                t->count, bound);
      ASSERT_EQ(k.has_value(), deferred.has_value()) << "seed " << seed << " transfer " << i;
      if (!k) {
        // A failed search leaves the tiles unchanged.
        for (std::size_t tile = 0; tile < 24; ++tile) {
          EXPECT_EQ(builder.tiles()[tile].horizon, before.tiles()[tile].horizon);
        }
        continue;
      }
      ASSERT_GE(*k, bound);
      // The two searches agree unless the encoder could not align a SENDPICP at the deferred
      // offset, in which case the validating search moved on.
      ASSERT_GE(*k, *deferred);
      if (*k != *deferred) {
        PhaseProgramBuilder probe = before;
        ASSERT_TRUE(probe.append_transfer_at(t->sender, t->partners, t->receivers, t->rows,
                                             *deferred, t->count));
        bool misaligned = false;
        for (const auto& tile : probe.tiles()) {
          if (tile.horizon == 0) continue;
          auto enc = tile.encoded();
          if (!enc) {
            EXPECT_TRUE(enc.error().is_schedule("SENDPICP instruction alignment"))
                << enc.error().display();
            misaligned = true;
          }
        }
        EXPECT_TRUE(misaligned) << "seed " << seed << " transfer " << i;
      }
      auto timing =
          builder.append_transfer_at(t->sender, t->partners, t->receivers, t->rows, *k, t->count);
      ASSERT_TRUE(timing) << timing.error().display();
      EXPECT_EQ(timing->receiver_pointers.size(), t->receivers.size());
      ++placed;
    }
    EXPECT_GT(placed, 20) << "seed " << seed;
    auto programs = builder.finish();
    ASSERT_TRUE(programs) << "seed " << seed << ": " << programs.error().display();
    for (std::size_t tile = 0; tile < 24; ++tile) {
      if (!programs->programs[tile]) continue;
      const auto& schedule = builder.tiles()[tile];
      EXPECT_TRUE(diagnostic::validate_tile_program(
          static_cast<std::uint16_t>(tile), schedule.horizon, schedule.sender_rows,
          schedule.receive_events, *programs->programs[tile]));
    }
    expect_incremental_encodings_match_fresh(builder);
  }
}

TEST(BuilderProperty, PartnersNeverSendOrLendTwiceWhileTheirTransmitterIsBorrowed) {
  // The scheduler's loop: deferred search, timing, a second search at a later bound when the
  // memory rules ask for one, append. Every send is recorded as [payload start, payload end) on
  // its sender and every borrowed transmitter as [payload start, horizon) on the partner.
  const Topology topology = small_card(12);
  struct Interval {
    std::size_t transfer;
    std::uint32_t start;
    std::uint32_t end;
    bool borrowed;
  };
  int borrowed = 0;
  for (std::uint32_t seed = 200; seed < 212; ++seed) {
    std::mt19937 rng(seed);
    PhaseProgramBuilder builder(12);
    std::vector<std::vector<Interval>> transmits(12);
    for (std::size_t i = 0; i < 80; ++i) {
      auto t = random_transfer(topology, rng);
      if (!t) continue;
      auto k = builder.earliest_transfer_offset_deferred(t->sender, t->partners, t->receivers,
                                                         t->rows, t->count, rng() % 400);
      ASSERT_TRUE(k) << k.error().display();
      ASSERT_TRUE(builder.transfer_timing_at(t->sender, t->receivers, t->rows, *k, t->count));
      if (rng() % 4 == 0) {
        k = builder.earliest_transfer_offset_deferred(t->sender, t->partners, t->receivers, t->rows,
                                                      t->count, *k + 1 + rng() % 50);
        ASSERT_TRUE(k) << k.error().display();
      }
      auto timing =
          builder.append_transfer_at(t->sender, t->partners, t->receivers, t->rows, *k, t->count);
      ASSERT_TRUE(timing) << "seed " << seed << " transfer " << i << ": "
                          << timing.error().display();
      transmits[t->sender].push_back(
          {i, timing->sender_payload_start, timing->sender_payload_end, false});
      for (const std::uint16_t p : t->partners) {
        transmits[p].push_back({i, timing->sender_payload_start, timing->sender_horizon, true});
        ++borrowed;
      }
    }
    for (std::size_t tile = 0; tile < 12; ++tile) {
      for (const Interval& p : transmits[tile]) {
        if (!p.borrowed) continue;
        for (const Interval& o : transmits[tile]) {
          EXPECT_FALSE(o.transfer != p.transfer && o.start < p.end && p.start < o.end)
              << "seed " << seed << " tile " << tile << ": transfer " << o.transfer << " ["
              << o.start << ", " << o.end << ") overlaps the window [" << p.start << ", " << p.end
              << ") lent to transfer " << p.transfer;
        }
      }
    }
    ASSERT_TRUE(builder.finish()) << "seed " << seed;
    expect_incremental_encodings_match_fresh(builder);
  }
  EXPECT_GT(borrowed, 100);
}

// Everything that makes a tile: the lists, the borrowed windows and the state of its receives.
void expect_same_tiles(const PhaseProgramBuilder& a, const PhaseProgramBuilder& b,
                       const std::string& where) {
  ASSERT_EQ(a.tiles().size(), b.tiles().size());
  for (std::size_t t = 0; t < a.tiles().size(); ++t) {
    const TileProgramSchedule& x = a.tiles()[t];
    const TileProgramSchedule& y = b.tiles()[t];
    EXPECT_EQ(x.sender_rows, y.sender_rows) << where << " tile " << t;
    EXPECT_EQ(x.receive_events, y.receive_events) << where << " tile " << t;
    EXPECT_EQ(x.borrowed, y.borrowed) << where << " tile " << t;
    EXPECT_EQ(x.incoming, y.incoming) << where << " tile " << t;
    EXPECT_EQ(x.horizon, y.horizon) << where << " tile " << t;
  }
}

TEST(BuilderProperty, SearchingFirstPlacesExactlyLikeAppendingAtTheOffset) {
  // `searched` runs the scheduler's loop (search, timing, search again from the offset found,
  // append), so its timing and append reuse what its search found; `direct` only appends at the
  // same offsets and computes everything itself. A copy of `searched` taken now and then goes on
  // with the same placements and must stay alike too, as must their programs.
  const Topology topology = small_card(16);
  for (std::uint32_t seed = 300; seed < 306; ++seed) {
    std::mt19937 rng(seed);
    PhaseProgramBuilder searched(16);
    PhaseProgramBuilder direct(16);
    std::optional<PhaseProgramBuilder> copy;
    for (int i = 0; i < 70; ++i) {
      auto t = random_transfer(topology, rng);
      if (!t) continue;
      const std::uint32_t bound = rng() % 2 == 0 ? 0 : rng() % 3000;
      auto k = searched.earliest_transfer_offset_deferred(t->sender, t->partners, t->receivers,
                                                          t->rows, t->count, bound);
      ASSERT_TRUE(k) << k.error().display();
      auto timed = searched.transfer_timing_at(t->sender, t->receivers, t->rows, *k, t->count);
      ASSERT_TRUE(timed);
      auto again = searched.earliest_transfer_offset_deferred(t->sender, t->partners, t->receivers,
                                                              t->rows, t->count, *k);
      ASSERT_EQ(again, k);
      if (rng() % 8 == 0) copy = searched;
      auto placed =
          searched.append_transfer_at(t->sender, t->partners, t->receivers, t->rows, *k, t->count);
      auto fresh =
          direct.append_transfer_at(t->sender, t->partners, t->receivers, t->rows, *k, t->count);
      ASSERT_TRUE(placed) << placed.error().display();
      ASSERT_TRUE(fresh) << fresh.error().display();
      EXPECT_EQ(*placed, *fresh);
      EXPECT_EQ(*placed, *timed);
      if (copy) {
        ASSERT_TRUE(
            copy->append_transfer_at(t->sender, t->partners, t->receivers, t->rows, *k, t->count));
        expect_same_tiles(*copy, searched, "copy, seed " + std::to_string(seed));
      }
      expect_same_tiles(searched, direct, "seed " + std::to_string(seed));
      if (::testing::Test::HasFailure()) FAIL() << "seed " << seed << " transfer " << i;
    }
    auto a = searched.finish();
    auto b = direct.finish();
    ASSERT_EQ(a.has_value(), b.has_value());
    if (a) {
      EXPECT_EQ(a->programs, b->programs);
    }
  }
}

// The search skips past a busy tile's rows in long strides; a stride too long would skip an
// offset that admits the transfer. Every offset between the bound and the one found must lead a
// search to that same offset (one that admits the transfer is found at once), so no stride passed
// one. Two kinds of builders: random transfers among a few tiles, and one tile sending to tiles
// that receive nothing else, placed at random bounds, so that its rows alone leave gaps of every
// width for later sends to find. Short transfers keep the offsets few enough to try them all.
TEST(BuilderProperty, NoOffsetBetweenTheBoundAndTheOneFoundAdmitsTheTransfer) {
  const Topology topology = small_card(48);
  std::size_t tried = 0;
  for (std::uint32_t seed = 500; seed < 516; ++seed) {
    std::mt19937 rng(seed);
    const bool busy_sender = seed % 2 == 0;
    PhaseProgramBuilder builder(48);
    for (int i = 0; i < 45; ++i) {
      std::optional<RandomTransfer> t;
      if (busy_sender) {
        t = RandomTransfer{};
        t->receivers = {static_cast<std::uint16_t>(1 + i)};
        t->count = 1 + rng() % 100;
        t->rows = point_rows(topology, 0, t->receivers[0], t->count);
      } else {
        t = random_transfer(small_card(8), rng);
        if (!t || t->count > 100) continue;
      }
      const std::uint32_t bound = rng() % 2 == 0 ? 0 : rng() % 3000;
      auto k = builder.earliest_transfer_offset_deferred(t->sender, t->partners, t->receivers,
                                                         t->rows, t->count, bound);
      if (!k) continue;
      for (std::uint32_t j = bound; j < *k; ++j) {
        ASSERT_EQ(builder.earliest_transfer_offset_deferred(t->sender, t->partners, t->receivers,
                                                            t->rows, t->count, j),
                  k)
            << "seed " << seed << " transfer " << i << " from " << j;
        ++tried;
      }
      ASSERT_TRUE(
          builder.append_transfer_at(t->sender, t->partners, t->receivers, t->rows, *k, t->count));
    }
  }
  EXPECT_GT(tried, 20000u);
}

TEST(BuilderProperty, ValidatedPlacementsCommitExactlyWhatAppendingAtTheOffsetWrites) {
  // `validated` stages each placement from the receive steps its search left behind and commits
  // it; `direct` appends at the same offsets computing every step itself. Their tiles, timings
  // and programs must agree, also on the transfers whose first offset the encoder refused.
  const Topology topology = small_card(16);
  for (std::uint32_t seed = 700; seed < 706; ++seed) {
    std::mt19937 rng(seed);
    PhaseProgramBuilder validated(16);
    PhaseProgramBuilder direct(16);
    for (int i = 0; i < 70; ++i) {
      auto t = random_transfer(topology, rng);
      if (!t) continue;
      const std::uint32_t bound = rng() % 2 == 0 ? 0 : rng() % 3000;
      auto k = validated.earliest_transfer_offset(t->sender, t->partners, t->receivers, t->rows,
                                                  t->count, bound);
      ASSERT_TRUE(k) << k.error().display();
      ASSERT_TRUE(validated.staged());
      auto committed =
          validated.append_transfer_at(t->sender, t->partners, t->receivers, t->rows, *k, t->count);
      auto fresh =
          direct.append_transfer_at(t->sender, t->partners, t->receivers, t->rows, *k, t->count);
      ASSERT_TRUE(committed) << committed.error().display();
      ASSERT_TRUE(fresh) << fresh.error().display();
      EXPECT_EQ(*committed, *fresh);
      expect_same_tiles(validated, direct, "seed " + std::to_string(seed));
      if (::testing::Test::HasFailure()) FAIL() << "seed " << seed << " transfer " << i;
    }
    auto a = validated.finish();
    auto b = direct.finish();
    ASSERT_TRUE(a) << a.error().display();
    ASSERT_TRUE(b) << b.error().display();
    EXPECT_EQ(a->programs, b->programs);
  }
}

TEST(BuilderProperty, ForgettingTheCachedEncodingsChangesNoOffsetNorProgram) {
  // Validated searches encode; `forgetful` drops every cached encoding now and then, so its next
  // encodings start from scratch instead of resuming. The encoder's answers, and so the offsets
  // the searches find, must not depend on where an encoding started.
  const Topology topology = small_card(16);
  std::size_t dropped_with_cache = 0;  // drops that had something to forget
  for (std::uint32_t seed = 720; seed < 726; ++seed) {
    std::mt19937 rng(seed);
    PhaseProgramBuilder kept(16);
    PhaseProgramBuilder forgetful(16);
    for (int i = 0; i < 70; ++i) {
      auto t = random_transfer(topology, rng);
      if (!t) continue;
      const std::uint32_t bound = rng() % 2 == 0 ? 0 : rng() % 3000;
      auto a = kept.earliest_transfer_offset(t->sender, t->partners, t->receivers, t->rows,
                                             t->count, bound);
      auto b = forgetful.earliest_transfer_offset(t->sender, t->partners, t->receivers, t->rows,
                                                  t->count, bound);
      ASSERT_TRUE(a) << a.error().display();
      ASSERT_TRUE(b) << b.error().display();
      ASSERT_EQ(*a, *b) << "seed " << seed << " transfer " << i;
      ASSERT_TRUE(
          kept.append_transfer_at(t->sender, t->partners, t->receivers, t->rows, *a, t->count));
      ASSERT_TRUE(forgetful.append_transfer_at(t->sender, t->partners, t->receivers, t->rows, *b,
                                               t->count));
      if (rng() % 4 == 0) {
        dropped_with_cache += std::ranges::any_of(forgetful.tiles(), [](const auto& tile) {
          return tile.has_cached_encoding() || tile.base.has_value();
        });
        forgetful.drop_encodings();
        for (const auto& tile : forgetful.tiles()) {
          ASSERT_FALSE(tile.has_cached_encoding() || tile.base.has_value());
        }
      }
    }
    expect_same_tiles(kept, forgetful, "seed " + std::to_string(seed));
    auto x = kept.finish();
    auto y = forgetful.finish();
    ASSERT_TRUE(x) << x.error().display();
    ASSERT_TRUE(y) << y.error().display();
    EXPECT_EQ(x->programs, y->programs);
  }
  EXPECT_GT(dropped_with_cache, 0u);
}

TEST(BuilderProperty, DeferredPlacementsEncodeIncrementallyLikeFreshEncodings) {
  const Topology topology = small_card(32);
  for (std::uint32_t seed = 100; seed < 110; ++seed) {
    std::mt19937 rng(seed);
    PhaseProgramBuilder builder(32);
    for (int i = 0; i < 80; ++i) {
      auto t = random_transfer(topology, rng);
      if (!t) continue;
      auto k = builder.earliest_transfer_offset_deferred(t->sender, t->partners, t->receivers,
                                                         t->rows, t->count, 0);
      if (!k) continue;
      ASSERT_TRUE(
          builder.append_transfer_at(t->sender, t->partners, t->receivers, t->rows, *k, t->count));
      // Encode now and then, so later encodings resume from bases.
      if (rng() % 3 == 0) {
        for (const auto& tile : builder.tiles()) {
          if (tile.horizon != 0) (void)tile.encoded();
        }
      }
    }
    expect_incremental_encodings_match_fresh(builder);
  }
}

}  // namespace
}  // namespace kro_exchange
