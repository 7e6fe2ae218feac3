#include "kro_exchange/phase_program_builder.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <ranges>

#include "kro_exchange/diagnostic.hpp"
#include "kro_exchange/words.hpp"
#include "kro_runtime/panic.hpp"
#include "kro_runtime/parallel.hpp"

namespace kro_exchange {
namespace {

constexpr std::uint32_t kMaxCycle = std::numeric_limits<std::uint32_t>::max();

std::uint32_t positive_difference(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

bool contains(std::span<const std::uint16_t> tiles, std::uint16_t tile) {
  return std::find(tiles.begin(), tiles.end(), tile) != tiles.end();
}

// One pass over a transfer's receivers that tells, in constant time, whether a tile came up
// before in it: a broadcast names over a thousand receivers, and searching the ones before each
// of them cost more than placing the transfer.
class RepeatedTiles {
 public:
  RepeatedTiles() {
    if (++generation() == 0) {
      std::fill(stamps().begin(), stamps().end(), 0);
      generation() = 1;
    }
  }
  bool seen(std::uint16_t tile) {
    std::vector<std::uint32_t>& stamp = stamps();
    if (tile >= stamp.size()) stamp.resize(std::size_t{tile} + 1, 0);
    if (stamp[tile] == generation()) return true;
    stamp[tile] = generation();
    return false;
  }

 private:
  static std::vector<std::uint32_t>& stamps() {
    thread_local std::vector<std::uint32_t> per_thread;
    return per_thread;
  }
  static std::uint32_t& generation() {
    thread_local std::uint32_t per_thread = 0;
    return per_thread;
  }
};

// Index of the first event at or after `cycle`.
std::uint64_t first_event_at_or_after(const Chunked<ReceiveEvent>& events, std::uint64_t cycle) {
  return events.partition_point([cycle](const ReceiveEvent& e) { return e.cycle < cycle; });
}

// Index after the last event at or before `cycle`: where an event of that cycle is inserted.
std::uint64_t first_event_after(const Chunked<ReceiveEvent>& events, std::uint32_t cycle) {
  return events.partition_point([cycle](const ReceiveEvent& e) { return e.cycle <= cycle; });
}

// Index of the first lent window that ends after `cycle`.
std::uint64_t first_window_ending_after(const Chunked<BorrowedTransmitWindow>& windows,
                                        std::uint32_t cycle) {
  return windows.partition_point(
      [cycle](const BorrowedTransmitWindow& w) { return w.end <= cycle; });
}

// Whether [start, end) overlaps a placed payload or a lent window of `tile`.
bool transmit_overlaps(const TileProgramSchedule& tile, std::uint32_t start, std::uint32_t end) {
  const auto& placed = tile.sender_rows;
  const std::uint64_t r = placed.partition_point(
      [start](const ScheduledSenderRow& row) { return row.payload_end <= start; });
  if (r < placed.len() && placed[r].payload_start < end) return true;
  const std::uint64_t b = first_window_ending_after(tile.borrowed, start);
  return b < tile.borrowed.len() && tile.borrowed[b].start < end;
}

bool is_format_end(const ReceiveEvent& e) {
  return e.kind == ReceiveEventKind::Format && (e.control & words::kPicPointerMask) == 0;
}

// Which teardown of the tile's previous receive the new receive takes over: the teardown moves
// to the new stream's end, so the old one is removed when the new source starts right there.
std::optional<ReceiveEventKind> superseded_teardown(const IncomingState& state,
                                                    const ReceiveRowTiming& timing,
                                                    const ScheduledReceiverWindow& window) {
  if (window.source != state.source_end) return std::nullopt;
  if (!state.paired && !timing.paired) return ReceiveEventKind::Teardown;
  if (state.paired && window.continues_paired_format) return ReceiveEventKind::PairedTeardown;
  return std::nullopt;
}

// An existing event that placing the window removes from the tile.
bool removed_by_window(const ReceiveEvent& existing, const std::optional<IncomingState>& state,
                       const ReceiveRowTiming& timing, const ScheduledReceiverWindow& window) {
  if (!state) return false;
  if (window.continues_paired_format && state->format_end && existing.cycle == *state->format_end &&
      is_format_end(existing)) {
    return true;
  }
  const auto teardown = superseded_teardown(*state, timing, window);
  return teardown && existing.cycle == state->source_end && existing.kind == *teardown;
}

// Whether an event of the window clashes with what the tile already does at that cycle: another
// control that stays and cannot share the cycle, or one of the tile's sends starting at the
// event's cycle or one cycle before it (a send's first word cannot carry a control).
bool window_clashes(const TileProgramSchedule& tile, const ReceiveRowTiming& timing,
                    const ScheduledReceiverWindow& window) {
  const auto& events = tile.receive_events;
  const auto& rows = tile.sender_rows;
  // Most receives land after everything the tile already does.
  if (window.events.empty()) return false;
  const std::uint32_t first = window.events[0].cycle;
  if ((events.is_empty() || events.back().cycle < first) &&
      (rows.is_empty() || rows.back().payload_start < (first == 0 ? 0 : first - 1))) {
    return false;
  }
  for (const ReceiveEvent& event : window.events) {
    for (std::uint64_t i = first_event_at_or_after(events, event.cycle);
         i < events.len() && events[i].cycle == event.cycle; ++i) {
      const ReceiveEvent& existing = events[i];
      if (removed_by_window(existing, tile.incoming, timing, window)) continue;
      if (is_allowed_simultaneous_pair(existing.kind, event.kind)) continue;
      return true;
    }
    const std::uint32_t earliest_start = event.cycle == 0 ? 0 : event.cycle - 1;
    const std::uint64_t r = rows.partition_point([earliest_start](const ScheduledSenderRow& row) {
      return row.payload_start < earliest_start;
    });
    if (r < rows.len() && rows[r].payload_start <= event.cycle) return true;
  }
  return false;
}

// One receiver's part of a placement at a fixed offset, computed before anything changes.
struct ReceiveStep {
  ReceiveRowTiming timing;
  ScheduledReceiverWindow window;
  std::optional<std::uint32_t> address_end;  // set by check_receive
  // During a search: the offset at which `window` was found clear, if it was.
  std::optional<std::uint32_t> clear_at;
};

Result<ReceiveStep> receive_step(const Row& row, std::uint32_t offset, std::uint32_t count,
                                 const std::optional<IncomingState>& state) {
  auto timing = receive_row_timing(row, 0);
  if (!timing) return std::unexpected(timing.error());
  ReceiveStep step{std::move(*timing), {}, std::nullopt, std::nullopt};
  if (auto ok = scheduled_receive_window_into(step.timing, offset, count, state, step.window);
      !ok) {
    return std::unexpected(ok.error());
  }
  return step;
}

// What the last search or timing computed for a transfer, kept so that the calls that follow it
// for the same transfer (timing at the offset found, the append) need not decode and place the
// same receiver rows again. Rows and their timings depend on the rows alone; the windows also
// depend on the receivers' states, so they count only for the builder state they were made in.
struct PlacementMemo {
  // Receiver rows, and in `steps[i].timing` the timing of rows[i] decoded at base 0. `steps` may
  // be longer than `rows`: its storage is kept for the next transfer.
  std::vector<Row> rows;
  std::vector<ReceiveStep> steps;
  // When `state` is not 0: every step's window is the one at `offset` for `count` words on the
  // receivers listed, in the builder state `state`.
  std::uint64_t state = 0;
  std::vector<std::uint16_t> receivers;
  std::uint32_t offset = 0;
  std::uint32_t count = 0;

  bool holds_rows(const TransferRows& transfer) const {
    return std::ranges::equal(rows, transfer.receivers);
  }

  bool holds_windows(std::uint64_t builder_state, std::span<const std::uint16_t> tiles,
                     const TransferRows& transfer, std::uint32_t at, std::uint32_t words) const {
    return state != 0 && state == builder_state && offset == at && count == words &&
           std::ranges::equal(receivers, tiles) && holds_rows(transfer);
  }

  void forget_rows() {
    state = 0;
    rows.clear();
  }

  // Decodes `row` as the next receiver row; its step follows the ones decoded so far.
  Result<ReceiveStep*> decode(const Row& row) {
    const std::size_t i = rows.size();
    if (steps.size() == i) steps.emplace_back();
    if (auto ok = receive_row_timing_into(row, 0, steps[i].timing); !ok) {
      return std::unexpected(ok.error());
    }
    steps[i].clear_at.reset();
    rows.push_back(row);
    return &steps[i];
  }

  void keep_windows(std::uint64_t builder_state, std::span<const std::uint16_t> tiles,
                    std::uint32_t at, std::uint32_t words) {
    state = builder_state;
    receivers.assign(tiles.begin(), tiles.end());
    offset = at;
    count = words;
    searched = false;
  }

  // When `searched`: the windows were left by a search for this transfer from `bound` that found
  // `offset`. The search is a function of the builder state and its arguments, and its last pass
  // started at the offset it found, so a search from either value finds that offset again.
  bool searched = false;
  std::uint16_t sender = 0;
  std::vector<std::uint16_t> partners;
  Row sender_row{};
  std::uint32_t bound = 0;

  void keep_search(std::uint16_t from, std::span<const std::uint16_t> pair,
                   const TransferRows& transfer, std::uint32_t lower_bound) {
    searched = true;
    sender = from;
    partners.assign(pair.begin(), pair.end());
    sender_row = transfer.sender;
    bound = lower_bound;
  }

  std::optional<std::uint32_t> found(std::uint64_t builder_state, std::uint16_t from,
                                     std::span<const std::uint16_t> pair,
                                     std::span<const std::uint16_t> tiles,
                                     const TransferRows& transfer, std::uint32_t words,
                                     std::uint32_t lower_bound) const {
    if (!searched || state == 0 || state != builder_state || sender != from || count != words ||
        (lower_bound != bound && lower_bound != offset) || sender_row != transfer.sender ||
        !std::ranges::equal(partners, pair) || !std::ranges::equal(receivers, tiles) ||
        !holds_rows(transfer)) {
      return std::nullopt;
    }
    return offset;
  }
};

// One per thread: the program uses builders from one thread, and a memo only ever saves work.
PlacementMemo& placement_memo() {
  thread_local PlacementMemo memo;
  return memo;
}

// A new value for every builder state: a builder keeps its value while it is only copied, so
// copies share memos made in either, and takes a new one whenever its tiles change.
std::uint64_t next_state() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The sender row's timing at the offset and the receive window of every receiver against the
// receivers' current states, gathered into the transfer's timing. The steps are left in the memo.
// Fills `timing`, reusing its lists' storage.
Result<void> timing_steps_into(const std::vector<TileProgramSchedule>& tiles, std::uint64_t state,
                               std::span<const std::uint16_t> receivers, const TransferRows& rows,
                               std::uint32_t offset, std::uint32_t count,
                               PhaseTransferTiming& timing) {
  const auto s = sender_row_timing(rows.sender, offset);
  if (!s) return std::unexpected(s.error());
  timing.sender_payload_start = s->payload_start;
  timing.sender_payload_end = s->payload_end;
  timing.sender_horizon = s->horizon;
  timing.horizon = s->horizon;
  timing.receiver_pointers.clear();
  timing.receiver_payload_ends.clear();
  timing.receiver_horizons.clear();
  timing.receiver_pointers.reserve(receivers.size());
  timing.receiver_payload_ends.reserve(receivers.size());
  timing.receiver_horizons.reserve(receivers.size());

  PlacementMemo& memo = placement_memo();
  if (!memo.holds_windows(state, receivers, rows, offset, count)) {
    memo.forget_rows();
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      const auto step = memo.decode(rows.receivers[i]);
      if (!step) return std::unexpected(step.error());
      if (auto ok = scheduled_receive_window_into((*step)->timing, offset, count,
                                                  tiles[receivers[i]].incoming, (*step)->window);
          !ok) {
        memo.forget_rows();
        return std::unexpected(ok.error());
      }
    }
    memo.keep_windows(state, receivers, offset, count);
  }
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const ScheduledReceiverWindow& window = memo.steps[i].window;
    timing.receiver_pointers.push_back(window.pointer);
    timing.receiver_payload_ends.push_back(window.payload_end);
    timing.receiver_horizons.push_back(window.horizon);
    timing.horizon = std::max(timing.horizon, window.horizon);
  }
  return {};
}

Result<PhaseTransferTiming> timing_steps(const std::vector<TileProgramSchedule>& tiles,
                                         std::uint64_t state,
                                         std::span<const std::uint16_t> receivers,
                                         const TransferRows& rows, std::uint32_t offset,
                                         std::uint32_t count) {
  PhaseTransferTiming timing;
  if (auto ok = timing_steps_into(tiles, state, receivers, rows, offset, count, timing); !ok) {
    return std::unexpected(ok.error());
  }
  return timing;
}

// Whether the sender's transmitter is lent to its partner's paired send during the payload. This
// check goes beyond the placement checks of a sender row and comes after all of them.
Result<void> check_not_lent(const TileProgramSchedule& tile, const SenderRowTiming& s) {
  const auto& lent = tile.borrowed;
  const std::uint64_t b = first_window_ending_after(lent, s.payload_start);
  if (b < lent.len() && lent[b].start < s.payload_end) {
    return schedule_error("overlapping outgoing messages");
  }
  return {};
}

// Where the sender row goes among the tile's rows, or why it cannot go there.
Result<std::uint64_t> sender_insertion(const TileProgramSchedule& tile, const SenderRowTiming& s) {
  const auto& placed = tile.sender_rows;
  const std::uint64_t at = placed.partition_point(
      [&](const ScheduledSenderRow& row) { return row.payload_start < s.payload_start; });
  if ((at > 0 && placed[at - 1].payload_end > s.payload_start) ||
      (at < placed.len() && placed[at].payload_start < s.payload_end)) {
    return schedule_error("overlapping outgoing messages");
  }
  const auto& events = tile.receive_events;
  const std::uint64_t e = first_event_at_or_after(events, s.payload_start);
  if (e < events.len() && std::uint64_t{events[e].cycle} <= std::uint64_t{s.payload_start} + 1) {
    return schedule_error("unencodable initial send control");
  }
  return at;
}

void place_sender_row(TileProgramSchedule& tile, const Row& row, const SenderRowTiming& s,
                      std::uint64_t at) {
  tile.reset_encoding();
  if (tile.base) tile.base->rows_clean = std::min(tile.base->rows_clean, at);
  tile.horizon = std::max(tile.horizon, s.horizon);
  tile.sender_rows.insert(at, ScheduledSenderRow{row, s.payload_start, s.payload_end});
}

// The checks of a receive against the tile's previous one; records where its data ends.
Result<void> check_receive(const TileProgramSchedule& tile, ReceiveStep& step,
                           std::uint32_t count) {
  const ScheduledReceiverWindow& window = step.window;
  step.address_end.reset();
  if (window.address) {
    const std::uint64_t bytes = std::uint64_t{count} * (step.timing.paired ? 8 : 4);
    const std::uint64_t end = std::uint64_t{*window.address} + bytes;
    if (end > kMaxCycle) return schedule_error("receive address overflow");
    step.address_end = static_cast<std::uint32_t>(end);
  }
  const std::optional<IncomingState>& state = tile.incoming;
  if (state && (window.source < state->source_end || window.pointer < state->payload_end)) {
    return schedule_error("overlapping receive streams");
  }
  return {};
}

void place_receive(TileProgramSchedule& tile, const ReceiveStep& step, std::uint32_t offset) {
  const ReceiveRowTiming& timing = step.timing;
  const ScheduledReceiverWindow& window = step.window;
  const std::optional<IncomingState> state = tile.incoming;

  tile.reset_encoding();
  auto& events = tile.receive_events;
  const auto lower_events_clean = [&](std::uint64_t index) {
    if (tile.base) tile.base->events_clean = std::min(tile.base->events_clean, index);
  };

  if (state) {
    // The new receive takes over the previous one's format end and teardown.
    const std::uint32_t from = state->format_end && *state->format_end < state->source_end
                                   ? *state->format_end
                                   : state->source_end;
    if (window.continues_paired_format && state->format_end) {
      for (std::uint64_t j = first_event_at_or_after(events, from);
           j < events.len() && events[j].cycle <= *state->format_end; ++j) {
        if (events[j].cycle == *state->format_end && is_format_end(events[j])) {
          events.remove(j);
          lower_events_clean(j);
          break;
        }
      }
    }
    if (const auto teardown = superseded_teardown(*state, timing, window)) {
      for (std::uint64_t j = first_event_at_or_after(events, from);
           j < events.len() && events[j].cycle <= state->source_end; ++j) {
        if (events[j].cycle == state->source_end && events[j].kind == *teardown) {
          events.remove(j);
          lower_events_clean(j);
          break;
        }
      }
    }
  }

  for (const ReceiveEvent& event : window.events) {
    // New events mostly go after all the others.
    const std::uint64_t at = events.is_empty() || events.back().cycle <= event.cycle
                                 ? events.len()
                                 : first_event_after(events, event.cycle);
    events.insert(at, event);
    lower_events_clean(at);
  }
  tile.horizon = std::max(tile.horizon, window.horizon);

  IncomingState next;
  if (timing.paired_start) {
    for (const ReceiveEvent& e : timing.events) {
      if (e.cycle == *timing.paired_start && e.kind == ReceiveEventKind::Format) {
        next.paired_format = true;
        next.format_value = e.control & words::kPicPointerMask;
        break;
      }
    }
  }
  if (timing.paired_end) next.format_end = *timing.paired_end + offset;
  next.address_end = step.address_end;
  next.source_end = window.source_end;
  next.payload_end = window.payload_end;
  next.paired = timing.paired;
  tile.incoming = next;
}

// Receivers per task when a validated placement places them on several threads.
constexpr std::size_t kReceiversPerTask = 32;

// Tiles per task when finishing on several threads.
constexpr std::size_t kTilesPerFinishTask = 16;

// One tile's finished program: none when it takes no part, else its checked words.
Result<std::optional<std::vector<std::uint32_t>>> finished_program(
    std::uint16_t index, const TileProgramSchedule& tile) {
  if (tile.horizon == 0) return std::nullopt;
  if (tile.has_cached_encoding() || (tile.base && tile.base->schedule)) {
    // An encoding there is, or one to resume from, is the cheapest way to the words.
    auto encoded = tile.encoded();
    if (!encoded) return std::unexpected(encoded.error());
    std::vector<std::uint32_t> program;
    program.reserve((*encoded)->words.len());
    (*encoded)->words.append_range(0, (*encoded)->words.len(), program);
    auto checked = diagnostic::check_tile_program(index, tile.horizon, tile.sender_rows,
                                                  tile.receive_events, program);
    if (!checked) return std::unexpected(checked.error());
    return program;
  }
  // No later encoding resumes from this one, so it is written without checkpoints into a
  // reused list, and only the finished program is copied out.
  thread_local std::vector<std::uint32_t> words;
  words.clear();
  if (auto ok = encoding::encode_program_words(tile.sender_rows, tile.receive_events, tile.horizon,
                                               words);
      !ok) {
    return std::unexpected(ok.error());
  }
  auto checked = diagnostic::check_tile_program(index, tile.horizon, tile.sender_rows,
                                                tile.receive_events, words);
  if (!checked) return std::unexpected(checked.error());
  return std::vector<std::uint32_t>(words.begin(), words.end());
}

}  // namespace

// ---- TileProgramSchedule ----------------------------------------------------------------------

Result<std::shared_ptr<const encoding::EncodedSchedule>> TileProgramSchedule::encoded() const {
  if (!encoded_) {
    auto result = encoding::build_scheduled_program(sender_rows, receive_events, horizon, base);
    if (!result) return std::unexpected(result.error());
    encoded_ = std::make_shared<const encoding::EncodedSchedule>(std::move(*result));
    KRO_ASSERT(encoded_ != nullptr, "successful encoding was cached");
  }
  return encoded_;
}

void TileProgramSchedule::reset_encoding() {
  if (encoded_) {
    base = encoding::EncodingBase{std::move(encoded_), sender_rows.len(), receive_events.len()};
    encoded_.reset();
  }
}

void TileProgramSchedule::drop_encoding() {
  encoded_.reset();
  base.reset();
}

// ---- PhaseProgramBuilder ----------------------------------------------------------------------

void PhaseProgramBuilder::drop_encodings() {
  for (TileProgramSchedule& tile : tiles_) tile.drop_encoding();
}

PhaseProgramBuilder::PhaseProgramBuilder(std::uint16_t tile_count)
    : tiles_(tile_count), state_id_(next_state()) {}

PhaseProgramBuilder PhaseProgramBuilder::with_validation_budget(std::uint64_t budget) && {
  validation_budget_ = std::make_shared<std::atomic<std::uint64_t>>(budget);
  return std::move(*this);
}

std::optional<std::uint64_t> PhaseProgramBuilder::validation_budget() const {
  if (!validation_budget_) return std::nullopt;
  return validation_budget_->load();
}

Result<void> PhaseProgramBuilder::check_arguments(std::uint16_t sender,
                                                  std::span<const std::uint16_t> partners,
                                                  std::span<const std::uint16_t> receivers,
                                                  const TransferRows& rows) const {
  if (rows.receivers.size() != receivers.size()) return schedule_error("receiver row count");
  if (sender >= tiles_.size()) return std::unexpected(ExchangeError::tile(sender));
  for (const std::uint16_t r : receivers) {
    if (r >= tiles_.size()) return std::unexpected(ExchangeError::tile(r));
  }
  for (const std::uint16_t p : partners) {
    if (p >= tiles_.size()) return std::unexpected(ExchangeError::tile(p));
  }
  return {};
}

Result<std::uint32_t> PhaseProgramBuilder::search(std::uint16_t sender,
                                                  std::span<const std::uint16_t> partners,
                                                  std::span<const std::uint16_t> receivers,
                                                  const TransferRows& rows, std::uint32_t count,
                                                  std::uint32_t lower_bound) const {
  // A search this one repeats succeeded, so its steps would succeed again.
  PlacementMemo& memo = placement_memo();
  if (const auto known =
          memo.found(state_id_, sender, partners, receivers, rows, count, lower_bound)) {
    return *known;
  }
  const auto sender_timing = sender_row_timing(rows.sender, 0);
  if (!sender_timing) return std::unexpected(sender_timing.error());
  const std::uint32_t s0 = sender_timing->payload_start;
  const std::uint32_t e0 = sender_timing->payload_end;
  const std::uint32_t h0 = sender_timing->horizon;

  memo.state = 0;
  if (!memo.holds_rows(rows)) memo.forget_rows();
  for (std::size_t i = 0; i < memo.rows.size(); ++i) memo.steps[i].clear_at.reset();

  const TileProgramSchedule& sender_tile = tiles_[sender];
  std::uint32_t k = lower_bound;
  while (true) {
    const std::uint32_t pass_start = k;

    // Sender: the payload must not overlap another payload, and its first word must not be
    // asked to carry an incoming control.
    while (true) {
      if (s0 > kMaxCycle - k || e0 > kMaxCycle - k) return schedule_error("send offset overflow");
      const std::uint32_t p = s0 + k;
      const auto& placed = sender_tile.sender_rows;
      std::uint64_t r = placed.partition_point(
          [p](const ScheduledSenderRow& row) { return row.payload_end <= p; });
      if (r < placed.len() && placed[r].payload_start < e0 + k) {
        // Past this row and on along the rows after it, each found by a step rather than by
        // another binary search: a loaded tile's rows lie close together, and the first gap wide
        // enough is often many rows on. Each move is the one the search from the top would make.
        do {
          const std::uint32_t moved = placed[r].payload_end;
          if (moved < s0) return schedule_error("send offset order");
          k = moved - s0;
          // The overflow is reported from the top.
          if (s0 > kMaxCycle - k || e0 > kMaxCycle - k) break;
          while (r < placed.len() && placed[r].payload_end <= s0 + k) ++r;
        } while (r < placed.len() && placed[r].payload_start < e0 + k);
        continue;
      }
      // A window lent to the partner's paired send counts like a placed payload.
      const auto& lent = sender_tile.borrowed;
      const std::uint64_t b = first_window_ending_after(lent, p);
      if (b < lent.len() && lent[b].start < e0 + k) {
        const std::uint32_t moved = lent[b].end;
        if (moved < s0) return schedule_error("send offset order");
        k = moved - s0;
        continue;
      }
      const auto& events = sender_tile.receive_events;
      const std::uint64_t e = first_event_at_or_after(events, p);
      if (e < events.len() && std::uint64_t{events[e].cycle} <= std::uint64_t{p} + 1) {
        if (k == kMaxCycle) return schedule_error("send offset overflow");
        ++k;
        continue;
      }
      break;
    }

    // Partners: the pair's other tile must have finished its own sends, and the window this
    // send borrows on it, [payload start, horizon), must not overlap one it already lends.
    for (const std::uint16_t partner : partners) {
      const auto& placed = tiles_[partner].sender_rows;
      if (!placed.is_empty()) k = std::max(k, placed[placed.len() - 1].payload_end);
      const auto& lent = tiles_[partner].borrowed;
      while (!lent.is_empty()) {
        if (s0 > kMaxCycle - k) return schedule_error("send offset overflow");
        const std::uint64_t b = first_window_ending_after(lent, s0 + k);
        if (b == lent.len() || lent[b].start >= std::uint64_t{h0} + k) break;
        if (lent[b].end < s0) return schedule_error("send offset order");
        k = lent[b].end - s0;
      }
    }

    // Receivers: the new stream starts after the tile's previous one, and none of its controls
    // lands on a cycle the tile cannot take it in.
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      const TileProgramSchedule& tile = tiles_[receivers[i]];
      // Each row is decoded when the search first reaches it and kept for later passes and
      // later searches with the same rows.
      if (i == memo.rows.size()) {
        if (auto decoded = memo.decode(rows.receivers[i]); !decoded) {
          return std::unexpected(decoded.error());
        }
      }
      ReceiveStep& step = memo.steps[i];
      // Found clear at this very offset earlier in the search: the same steps would find it so
      // again.
      if (step.clear_at == k) continue;
      const ReceiveRowTiming& timing = step.timing;
      if (tile.incoming) {
        const IncomingState& state = *tile.incoming;
        const auto source = timing.source ? timing.source : timing.paired_start;
        if (!source) return schedule_error("receive source timing");
        k = std::max(k, positive_difference(state.source_end, *source));
        if (!state.paired && timing.paired_start) {
          k = std::max(k, positive_difference(state.payload_end, *timing.paired_start));
        }
        if (!timing.pointer) return schedule_error("receive pointer event");
        k = std::max(k, positive_difference(state.payload_end, *timing.pointer));
      }
      while (true) {
        if (auto ok = scheduled_receive_window_into(timing, k, count, tile.incoming, step.window);
            !ok) {
          return std::unexpected(ok.error());
        }
        if (!window_clashes(tile, timing, step.window)) break;
        if (k == kMaxCycle) return schedule_error("receive offset overflow");
        ++k;
      }
      step.clear_at = k;
    }

    if (k == pass_start) {
      // The last pass placed every receiver at k.
      memo.keep_windows(state_id_, receivers, k, count);
      memo.keep_search(sender, partners, rows, lower_bound);
      return k;
    }
  }
}

Result<std::uint32_t> PhaseProgramBuilder::earliest_transfer_offset_deferred(
    std::uint16_t sender, std::span<const std::uint16_t> partners,
    std::span<const std::uint16_t> receivers, const TransferRows& rows, std::uint32_t count,
    std::uint32_t lower_bound) const {
  if (auto ok = check_arguments(sender, partners, receivers, rows); !ok) {
    return std::unexpected(ok.error());
  }
  return search(sender, partners, receivers, rows, count, lower_bound);
}

Result<std::uint32_t> PhaseProgramBuilder::earliest_transfer_offset(
    std::uint16_t sender, std::span<const std::uint16_t> partners,
    std::span<const std::uint16_t> receivers, const TransferRows& rows, std::uint32_t count,
    std::uint32_t lower_bound) {
  if (auto ok = check_arguments(sender, partners, receivers, rows); !ok) {
    return std::unexpected(ok.error());
  }
  std::uint32_t bound = lower_bound;
  while (true) {
    auto offset = search(sender, partners, receivers, rows, count, bound);
    if (!offset) return offset;
    const std::uint32_t k = *offset;
    if (staged_matches(sender, receivers, rows, k, count)) return k;

    if (validation_budget_) {
      const std::uint64_t work = validation_work(sender, receivers);
      std::uint64_t available = validation_budget_->load();
      do {
        if (available < work) return std::unexpected(ExchangeError::validation_budget_exceeded());
      } while (!validation_budget_->compare_exchange_weak(available, available - work));
    }

    staged_.reset();
    auto tiles = prepare_validated_placement(sender, receivers, rows, k, count);
    if (tiles) {
      staged_ = StagedTransfer{std::vector<std::uint16_t>(receivers.begin(), receivers.end()),
                               rows,
                               std::move(*tiles),
                               k,
                               count,
                               sender};
      return k;
    }
    // The encoder could not align a SENDPICP here; a cycle later it may.
    if (!tiles.error().is_schedule(kAlignmentFailure)) {
      return std::unexpected(tiles.error());
    }
    if (k == kMaxCycle) return schedule_error("receive offset overflow");
    bound = k + 1;
  }
}

std::uint64_t PhaseProgramBuilder::validation_work(std::uint16_t sender,
                                                   std::span<const std::uint16_t> receivers) const {
  const auto tile_work = [this](std::uint16_t t) {
    const auto& tile = tiles_[t];
    return tile.sender_rows.len() + tile.receive_events.len() + 1;  // cannot wrap in practice
  };
  std::uint64_t work = tile_work(sender);
  for (const std::uint16_t r : receivers) {
    const std::uint64_t add = tile_work(r);
    work = work > std::numeric_limits<std::uint64_t>::max() - add
               ? std::numeric_limits<std::uint64_t>::max()
               : work + add;
  }
  return work;
}

bool PhaseProgramBuilder::staged_matches(std::uint16_t sender,
                                         std::span<const std::uint16_t> receivers,
                                         const TransferRows& rows, std::uint32_t offset,
                                         std::uint32_t count) const {
  return staged_ && staged_->sender == sender && staged_->offset == offset &&
         staged_->count == count &&
         std::equal(staged_->receivers.begin(), staged_->receivers.end(), receivers.begin(),
                    receivers.end()) &&
         staged_->rows == rows;
}

Result<std::vector<std::pair<std::uint16_t, TileProgramSchedule>>>
PhaseProgramBuilder::prepare_validated_placement(std::uint16_t sender,
                                                 std::span<const std::uint16_t> receivers,
                                                 const TransferRows& rows, std::uint32_t offset,
                                                 std::uint32_t count) const {
  std::vector<std::pair<std::uint16_t, TileProgramSchedule>> out;
  out.reserve(receivers.size() + 1);

  // A cached encoding of the unchanged tile becomes the base of the clone's encoding. It is only
  // an acceleration: a tile that does not encode as it stands simply has no base.
  const auto cached_clone = [&](std::uint16_t t) {
    (void)tiles_[t].encoded();
    return tiles_[t];
  };

  // Sender.
  TileProgramSchedule sender_tile = cached_clone(sender);
  const auto s = sender_row_timing(rows.sender, offset);
  if (!s) return std::unexpected(s.error());
  const auto at = sender_insertion(sender_tile, *s);
  if (!at) return std::unexpected(at.error());
  if (auto ok = check_not_lent(sender_tile, *s); !ok) return std::unexpected(ok.error());
  place_sender_row(sender_tile, rows.sender, *s, *at);
  if (auto enc = sender_tile.encoded(); !enc) return std::unexpected(enc.error());
  out.emplace_back(sender, std::move(sender_tile));

  // Receivers. The search that found `offset` left each receiver's decoded row and window in the
  // memo; placing the sender changes no receiver's incoming state and receivers are distinct
  // tiles, so those are the steps decoding the rows again here would make.
  PlacementMemo& memo = placement_memo();
  const bool memo_steps = memo.holds_windows(state_id_, receivers, rows, offset, count);
  // Receivers up to the first repeated one are placed; each is a tile of its own (the sender's
  // loopback included), so they are placed and encoded independently, in parallel when there
  // are many. The error is the one met first in receiver order, a repeat counting where it is.
  std::size_t distinct = receivers.size();
  std::vector<TileProgramSchedule*> placed_on(receivers.size(), nullptr);
  {
    RepeatedTiles repeated;
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      if (repeated.seen(receivers[i])) {
        distinct = i;
        break;
      }
      // Cloned by the task that places it.
      if (receivers[i] != sender) out.emplace_back(receivers[i], TileProgramSchedule{});
    }
    for (std::size_t i = 0, next = 1; i < distinct; ++i) {
      placed_on[i] = receivers[i] == sender ? &out.front().second : &out[next++].second;
    }
  }
  std::vector<std::optional<ExchangeError>> errors(distinct);
  const auto place = [&](std::size_t i) -> Result<void> {
    TileProgramSchedule& tile = *placed_on[i];
    if (receivers[i] != sender) tile = cached_clone(receivers[i]);
    ReceiveStep decoded;
    ReceiveStep* step = nullptr;
    if (memo_steps) {
      step = &memo.steps[i];
    } else {
      auto placed = receive_step(rows.receivers[i], offset, count, tile.incoming);
      if (!placed) return std::unexpected(placed.error());
      decoded = std::move(*placed);
      step = &decoded;
    }
    if (auto ok = check_receive(tile, *step, count); !ok) return std::unexpected(ok.error());
    place_receive(tile, *step, offset);
    if (auto enc = tile.encoded(); !enc) return std::unexpected(enc.error());
    return {};
  };
  const std::size_t failed = kro_runtime::first_failure(
      distinct, kReceiversPerTask, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          if (auto ok = place(i); !ok) {
            errors[i] = ok.error();
            return i;
          }
        }
        return end;
      });
  if (failed < distinct) return std::unexpected(*errors[failed]);
  if (distinct < receivers.size()) return std::unexpected(ExchangeError::duplicate_tile());
  return out;
}

Result<PhaseTransferTiming> PhaseProgramBuilder::transfer_timing_at(
    std::uint16_t sender, std::span<const std::uint16_t> receivers, const TransferRows& rows,
    std::uint32_t offset, std::uint32_t count) const {
  if (auto ok = check_arguments(sender, {}, receivers, rows); !ok) {
    return std::unexpected(ok.error());
  }
  return timing_steps(tiles_, state_id_, receivers, rows, offset, count);
}

Result<void> PhaseProgramBuilder::transfer_timing_into(std::uint16_t sender,
                                                       std::span<const std::uint16_t> receivers,
                                                       const TransferRows& rows,
                                                       std::uint32_t offset, std::uint32_t count,
                                                       PhaseTransferTiming& timing) const {
  if (auto ok = check_arguments(sender, {}, receivers, rows); !ok) {
    return std::unexpected(ok.error());
  }
  return timing_steps_into(tiles_, state_id_, receivers, rows, offset, count, timing);
}

Result<PhaseTransferTiming> PhaseProgramBuilder::append_transfer_at(
    std::uint16_t sender, std::span<const std::uint16_t> partners,
    std::span<const std::uint16_t> receivers, const TransferRows& rows, std::uint32_t offset,
    std::uint32_t count) {
  PhaseTransferTiming timing;
  if (auto ok = append_transfer_at_into(sender, partners, receivers, rows, offset, count, timing);
      !ok) {
    return std::unexpected(ok.error());
  }
  return timing;
}

Result<void> PhaseProgramBuilder::append_transfer_at_into(std::uint16_t sender,
                                                          std::span<const std::uint16_t> partners,
                                                          std::span<const std::uint16_t> receivers,
                                                          const TransferRows& rows,
                                                          std::uint32_t offset, std::uint32_t count,
                                                          PhaseTransferTiming& timing) {
  if (auto ok = check_arguments(sender, partners, receivers, rows); !ok) {
    return std::unexpected(ok.error());
  }
  // The timing's receive windows are the ones the placement adds: each is computed against the
  // receiver's state before the transfer, and receivers are distinct tiles.
  if (auto ok = timing_steps_into(tiles_, state_id_, receivers, rows, offset, count, timing); !ok) {
    return ok;
  }
  std::vector<ReceiveStep>& steps = placement_memo().steps;

  // The staged placement is consumed by this call whatever happens.
  const bool reuse_staged = staged_matches(sender, receivers, rows, offset, count);
  std::optional<StagedTransfer> staged = std::exchange(staged_, std::nullopt);

  // Every check comes first, in the order the checks of a placement on copies would fail, so that
  // a failure leaves the builder unchanged and a success can change its tiles in place.
  std::uint64_t row_at = 0;
  if (!reuse_staged) {
    const SenderRowTiming s{timing.sender_payload_start, timing.sender_payload_end,
                            timing.sender_horizon};
    const auto at = sender_insertion(tiles_[sender], s);
    if (!at) return std::unexpected(at.error());
    row_at = *at;
    RepeatedTiles repeated;
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      if (repeated.seen(receivers[i])) {
        return std::unexpected(ExchangeError::duplicate_tile());
      }
      if (auto ok = check_receive(tiles_[receivers[i]], steps[i], count); !ok) {
        return std::unexpected(ok.error());
      }
    }
  }
  for (std::size_t i = 0; i < partners.size(); ++i) {
    const std::uint16_t partner = partners[i];
    if (partner == sender || contains(receivers, partner) || contains(partners.first(i), partner)) {
      return std::unexpected(ExchangeError::duplicate_tile());
    }
  }
  // The borrowed-transmitter checks go beyond the placement checks above and come after all of
  // them, so that a placement that breaks one of those reports it. The sender's transmitter must
  // not be lent to its partner's paired send, and each partner, which lends its transmitter for
  // the whole send, must not be sending or lending it to another send then.
  if (!reuse_staged) {
    const SenderRowTiming s{timing.sender_payload_start, timing.sender_payload_end,
                            timing.sender_horizon};
    if (auto ok = check_not_lent(tiles_[sender], s); !ok) return std::unexpected(ok.error());
  }
  const BorrowedTransmitWindow window{timing.sender_payload_start, timing.sender_horizon};
  for (const std::uint16_t partner : partners) {
    if (transmit_overlaps(tiles_[partner], window.start, window.end)) {
      return schedule_error("overlapping outgoing messages");
    }
  }

  if (reuse_staged) {
    for (auto& [index, tile] : staged->tiles) tiles_[index] = std::move(tile);
  } else {
    const SenderRowTiming s{timing.sender_payload_start, timing.sender_payload_end,
                            timing.sender_horizon};
    place_sender_row(tiles_[sender], rows.sender, s, row_at);
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      place_receive(tiles_[receivers[i]], steps[i], offset);
    }
  }
  for (const std::uint16_t partner : partners) {
    TileProgramSchedule& tile = tiles_[partner];
    tile.reset_encoding();
    tile.horizon = std::max(tile.horizon, timing.sender_horizon);
    tile.borrowed.insert(first_window_ending_after(tile.borrowed, window.start), window);
  }
  state_id_ = next_state();
  return {};
}

std::uint32_t PhaseProgramBuilder::event_cycles() const {
  std::uint32_t horizon = 0;
  for (const auto& tile : tiles_) horizon = std::max(horizon, tile.horizon);
  return horizon;
}

Result<PhasePrograms> PhaseProgramBuilder::finish() const {
  PhasePrograms result;
  result.tile_horizons.reserve(tiles_.size());
  // Tiles that take part; the others have no program and nothing to check.
  std::vector<std::uint16_t> active;
  for (std::size_t index = 0; index < tiles_.size(); ++index) {
    const std::uint32_t horizon = tiles_[index].horizon;
    result.tile_horizons.push_back(horizon);
    result.horizon = std::max(result.horizon, horizon);
    if (horizon != 0) active.push_back(static_cast<std::uint16_t>(index));
  }
  // Tiles encode independently, each into its own slot; the error is the first failing tile's.
  result.programs.resize(tiles_.size());
  std::vector<std::optional<ExchangeError>> errors(active.size());
  const std::size_t failed = kro_runtime::first_failure(
      active.size(), kTilesPerFinishTask, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          auto program = finished_program(active[i], tiles_[active[i]]);
          if (!program) {
            errors[i] = std::move(program.error());
            return i;
          }
          result.programs[active[i]] = std::move(*program);
        }
        return end;
      });
  if (failed < active.size()) return std::unexpected(std::move(*errors[failed]));
  return result;
}

}  // namespace kro_exchange
