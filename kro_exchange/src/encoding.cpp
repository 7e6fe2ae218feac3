#include "kro_exchange/encoding.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <vector>

#include "kro_exchange/program_records.hpp"
#include "kro_exchange/words.hpp"

namespace kro_exchange::encoding {
namespace {

// events[start, end) as one contiguous slice (the record encoders take slices): in place when
// the events lie in one chunk, else copied into `buffer`.
std::span<const ReceiveEvent> event_slice(const Chunked<ReceiveEvent>& events, std::uint64_t start,
                                          std::uint64_t end, std::vector<ReceiveEvent>& buffer) {
  KRO_ASSERT(start <= end && end <= events.len(),
             "assertion failed: range.start <= range.end && range.end <= self.len");
  if (start == end) return {};
  if (const auto in_place = events.contiguous(start, end); !in_place.empty()) return in_place;
  buffer.clear();
  events.append_range(start, end, buffer);
  return buffer;
}

// A plain word list, for an encoding that is not kept.
struct VectorWords {
  std::vector<std::uint32_t>& words;

  void push(std::uint32_t word) { words.push_back(word); }
  void extend(const std::array<std::uint32_t, 2>& pair) {
    words.push_back(pair[0]);
    words.push_back(pair[1]);
  }
  std::uint64_t len() const { return words.size(); }
};

// First index at or after `from` whose event lies after `cycle`.
std::uint64_t events_through(const Chunked<ReceiveEvent>& events, std::uint64_t from,
                             std::uint32_t cycle) {
  while (from < events.len() && events[from].cycle <= cycle) ++from;
  return from;
}

// Whether encoding may resume at `c`: everything encoded before it is exactly what a fresh
// encoding of the current rows and events would write, and what comes next depends only on
// state the checkpoint holds.
bool usable(const Checkpoint& c, const Chunked<ScheduledSenderRow>& rows,
            const Chunked<ReceiveEvent>& events, std::uint32_t horizon) {
  const std::uint64_t w = c.rows_done;
  const std::uint64_t v = c.events_done;
  const std::uint32_t g = w < rows.len() ? rows[w].payload_start : horizon;
  if (g < c.cycle) return false;
  if (v < events.len() && !(c.cycle < events[v].cycle)) return false;
  if (v > 0 && !(events[v - 1].cycle < g)) return false;
  if (c.pair) {
    // The PicPair before the checkpoint was cut at this bound; it must still be the bound.
    const std::uint32_t limit = v < events.len() ? std::min(g, events[v].cycle - 1) : g;
    if (c.limit != limit) return false;
  }
  return true;
}

}  // namespace

namespace {

// Three events in one cycle, or two that are not a pointer with a source selection or teardown,
// from index `from` on.
Result<void> check_simultaneous_events(const Chunked<ReceiveEvent>& events, std::uint64_t from) {
  // Each event against the one before it in its cycle.
  const ReceiveEvent* before = nullptr;
  std::uint64_t same = 0;  // events before this one in its cycle
  for (std::uint64_t i = from; i < events.len(); ++i) {
    const ReceiveEvent& event = events[i];
    if (before != nullptr && before->cycle == event.cycle) {
      if (++same > 1 || !is_allowed_simultaneous_pair(before->kind, event.kind))
        return schedule_error("incompatible simultaneous receive controls");
    } else {
      same = 0;
    }
    before = &event;
  }
  return {};
}

// Encodes rows from `w` and events from `v` on, starting at cycle `cur`, then the remaining events
// up to the horizon and Return. Checkpoints are recorded when a list for them is given.
template <WordSink W>
Result<void> encode_from(W& words, Chunked<Checkpoint>* checkpoints,
                         const Chunked<ScheduledSenderRow>& rows,
                         const Chunked<ReceiveEvent>& events, std::uint32_t horizon,
                         std::uint64_t w, std::uint64_t v, std::uint32_t cur) {
  const std::uint64_t n_rows = rows.len();
  const std::uint64_t n_events = events.len();
  thread_local std::vector<ReceiveEvent> buffer;
  std::optional<CheckpointSink> sink;
  for (; w < n_rows; ++w) {
    const ScheduledSenderRow& row = rows[w];
    std::uint64_t upto = events_through(events, v, row.payload_start);
    if (checkpoints != nullptr) sink.emplace(CheckpointSink{*checkpoints, w, v});
    if (auto r = append_receive_events_record(words, cur, event_slice(events, v, upto, buffer),
                                              row.payload_start, true, sink ? &*sink : nullptr);
        !r)
      return std::unexpected(r.error());
    v = upto;

    upto = events_through(events, v, row.payload_end);
    if (auto r = append_sender_message(words, cur, row, event_slice(events, v, upto, buffer)); !r)
      return std::unexpected(r.error());
    v = upto;
    if (checkpoints != nullptr) {
      if (const auto c = checkpoint_at(false, 0, w + 1, v, words.len(), cur)) checkpoints->push(*c);
    }
  }

  if (checkpoints != nullptr) sink.emplace(CheckpointSink{*checkpoints, n_rows, v});
  if (auto r = append_receive_events_record(words, cur, event_slice(events, v, n_events, buffer),
                                            horizon, true, sink ? &*sink : nullptr);
      !r)
    return std::unexpected(r.error());
  words.push(words::kReturn);
  return {};
}

}  // namespace

Result<EncodedSchedule> build_scheduled_program(const Chunked<ScheduledSenderRow>& rows,
                                                const Chunked<ReceiveEvent>& events,
                                                std::uint32_t horizon,
                                                const std::optional<EncodingBase>& base) {
  const std::uint64_t n_rows = rows.len();
  const std::uint64_t n_events = events.len();

  // Clean prefix of the events, never splitting a group of simultaneous events. A base without
  // an encoding vouches for no event, so every event is checked.
  const bool has_base = base && base->schedule;
  std::uint64_t e = 0;
  if (has_base) {
    e = std::min(n_events, base->events_clean);
    while (e > 0 && e < n_events && events[e - 1].cycle == events[e].cycle) --e;
  }
  if (auto ok = check_simultaneous_events(events, e); !ok) return std::unexpected(ok.error());

  EncodedSchedule out;
  std::uint64_t w = 0;
  std::uint64_t v = 0;
  std::uint32_t cur = 0;
  if (has_base && !base->schedule->checkpoints.is_empty()) {
    const Chunked<Checkpoint>& checkpoints = base->schedule->checkpoints;
    const std::uint64_t rows_clean = std::min(base->rows_clean, n_rows);
    // Checkpoints advance monotonically, so the candidates within the clean prefixes form a
    // prefix of the list; try them from the last one back.
    std::uint64_t k = checkpoints.partition_point(
        [&](const Checkpoint& c) { return c.rows_done <= rows_clean && c.events_done <= e; });
    for (; k > 0; --k) {
      const Checkpoint& c = checkpoints[k - 1];
      if (!usable(c, rows, events, horizon)) continue;
      out.words = base->schedule->words.prefix(c.words_len);
      out.checkpoints = checkpoints.prefix(k);
      w = c.rows_done;
      v = c.events_done;
      cur = c.cycle;
      break;
    }
  }

  if (auto r = encode_from(out.words, &out.checkpoints, rows, events, horizon, w, v, cur); !r)
    return std::unexpected(r.error());
  return out;
}

Result<void> encode_program_words(const Chunked<ScheduledSenderRow>& rows,
                                  const Chunked<ReceiveEvent>& events, std::uint32_t horizon,
                                  std::vector<std::uint32_t>& words) {
  if (auto ok = check_simultaneous_events(events, 0); !ok) return std::unexpected(ok.error());
  VectorWords sink{words};
  return encode_from(sink, nullptr, rows, events, horizon, 0, 0, 0);
}

}  // namespace kro_exchange::encoding
