/*
 * Encodes small hand-written and random tile schedules into instruction words and checks the
 * result word by word, by error message, or by decoding it again. Fixtures build sender rows and
 * receive events, encode() turns them into a program from scratch, and expect_program_performs()
 * runs that program through a small decoder and compares it with the schedule. The resume tests
 * encode a changed schedule twice, once from a base holding an earlier encoding with its clean row
 * and event counts and once without, and require equal results. The last tests call the record
 * encoders directly, to reach their error messages and the limits of their fields.
 */
#include "kro_exchange/encoding.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "kro_exchange/program_records.hpp"
#include "kro_exchange/words.hpp"

namespace kro_exchange {
namespace {

using encoding::build_scheduled_program;
using encoding::Checkpoint;
using encoding::EncodingBase;
using K = ReceiveEventKind;
using WordList = std::vector<std::uint32_t>;
namespace w = words;

// ---- fixtures -------------------------------------------------------------------------------

// A placed sender row of `n` payload words starting at `start`.
ScheduledSenderRow sender_row(std::uint32_t start, std::uint32_t n, std::uint32_t control = 1,
                              std::uint32_t operand = 0) {
  // Lays out the words as Sync3, one Explicit send of up to 64 payload words, one Offset send for
  // the remainder, and Return. With n = 100 the sends carry 64 and 36. words[1] must stay the
  // Explicit send, because expect_program_performs() reads the expected control and operand from
  // there.
  ScheduledSenderRow row;
  std::size_t i = 0;
  row.words[i++] = w::kSync3;
  row.words[i++] = w::explicit_send(std::min(n, 64u), operand, control);
  if (n > 64) row.words[i++] = w::offset_send(n - 64, 0, control);
  row.words[i++] = w::kReturn;
  row.payload_start = start;
  row.payload_end = start + n;
  return row;
}

// The event fixtures leave the advance field at 0 and the encoder fills it in. For example,
// pointer_at(10) as the first event becomes pic_control(0x100, 9), which takes ten cycles and so
// lands on cycle 10.
ReceiveEvent pointer_at(std::uint32_t cycle, std::uint32_t value = 0x100) {
  return {cycle, w::pic_control(value, 0), K::Pointer};
}
ReceiveEvent source_at(std::uint32_t cycle, std::uint32_t tile = 0x23) {
  return {cycle, w::xpic_control(tile, 0), K::Source};
}
// A teardown travels on the same XPIC stream as a source selection and differs in its value,
// 0x640. That is why a source and a teardown in one cycle cannot share a PicPair.
ReceiveEvent teardown_at(std::uint32_t cycle) {
  return {cycle, w::xpic_control(0x640, 0), K::Teardown};
}

template <class T>
Chunked<T> chunked_of(const std::vector<T>& items) {
  Chunked<T> out;
  for (const T& item : items) out.push(item);
  return out;
}

WordList words_of(const Chunked<std::uint32_t>& words) { return {words.begin(), words.end()}; }

// Encodes from scratch: std::nullopt means there is no base to resume from. The resume tests call
// build_scheduled_program() themselves because they need to pass one.
Result<EncodedSchedule> encode(const std::vector<ScheduledSenderRow>& rows,
                               const std::vector<ReceiveEvent>& events, std::uint32_t horizon) {
  return build_scheduled_program(chunked_of(rows), chunked_of(events), horizon, std::nullopt);
}

// The result type is a template parameter so that one helper serves the encoders' differing
// results. ASSERT_FALSE has to come first, since error() is meaningful only on a failed result. A
// failed assertion leaves just this helper, so the calling test goes on.
void expect_schedule_error(const auto& result, std::string_view message) {
  ASSERT_FALSE(result) << "expected: " << message;
  EXPECT_TRUE(result.error().is_schedule(message))
      << result.error().display() << "\n  expected: " << message;
}

// Checkpoints as a resumed encoding must reproduce them. The limit of a checkpoint after a single
// control is not used for resuming (it is the bound of the next group as it was then), so it may
// differ once later events change.
std::vector<Checkpoint> resumable(const Chunked<Checkpoint>& checkpoints) {
  std::vector<Checkpoint> out(checkpoints.begin(), checkpoints.end());
  // A pair's limit is kept because it decides how long the PicPair may send. A resumed encoding
  // with a different pair limit must therefore still show up as a mismatch.
  for (Checkpoint& c : out)
    if (!c.pair) c.limit = 0;
  return out;
}

// ---- a small decoder: what a program does, cycle by cycle -------------------------------------

struct Control {
  // The members are compared in declaration order, so sorting goes by cycle, then stream, then
  // value. Reordering them would change the order in which expect_program_performs() lines up the
  // two lists.
  std::uint32_t cycle;
  int stream;  // 0 PIC, 1 XPIC
  std::uint32_t value;
  friend auto operator<=>(const Control&, const Control&) = default;
};

struct Send {
  // The half-open cycle range [start, end) in which the word sends. One payload word goes out per
  // cycle, so the range also gives the payload length.
  std::uint32_t start;
  std::uint32_t end;
  w::Kind kind;
  std::uint32_t control;  // 0 for Pic sends
  std::uint32_t operand;
};

// horizon is the cycle at which Return is reached. It stays 0 if the program has no Return, which
// then fails the horizon check for any schedule with a nonzero horizon.
struct Decoded {
  std::vector<Control> controls;
  std::vector<Send> sends;  // payload-carrying sends, in program order
  std::uint32_t horizon = 0;
};

Decoded decode(const WordList& program) {
  Decoded d;
  std::uint32_t cycle = 0;
  for (std::size_t i = 0; i < program.size(); ++i) {
    const std::uint32_t word = program[i];
    const w::Kind kind = w::classify(word);
    // Both times are needed. A plain control takes effect when its advance has run out, at the
    // updated cycle, while a control carried by a send takes effect one cycle after the send
    // starts.
    const std::uint32_t start = cycle;
    cycle += w::duration(word);
    switch (kind) {
      case w::Kind::Return:
        EXPECT_EQ(i + 1, program.size()) << "Return is the last word";
        d.horizon = start;
        break;
      case w::Kind::Delay:
        break;
      case w::Kind::PicControl:
        d.controls.push_back({cycle, 0, w::pic_value(word)});
        break;
      case w::Kind::XpicControl:
        d.controls.push_back({cycle, 1, w::xpic_value(word)});
        break;
      case w::Kind::PicSend:
        d.controls.push_back(
            {start + 1, w::pic_send_selects_pic(word) ? 0 : 1, w::pic_send_value(word)});
        // A Pic send has no control or operand of its own to report, so zeros are stored and
        // expect_program_performs() leaves its control unchecked.
        d.sends.push_back({start, cycle, kind, 0, 0});
        break;
      case w::Kind::PicPairSend: {
        EXPECT_EQ(i % 2, 0u) << "PicPair at an odd word index " << i;
        EXPECT_LT(i + 1, program.size());
        // The second word holds the whole XPIC value, while the PIC value is put together from
        // both words. The duration was already added from the first word, so the second is skipped
        // below and adds no time.
        const std::uint32_t second = program[i + 1];
        d.controls.push_back({start + 1, 1, w::picpair_xpic_value(second)});
        d.controls.push_back({start + 1, 0, w::picpair_pic_value(word, second)});
        // With a send control of 0 the PicPair only delivers its two controls. It still takes up
        // its cycles but sends no payload, so recording it would look like a send outside every
        // row.
        if (w::send_control(word) != 0)
          d.sends.push_back({start, cycle, kind, w::send_control(word), w::send_operand(word)});
        ++i;
        break;
      }
      case w::Kind::ExplicitSend:
        d.sends.push_back({start, cycle, kind, w::send_control(word), w::send_operand(word)});
        break;
      case w::Kind::OffsetSend:
        d.sends.push_back({start, cycle, kind, w::send_control(word), w::offset_operand(word)});
        break;
      default:
        ADD_FAILURE() << "unexpected word " << std::hex << word << " at " << std::dec << i;
    }
  }
  return d;
}

// The program performs exactly the schedule: every control at its event's cycle, every payload
// sent back to back from its start to its end with its own control and source address, nothing
// sent outside payloads, and Return at the horizon.
void expect_program_performs(const std::vector<ScheduledSenderRow>& rows,
                             const std::vector<ReceiveEvent>& events, std::uint32_t horizon,
                             const WordList& program) {
  const Decoded d = decode(program);
  EXPECT_EQ(d.horizon, horizon);
  std::vector<Control> expected;
  // The expected controls come from the events alone, with the advance bits dropped by pic_value()
  // and xpic_value(). Timing is compared through the cycle instead.
  for (const ReceiveEvent& e : events) {
    if (is_xpic_kind(e.kind))
      expected.push_back({e.cycle, 1, w::xpic_value(e.control)});
    else
      expected.push_back({e.cycle, 0, w::pic_value(e.control)});
  }
  std::vector<Control> actual = d.controls;
  // Sorting makes the order within one cycle irrelevant. The decoder reports a PicPair as XPIC
  // then PIC, whereas the events of that cycle may be stored either way round.
  std::sort(expected.begin(), expected.end());
  std::sort(actual.begin(), actual.end());
  EXPECT_EQ(actual, expected);

  std::size_t covered = 0;
  for (const ScheduledSenderRow& row : rows) {
    const std::uint32_t initial = row.words[1];
    // Tracks the cycle up to which this row's payload has been sent. Each overlapping send must
    // start exactly here and moves it to its own end, so a gap, an overlap or a short payload
    // shows up as a mismatch.
    std::uint32_t at = row.payload_start;
    for (const Send& s : d.sends) {
      // Half-open overlap test: a send that ends at payload_start or starts at payload_end belongs
      // to another row.
      if (!(s.start < row.payload_end && s.end > row.payload_start)) continue;
      ++covered;
      EXPECT_EQ(s.start, at) << "payload gap in row at " << row.payload_start;
      // An Explicit send may only open a payload, with the row's own operand.
      if (s.kind == w::Kind::ExplicitSend) {
        EXPECT_EQ(at, row.payload_start);
        EXPECT_EQ(s.operand, w::send_operand(initial));
      }
      // A PicPair names its source position outright, so its operand must be the initial one plus
      // the words already sent. With operand 0x40 and 19 words sent, it is 0x40 + 19.
      if (s.kind == w::Kind::PicPairSend) {
        EXPECT_EQ(s.operand, w::send_operand(initial) + (at - row.payload_start));
      }
      if (s.kind == w::Kind::OffsetSend) {
        EXPECT_EQ(s.operand, 0u);
      }
      if (s.kind != w::Kind::PicSend) {
        EXPECT_EQ(s.control, w::send_control(initial));
      }
      at = s.end;
    }
    EXPECT_EQ(at, row.payload_end) << "payload of row at " << row.payload_start;
  }
  // A send that overlaps no row is never counted, which leaves covered below the number of sends.
  EXPECT_EQ(covered, d.sends.size()) << "a send outside every payload";
}

// ---- worked examples --------------------------------------------------------------------------

TEST(Encoding, EmptyTileIsADelayToTheHorizon) {
  const auto e = encode({}, {}, 10);
  ASSERT_TRUE(e);
  // Durations are stored minus one, so the ten-cycle Delay ends in 9. The second word is Return.
  EXPECT_EQ(words_of(e->words), (WordList{0x40a00009, 0x43a00000}));
  EXPECT_TRUE(e->checkpoints.is_empty());
}

TEST(Encoding, SingleControlWaitsInItsAdvanceField) {
  const auto e = encode({}, {pointer_at(200, 5)}, 300);
  ASSERT_TRUE(e);
  // A PIC control can wait at most 128 cycles in its advance field. To land on cycle 200, a Delay
  // first covers 200 - 128 = 72 cycles, and the last Delay covers the 100 cycles from 200 to the
  // horizon.
  EXPECT_EQ(words_of(e->words), (WordList{w::delay(72), 0x63f80005, w::delay(100), w::kReturn}));
  EXPECT_EQ(w::delay(72), 0x40a00047u);
  ASSERT_EQ(e->checkpoints.len(), 1u);
  // The checkpoint describes the state just after the control: one event used, two words written
  // (the Delay and the control) and the clock at 200. The limit is the horizon, as no later event
  // bounds it.
  EXPECT_EQ(e->checkpoints[0], (Checkpoint{.pair = false,
                                           .limit = 300,
                                           .rows_done = 0,
                                           .events_done = 1,
                                           .words_len = 2,
                                           .cycle = 200}));
  // An XPIC control reaches 4096 cycles back.
  const auto x = encode({}, {source_at(5000)}, 5000);
  ASSERT_TRUE(x);
  // 5000 - 4096 leaves 904 cycles for the Delay. The control lands on the horizon itself, so
  // Return follows with no Delay between.
  EXPECT_EQ(words_of(x->words), (WordList{w::delay(904), w::xpic_control(0x23, 4095), w::kReturn}));
}

TEST(Encoding, PicPairStartsAtAnEvenWordIndex) {
  const std::uint32_t pair_second = (0x100 & 0x3ffff) | (0x23u << 18);
  // One word before the pair (odd count): a single Delay already leaves the PicPair at index 2.
  const auto odd = encode({}, {pointer_at(10), source_at(20), pointer_at(20)}, 30);
  ASSERT_TRUE(odd) << odd.error().display();
  // The PicPair starts at 19, one cycle before its controls take effect at 20, so the Delay covers
  // cycles 10 to 19. It then lasts 11 cycles up to the horizon at 30, stored as 10.
  EXPECT_EQ(words_of(odd->words), (WordList{w::pic_control(0x100, 9), w::delay(9),
                                            0xf0000000 | (10u << 21), pair_second, w::kReturn}));
  // Two words before it (even count): the gap is spread over two Delays.
  const auto even = encode({}, {pointer_at(10), pointer_at(12), pointer_at(20), source_at(20)}, 30);
  ASSERT_TRUE(even) << even.error().display();
  // The gap from 12 to 19 is 7 cycles. One Delay would put the PicPair at index 3, so the gap is
  // split into 6 and 1 and the pair lands on index 4.
  EXPECT_EQ(words_of(even->words),
            (WordList{w::pic_control(0x100, 9), w::pic_control(0x100, 1), w::delay(6), w::delay(1),
                      0xf0000000 | (10u << 21), pair_second, w::kReturn}));
  EXPECT_TRUE(even->checkpoints[2].pair);
  EXPECT_EQ(even->checkpoints[2].limit, 30u);

  // No cycle to spare: an odd count right before the pair, or one cycle for two Delays.
  expect_schedule_error(encode({}, {pointer_at(10), source_at(11), pointer_at(11)}, 30),
                        "SENDPICP instruction alignment");
  // The pair would start at 13, one cycle after the control at 12. Two words come before the gap,
  // so two Delays would be needed, and each takes at least one cycle.
  expect_schedule_error(
      encode({}, {pointer_at(10), pointer_at(12), source_at(14), pointer_at(14)}, 30),
      "SENDPICP instruction alignment");
}

TEST(Encoding, LongGapsAreSplitIntoDelaysOfAtMost524288Cycles) {
  const auto e = encode({}, {}, 2 * 524288 + 3);
  ASSERT_TRUE(e);
  // The gap of 1048579 cycles is two full Delays of 524288, each with 0x7ffff in its count field,
  // and a remainder of 3.
  EXPECT_EQ(words_of(e->words), (WordList{0x40a7ffff, 0x40a7ffff, w::delay(3), w::kReturn}));
  // Before a pair after one word: the two Delays the gap needs plus one for parity, each as
  // long as possible while leaving a cycle for the ones after it.
  const std::vector<ReceiveEvent> events = {pointer_at(5), source_at(524298), pointer_at(524298)};
  const auto pair = encode({}, events, 600000);
  ASSERT_TRUE(pair) << pair.error().display();
  const WordList words = words_of(pair->words);
  // The pair starts at 524297 and the first control ends at 5, which leaves 524292 cycles. Three
  // Delays share them as 524288 + 3 + 1, and with the one word before them the PicPair lands on
  // index 4.
  EXPECT_EQ(WordList(words.begin(), words.begin() + 4),
            (WordList{w::pic_control(0x100, 4), 0x40a7ffff, w::delay(3), w::delay(1)}));
  expect_program_performs({}, events, 600000, words);
}

TEST(Encoding, SenderPayloadIsSplitAroundItsControls) {
  const auto plain = encode({sender_row(0, 100)}, {}, 100);
  ASSERT_TRUE(plain);
  // 100 payload words are sent as 64 + 36, the second count stored as 35. The row's own Sync3 and
  // Return do not appear: the program has a single Return at the horizon.
  EXPECT_EQ(words_of(plain->words),
            (WordList{0x7fe00001, 0x70000000 | (35u << 21) | 1, w::kReturn}));

  // The Pic send starts one cycle before the control takes effect.
  const std::vector<ScheduledSenderRow> rows = {sender_row(0, 100)};
  const std::vector<ReceiveEvent> events = {pointer_at(20, 0x77)};
  const auto e = encode(rows, events, 100);
  ASSERT_TRUE(e) << e.error().display();
  // The Explicit send stops at 19 so that the Pic send starting there delivers its control at 20.
  // That send carries 64 words, up to 83, and the Offset send carries the last 17 up to 100.
  EXPECT_EQ(words_of(e->words), (WordList{w::explicit_send(19, 0, 1), w::pic_send_pic(64, 0x77),
                                          w::offset_send(17, 0, 1), w::kReturn}));
  expect_program_performs(rows, events, 100, words_of(e->words));

  // Two controls in one cycle ride a PicPair sending from where the payload has got to.
  const std::vector<ScheduledSenderRow> paired_rows = {sender_row(10, 100, 3, 0x40)};
  const std::vector<ReceiveEvent> pair = {teardown_at(30), pointer_at(30)};
  const auto p = encode(paired_rows, pair, 120);
  ASSERT_TRUE(p) << p.error().display();
  // The payload starts at 10 and the pair at 29, so 19 words have gone out and the PicPair
  // continues from 0x40 + 19. It sends 64 words, up to 93, and 17 remain up to 110. The leading
  // Delay and the Explicit send put it at index 2.
  const auto picpair = w::picpair_send(64, 3, 0x40 + 19, 0x100, 0x640);
  EXPECT_EQ(words_of(p->words),
            (WordList{w::delay(10), w::explicit_send(19, 0x40, 3), picpair[0], picpair[1],
                      w::offset_send(17, 0, 3), w::delay(10), w::kReturn}));
  expect_program_performs(paired_rows, pair, 120, words_of(p->words));
}

TEST(Encoding, ControlInTheFirstSendWordIsUnencodable) {
  // A control at 11 needs a send that starts at 10, where the payload begins. That leaves no cycle
  // for the Explicit send, which has to come first.
  expect_schedule_error(encode({sender_row(10, 100)}, {pointer_at(11)}, 200),
                        "unencodable initial send control");
}

TEST(Encoding, IncompatibleSimultaneousControlsAreRejected) {
  // A cycle can hold at most one control for each stream. Two pointers are both PIC, and the case
  // after this one has three controls in a cycle.
  expect_schedule_error(encode({}, {pointer_at(10), pointer_at(10)}, 20),
                        "incompatible simultaneous receive controls");
  expect_schedule_error(encode({}, {source_at(10), pointer_at(10), teardown_at(10)}, 20),
                        "incompatible simultaneous receive controls");
}

// ---- resuming from a base -------------------------------------------------------------------

std::vector<ScheduledSenderRow> spaced_rows(std::uint32_t count) {
  std::vector<ScheduledSenderRow> rows;
  // Payloads cover cycles 10 to 110 of each 200-cycle period, leaving room for a control at 150
  // between one row and the next.
  for (std::uint32_t i = 0; i < count; ++i) rows.push_back(sender_row(200 * i + 10, 100));
  return rows;
}

TEST(EncodingResume, AppendedRowReusesThePrefixAndMatchesAFreshEncoding) {
  std::vector<ScheduledSenderRow> rows = spaced_rows(100);
  std::vector<ReceiveEvent> events;
  for (std::uint32_t i = 0; i < 100; ++i) events.push_back(pointer_at(200 * i + 150));
  Chunked<ScheduledSenderRow> tile_rows = chunked_of(rows);
  const Chunked<ReceiveEvent> tile_events = chunked_of(events);
  const auto first = build_scheduled_program(tile_rows, tile_events, 20000, std::nullopt);
  ASSERT_TRUE(first);
  const auto shared = std::make_shared<const EncodedSchedule>(*first);

  tile_rows.push(sender_row(20010, 100));
  rows.push_back(sender_row(20010, 100));
  // The counts say how many leading rows and events are unchanged since the base was encoded. The
  // appended row has index 100, so all 100 earlier rows and all 100 events are clean.
  const EncodingBase base{shared, 100, 100};
  const auto again = build_scheduled_program(tile_rows, tile_events, 20200, base);
  const auto fresh = build_scheduled_program(tile_rows, tile_events, 20200, std::nullopt);
  ASSERT_TRUE(again && fresh);
  EXPECT_EQ(again->words, fresh->words);
  EXPECT_EQ(resumable(again->checkpoints), resumable(fresh->checkpoints));
  // Everything before the last chunk is the base's own storage.
  ASSERT_GT(again->words.chunk_count(), 2u);
  EXPECT_TRUE(again->words.shares_chunk_with(shared->words, 0));
  EXPECT_TRUE(again->checkpoints.shares_chunk_with(shared->checkpoints, 0));
  expect_program_performs(rows, events, 20200, words_of(again->words));
}

TEST(EncodingResume, ChangedPairLimitForbidsThatCheckpoint) {
  // The final PicPair is cut at the horizon; a later horizon makes it longer.
  const Chunked<ReceiveEvent> events = chunked_of(std::vector{source_at(10), pointer_at(10)});
  const Chunked<ScheduledSenderRow> rows;
  const auto first = build_scheduled_program(rows, events, 20, std::nullopt);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->checkpoints.back().pair);
  // Both events are clean, so the clean counts alone would allow reuse of the whole prefix. Only
  // the pair's limit, moved from 20 to 100 by the new horizon, shows that the last checkpoint no
  // longer fits.
  const EncodingBase base{std::make_shared<const EncodedSchedule>(*first), 0, 2};
  const auto longer = build_scheduled_program(rows, events, 100, base);
  const auto fresh = build_scheduled_program(rows, events, 100, std::nullopt);
  ASSERT_TRUE(longer && fresh);
  EXPECT_EQ(longer->words, fresh->words);
  // The pair starts at 9. Under the old horizon it lasted 11 cycles, and now 91 are free, so it
  // takes the full 64. It sits at index 2 behind two Delays that cover the first 9 cycles.
  EXPECT_EQ(w::send_count_low(longer->words[2]), 64u);
}

TEST(EncodingResume, InsertedEventSplittingAGroupResumesBeforeTheGroup) {
  const std::vector<ReceiveEvent> before = {pointer_at(10), source_at(30), pointer_at(50)};
  const auto first = build_scheduled_program({}, chunked_of(before), 60, std::nullopt);
  ASSERT_TRUE(first);
  // A pointer joins the source at 30, after it: events_clean stays 2 but the group now starts at 1.
  Chunked<ReceiveEvent> after = chunked_of(before);
  // The checkpoint after two events was taken when the source at 30 was a lone control. Resuming
  // there would keep it as a plain XPIC word, although it now has to share a PicPair with the new
  // pointer.
  after.insert(2, pointer_at(30, 0x200));
  const EncodingBase base{std::make_shared<const EncodedSchedule>(*first), 0, 2};
  const auto again = build_scheduled_program({}, after, 60, base);
  const auto fresh = build_scheduled_program({}, after, 60, std::nullopt);
  // The streamed message is evaluated only when the assertion fails. If again succeeded, fresh
  // must be the one that failed, so error() is read from a failed result.
  ASSERT_TRUE(again && fresh) << (again ? fresh.error() : again.error()).display();
  EXPECT_EQ(again->words, fresh->words);
  EXPECT_EQ(resumable(again->checkpoints), resumable(fresh->checkpoints));

  // A second source joining the one at 30 is checked as a whole group, not from the clean index.
  Chunked<ReceiveEvent> clash = chunked_of(before);
  // Seen from clean index 2, the new source would look like a single valid control. The conflict
  // appears only when the check starts at index 1, the first event at cycle 30.
  clash.insert(2, source_at(30, 0x24));
  expect_schedule_error(build_scheduled_program({}, clash, 60, base),
                        "incompatible simultaneous receive controls");
}

TEST(EncodingResume, BaseWithoutAnEncodingChecksEveryEvent) {
  // Nothing was encoded, so no event has been checked yet: the clean count must not skip any.
  const Chunked<ReceiveEvent> events = chunked_of(
      std::vector<ReceiveEvent>{pointer_at(10), {10, w::xpic_control(0x2023, 0), K::PairedSource}});
  // The clean count covers both events although the schedule pointer is null, so a check that
  // relied on the count alone would accept the clash.
  const EncodingBase base{nullptr, 0, 2};
  expect_schedule_error(build_scheduled_program({}, events, 20, base),
                        "incompatible simultaneous receive controls");
}

// Random tile schedules changed the way the phase program builder changes them: rows and events
// inserted anywhere (never a control on a send's first cycle or the one after), events removed,
// each change made on a copy whose previous encoding becomes its base with the clean prefixes
// lowered to the changed index. Whenever the change encodes, resuming from the base must give
// exactly the fresh words and checkpoints; whenever it does not, both fail alike.
struct RandomTile {
  Chunked<ScheduledSenderRow> rows;
  Chunked<ReceiveEvent> events;
  std::uint32_t horizon = 0;
  // The encoding of exactly the current rows and events, or null once they have changed. base may
  // point to an older encoding, and its clean counts say how much of that still applies.
  std::shared_ptr<const EncodedSchedule> cached;
  std::optional<EncodingBase> base;

  // Must run before rows or events are touched, because the current lengths become the clean
  // counts. With no cached encoding the older base stays, and the dirty calls go on lowering its
  // counts.
  void retire_cache() {
    if (cached) {
      base = EncodingBase{cached, rows.len(), events.len()};
      cached.reset();
    }
  }
  // Lowering with min keeps the count right over several changes: once row 3 has changed, a later
  // change at row 8 must not make rows 3 to 7 count as clean again.
  void dirty_rows(std::uint64_t index) {
    if (base) base->rows_clean = std::min(base->rows_clean, index);
  }
  void dirty_events(std::uint64_t index) {
    if (base) base->events_clean = std::min(base->events_clean, index);
  }
  // Controls on these two cycles cannot be encoded, since the Explicit send must take at least one
  // cycle before a send carrying a control can start.
  bool on_send_start(std::uint32_t cycle) const {
    for (const ScheduledSenderRow& row : rows.iter())
      if (cycle == row.payload_start || cycle == row.payload_start + 1) return true;
    return false;
  }
  // Returns the index just past the last event at or before cycle, so an insert there goes behind
  // events of the same cycle. The binary search relies on the events being sorted by cycle.
  std::uint64_t events_after(std::uint32_t cycle) const {
    return events.partition_point([&](const ReceiveEvent& e) { return e.cycle <= cycle; });
  }
  // Takes the later of the last payload end and the last event, as either may come last. It is 0
  // for an empty tile.
  std::uint32_t last_cycle() const {
    std::uint32_t last = rows.is_empty() ? 0 : rows.back().payload_end;
    if (!events.is_empty()) last = std::max(last, events.back().cycle);
    return last;
  }
};

class RandomSchedules {
 public:
  // A seed repeats its schedules with the same toolchain. Another standard library may draw
  // differently, as the distributions are implementation-defined, and the order in which several
  // pick() arguments of one call are evaluated is unspecified.
  explicit RandomSchedules(std::uint32_t seed) : rng_(seed) {}

  std::uint32_t pick(std::uint32_t lo, std::uint32_t hi) {
    return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng_);
  }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  // Most kinds get random advance bits as well. The encoder has to replace them with the advance
  // the schedule needs, so bits that leaked through would shift the decoded cycles.
  ReceiveEvent random_event(std::uint32_t cycle) {
    switch (pick(0, 6)) {
      case 0:
        return {cycle, w::xpic_control(pick(0, 1471), pick(0, 4095)), K::Source};
      case 1:
        return {cycle, w::xpic_control(0x640, pick(0, 4095)), K::Teardown};
      case 2:
        return {cycle, w::xpic_control(0x2000 | pick(0, 1471), pick(0, 4095)), K::PairedSource};
      case 3:
        return {cycle, w::xpic_control(0x2640, 0), K::PairedTeardown};
      case 4:
        return {cycle, w::pic_control(pick(0, 0x3ffff), pick(0, 127)), K::PairedPointer};
      case 5:
        return {cycle, w::pic_control(0x40000 | pick(0, 2), pick(0, 127)), K::Format};
      default:
        return {cycle, w::pic_control(pick(0, 0x3ffff), pick(0, 127)), K::Pointer};
    }
  }

  // The lengths gather around field limits. 60 to 70 straddles the 64 words of an Explicit send.
  // The longest, 4148, leaves 4084 for the Offset send in sender_row(), within the 4096 that one
  // such word can carry.
  std::uint32_t payload_length() {
    switch (pick(0, 9)) {
      case 0:
        return pick(4000, 4148);
      case 1:
      case 2:
        return pick(1, 8);
      case 3:
      case 4:
        return pick(60, 70);
      default:
        return pick(9, 300);
    }
  }

  // Applies one random change; false if the drawn change does not fit the tile.
  bool change(RandomTile& t) {
    // Of 100 draws of op, 35 insert a row, 50 insert events and 15 remove an event. Returning
    // false must happen before retire_cache(), so that an unused draw leaves the tile as it was.
    const std::uint32_t last = t.last_cycle();
    const std::uint32_t op = pick(0, 99);
    if (op < 35) {
      const std::uint32_t n = payload_length();
      std::uint32_t start = 0;
      if (chance(0.7) || t.rows.is_empty()) {
        const std::uint32_t after = t.rows.is_empty() ? 0 : t.rows.back().payload_end;
        // The rare long gap is close to or above 524288 cycles, the most one Delay can cover, so
        // the encoder has to split it.
        start = after + (chance(0.03) ? pick(524280, 1100000) : pick(0, 200));
      } else {
        const std::uint64_t i = pick(0, static_cast<std::uint32_t>(t.rows.len() - 1));
        // The row must fit between the end of the row before i and the start of row i. If the gap
        // is shorter than n, the draw is dropped, which also keeps hi - n from dropping below lo.
        const std::uint32_t lo = i == 0 ? 0 : t.rows[i - 1].payload_end;
        const std::uint32_t hi = t.rows[i].payload_start;
        if (hi - lo < n) return false;
        start = pick(lo, hi - n);
      }
      const ScheduledSenderRow row = sender_row(start, n, pick(1, 7), pick(0, 0x3f000));
      // The other half of the on_send_start() rule: here the row is new and the events are already
      // placed. The event just before events_after(c) is the last one at or before c, so comparing
      // its cycle finds an event exactly at c.
      for (std::uint32_t c : {start, start + 1})
        if (t.events_after(c) > 0 && t.events[t.events_after(c) - 1].cycle == c) return false;
      const std::uint64_t index = t.rows.partition_point(
          [&](const ScheduledSenderRow& r) { return r.payload_start < start; });
      t.retire_cache();
      t.dirty_rows(index);
      t.rows.insert(index, row);
      t.horizon = std::max(t.horizon, row.payload_end + pick(0, 10));
      return true;
    }
    if (op < 85) {
      // Starts at 1 because a control needs at least one cycle before it takes effect. Going up to
      // 300 cycles past the end lets the tile grow.
      const std::uint32_t cycle = pick(1, last + 300);
      // Now and then a control the builder would never place: both encodings must then fail
      // alike.
      if (chance(0.03)) {
        t.retire_cache();
        const std::uint64_t at = t.events_after(cycle);
        t.dirty_events(at);
        t.events.insert(at, random_event(cycle));
        return true;
      }
      if (t.on_send_start(cycle)) return false;
      const std::uint64_t index = t.events_after(cycle);
      // Counts the events already at this cycle, up to 2. None leaves room for one event or a
      // pair, one may be completed to a pair, and two already fill the cycle.
      const std::uint64_t same = index > 0 && t.events[index - 1].cycle == cycle
                                     ? (index > 1 && t.events[index - 2].cycle == cycle ? 2 : 1)
                                     : 0;
      std::vector<ReceiveEvent> added;
      if (same == 0 && op < 70) {
        added.push_back(random_event(cycle));
      } else if (same == 0) {
        // A pointer with a source selection or teardown, in either order.
        const ReceiveEvent mux = chance(0.5) ? teardown_at(cycle) : source_at(cycle, pick(0, 1471));
        added = {pointer_at(cycle, pick(0, 0x3ffff)), mux};
        if (chance(0.5)) std::swap(added[0], added[1]);
      } else if (same == 1) {
        // A PicPair needs one PIC and one XPIC control, so a pointer gets a teardown, and a source
        // or teardown gets a pointer. The remaining kinds are not paired here.
        const ReceiveEvent& other = t.events[index - 1];
        if (other.kind == K::Pointer)
          added.push_back({cycle, w::xpic_control(0x640, 0), K::Teardown});
        else if (other.kind == K::Source || other.kind == K::Teardown)
          added.push_back(pointer_at(cycle, pick(0, 0x3ffff)));
        else
          return false;
      } else {
        return false;
      }
      t.retire_cache();
      for (const ReceiveEvent& e : added) {
        // The position is looked up again for each event, so the second goes behind the first and
        // the chosen order survives. The clean count stays at the lower of the two indices.
        const std::uint64_t at = t.events_after(cycle);
        t.dirty_events(at);
        t.events.insert(at, e);
      }
      t.horizon = std::max(t.horizon, cycle + pick(0, 10));
      return true;
    }
    if (t.events.is_empty()) return false;
    const std::uint64_t index = pick(0, static_cast<std::uint32_t>(t.events.len() - 1));
    // The event at index itself is gone, so only the events before it stay clean. The horizon is
    // left alone and may now lie well past the last event.
    t.retire_cache();
    t.dirty_events(index);
    t.events.remove(index);
    return true;
  }

 private:
  std::mt19937 rng_;
};

TEST(EncodingResume, RandomChangesEncodeExactlyAsFresh) {
  int encoded = 0, rejected = 0, resumed = 0;
  for (std::uint32_t seed = 1; seed <= 60; ++seed) {
    RandomSchedules random(seed);
    RandomTile tile;
    for (int step = 0; step < 150; ++step) {
      // Works on a copy so that a change that does not encode can be dropped with its rows, events
      // and base, while tile keeps its last good state.
      RandomTile next = tile;
      if (!random.change(next)) continue;
      const auto fresh =
          build_scheduled_program(next.rows, next.events, next.horizon, std::nullopt);
      const auto again = build_scheduled_program(next.rows, next.events, next.horizon, next.base);
      // The plain final encoding gives the same words, or the same error.
      std::vector<std::uint32_t> plain;
      // A third route to the same words, writing into a plain vector with no checkpoints. It must
      // agree with the fresh encoding on success and on the exact error.
      const auto plain_done =
          encoding::encode_program_words(next.rows, next.events, next.horizon, plain);
      ASSERT_EQ(plain_done.has_value(), fresh.has_value()) << "seed " << seed << " step " << step;
      if (fresh) {
        ASSERT_EQ(plain, words_of(fresh->words)) << "seed " << seed << " step " << step;
      } else {
        ASSERT_EQ(plain_done.error(), fresh.error()) << "seed " << seed << " step " << step;
      }
      if (!fresh) {
        ASSERT_FALSE(again) << "seed " << seed << " step " << step;
        ASSERT_EQ(again.error(), fresh.error()) << "seed " << seed << " step " << step;
        ++rejected;
        continue;  // the builder drops a placement that does not encode
      }
      ASSERT_TRUE(again) << again.error().display() << " seed " << seed << " step " << step;
      ASSERT_EQ(again->words, fresh->words) << "seed " << seed << " step " << step;
      ASSERT_EQ(resumable(again->checkpoints), resumable(fresh->checkpoints))
          << "seed " << seed << " step " << step;
      // Counts the steps that really reused storage. Equal words alone would also pass if the base
      // were ignored and the whole tile encoded again.
      if (next.base && again->words.chunk_count() > 1 &&
          again->words.shares_chunk_with(next.base->schedule->words, 0))
        ++resumed;
      const std::vector<ScheduledSenderRow> rows(next.rows.begin(), next.rows.end());
      const std::vector<ReceiveEvent> events(next.events.begin(), next.events.end());
      expect_program_performs(rows, events, next.horizon, words_of(fresh->words));
      // The checks in expect_program_performs() do not stop the test, so this ends the run at the
      // first bad schedule and names the seed and step to repeat it.
      if (::testing::Test::HasFailure()) FAIL() << "seed " << seed << " step " << step;
      ++encoded;
      // Most placements are validated (their encoding is kept); the rest are committed unencoded
      // and keep the older base.
      if (random.chance(0.75)) next.cached = std::make_shared<const EncodedSchedule>(*again);
      tile = std::move(next);
    }
  }
  // Lower bounds guard against a run that passes because nearly all changes were dropped or
  // nothing was resumed. There are at most 60 * 150 = 9000 steps.
  EXPECT_GT(encoded, 3000);
  EXPECT_GT(resumed, 1000);
  RecordProperty("encoded", encoded);
  RecordProperty("rejected", rejected);
  RecordProperty("resumed", resumed);
}

// ---- error messages of the record encoders --------------------------------------------------

TEST(ProgramRecords, ReceiveEventsRecordErrors) {
  struct Case {
    std::uint32_t cur;
    std::vector<ReceiveEvent> events;
    std::uint32_t target;
    bool align;
    std::string_view message;
  };
  // The pair cases follow from a PicPair starting one cycle before its controls. At cycle 0 there
  // is no such cycle, with cur 10 the start at 9 is already past, and with target 9 the pair at 10
  // would have no cycles to send in.
  const Case cases[] = {
      {10, {}, 5, true, "plan delay order"},
      {10, {pointer_at(5)}, 20, true, "receive event order"},
      {10, {pointer_at(10)}, 20, true, "receive control issue interval"},
      {0, {{20, w::explicit_send(1, 0, 1), K::Pointer}}, 30, true, "receive timed event"},
      {0, {source_at(0), pointer_at(0)}, 30, true, "receive control at phase entry"},
      {10, {source_at(10), pointer_at(10)}, 30, true, "plan delay order"},
      {10, {source_at(10), pointer_at(10)}, 30, false, "plan delay order"},
      {0, {source_at(10), pointer_at(10)}, 5, false, "receive control order"},
      {0, {source_at(10), pointer_at(10)}, 9, false, "empty SENDPICP interval"},
      {0, {source_at(10), teardown_at(10)}, 30, true, "SENDPICP PIC control"},
      {0,
       {pointer_at(10), {10, w::pic_control(0x40000, 0), K::Format}},
       30,
       true,
       "SENDPICP XPIC control"},
      {0,
       {source_at(10), pointer_at(10), pointer_at(10)},
       30,
       true,
       "incompatible simultaneous receive controls"},
  };
  for (const Case& c : cases) {
    Chunked<std::uint32_t> words;
    std::uint32_t cur = c.cur;
    expect_schedule_error(
        append_receive_events_record(words, cur, c.events, c.target, c.align, nullptr), c.message);
  }
  expect_schedule_error(picpair_controls(source_at(10), pointer_at(11)), "SENDPICP event time");
}

TEST(ProgramRecords, AdvanceWriter) {
  const std::uint32_t pic = w::pic_control(7, 0), xpic = w::xpic_control(7, 0);
  struct Case {
    std::uint32_t word, cur, cycle;
    std::optional<std::uint32_t> result;
    std::string_view message;
  };
  // Each word is rewritten to last from cur to cycle, with the length stored minus one. The
  // accepted rows sit exactly on the limits, such as 4106 - 10 = 4096 for XPIC, and the overflow
  // rows go one cycle beyond.
  const Case cases[] = {
      {w::delay(1), 0, 524288, 0x40a7ffff, ""},
      {pic, 0, 128, w::pic_control(7, 127), ""},
      {xpic, 10, 4106, w::xpic_control(7, 4095), ""},
      {pic, 5, 5, std::nullopt, "zero event advance"},
      {w::delay(1), 0, 524289, std::nullopt, "delay advance overflow"},
      {pic, 0, 129, std::nullopt, "PIC delay advance overflow"},
      {xpic, 0, 4097, std::nullopt, "XPIC delay advance overflow"},
      {w::kReturn, 0, 5, std::nullopt, "first scheduled event is not a delay"},
      {0xf0000000, 0, 5, std::nullopt, "first scheduled event is not a delay"},
      {w::explicit_send(1, 0, 1), 0, 5, std::nullopt, "scheduled offset truncates a send"},
      {w::offset_send(1, 0, 1), 0, 5, std::nullopt, "scheduled offset truncates a send"},
  };
  for (const Case& c : cases) {
    const auto r = with_event_advance(c.word, c.cur, c.cycle);
    if (c.result) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(*r, *c.result);
    } else {
      expect_schedule_error(r, c.message);
    }
  }
}

TEST(ProgramRecords, EmitSenderWordsPiecesAndErrors) {
  const std::uint32_t initial = w::explicit_send(64, 9, 2);
  struct Case {
    std::uint32_t words_before;
    bool written;
    std::uint32_t left, len;
    bool align;
    // The list does not own its numbers. Their storage lives as long as the cases array that is
    // initialized from it, so a Case copied out of this test would be left with a dangling list.
    std::initializer_list<std::uint32_t> expected;
    std::string_view message;
  };
  // In the case of 4097 words after one existing word, the plain split 4096 + 1 would make three
  // words in all. The 4096 piece becomes 1 + 4095, which gives four, and the final one-word piece
  // could not have been split.
  const Case cases[] = {
      {0, false, 300, 200, false, {w::explicit_send(64, 9, 2), w::offset_send(136, 0, 2)}, ""},
      {0, true, 5000, 5000, false, {w::offset_send(4096, 0, 2), w::offset_send(904, 0, 2)}, ""},
      // Aligned: one piece more evens the word count.
      {0, false, 300, 10, true, {w::explicit_send(1, 9, 2), w::offset_send(9, 0, 2)}, ""},
      // The last piece longer than one word is the one split.
      {1,
       true,
       5000,
       4097,
       true,
       {w::offset_send(1, 0, 2), w::offset_send(4095, 0, 2), w::offset_send(1, 0, 2)},
       ""},
      {0, true, 300, 0, true, {}, ""},
      {0, false, 5, 6, false, {}, "sender payload overflow"},
      {0, false, 5, 0, false, {}, "unencodable initial send control"},
      {1, true, 5, 0, true, {}, "SENDPICP instruction alignment"},
      {0, true, 5, 1, true, {}, "SENDPICP instruction alignment"},
  };
  for (const Case& c : cases) {
    Chunked<std::uint32_t> words;
    for (std::uint32_t i = 0; i < c.words_before; ++i) words.push(w::delay(1));
    // cur and sent start at different nonzero values so that a function that set them, instead of
    // adding len, would be noticed.
    std::uint32_t cur = 100, left = c.left, sent = 3;
    bool written = c.written;
    const auto r = emit_sender_words(words, cur, initial, 2, left, sent, written, c.len, c.align);
    if (!c.message.empty()) {
      expect_schedule_error(r, c.message);
      continue;
    }
    ASSERT_TRUE(r) << r.error().display();
    const WordList all = words_of(words);
    EXPECT_EQ(WordList(all.begin() + c.words_before, all.end()), WordList(c.expected));
    EXPECT_EQ(cur, 100 + c.len);
    EXPECT_EQ(sent, 3 + c.len);
    EXPECT_EQ(left, c.left - c.len);
    // Once written, the initial send stays written. A zero length sends nothing and so leaves the
    // flag as it was.
    EXPECT_EQ(written, c.written || c.len > 0);
  }
  // The initial word must be an Explicit send while it is unwritten.
  Chunked<std::uint32_t> words;
  std::uint32_t cur = 0, left = 10, sent = 0;
  bool written = false;
  expect_schedule_error(
      emit_sender_words(words, cur, w::offset_send(5, 0, 1), 1, left, sent, written, 5, false),
      "initial send size");
}

TEST(ProgramRecords, SenderMessageErrors) {
  ScheduledSenderRow two_initial = sender_row(0, 10);
  // A ten-word row has just three words, so index 2 held its Return. Overwriting it gives the row
  // a second Explicit send.
  two_initial.words[2] = w::explicit_send(3, 0, 1);
  ScheduledSenderRow no_initial = sender_row(0, 10);
  no_initial.words[1] = w::offset_send(10, 0, 1);
  ScheduledSenderRow short_payload = sender_row(0, 10);
  // The words still send 10 while the row now claims 20, so the payload runs out before its stated
  // end.
  short_payload.payload_end = 20;
  struct Case {
    std::uint32_t cur;
    ScheduledSenderRow row;
    std::vector<ReceiveEvent> events;
    std::string_view message;
  };
  // In the operand case the pair at 20 starts after 19 words and would have to send from 0x3ffff +
  // 19 = 0x40012. The initial send with operand 0x3ffff is accepted, and the error comes from the
  // PicPair.
  const Case cases[] = {
      {20, sender_row(10, 10), {}, "plan delay order"},
      {0, two_initial, {}, "multiple initial sends"},
      {0, no_initial, {}, "sender payload"},
      {0, sender_row(0, 10), {pointer_at(0)}, "send control at phase entry"},
      {0, sender_row(10, 10), {pointer_at(10)}, "send control order"},
      {0, sender_row(0, 10), {pointer_at(12)}, "send control beyond payload"},
      {0, sender_row(10, 100), {pointer_at(11)}, "unencodable initial send control"},
      {0, sender_row(0, 100, 1, 0x3ffff), {source_at(20), pointer_at(20)}, "SENDPICP operand"},
      {0, sender_row(0, 100), {source_at(20), teardown_at(20)}, "SENDPICP PIC control"},
      {0, short_payload, {}, "sender payload horizon"},
  };
  for (const Case& c : cases) {
    Chunked<std::uint32_t> words;
    std::uint32_t cur = c.cur;
    expect_schedule_error(append_sender_message(words, cur, c.row, c.events), c.message);
  }
}

TEST(ProgramRecords, FixedBufferCountsWordsThatDoNotFit) {
  FixedWordBuffer<3> buffer;
  std::uint32_t cur = 0;
  const std::vector<ReceiveEvent> events = {pointer_at(10), source_at(20), teardown_at(30)};
  ASSERT_TRUE(append_receive_events_record(buffer, cur, events, 40, false, nullptr));
  // The length goes on counting past the capacity of 3, so a caller can learn the size needed. The
  // first three words are kept as written and the fourth, the Delay from 30 to 40, is not stored.
  EXPECT_EQ(buffer.len(), 4u);  // three controls and a Delay
  EXPECT_TRUE(buffer.overflowed());
  EXPECT_EQ(buffer.words(),
            (std::array<std::uint32_t, 3>{w::pic_control(0x100, 9), w::xpic_control(0x23, 9),
                                          w::xpic_control(0x640, 9)}));
}

}  // namespace
}  // namespace kro_exchange
