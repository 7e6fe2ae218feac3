/*
 * Recovers cycle timing from encoded rows and moves a receive row to its place in a schedule. Rows
 * are walked word by word from a base cycle, each word starting where the previous one ended. For
 * a receive row the walk first lists the control events, then sorts them into source, teardown,
 * pointer and format cycles while rejecting duplicates and incomplete sets. The window functions
 * take that timing, add an offset, drop controls that the tile's incoming state makes redundant,
 * and return the remaining events in cycle order.
 */
#include "kro_exchange/row_timing.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "kro_exchange/words.hpp"

namespace kro_exchange {
namespace {

using words::Kind;
using words::Word;

// Index of the first Return among row[1..8]; 0 when there is none.
std::size_t find_return(const Row& row) {
  for (std::size_t i = 1; i < row.size(); ++i)
    if (row[i] == words::kReturn) return i;
  // Slot 0 holds the entry sync, so 0 can never be a real Return position.
  return 0;
}

// The paired bit and the tile select are tested separately, because a teardown is just a reserved
// select value and can occur with or without pairing.
ReceiveEventKind xpic_kind(std::uint32_t value) {
  const bool paired = (value & words::kXpicPairedBit) != 0;
  const bool teardown = (value & words::kTileSelectMask) == words::kTeardownSelect;
  if (paired) return teardown ? ReceiveEventKind::PairedTeardown : ReceiveEventKind::PairedSource;
  return teardown ? ReceiveEventKind::Teardown : ReceiveEventKind::Source;
}

// A pointer is always reported as Pointer here, since one word cannot tell whether its row is
// paired; receive_row_timing_into retags it once the whole row is known.
ReceiveEventKind pic_kind(std::uint32_t value) {
  return (value & words::kPicFormatBit) != 0 ? ReceiveEventKind::Format : ReceiveEventKind::Pointer;
}

// Stable: equal cycles keep their row order. Lists hold at most eight events.
void insertion_sort_by_cycle(ReceiveEventList& events) {
  for (std::size_t i = 1; i < events.size(); ++i) {
    const ReceiveEvent moving = events[i];
    std::size_t j = i;
    while (j > 0 && events[j - 1].cycle > moving.cycle) {
      events[j] = events[j - 1];
      --j;
    }
    events[j] = moving;
  }
}

}  // namespace

// The payload range runs from the start of the first send to the end of the last, so any gap
// between sends counts as payload. Words lasting 100, 64 and 36 cycles from base 0, the last two
// being sends, give payload 100 to 200. The third value is the cycle at which the row reaches its
// Return.
Result<SenderRowTiming> sender_row_timing(const Row& row, std::uint32_t base) {
  if (row[0] != words::kSync3) return schedule_error("sender row entry");
  const std::size_t ret = find_return(row);
  if (ret == 0) return schedule_error("sender row return");

  std::uint32_t t = base;
  std::uint32_t payload_start = 0;
  std::uint32_t payload_end = 0;
  bool has_payload = false;
  for (std::size_t i = 1; i < ret;) {
    const Word w = row[i];
    const Kind kind = words::classify(w);
    std::uint32_t end = 0;
    if (__builtin_add_overflow(t, words::duration_of(kind, w), &end))
      return schedule_error("sender event horizon overflow");
    if (words::is_payload_send(kind)) {
      if (!has_payload) payload_start = t;
      payload_end = end;
      has_payload = true;
    }
    t = end;
    // A PicPair's second word is data, not an instruction.
    i += words::word_count(kind);
  }
  if (!has_payload) return schedule_error("sender payload");
  return SenderRowTiming{payload_start, payload_end, t};
}

Result<ReceiveRowTiming> receive_row_timing(const Row& row, std::uint32_t base) {
  ReceiveRowTiming timing;
  if (auto ok = receive_row_timing_into(row, base, timing); !ok) return std::unexpected(ok.error());
  return timing;
}

// Fills a caller-owned timing so that it can be reused. The entry and Return checks come before
// the reset and leave it untouched, but a later error leaves it partly filled, so its contents
// count only on success.
Result<void> receive_row_timing_into(const Row& row, std::uint32_t base, ReceiveRowTiming& timing) {
  if (row[0] != words::kSync3) return schedule_error("receive row entry");
  const std::size_t ret = find_return(row);
  if (ret == 0) return schedule_error("receive row return");

  timing.events.clear();
  timing.teardown.reset();
  timing.source.reset();
  timing.paired_start.reset();
  timing.paired_end.reset();
  timing.pointer.reset();
  timing.address.reset();
  timing.horizon = 0;
  timing.paired = false;
  std::uint32_t t = base;
  for (std::size_t i = 1; i < ret;) {
    const Word w = row[i];
    const Kind kind = words::classify(w);
    std::uint32_t end = 0;
    if (__builtin_add_overflow(t, words::duration_of(kind, w), &end))
      return schedule_error("receive event horizon overflow");
    switch (kind) {
      case Kind::XpicControl:
        // A control takes effect when its advance has run out, so the event is stamped with the
        // end of the word and not its start.
        timing.events.push_back({end, w, xpic_kind(words::xpic_value(w))});
        break;
      case Kind::PicControl:
        timing.events.push_back({end, w, pic_kind(words::pic_value(w))});
        break;
      case Kind::PicPairSend: {
        // Both controls take effect one cycle after the send starts.
        if (t == 0xffffffffu) return schedule_error("receive event horizon overflow");
        // The index stays inside the row: i is below ret, so i + 1 is at most ret.
        const Word second = row[i + 1];
        const std::uint32_t xpic_value = words::picpair_xpic_value(second);
        const std::uint32_t pic_value = words::picpair_pic_value(w, second);
        // The two values are rebuilt as standalone control words, so later steps need not know
        // that they came from one packed send.
        timing.events.push_back({t + 1, words::kXpicBase | xpic_value, xpic_kind(xpic_value)});
        timing.events.push_back({t + 1, words::kPicBase | pic_value, pic_kind(pic_value)});
        break;
      }
      default:
        break;
    }
    t = end;
    i += words::word_count(kind);
  }

  // Each role may be filled once per row, since the timing has a single slot for each cycle.
  for (const ReceiveEvent& event : timing.events) {
    switch (event.kind) {
      case ReceiveEventKind::Source:
      case ReceiveEventKind::PairedSource:
        if (timing.source) return schedule_error("multiple receive sources");
        timing.source = event.cycle;
        break;
      case ReceiveEventKind::Teardown:
      case ReceiveEventKind::PairedTeardown:
        if (timing.teardown) return schedule_error("multiple receive teardowns");
        timing.teardown = event.cycle;
        break;
      case ReceiveEventKind::Pointer:
      case ReceiveEventKind::PairedPointer:
        if (timing.pointer) return schedule_error("multiple receive pointers");
        timing.pointer = event.cycle;
        // The pointer field counts 4-byte words, and the mask keeps a word-aligned 20-bit byte
        // address: a field of 0x100 becomes 0x400.
        timing.address = ((event.control & words::kPicPointerMask) * 4) & 0xffffc;
        break;
      case ReceiveEventKind::Format: {
        const std::uint32_t value = event.control & words::kPicPointerMask;
        // A format value of 1 or 2 opens the paired format and 0 closes it.
        if (value == 1 || value == 2) {
          if (timing.paired_start) return schedule_error("multiple paired format starts");
          timing.paired_start = event.cycle;
        } else if (value == 0) {
          if (timing.paired_end) return schedule_error("multiple paired format ends");
          timing.paired_end = event.cycle;
        } else {
          return schedule_error("paired receive format value");
        }
        break;
      }
    }
  }

  // A format start is what makes a row paired. Without one, paired controls have nothing to belong
  // to, and both an ordinary source and a teardown are required.
  if (!timing.paired_start) {
    for (const ReceiveEvent& event : timing.events)
      if (event.kind == ReceiveEventKind::PairedSource ||
          event.kind == ReceiveEventKind::PairedTeardown)
        return schedule_error("incomplete paired receive format");
    if (!timing.source || !timing.teardown)
      return schedule_error("incomplete ordinary receive mux");
    timing.paired = false;
  } else {
    // Source and teardown stay optional here, because a tile of a pair may follow the paired
    // format without selecting a source itself.
    if (!timing.paired_end) return schedule_error("incomplete paired receive format");
    // Retagging keeps the pointer from being dropped as a continuation in
    // scheduled_receive_window_into, which skips only the Pointer kind.
    for (ReceiveEvent& event : timing.events)
      if (event.kind == ReceiveEventKind::Pointer) event.kind = ReceiveEventKind::PairedPointer;
    timing.paired = true;
  }
  timing.horizon = t;
  return {};
}

Result<ScheduledReceiverWindow> scheduled_receive_window(
    ReceiveRowTiming timing, std::uint32_t offset, std::uint32_t count,
    const std::optional<IncomingState>& state) {
  ScheduledReceiverWindow window;
  if (auto ok = scheduled_receive_window_into(timing, offset, count, state, window); !ok) {
    return std::unexpected(ok.error());
  }
  return window;
}

// The row supplies the shape and count supplies the length: source and payload ends are computed
// from count. The window is written step by step, so after an error its contents must not be used.
Result<void> scheduled_receive_window_into(const ReceiveRowTiming& timing, std::uint32_t offset,
                                           std::uint32_t count,
                                           const std::optional<IncomingState>& state,
                                           ScheduledReceiverWindow& window) {
  // Every cycle of the row moves by `offset`; none may wrap, so neither may the latest.
  std::uint32_t latest = timing.horizon;
  for (const ReceiveEvent& event : timing.events) latest = std::max(latest, event.cycle);
  for (const std::optional<std::uint32_t>* cycle :
       {&timing.teardown, &timing.source, &timing.paired_start, &timing.paired_end,
        &timing.pointer}) {
    if (*cycle) latest = std::max(latest, **cycle);
  }
  // Subtracting on the right avoids wrapping in the check itself. With offset 0x10 the limit is
  // 0xffffffef, so a latest cycle of 0xfffffff0 is refused, while 0xffffffef just fits.
  if (latest > std::numeric_limits<std::uint32_t>::max() - offset) {
    return schedule_error("receive offset overflow");
  }
  const auto shifted = [offset](const std::optional<std::uint32_t>& cycle) {
    return cycle ? std::optional<std::uint32_t>(*cycle + offset) : std::nullopt;
  };
  const std::optional<std::uint32_t> source = shifted(timing.source);
  const std::optional<std::uint32_t> paired_start = shifted(timing.paired_start);
  const std::optional<std::uint32_t> pointer = shifted(timing.pointer);
  const std::uint32_t row_horizon = timing.horizon + offset;

  window.events.clear();
  window.continues_paired_format = false;
  // A paired row without its own source selection begins to receive at its format start, so that
  // cycle stands in for the source.
  if (source) {
    window.source = *source;
  } else if (paired_start) {
    window.source = *paired_start;
  } else {
    return schedule_error("receive source timing");
  }
  if (__builtin_add_overflow(window.source, count, &window.source_end))
    return schedule_error("receive source timing overflow");

  // The tile's paired format carries on when this row starts the same format exactly where the
  // previous one would have ended: that format-end and this format-start cancel out.
  std::size_t format_start_index = timing.events.size();
  if (timing.paired_start) {
    for (std::size_t i = 0; i < timing.events.size(); ++i) {
      if (timing.events[i].kind == ReceiveEventKind::Format &&
          timing.events[i].cycle == *timing.paired_start) {
        format_start_index = i;
        break;
      }
    }
  }
  bool continues_format = false;
  // Both sides must be schedule cycles, so the previous format end is compared with the shifted
  // start. The format value must match too, as a different value needs its own start event.
  if (format_start_index < timing.events.size() && state && state->paired_format) {
    const std::uint32_t value = timing.events[format_start_index].control & words::kPicPointerMask;
    continues_format = state->format_value == value && state->format_end == paired_start;
  }

  // An ordinary receive into the memory right after the previous one needs no new pointer.
  bool continues_pointer = false;
  // With a previous address_end of 0x1040, a row whose pointer address is also 0x1040 continues
  // it. Paired receives on either side rule this out.
  if (state && !timing.paired && !state->paired) {
    continues_pointer =
        timing.address ? state->address_end == timing.address : !state->address_end.has_value();
  }

  // The pointer cycle is needed even if its event is dropped below, because payload_end is
  // measured from it.
  if (!pointer) return schedule_error("receive pointer event");
  window.pointer = *pointer;
  if (__builtin_add_overflow(window.pointer, count, &window.payload_end))
    return schedule_error("receive payload timing overflow");

  // The horizon was shifted (and checked) with the other cycles above, so no wrap is left here.
  const std::uint32_t end = std::max(window.source_end, window.payload_end);
  window.horizon = std::max(end, row_horizon);

  for (std::size_t i = 0; i < timing.events.size(); ++i) {
    ReceiveEvent event = timing.events[i];
    event.cycle += offset;
    // An ordinary teardown follows the requested count, not the row's own spacing: a source at 213
    // with count 8 is torn down at 221. The other events, including a paired teardown, only move
    // by the offset.
    if (event.kind == ReceiveEventKind::Teardown) event.cycle = window.source_end;
    if (continues_pointer && event.kind == ReceiveEventKind::Pointer) continue;
    // Only the format start is left out; continues_paired_format tells the caller that this
    // happened.
    if (continues_format && i == format_start_index) continue;
    window.events.push_back(event);
  }
  // Moving the teardown can put it on the other side of the pointer, and the check below compares
  // neighbours only, so the list must be sorted first.
  insertion_sort_by_cycle(window.events);
  for (std::size_t i = 0; i + 1 < window.events.size(); ++i) {
    const ReceiveEvent& a = window.events[i];
    const ReceiveEvent& b = window.events[i + 1];
    if (a.cycle != b.cycle) continue;
    // A packed word carries just one XPIC and one PIC control, so three events in one cycle cannot
    // be encoded, whatever their kinds.
    const bool third = i + 2 < window.events.size() && window.events[i + 2].cycle == a.cycle;
    if (third || !is_allowed_simultaneous_pair(a.kind, b.kind))
      return schedule_error("incompatible simultaneous receive controls");
  }

  window.address = timing.address;
  window.continues_paired_format = continues_format;
  return {};
}

}  // namespace kro_exchange
