// Placing one transfer: rows are assembled and patched once; only the builder queries and the
// hazard check repeat until the offset is stable, and the builder's staged placement makes the
// final commit cheap.
#include "kro_codegen/exchange/materialize.hpp"

#include <algorithm>
#include <limits>

#include "kro_runtime/panic.hpp"

namespace kro_codegen::exchange {
namespace {

using kro_exchange::ExchangeError;
using kro_exchange::MulticastExchange;
using kro_exchange::Row;

// Floor for the result of materialization_validation_budget, so a phase with few transfers still
// gets this much.
constexpr std::uint64_t kMinimumValidationBudget = 0x20000000;

// Clamps at the 64-bit maximum. The test subtracts from the maximum instead of adding, so the
// check itself cannot wrap.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // Dividing the maximum by a finds the overflow before multiplying, and the test for zero keeps
  // that division defined.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return a * b;
}

// Returning the bare unexpected lets append and materialize_schedule_order return it directly,
// although their value types differ.
std::unexpected<ExchangeLoweringError> exchange_failure(ExchangeError error) {
  return std::unexpected(ExchangeLoweringError(error));
}

std::unexpected<ExchangeLoweringError> loopback_failure() {
  return std::unexpected(ExchangeLoweringError::invariant(
      "multicast loopback requires separate source and destination memory elements"));
}

// Writes a destination address into a receiver row: the PIC destination pointer, or the
// payload word of a SENDPICP pair that switches the pointer.
kro_exchange::Result<void> patch_receiver_address(Row& row, std::uint32_t address) {
  // The address is stored as a word index in 18 bits. The largest accepted one, 0xFFFFC, becomes
  // 0x3FFFF, which just fills the field, so the OR below cannot spill into the other bits.
  if (address % 4 != 0 || address > 0xFFFFC) {
    return std::unexpected(ExchangeError::address(address));
  }
  for (std::size_t i = 0; i < row.size(); ++i) {
    const std::uint32_t w = row[i];
    if (w < 0xF0000000u) {
      // The match needs bit 18 clear, so the mask drops only the old word index. For example,
      // 0x60080000 patched with address 0x1000 becomes 0x60080400. Only the first match in the row
      // is changed.
      if ((w & 0xFC040000u) == 0x60000000u) {
        row[i] = (w & 0x63F80000u) | (address / 4);
        return {};
      }
      continue;
    }
    // Words from 0xF8000000 up lead a two-word pair. The second word has to be passed over, or it
    // could match one of the patterns above and be overwritten.
    if ((w & 0x08000000u) != 0) {
      ++i;  // skip the pair's second word
      continue;
    }
    if (i + 1 == row.size()) return kro_exchange::schedule_error("truncated SENDPICP payload");
    // Replaces the low 18 bits and keeps the upper 14 bits of the payload word as they were.
    row[i + 1] = (row[i + 1] & 0xFFFC0000u) | (address / 4);
    return {};
  }
  // A row with nowhere to put the address is an error too, reported the same way as an address out
  // of range.
  return std::unexpected(ExchangeError::address(address));
}

// The binary search needs t.source_elements to be sorted; in an unsorted list an overlap could be
// missed.
bool shares_source_element(const PendingTransfer& t, const PendingDestination& d) {
  const auto span = span_memory_elements(d.address, t.words);
  for (const ExchangeMemoryElement& e : span) {
    if (std::binary_search(t.source_elements.begin(), t.source_elements.end(), e)) return true;
  }
  return false;
}

// Turns the cycle at which a conflict ends into a distance from start. A conflict ending at 120
// against a start of 100 gives 20; no conflict, or one ending at or before start, gives 0, so the
// subtraction cannot wrap.
std::uint32_t delay_from(std::optional<std::uint32_t> conflict, std::uint32_t start) {
  return conflict && *conflict > start ? *conflict - start : 0;
}

}  // namespace

// For each tile with s sends and d receives this adds (s + d) * (s + 3d + 1), then multiplies the
// sum by four. A tile with 2 sends and 1 receive adds 3 * 6 = 18, hence 72 in the total. The
// arithmetic saturates, so a huge phase gets the largest budget and not a wrapped, tiny one.
std::uint64_t materialization_validation_budget(std::uint16_t tile_count,
                                                std::span<const PendingTransfer> transfers) {
  std::vector<std::uint64_t> sends(tile_count, 0);
  std::vector<std::uint64_t> receives(tile_count, 0);
  for (const PendingTransfer& t : transfers) {
    KRO_ASSERT(t.source < tile_count, "transfer source is a tile of the phase");
    ++sends[t.source];
    for (const PendingDestination& d : t.destinations) {
      KRO_ASSERT(d.tile < tile_count, "transfer destination is a tile of the phase");
      ++receives[d.tile];
    }
  }
  std::uint64_t sum = 0;
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    const std::uint64_t s = sends[tile];
    const std::uint64_t d = receives[tile];
    const std::uint64_t term = saturating_mul(
        saturating_add(s, d), saturating_add(saturating_add(s, saturating_mul(3, d)), 1));
    sum = saturating_add(sum, term);
  }
  return std::max(saturating_mul(4, sum), kMinimumValidationBudget);
}

MaterializedSchedule::MaterializedSchedule(std::uint16_t tile_count,
                                           std::span<const PendingTransfer> transfers)
    : builder(
          kro_exchange::PhaseProgramBuilder(tile_count)
              .with_validation_budget(materialization_validation_budget(tile_count, transfers))),
      port_horizons(tile_count),
      tile_memory(tile_count),
      activities(tile_count),
      placements(transfers.size()) {
  // order is only reserved, since append adds to it in commit order, whereas placements already
  // has its full size and is written by transfer index.
  order.reserve(transfers.size());
  // Each tile's activities are known in number beforehand: one per send, partner send and
  // destination of its transfers. Sizing them once spares the regrowth of every list.
  std::vector<std::uint32_t> count(tile_count, 0);
  for (const PendingTransfer& t : transfers)
    t.for_each_tile([&](std::uint16_t tile) {
      if (tile < tile_count) ++count[tile];
    });
  for (std::size_t tile = 0; tile < tile_count; ++tile) activities[tile].reserve(count[tile]);
}

// Encodes on the first successful call and keeps the result; a failure is not kept, so the next
// call runs finish again. Call it after the last append, because append does not clear the cached
// programs. The reference points into this schedule and must not outlive it.
kro_exchange::Result<std::reference_wrapper<const kro_exchange::PhasePrograms>>
MaterializedSchedule::programs() {
  if (!finished) {
    auto programs = builder.finish();
    if (!programs) return std::unexpected(programs.error());
    finished = std::move(*programs);
  }
  return std::cref(*finished);
}

// Returns the extra delay to add to the timed offset, not an absolute cycle. Reads at the source
// are held against writes recorded there, and writes at each destination against reads recorded
// there; the largest delay wins. The shifted windows are not checked again here, so append has to
// ask once more after moving.
std::uint32_t memory_safe_transfer_offset(std::span<const hazards::TileMemorySchedule> tiles,
                                          const PendingTransfer& transfer,
                                          const kro_exchange::PhaseTransferTiming& timing) {
  std::uint32_t delay =
      delay_from(tiles[transfer.source].writes.conflict_end(
                     transfer.source_elements, timing.sender_payload_start, timing.sender_horizon),
                 timing.sender_payload_start);
  // Destinations, pointers and horizons are matched by position, so the shortest list sets the
  // limit.
  const std::size_t n = std::min({transfer.destinations.size(), timing.receiver_pointers.size(),
                                  timing.receiver_horizons.size()});
  for (std::size_t k = 0; k < n; ++k) {
    const PendingDestination& d = transfer.destinations[k];
    const auto span = span_memory_element_bounds(d.address, transfer.words);
    if (!span) continue;  // an empty span touches no element
    delay = std::max(delay,
                     delay_from(tiles[d.tile].reads.conflict_end(*span, timing.receiver_pointers[k],
                                                                 timing.receiver_horizons[k]),
                                timing.receiver_pointers[k]));
  }
  return delay;
}

// Places one transfer and returns its completion cycle, from which materialize_schedule_order
// derives ready for the transfers that depend on it. Horizons, memory records, activities and
// occupancy change only after the builder's commit, so an error in steps 2 to 8 leaves them as
// they were, though scratch_ and the search record may have been overwritten.
LoweringResult<std::uint32_t> MaterializedSchedule::append(
    const kro_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    std::span<const std::uint32_t> incoming_bases, std::span<const std::size_t> receive_counts,
    std::size_t index, std::uint32_t ready, bool incremental_alignment,
    std::span<TileOccupancy> occupancy) {
  const PendingTransfer& t = transfers[index];
  const std::uint16_t src = t.source;
  const bool paired = t.paired();

  // 1. Anchor: the endpoint whose horizon binds the earliest start.
  std::uint16_t anchor = src;
  std::uint32_t anchor_horizon = port_horizons[src].send;
  bool anchor_send_side = true;
  const auto consider = [&](std::uint16_t tile, std::uint32_t horizon, bool send_side) {
    // The later horizon wins and a tie goes to the lower tile number, which keeps the choice
    // independent of destination order. With source tile 7 and destination tile 3 both at 50, tile
    // 3 becomes the anchor.
    if (horizon > anchor_horizon || (horizon == anchor_horizon && tile < anchor)) {
      anchor = tile;
      anchor_horizon = horizon;
      anchor_send_side = send_side;
    }
  };
  if (t.partner) consider(*t.partner, port_horizons[*t.partner].send, true);
  for (const PendingDestination& d : t.destinations) {
    consider(d.tile, port_horizons[d.tile].receive, false);
  }
  // When ready lies beyond all the horizons, a dependency and not a port sets the start, and the
  // transfer is attributed to its source.
  if (ready > anchor_horizon) anchor = src;
  // A destination on the source tile binds through the send side.
  if (anchor == src || (t.partner && anchor == *t.partner)) anchor_send_side = true;
  // Has to be read before step 13 puts this transfer into occupancy, or the transfer would become
  // its own predecessor.
  const std::optional<std::size_t> critical_predecessor =
      anchor_send_side ? occupancy[anchor].last_send : occupancy[anchor].last_receive;

  // 2. Payload.
  if (t.source_elements.empty() || t.words == 0) {
    return std::unexpected(ExchangeLoweringError::unaligned_payload());
  }

  // 3. Loopback.
  if (t.destinations.size() == 1) {
    if (t.destinations.front().tile == src) return loopback_failure();
  } else {
    // With several destinations, one on the source tile is accepted if the transfer is unpaired
    // and the two spans share no memory element. A lone destination on the source tile is refused
    // outright above.
    for (const PendingDestination& d : t.destinations) {
      if (d.tile != src) continue;
      if (paired || shares_source_element(t, d)) return loopback_failure();
    }
  }

  // 4. Items.
  if (paired && t.words % 2 != 0) {
    return std::unexpected(ExchangeLoweringError::unaligned_payload());
  }
  // A paired transfer moves two words per item, so 10 words make 5 items. The builder counts in
  // items, while the memory spans below still use words.
  const std::uint32_t items = paired ? t.words / 2 : t.words;

  // 5. Rows. The tile lists and the rows live in the schedule's scratch space, so that placing a
  // transfer reuses their storage.
  std::vector<std::uint16_t>& destination_tiles = scratch_.destination_tiles;
  destination_tiles.clear();
  for (const PendingDestination& d : t.destinations) destination_tiles.push_back(d.tile);
  // Declared outside the branch because partners is a view of this variable and is used until the
  // end of append. An empty partners marks an unpaired transfer in the later steps.
  std::uint16_t partner_tile = 0;
  std::span<const std::uint16_t> partners;
  MulticastExchange& rows = scratch_.rows;
  // The sender needs no clearing, since each branch below assigns it; the point-to-point branch
  // appends to receivers and would otherwise keep rows of the previous transfer.
  rows.receivers.clear();
  bool point_to_point = false;
  if (paired) {
    auto partner = topology.paired_logical(src);
    if (!partner) return exchange_failure(partner.error());
    partner_tile = *partner;
    partners = std::span<const std::uint16_t>(&partner_tile, 1);
    auto built = topology.paired_multicast(src, destination_tiles, items);
    if (!built) return exchange_failure(built.error());
    rows = std::move(*built);
  } else if (t.destinations.size() == 1 && receive_counts[t.destinations[0].tile] == 1 &&
             incoming_bases[t.destinations[0].tile] == t.destinations[0].address) {
    // This form requires that the destination has a receive count of 1 and that its incoming base
    // already equals the address, which is why step 7 can leave the row unpatched.
    point_to_point = true;
    auto built = topology.point_to_point(src, t.destinations[0].tile, t.words);
    if (!built) return exchange_failure(built.error());
    // The source must be in range before topology.physical is asked for it.
    if (src >= topology.len()) return exchange_failure(ExchangeError::tile(src));
    auto receiver =
        kro_exchange::Topology::finalize_point_receiver(built->receiver, topology.physical(src));
    if (!receiver) return exchange_failure(receiver.error());
    rows.sender = built->sender;
    rows.receivers.push_back(kro_exchange::to_row(*receiver));
  } else {
    auto built = topology.multicast(src, destination_tiles, t.words, 0);
    if (!built) return exchange_failure(built.error());
    rows = std::move(*built);
  }

  // 6. Sender address: the first Repeat iteration's; later ones are not written into the row.
  if (auto ok =
          kro_exchange::Topology::patch_sender_address(rows.sender, t.source_addresses.front());
      !ok) {
    return exchange_failure(ok.error());
  }

  // 7. Receiver addresses; point-to-point receivers use the tile's incoming base.
  if (!point_to_point) {
    const std::size_t n = std::min(t.destinations.size(), rows.receivers.size());
    for (std::size_t k = 0; k < n; ++k) {
      if (auto ok = patch_receiver_address(rows.receivers[k], t.destinations[k].address); !ok) {
        return exchange_failure(ok.error());
      }
    }
  }

  // 8. Earliest offset that is clash-free and hazard-free.
  std::uint32_t candidate = ready;
  // Search records are kept only if searches was given its size beforehand; an empty list turns
  // recording off.
  const bool recording = !searches.empty();
  if (recording) searches[index] = PlacementSearch{ready, ready, ready, ready};
  // Moving for memory can create a new port clash, and moving for ports a new memory conflict, so
  // both are asked again until neither moves the transfer. From candidate 100, a builder offset of
  // 104 and a delay of 6 give 110; if the next round returns 110 with no delay, the loop ends.
  while (true) {
    // On the deferred path an alignment failure can surface as late as programs(), where the
    // caller can recognise it and start again with incremental alignment.
    auto offset = incremental_alignment
                      ? builder.earliest_transfer_offset(src, partners, destination_tiles, rows,
                                                         items, candidate)
                      : builder.earliest_transfer_offset_deferred(src, partners, destination_tiles,
                                                                  rows, items, candidate);
    if (!offset) return exchange_failure(offset.error());
    kro_exchange::PhaseTransferTiming& at = scratch_.timing;
    if (auto ok = builder.transfer_timing_into(src, destination_tiles, rows, *offset, items, at);
        !ok) {
      return exchange_failure(ok.error());
    }
    const std::uint32_t delay = memory_safe_transfer_offset(tile_memory, t, at);
    // Compares against the remaining room, so the addition below cannot wrap.
    if (delay > std::numeric_limits<std::uint32_t>::max() - *offset) {
      return std::unexpected(ExchangeLoweringError::overflow());
    }
    const std::uint32_t next = *offset + delay;
    if (next == candidate) break;
    if (recording) {
      // Overwritten in each round that moves, so the record ends up describing the last move.
      searches[index].moved_from = candidate;
      searches[index].builder_offset = *offset;
    }
    candidate = next;
  }
  if (recording) {
    searches[index].ready = ready;
    searches[index].offset = candidate;
  }

  // 9. Commit.
  kro_exchange::PhaseTransferTiming& timing = scratch_.timing;
  if (auto committed = builder.append_transfer_at_into(src, partners, destination_tiles, rows,
                                                       candidate, items, timing);
      !committed) {
    return exchange_failure(committed.error());
  }
  // The transfer is complete when the last payload ends, at the sender or a receiver; the longer
  // horizons do not count here.
  std::uint32_t completion = timing.sender_payload_end;
  for (const std::uint32_t end : timing.receiver_payload_ends)
    completion = std::max(completion, end);

  // 10. Memory records.
  tile_memory[src].reads.record(t.source_elements, timing.sender_payload_start,
                                timing.sender_horizon);
  const std::size_t windows = std::min(
      {t.destinations.size(), timing.receiver_pointers.size(), timing.receiver_horizons.size()});
  for (std::size_t k = 0; k < windows; ++k) {
    const PendingDestination& d = t.destinations[k];
    std::vector<ExchangeMemoryElement>& elements = scratch_.elements;
    elements.clear();
    for_each_span_memory_element(d.address, t.words,
                                 [&](ExchangeMemoryElement e) { elements.push_back(e); });
    tile_memory[d.tile].writes.record(elements, timing.receiver_pointers[k],
                                      timing.receiver_horizons[k]);
  }

  // 11.
  if (index > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(ExchangeLoweringError::overflow());
  }
  const auto transfer = static_cast<std::uint32_t>(index);

  // 12. Activities: sender, partner, destinations.
  const std::uint32_t first_address = t.source_addresses.front();
  const auto destination_count = static_cast<std::uint16_t>(t.destinations.size());
  activities[src].push_back({transfer, timing.sender_payload_start, timing.sender_payload_end,
                             timing.sender_horizon, first_address, t.words, destination_count,
                             ExchangeActivityKind::Send, paired});
  // The partner sends no payload of its own in this record, so it counts as busy right up to the
  // sender horizon, which serves as both its end and its horizon.
  if (!partners.empty()) {
    activities[partners.front()].push_back(
        {transfer, timing.sender_payload_start, timing.sender_horizon, timing.sender_horizon,
         first_address, t.words, destination_count, ExchangeActivityKind::PartnerBusy, paired});
  }
  for (std::size_t k = 0; k < t.destinations.size() && k < timing.receiver_pointers.size(); ++k) {
    const PendingDestination& d = t.destinations[k];
    activities[d.tile].push_back({transfer, timing.receiver_pointers[k],
                                  timing.receiver_payload_ends[k], timing.receiver_horizons[k],
                                  d.address, t.words, destination_count,
                                  ExchangeActivityKind::Receive, paired});
  }

  // 13. Horizons and occupancy.
  port_horizons[src].send = timing.sender_payload_end;
  if (!partners.empty()) {
    port_horizons[partners.front()].send = timing.sender_horizon;
    occupancy[partners.front()].last_send = index;
  }
  for (std::size_t k = 0; k < t.destinations.size() && k < timing.receiver_payload_ends.size();
       ++k) {
    port_horizons[t.destinations[k].tile].receive = timing.receiver_payload_ends[k];
  }
  occupancy[src].last_send = index;
  for (const PendingDestination& d : t.destinations) occupancy[d.tile].last_receive = index;

  // 14.
  order.push_back(index);
  placements[index] =
      TransferPlacement{critical_predecessor, timing.sender_payload_start, completion, anchor};
  return completion;
}

// Builds a whole schedule from a given order, placing each transfer as early as its predecessors,
// ports and memory permit. The first failure ends the run and the partial schedule is dropped.
LoweringResult<MaterializedSchedule> materialize_schedule_order(
    const kro_exchange::Topology& topology, const SchedulingProblem& problem,
    std::span<const std::uint32_t> incoming_bases, std::span<const std::size_t> receive_counts,
    std::span<const std::size_t> order, bool incremental_alignment) {
  const auto transfers = problem.transfers;
  // Equal length, together with the range and duplicate checks in the loop, makes the order a
  // permutation: no transfer can be left out without another appearing twice.
  if (order.size() != transfers.size()) {
    return std::unexpected(ExchangeLoweringError::overflow());
  }
  MaterializedSchedule schedule(problem.tile_count, transfers);
  std::vector<TileOccupancy> occupancy(problem.tile_count);
  std::vector<bool> placed(transfers.size(), false);
  std::vector<std::uint32_t> completions(transfers.size(), 0);
  const auto not_topological = [] {
    return std::unexpected(
        ExchangeLoweringError::invariant("exchange order is not a topological permutation"));
  };
  for (const std::size_t o : order) {
    if (o >= transfers.size() || placed[o]) return not_topological();
    std::uint32_t ready = 0;
    for (const std::size_t p : problem.predecessors[o]) {
      // Predecessors must come first, as their completion is still 0 until they are placed and
      // would let this transfer start too early.
      if (!placed[p]) return not_topological();
      ready = std::max(ready, completions[p]);
    }
    auto completion = schedule.append(topology, transfers, incoming_bases, receive_counts, o, ready,
                                      incremental_alignment, occupancy);
    if (!completion) return std::unexpected(completion.error());
    placed[o] = true;
    completions[o] = *completion;
  }
  schedule.event_cycles = schedule.builder.event_cycles();
  // Encoding here means a returned schedule is known to encode and already holds its programs.
  if (auto programs = schedule.programs(); !programs) return exchange_failure(programs.error());
  return schedule;
}

// The kind is tested first, so the inner exchange error is read only when the error is of that
// kind.
bool is_alignment_failure(const ExchangeLoweringError& error) {
  return error.kind() == ExchangeLoweringError::Kind::Exchange &&
         error.exchange().is_schedule(kAlignmentFailure);
}

}  // namespace kro_codegen::exchange
