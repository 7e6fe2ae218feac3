/*
 * Turns a tile's exchange words back into timed operations and checks them against the schedule
 * they should carry out. A running cycle and word index place every operation. The
 * incoming-control changes and sending intervals are then collected in a `ProgramTrace`, which
 * must be started, filled in program order and finished before `check_trace` compares it with the
 * receive events and sender rows. One route keeps the decoded instructions for the caller and for
 * rendering as text; the other traces the words directly and returns only the verdict. Bad
 * programs come back as schedule errors, and differing controls are also logged with their
 * neighbours.
 */
#include "kro_exchange/diagnostic.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>

#include "kro_exchange/words.hpp"
#include "kro_runtime/log.hpp"
#include "kro_runtime/log_events.hpp"
#include "kro_runtime/panic.hpp"

namespace kro_exchange::diagnostic {

namespace {

using words::Kind;
using words::Word;

// Also the limit for word counts and byte addresses, which are stored as u32 like the cycles.
constexpr std::uint32_t kMaxCycle = std::numeric_limits<std::uint32_t>::max();

std::string_view stream_name(IncomingControlStream stream) {
  return stream == IncomingControlStream::Pic ? "Pic" : "Xpic";
}

std::string_view encoding_name(SendEncoding encoding) {
  switch (encoding) {
    case SendEncoding::Explicit:
      return "Explicit";
    case SendEncoding::Offset:
      return "Offset";
    case SendEncoding::Pic:
      return "Pic";
    case SendEncoding::PicPair:
      return "PicPair";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new encoding is not handled.
  return {};
}

void append_control(fmt::memory_buffer& out, const IncomingControl& control) {
  fmt::format_to(std::back_inserter(out), "IncomingControl {{ stream: {}, value: {} }}",
                 stream_name(control.stream), control.value);
}

void append_operation(fmt::memory_buffer& out, const PlanOperation& operation) {
  // `it` and `out` write to the same buffer, so text from `append_control` lands between the
  // pieces written here. The iterator refers to the buffer object rather than its storage and
  // stays valid when the buffer grows.
  const auto it = std::back_inserter(out);
  std::visit(
      [&](const auto& op) {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, Delay>) {
          fmt::format_to(it, "Delay");
        } else if constexpr (std::is_same_v<Op, IncomingControl>) {
          fmt::format_to(it, "IncomingControl(");
          append_control(out, op);
          fmt::format_to(it, ")");
        } else if constexpr (std::is_same_v<Op, Send>) {
          fmt::format_to(it, "Send {{ encoding: {}, words: {}, raw_operand: {}, send_control: ",
                         encoding_name(op.encoding), op.words, op.raw_operand);
          // An absent control differs from control 0: a Pic send has no such field and prints
          // None, while a PicPair that sends nothing prints Some(0).
          if (op.send_control) {
            fmt::format_to(it, "Some({})", *op.send_control);
          } else {
            fmt::format_to(it, "None");
          }
          fmt::format_to(it, ", controls: [");
          for (std::size_t i = 0; i < op.controls.size(); ++i) {
            if (i > 0) fmt::format_to(it, ", ");
            append_control(out, op.controls[i]);
          }
          fmt::format_to(it, "] }}");
        } else if constexpr (std::is_same_v<Op, Sync>) {
          fmt::format_to(it, "Sync({})", op.kind);
        } else if constexpr (std::is_same_v<Op, Return>) {
          fmt::format_to(it, "Return");
        } else {
          // Makes a new alternative of `PlanOperation` a compile error here instead of letting it
          // print as Unknown.
          static_assert(std::is_same_v<Op, Unknown>);
          fmt::format_to(it, "Unknown({})", op.word);
        }
      },
      operation);
}

// Maps one classified instruction to its operation. `second` is read for a PicPair alone and is 0
// for other kinds. A word of unknown kind is kept whole, so the caller decides whether it is an
// error.
PlanOperation decode_operation(Kind kind, Word word, Word second) {
  switch (kind) {
    case Kind::Delay:
      return Delay{};
    case Kind::XpicControl:
      return IncomingControl{IncomingControlStream::Xpic, words::xpic_value(word)};
    case Kind::PicControl:
      return IncomingControl{IncomingControlStream::Pic, words::pic_value(word)};
    case Kind::PicPairSend:
      return Send{
          SendEncoding::PicPair,
          words::send_count_low(word),
          words::send_operand(word),
          static_cast<std::uint8_t>(words::send_control(word)),
          {IncomingControl{IncomingControlStream::Xpic, words::picpair_xpic_value(second)},
           IncomingControl{IncomingControlStream::Pic, words::picpair_pic_value(word, second)}}};
    case Kind::PicSend:
      // The raw operand is the low 18 bits of the word, so it overlaps the control value but lacks
      // word bit 18. The value includes that bit: as the top bit of a PIC value, or as bit 13 of
      // an XPIC value.
      return Send{SendEncoding::Pic,
                  words::send_count_low(word),
                  words::pic_send_raw_operand(word),
                  std::nullopt,
                  {IncomingControl{words::pic_send_selects_pic(word) ? IncomingControlStream::Pic
                                                                     : IncomingControlStream::Xpic,
                                   words::pic_send_value(word)}}};
    case Kind::ExplicitSend:
      return Send{SendEncoding::Explicit,
                  words::send_count_low(word),
                  words::send_operand(word),
                  static_cast<std::uint8_t>(words::send_control(word)),
                  {}};
    case Kind::OffsetSend:
      return Send{SendEncoding::Offset,
                  words::offset_count(word),
                  words::offset_operand(word),
                  static_cast<std::uint8_t>(words::send_control(word)),
                  {}};
    case Kind::Sync:
      return Sync{static_cast<std::uint8_t>(words::sync_kind(word))};
    case Kind::Return:
      return Return{};
    case Kind::Unknown:
      break;
  }
  return Unknown{word};
}

template <class It>
Result<PlanProgramDiagnostic> decode(It it, It end, std::uint64_t count,
                                     std::optional<std::uint32_t> base) {
  // An oversized program stops the process as a caller's mistake, whereas malformed contents are
  // returned as errors below.
  KRO_ASSERT(count <= kMaxCycle, "exchange program word count fits u32");
  PlanProgramDiagnostic diagnostic;
  diagnostic.word_count = static_cast<std::uint32_t>(count);
  // An upper bound: a PicPair turns two words into one instruction.
  diagnostic.instructions.reserve(static_cast<std::size_t>(count));
  // Sync and Return last zero cycles. For Sync(3), a delay of 10, an Explicit send of 64 words and
  // Return, the cycles are 0..0, 0..10, 10..74 and 74..74, giving a horizon of 74.
  std::uint32_t cycle = 0;
  std::uint32_t index = 0;
  while (it != end) {
    const Word word = *it;
    ++it;
    const Kind kind = words::classify(word);
    Word second = 0;
    // The second word has to be consumed here because it is plain data that can look like an
    // instruction. With XPIC value 0x1028 and PIC pointer 0 it is 0x40a00000, which on its own
    // would be classified as a one-cycle delay.
    if (kind == Kind::PicPairSend) {
      if (it == end) return schedule_error("truncated SENDPICP payload");
      second = *it;
      ++it;
    }
    const std::uint32_t duration = words::duration_of(kind, word);
    // Tested before adding, since the sum itself could wrap. A duration is at most 524288 cycles,
    // so the subtraction cannot go below zero.
    if (cycle > kMaxCycle - duration) return schedule_error("diagnostic event horizon overflow");
    std::optional<std::uint32_t> address;
    if (base) {
      // Computed in 64 bits so that an overflow can be seen instead of wrapping. `index` counts
      // words, not instructions: after a PicPair at word 3 the next instruction is word 5, at base
      // + 20.
      const std::uint64_t byte = std::uint64_t{*base} + std::uint64_t{4} * index;
      if (byte > kMaxCycle) return schedule_error("diagnostic row address overflow");
      address = static_cast<std::uint32_t>(byte);
    }
    diagnostic.instructions.push_back(DecodedPlanInstruction{
        decode_operation(kind, word, second), address, index, cycle, cycle + duration});
    cycle += duration;
    index += words::word_count(kind);
  }
  diagnostic.horizon = cycle;
  return diagnostic;
}

// An incoming-control change at a cycle; ordered by (cycle, stream, value).
struct TimedControl {
  std::uint32_t cycle = 0;
  IncomingControl control;

  friend bool operator==(const TimedControl&, const TimedControl&) = default;
  // The defaulted comparison takes members in declaration order, so `cycle` has to stay the first
  // member for the lists to sort by time.
  friend auto operator<=>(const TimedControl&, const TimedControl&) = default;
};

// A half-open range of cycles in which the program sends: `end` is the first cycle after the send,
// so back-to-back sends share a boundary.
struct OutgoingInterval {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  SendEncoding encoding = SendEncoding::Explicit;
};

void append_timed(fmt::memory_buffer& out, const TimedControl& timed) {
  fmt::format_to(std::back_inserter(out), "({}, ", timed.cycle);
  append_control(out, timed.control);
  fmt::format_to(std::back_inserter(out), ")");
}

std::string entry_text(const std::vector<TimedControl>& list, std::size_t index) {
  // The first difference may lie just past the end of the shorter list, where there is no entry to
  // show.
  if (index >= list.size()) return "None";
  fmt::memory_buffer out;
  fmt::format_to(std::back_inserter(out), "Some(");
  append_timed(out, list[index]);
  fmt::format_to(std::back_inserter(out), ")");
  return fmt::to_string(out);
}

// The entries from index - 3 up to, not including, index + 4, clipped to the list.
std::string window_text(const std::vector<TimedControl>& list, std::size_t index) {
  // The inner minimum keeps the unsigned subtraction from wrapping: index 1 starts at 0. Index 5
  // in a list of seven entries shows entries 2 to 6.
  const std::size_t from = std::min(index - std::min<std::size_t>(index, 3), list.size());
  const std::size_t to = std::min(index + 4, list.size());
  fmt::memory_buffer out;
  fmt::format_to(std::back_inserter(out), "[");
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) fmt::format_to(std::back_inserter(out), ", ");
    append_timed(out, list[i]);
  }
  fmt::format_to(std::back_inserter(out), "]");
  return fmt::to_string(out);
}

void log_control_mismatch(std::uint16_t tile, const std::vector<TimedControl>& actual,
                          const std::vector<TimedControl>& expected, std::size_t first) {
  const auto& descriptor = kro_runtime::log_events::encoded_controls_differ;
  // Leaves before the four texts are formatted, so a disabled event costs no string building.
  if (!kro_runtime::log::enabled(descriptor)) return;
  kro_runtime::log::emit(descriptor, tile, first, actual.size(), expected.size(),
                         kro_runtime::log::Debug{entry_text(actual, first)},
                         kro_runtime::log::Debug{entry_text(expected, first)},
                         kro_runtime::log::Debug{window_text(actual, first)},
                         kro_runtime::log::Debug{window_text(expected, first)});
}

// Sorts a list that is sorted up to a few local swaps, as the controls of a program and of a
// schedule are (both run in time order; only the controls of one cycle may be out of order):
// insertion sort while it stays cheap, a full sort otherwise. Equal entries are identical, so
// the result is the same either way.
void sort_nearly_sorted(std::vector<TimedControl>& list) {
  // Counts shifted entries over the whole list, not per element. Once the total exceeds the list
  // length, the work is handed to the full sort, so a badly ordered list does not cost quadratic
  // time.
  std::size_t moves = 0;
  for (std::size_t i = 1; i < list.size(); ++i) {
    if (!(list[i] < list[i - 1])) continue;
    const TimedControl moving = list[i];
    std::size_t j = i;
    while (j > 0 && moving < list[j - 1]) {
      list[j] = list[j - 1];
      --j;
      if (++moves > list.size()) {
        // The entry being moved exists only in `moving` at this point. Without writing it back,
        // the full sort would see its neighbour twice and lose this control.
        list[j] = moving;
        std::sort(list.begin(), list.end());
        return;
      }
    }
    list[j] = moving;
  }
}

// What a program does that its schedule must account for: the incoming-control changes with
// their cycles, and the intervals in which it sends. Also holds the checks' working lists, so
// that one trace can be reused from tile to tile.
struct Payload {
  std::uint32_t start;
  // Starts as the payload's end. `check_trace` then raises it to the furthest end among this
  // payload and those sorted before it.
  std::uint32_t reach;
};

// `start` comes first, then one `add` or `add_word` per instruction in program order, then
// `finish`. `expected` and `payloads` are filled later by `check_trace`; they live here so that
// their storage is reused.
struct ProgramTrace {
  std::vector<TimedControl> actual;
  std::vector<OutgoingInterval> outgoing;
  std::vector<TimedControl> expected;
  std::vector<Payload> payloads;
  // Controls traced so far: `actual` is sized ahead (an instruction switches at most two) and
  // cut to this length when the trace is complete.
  std::size_t controls = 0;

  // Starts a trace of at most `instructions` instructions.
  void start(std::size_t instructions) {
    // The controls are written by index, so room for the worst case must exist beforehand. Entries
    // left from an earlier trace are not cleared; resetting `controls` lets them be overwritten. A
    // word count also works as the bound, since an instruction takes at least one word.
    actual.resize(2 * instructions);
    controls = 0;
    outgoing.clear();
  }
  // Cuts off the unused tail. Left in place, those blank or old entries would be compared with the
  // schedule as if the program had made them.
  void finish() { actual.resize(controls); }

  // What `add` records for the operation `decode_operation` makes of the word(s), without making
  // it.
  void add_word(Kind kind, Word word, Word second, std::uint32_t start_cycle,
                std::uint32_t end_cycle) {
    switch (kind) {
      case Kind::XpicControl:
        // A plain control takes effect when its advance has run out. With advance 9 it lasts 10
        // cycles, so starting at cycle 20 it is recorded at 30.
        actual[controls++] = {end_cycle, {IncomingControlStream::Xpic, words::xpic_value(word)}};
        break;
      case Kind::PicControl:
        actual[controls++] = {end_cycle, {IncomingControlStream::Pic, words::pic_value(word)}};
        break;
      case Kind::PicPairSend:
        // Controls carried by a send switch one cycle after its start, not at its end. A PicPair
        // of 8 words starting at cycle 20 records both changes at 21, while its payload covers
        // 20..28.
        actual[controls++] = {start_cycle + 1,
                              {IncomingControlStream::Xpic, words::picpair_xpic_value(second)}};
        actual[controls++] = {start_cycle + 1,
                              {IncomingControlStream::Pic, words::picpair_pic_value(word, second)}};
        if (words::send_control(word) != 0) {
          outgoing.push_back({start_cycle, end_cycle, SendEncoding::PicPair});
        }
        break;
      case Kind::PicSend:
        actual[controls++] = {start_cycle + 1,
                              {words::pic_send_selects_pic(word) ? IncomingControlStream::Pic
                                                                 : IncomingControlStream::Xpic,
                               words::pic_send_value(word)}};
        // A Pic send carries no send control, so it always sends.
        outgoing.push_back({start_cycle, end_cycle, SendEncoding::Pic});
        break;
      case Kind::ExplicitSend:
        if (words::send_control(word) != 0) {
          outgoing.push_back({start_cycle, end_cycle, SendEncoding::Explicit});
        }
        break;
      case Kind::OffsetSend:
        if (words::send_control(word) != 0) {
          outgoing.push_back({start_cycle, end_cycle, SendEncoding::Offset});
        }
        break;
      // Delay, Sync and Return leave nothing to compare. An unknown word is also skipped, so the
      // caller has to reject it separately.
      default:
        break;
    }
  }

  // Works from a decoded operation and must record the same entries as `add_word`; otherwise
  // `validate_tile_program` and `check_tile_program` could disagree about one program.
  void add(const PlanOperation& operation, std::uint32_t start_cycle, std::uint32_t end_cycle) {
    if (const auto* control = std::get_if<IncomingControl>(&operation)) {
      actual[controls++] = {end_cycle, *control};
    } else if (const auto* send = std::get_if<Send>(&operation)) {
      // A send's controls take effect one cycle after it starts; it lasts at least one cycle,
      // so this does not wrap.
      for (const IncomingControl& control : send->controls) {
        actual[controls++] = {start_cycle + 1, control};
      }
      // Receive-only PicPairs (control 0) send nothing.
      if (send->send_control != std::optional<std::uint8_t>(0)) {
        // A Pic send gets here too: its empty control does not compare equal to an optional
        // holding 0.
        outgoing.push_back({start_cycle, end_cycle, send->encoding});
      }
    }
  }
};

// The checks that follow the horizon: the traced controls against the scheduled events, and the
// traced sends against the placed payloads.
Result<void> check_trace(std::uint16_t tile, const Chunked<ScheduledSenderRow>& sender_rows,
                         const Chunked<ReceiveEvent>& receive_events, ProgramTrace& trace) {
  std::vector<TimedControl>& actual = trace.actual;
  const std::vector<OutgoingInterval>& outgoing = trace.outgoing;
  std::vector<TimedControl>& expected = trace.expected;
  // One entry per event. The loop below overwrites every slot, so values left from a previous tile
  // do not matter.
  expected.resize(static_cast<std::size_t>(receive_events.len()));
  std::size_t e = 0;
  for (const ReceiveEvent& event : receive_events) {
    if (is_xpic_kind(event.kind)) {
      // Masking drops the advance field, which the encoder rewrites and which therefore cannot be
      // compared; timing is compared through `cycle`. The control 0x64024640, with advance 9,
      // leaves 0x640.
      expected[e++] = {event.cycle,
                       {IncomingControlStream::Xpic, event.control & words::kXpicValueMask}};
    } else {
      expected[e++] = {event.cycle,
                       {IncomingControlStream::Pic, event.control & words::kPicValueMask}};
    }
  }

  // Program and schedule may list the controls of one cycle in different orders. Sorting both
  // removes that difference, while a control that occurs twice must still occur twice on the other
  // side.
  sort_nearly_sorted(actual);
  sort_nearly_sorted(expected);
  const auto [actual_at, expected_at] =
      std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  // The comparison stops at the end of the shorter list, so a missing or extra control at the tail
  // shows up as just one iterator short of its end. Both have to be tested.
  if (actual_at != actual.end() || expected_at != expected.end()) {
    log_control_mismatch(tile, actual, expected,
                         static_cast<std::size_t>(actual_at - actual.begin()));
    return schedule_error("encoded incoming-control mismatch");
  }

  // Sends run one after another, so the intervals are ordered by start and by end.
  for (const ScheduledSenderRow& row : sender_rows) {
    // Finds the first send that ends after the payload starts. The binary search depends on the
    // sends being in time order.
    auto it = std::partition_point(
        outgoing.begin(), outgoing.end(),
        [&](const OutgoingInterval& interval) { return interval.end <= row.payload_start; });
    if (it == outgoing.end() || it->start >= row.payload_end) {
      return schedule_error("encoded sender interval mismatch");
    }
    // Follows the sends through the payload without a gap. Payload 100..180 passes with sends
    // 100..164 and 164..180. A second send starting at 165 fails, as does a first send starting at
    // 99 or a last one ending at 181. An empty payload is always a mismatch.
    std::uint32_t reached = row.payload_start;
    for (; it != outgoing.end() && it->start < row.payload_end; ++it) {
      if (it->start != reached) return schedule_error("encoded sender interval mismatch");
      reached = it->end;
    }
    if (reached != row.payload_end) return schedule_error("encoded sender interval mismatch");
  }

  // An interval lies inside some payload when, among the payloads starting at or before it, the
  // furthest-reaching one ends at or after it.
  std::vector<Payload>& payloads = trace.payloads;
  // The loop above shows that every scheduled payload is sent; from here on the reverse is
  // checked, that nothing else is sent.
  payloads.clear();
  payloads.reserve(static_cast<std::size_t>(sender_rows.len()));
  for (const ScheduledSenderRow& row : sender_rows) {
    payloads.push_back({row.payload_start, row.payload_end});
  }
  // The builder keeps its rows sorted, so the sort is mostly a check.
  const auto by_start = [](const Payload& a, const Payload& b) { return a.start < b.start; };
  if (!std::is_sorted(payloads.begin(), payloads.end(), by_start)) {
    // Payloads with equal starts may end up in any order, because the lookup below takes the last
    // of them and its `reach` covers the others.
    std::sort(payloads.begin(), payloads.end(), by_start);
  }
  for (std::size_t i = 1; i < payloads.size(); ++i) {
    // Needed when a long payload encloses a later one. For 0..100 and 10..20 both reaches become
    // 100, so a send at 50..60 is accepted although the payload that started last ends at 20.
    payloads[i].reach = std::max(payloads[i].reach, payloads[i - 1].reach);
  }
  for (const OutgoingInterval& interval : outgoing) {
    const auto after = std::partition_point(
        payloads.begin(), payloads.end(),
        [&](const Payload& payload) { return payload.start <= interval.start; });
    // The first test catches a send before any payload has started, which includes a tile without
    // sender rows. It also guards `std::prev`, which needs an element before `after`.
    if (after == payloads.begin() || std::prev(after)->reach < interval.end) {
      return schedule_error("unexpected encoded outgoing interval");
    }
  }
  return {};
}

Result<PlanProgramDiagnostic> validate(std::uint16_t tile, std::uint32_t horizon,
                                       const Chunked<ScheduledSenderRow>& sender_rows,
                                       const Chunked<ReceiveEvent>& receive_events,
                                       Result<PlanProgramDiagnostic> decoded) {
  // A decoding error is passed on unchanged, before the program is accessed.
  if (!decoded) return decoded;
  const PlanProgramDiagnostic& program = *decoded;
  if (program.horizon != horizon) return schedule_error("encoded tile horizon mismatch");
  for (const DecodedPlanInstruction& instruction : program.instructions) {
    // An unknown word lasts zero cycles and adds nothing to the trace, so neither the horizon test
    // nor `check_trace` would notice it.
    if (std::holds_alternative<Unknown>(instruction.operation)) {
      return schedule_error("unknown encoded exchange instruction");
    }
  }
  ProgramTrace trace;
  trace.start(program.instructions.size());
  for (const DecodedPlanInstruction& instruction : program.instructions) {
    trace.add(instruction.operation, instruction.start_cycle, instruction.end_cycle);
  }
  trace.finish();
  if (auto ok = check_trace(tile, sender_rows, receive_events, trace); !ok) {
    return std::unexpected(ok.error());
  }
  // `decoded` is a by-value parameter, so returning it moves the instruction list instead of
  // copying it.
  return decoded;
}

}  // namespace

IncomingControls::IncomingControls(std::initializer_list<IncomingControl> controls) {
  // Going through `push_back` applies its capacity check to the list as well.
  for (const IncomingControl& control : controls) push_back(control);
}

void IncomingControls::push_back(const IncomingControl& control) {
  KRO_ASSERT(size_ < items_.size(), "a send switches at most two incoming controls");
  items_[size_++] = control;
}

std::string debug_text(const PlanOperation& operation) {
  fmt::memory_buffer out;
  append_operation(out, operation);
  return fmt::to_string(out);
}

std::string debug_text(const IncomingControl& control) {
  fmt::memory_buffer out;
  append_control(out, control);
  return fmt::to_string(out);
}

// Writes one line per instruction. Without a base address, a Return at word 3 and cycle 74 reads
// `word+3 cycles=74..74 Return`; with one, the line begins with the address in at least five
// hexadecimal digits.
std::string PlanProgramDiagnostic::render() const {
  fmt::memory_buffer out;
  const auto it = std::back_inserter(out);
  for (const DecodedPlanInstruction& instruction : instructions) {
    if (instruction.address) {
      fmt::format_to(it, "0x{:05x}", *instruction.address);
    } else {
      fmt::format_to(it, "word+{}", instruction.word_index);
    }
    fmt::format_to(it, " cycles={}..{} ", instruction.start_cycle, instruction.end_cycle);
    append_operation(out, instruction.operation);
    out.push_back('\n');
  }
  return fmt::to_string(out);
}

Result<PlanProgramDiagnostic> diagnose_plan_program(std::span<const std::uint32_t> words,
                                                    std::optional<std::uint32_t> base) {
  return decode(words.begin(), words.end(), words.size(), base);
}

Result<PlanProgramDiagnostic> diagnose_plan_program(const Chunked<std::uint32_t>& words,
                                                    std::optional<std::uint32_t> base) {
  return decode(words.begin(), words.end(), words.len(), base);
}

// Reaches the same verdict as `validate_tile_program` from the words alone, for callers that do
// not need the decoded instructions.
Result<void> check_tile_program(std::uint16_t tile, std::uint32_t horizon,
                                const Chunked<ScheduledSenderRow>& sender_rows,
                                const Chunked<ReceiveEvent>& receive_events,
                                std::span<const std::uint32_t> words) {
  // The decoding of `decode` without keeping the instructions.
  KRO_ASSERT(words.size() <= kMaxCycle, "exchange program word count fits u32");
  // Keeps its storage between calls, so checking many tiles rarely allocates. Each thread has its
  // own trace. A call that returns early leaves it unfinished, which is harmless because `start`
  // resets it.
  thread_local ProgramTrace trace;
  trace.start(words.size());
  // Remembered rather than reported at once, so that errors keep the order used in `validate`:
  // truncation or overflow first, then the horizon, then unknown words.
  bool unknown = false;
  std::uint32_t cycle = 0;
  for (std::size_t i = 0; i < words.size();) {
    const Word word = words[i++];
    const Kind kind = words::classify(word);
    Word second = 0;
    if (kind == Kind::PicPairSend) {
      if (i == words.size()) return schedule_error("truncated SENDPICP payload");
      second = words[i++];
    }
    const std::uint32_t duration = words::duration_of(kind, word);
    if (cycle > kMaxCycle - duration) return schedule_error("diagnostic event horizon overflow");
    if (kind == Kind::Unknown) unknown = true;
    trace.add_word(kind, word, second, cycle, cycle + duration);
    cycle += duration;
  }
  trace.finish();
  if (cycle != horizon) return schedule_error("encoded tile horizon mismatch");
  if (unknown) return schedule_error("unknown encoded exchange instruction");
  return check_trace(tile, sender_rows, receive_events, trace);
}

Result<PlanProgramDiagnostic> validate_tile_program(std::uint16_t tile, std::uint32_t horizon,
                                                    const Chunked<ScheduledSenderRow>& sender_rows,
                                                    const Chunked<ReceiveEvent>& receive_events,
                                                    std::span<const std::uint32_t> words) {
  // The checks do not use addresses, and without a base the decoder cannot fail on an address
  // overflow.
  return validate(tile, horizon, sender_rows, receive_events,
                  diagnose_plan_program(words, std::nullopt));
}

Result<PlanProgramDiagnostic> validate_tile_program(std::uint16_t tile, std::uint32_t horizon,
                                                    const Chunked<ScheduledSenderRow>& sender_rows,
                                                    const Chunked<ReceiveEvent>& receive_events,
                                                    const Chunked<std::uint32_t>& words) {
  return validate(tile, horizon, sender_rows, receive_events,
                  diagnose_plan_program(words, std::nullopt));
}

}  // namespace kro_exchange::diagnostic
