// Phase program builder: collects the per-tile exchange programs of one exchange phase, one
// transfer at a time.
//
// Flow per transfer (driven by the scheduler):
//   earliest_transfer_offset[_deferred] -> (transfer_timing_at)* -> append_transfer_at
// and after the last transfer: event_cycles -> finish.
//
// The search finds the earliest offset at which a transfer's rows fit the sender and every
// receiver without clashing with what those tiles already do. Tile state lives in shared
// copy-on-write chunks, so cloning a tile (or a whole builder) copies handles only; every trial
// works on clones and leaves the builder unchanged. Each tile caches its last encoding, which
// becomes the base of the next encoding after a change so that only the changed tail is
// re-encoded; the last validated placement stays staged so that committing it costs nothing; and
// validation work is limited by a budget shared by all clones of a builder. A placement committed
// without staging is checked first and then written into the builder's own tiles, and the receive
// windows the search found are kept (for that builder state) for the timing and the append that
// follow it, so that each call costs about what it adds.
//
//   PhaseProgramBuilder builder(tile_count);
//   auto offset = builder.earliest_transfer_offset(sender, {}, receivers, rows, count, 0);
//   auto timing = builder.append_transfer_at(sender, {}, receivers, rows, *offset, count);
//   auto programs = builder.finish();
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kro_exchange/chunked.hpp"
#include "kro_exchange/encoding.hpp"
#include "kro_exchange/error.hpp"
#include "kro_exchange/receive_event.hpp"
#include "kro_exchange/row_timing.hpp"
#include "kro_exchange/topology.hpp"

namespace kro_exchange {

// A stretch [start, end) during which a tile's transmitter is lent to its pair partner's paired
// send (from that send's payload start to its sender horizon): the tile cannot send for itself
// then, nor lend the transmitter to another send.
struct BorrowedTransmitWindow {
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  friend bool operator==(const BorrowedTransmitWindow&, const BorrowedTransmitWindow&) = default;
};

// One tile's schedule: its placed sender rows and incoming-control events, with the encoding
// caches that make re-encoding incremental.
class TileProgramSchedule {
 public:
  Chunked<ScheduledSenderRow> sender_rows;
  Chunked<ReceiveEvent> receive_events;
  // Windows lent to paired sends of other tiles, sorted by start, not overlapping. They are not
  // part of the tile's program, so they leave its encoding alone.
  Chunked<BorrowedTransmitWindow> borrowed;
  // A previous encoding of the tile and how many leading rows and events are unchanged since.
  std::optional<encoding::EncodingBase> base;
  std::optional<IncomingState> incoming;
  std::uint32_t horizon = 0;

  // The tile's encoding, built (resuming from `base`) and cached when needed.
  Result<std::shared_ptr<const encoding::EncodedSchedule>> encoded() const;
  bool has_cached_encoding() const { return encoded_ != nullptr; }

  // Retires the cached encoding into `base` before the tile is changed.
  void reset_encoding();
  // Forgets the cached encoding and `base`: the next encoding starts from scratch.
  void drop_encoding();

 private:
  // A cache: filling it does not change what the tile schedules.
  mutable std::shared_ptr<const encoding::EncodedSchedule> encoded_;
};

// The rows of one transfer: the sender row and one receiver row per receiver, in receiver order.
// A point-to-point transfer is given in the same form with one receiver row.
using TransferRows = MulticastExchange;

struct StagedTransfer {
  std::vector<std::uint16_t> receivers;
  TransferRows rows;
  std::vector<std::pair<std::uint16_t, TileProgramSchedule>> tiles;  // sender first
  std::uint32_t offset = 0;
  std::uint32_t count = 0;
  std::uint16_t sender = 0;
};

struct PhaseTransferTiming {
  std::vector<std::uint32_t> receiver_pointers;
  std::vector<std::uint32_t> receiver_payload_ends;
  std::vector<std::uint32_t> receiver_horizons;
  std::uint32_t sender_payload_start = 0;
  std::uint32_t sender_payload_end = 0;
  std::uint32_t sender_horizon = 0;
  std::uint32_t horizon = 0;

  friend bool operator==(const PhaseTransferTiming&, const PhaseTransferTiming&) = default;
};

struct PhasePrograms {
  // Per tile: absent when the tile takes no part (horizon 0), else its encoded words.
  std::vector<std::optional<std::vector<std::uint32_t>>> programs;
  std::vector<std::uint32_t> tile_horizons;
  std::uint32_t horizon = 0;
};

class PhaseProgramBuilder {
 public:
  explicit PhaseProgramBuilder(std::uint16_t tile_count);

  // Gives the builder a new validation budget shared with its future clones.
  [[nodiscard]] PhaseProgramBuilder with_validation_budget(std::uint64_t budget) &&;

  // Earliest clash-free offset at or above `lower_bound`, with every affected tile proven to
  // encode; the placement stays staged for `append_transfer_at`.
  Result<std::uint32_t> earliest_transfer_offset(std::uint16_t sender,
                                                 std::span<const std::uint16_t> partners,
                                                 std::span<const std::uint16_t> receivers,
                                                 const TransferRows& rows, std::uint32_t count,
                                                 std::uint32_t lower_bound);
  // The same search without encoding anything.
  Result<std::uint32_t> earliest_transfer_offset_deferred(std::uint16_t sender,
                                                          std::span<const std::uint16_t> partners,
                                                          std::span<const std::uint16_t> receivers,
                                                          const TransferRows& rows,
                                                          std::uint32_t count,
                                                          std::uint32_t lower_bound) const;

  Result<PhaseTransferTiming> transfer_timing_at(std::uint16_t sender,
                                                 std::span<const std::uint16_t> receivers,
                                                 const TransferRows& rows, std::uint32_t offset,
                                                 std::uint32_t count) const;
  // The same timing written into `timing`, whose lists keep their storage: a caller asking for
  // the timing of every candidate offset allocates nothing once they are large enough. On
  // failure `timing` holds no meaningful value.
  Result<void> transfer_timing_into(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                                    const TransferRows& rows, std::uint32_t offset,
                                    std::uint32_t count, PhaseTransferTiming& timing) const;

  // Commits the transfer at `offset` and returns its timing.
  Result<PhaseTransferTiming> append_transfer_at(std::uint16_t sender,
                                                 std::span<const std::uint16_t> partners,
                                                 std::span<const std::uint16_t> receivers,
                                                 const TransferRows& rows, std::uint32_t offset,
                                                 std::uint32_t count);
  // The same with the timing written into `timing`, whose lists keep their storage (a scheduler
  // placing thousands of transfers allocates none for them). On failure `timing` holds no
  // meaningful value and the builder is unchanged.
  Result<void> append_transfer_at_into(std::uint16_t sender,
                                       std::span<const std::uint16_t> partners,
                                       std::span<const std::uint16_t> receivers,
                                       const TransferRows& rows, std::uint32_t offset,
                                       std::uint32_t count, PhaseTransferTiming& timing);

  // The largest tile horizon, 0 without tiles.
  std::uint32_t event_cycles() const;

  // Forgets every tile's cached encoding; see `TileProgramSchedule::drop_encoding`.
  void drop_encodings();

  // Encodes every tile, checks each program against its schedule, and returns the programs.
  Result<PhasePrograms> finish() const;

  const std::vector<TileProgramSchedule>& tiles() const { return tiles_; }
  const std::optional<StagedTransfer>& staged() const { return staged_; }
  // Remaining validation work, or nothing when no budget is set.
  std::optional<std::uint64_t> validation_budget() const;

 private:
  Result<void> check_arguments(std::uint16_t sender, std::span<const std::uint16_t> partners,
                               std::span<const std::uint16_t> receivers,
                               const TransferRows& rows) const;
  Result<std::uint32_t> search(std::uint16_t sender, std::span<const std::uint16_t> partners,
                               std::span<const std::uint16_t> receivers, const TransferRows& rows,
                               std::uint32_t count, std::uint32_t lower_bound) const;
  // The new states of the sender and every receiver with the transfer placed at `offset`, each
  // proven to encode; the builder's own tiles are left as they are.
  Result<std::vector<std::pair<std::uint16_t, TileProgramSchedule>>> prepare_validated_placement(
      std::uint16_t sender, std::span<const std::uint16_t> receivers, const TransferRows& rows,
      std::uint32_t offset, std::uint32_t count) const;
  std::uint64_t validation_work(std::uint16_t sender,
                                std::span<const std::uint16_t> receivers) const;
  bool staged_matches(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                      const TransferRows& rows, std::uint32_t offset, std::uint32_t count) const;

  std::vector<TileProgramSchedule> tiles_;
  std::optional<StagedTransfer> staged_;
  std::shared_ptr<std::atomic<std::uint64_t>> validation_budget_;
  // Names the state of `tiles_`: new whenever they change, kept by copies. Work remembered for
  // one state (the receive windows of the last search) is reused only in that state.
  std::uint64_t state_id_ = 0;
};

}  // namespace kro_exchange
