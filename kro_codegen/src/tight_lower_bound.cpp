// The bounds read every transfer's row timing once at offset 0; everything after is integer work
// on those constants (64-bit, so nothing wraps before the final saturation to 32 bits).
#include "kro_codegen/exchange/tight_lower_bound.hpp"

#include <algorithm>
#include <limits>
#include <queue>
#include <utility>
#include <vector>

#include "kro_codegen/exchange/optimize.hpp"
#include "kro_exchange/row_timing.hpp"

namespace kro_codegen::exchange {
namespace {

using kro_exchange::MulticastExchange;

// Offset-0 constants of one transfer's rows.
struct ReceiveShape {
  std::uint16_t tile = 0;
  // Two separate windows on the receiving tile, relative to the transfer's offset: source to
  // source_end, and pointer to payload_end. They become jobs on two different machines later.
  std::uint64_t source = 0;
  std::uint64_t source_end = 0;
  std::uint64_t pointer = 0;
  std::uint64_t payload_end = 0;
};

struct TransferShape {
  std::uint64_t send_start = 0;
  std::uint64_t send_end = 0;
  // End of the sender's whole row, used as the busy end for a paired transfer's partner tile.
  std::uint64_t send_horizon = 0;
  std::vector<ReceiveShape> receives;
  std::uint64_t span = 0;        // the longest row horizon: tiles busy until K + span
  std::uint64_t completion = 0;  // latest payload end: successors wait until K + completion
};

// One job of a single-machine relaxation: it starts at or after `head`, occupies the machine for
// `work` cycles and leaves at least `tail` cycles of the phase after it.
struct Job {
  std::uint64_t head = 0;
  std::uint64_t work = 0;
  std::uint64_t tail = 0;
};

std::unexpected<ExchangeLoweringError> failure(kro_exchange::ExchangeError error) {
  return std::unexpected(ExchangeLoweringError(error));
}

// The rows `MaterializedSchedule::append` assembles for the transfer, without the addresses
// (they change no timing).
LoweringResult<MulticastExchange> transfer_rows(const kro_exchange::Topology& topology,
                                                const PendingTransfer& t,
                                                std::span<const std::uint32_t> incoming_bases,
                                                std::span<const std::size_t> receive_counts,
                                                std::uint32_t items) {
  // Picks one of three row forms: paired, point-to-point or general multicast. The choice matters
  // because the timing constants are read from these rows. receive_counts and incoming_bases are
  // indexed by tile number, so they must cover the destination tiles.
  std::vector<std::uint16_t> tiles;
  for (const PendingDestination& d : t.destinations) tiles.push_back(d.tile);
  if (t.paired()) {
    auto rows = topology.paired_multicast(t.source, tiles, items);
    if (!rows) return failure(rows.error());
    return std::move(*rows);
  }
  // Point-to-point needs a sole destination that receives exactly once in total and whose address
  // already equals its incoming base. A tile with two receives, or a different address, falls
  // through to multicast. The size test comes first, so tiles[0] is not read from an empty list.
  if (t.destinations.size() == 1 && receive_counts[tiles[0]] == 1 &&
      incoming_bases[tiles[0]] == t.destinations[0].address) {
    auto built = topology.point_to_point(t.source, tiles[0], t.words);
    if (!built) return failure(built.error());
    // This range check must stay ahead of the physical() lookup on the same source index.
    if (t.source >= topology.len()) return failure(kro_exchange::ExchangeError::tile(t.source));
    auto receiver = kro_exchange::Topology::finalize_point_receiver(built->receiver,
                                                                    topology.physical(t.source));
    if (!receiver) return failure(receiver.error());
    MulticastExchange rows;
    rows.sender = built->sender;
    rows.receivers.push_back(kro_exchange::to_row(*receiver));
    return rows;
  }
  auto rows = topology.multicast(t.source, tiles, t.words, 0);
  if (!rows) return failure(rows.error());
  return std::move(*rows);
}

// Reduces one transfer to timing constants by building its rows and evaluating them at offset 0.
// The sender seeds span and completion, then the receivers can only raise them. A failure in any
// step is returned instead of a partial shape.
LoweringResult<TransferShape> transfer_shape(const kro_exchange::Topology& topology,
                                             const PendingTransfer& t,
                                             std::span<const std::uint32_t> incoming_bases,
                                             std::span<const std::size_t> receive_counts) {
  // Paired transfers need an even word count: 6 words pass and 7 are rejected. Zero words are
  // rejected for both kinds.
  if (t.words == 0 || (t.paired() && t.words % 2 != 0)) {
    return std::unexpected(ExchangeLoweringError::unaligned_payload());
  }
  const std::uint32_t items = t.item_count();
  auto rows = transfer_rows(topology, t, incoming_bases, receive_counts, items);
  if (!rows) return std::unexpected(rows.error());
  auto sender = kro_exchange::sender_row_timing(rows->sender, 0);
  if (!sender) return failure(sender.error());
  TransferShape shape;
  shape.send_start = sender->payload_start;
  shape.send_end = sender->payload_end;
  shape.send_horizon = sender->horizon;
  shape.span = sender->horizon;
  shape.completion = sender->payload_end;
  // Receivers are matched to destinations by index, so the rows must list them in destination
  // order. The minimum keeps both lookups in range.
  const std::size_t n = std::min(t.destinations.size(), rows->receivers.size());
  for (std::size_t k = 0; k < n; ++k) {
    auto timing = kro_exchange::receive_row_timing(rows->receivers[k], 0);
    if (!timing) return failure(timing.error());
    auto window =
        kro_exchange::scheduled_receive_window(std::move(*timing), 0, items, std::nullopt);
    if (!window) return failure(window.error());
    shape.receives.push_back({t.destinations[k].tile, window->source, window->source_end,
                              window->pointer, window->payload_end});
    shape.span = std::max<std::uint64_t>(shape.span, window->horizon);
    shape.completion = std::max<std::uint64_t>(shape.completion, window->payload_end);
  }
  return shape;
}

// The preemptive Jackson schedule: at every moment run the released job with the longest tail.
// Its largest end + tail is the optimum of the preemptive relaxation, so no schedule of the jobs
// on one machine ends earlier.
std::uint64_t single_machine_bound(std::vector<Job>& jobs) {
  // Sorting by head lets one forward index release jobs as time advances. The caller's vector is
  // reordered in place.
  std::sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) {
    return std::tie(a.head, a.tail, a.work) < std::tie(b.head, b.tail, b.work);
  });
  std::vector<std::uint64_t> remaining(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) remaining[i] = jobs[i].work;
  // The top has the largest tail; on equal tails the reversed index favours the job that sorts
  // first.
  std::priority_queue<std::pair<std::uint64_t, std::size_t>> released;  // (tail, -index) order
  std::uint64_t now = 0;
  std::uint64_t bound = 0;
  std::size_t next = 0;
  while (next < jobs.size() || !released.empty()) {
    // With nothing released the machine idles, so time jumps to the next head.
    if (released.empty()) now = std::max(now, jobs[next].head);
    while (next < jobs.size() && jobs[next].head <= now) {
      released.emplace(jobs[next].tail, jobs.size() - 1 - next);
      ++next;
    }
    const std::size_t i = jobs.size() - 1 - released.top().second;
    // The running job stops at the next release, where a longer tail may take over. For jobs (head
    // 0, work 5, tail 1) and (2, 3, 10), the first runs 0 to 2, the second 2 to 5 and the first
    // again 5 to 8. The ends plus tails are 15 and 9, so the bound is 15.
    const std::uint64_t until =
        next < jobs.size() ? jobs[next].head : std::numeric_limits<std::uint64_t>::max();
    // Jobs with head at or before now are already released, so until exceeds now: the subtraction
    // cannot wrap and unfinished work always shrinks.
    const std::uint64_t run = std::min(remaining[i], until - now);
    now += run;
    remaining[i] -= run;
    if (remaining[i] == 0) {
      released.pop();
      bound = std::max(bound, now + jobs[i].tail);
    }
  }
  return bound;
}

// Clamping only lowers a value, so a saturated result is still a lower bound.
std::uint32_t saturate(std::uint64_t value) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

// Computes several independent lower bounds on the phase length and returns them with their
// maximum. Shapes come first, then earliest offsets and remaining lengths along the dependency
// edges, and these give the heads and tails of the per-tile jobs. Source, partner and destination
// tiles index vectors of tile_count entries, so they must be below it.
LoweringResult<TightLowerBound> tight_lower_bound(const kro_exchange::Topology& topology,
                                                  const SchedulingProblem& problem,
                                                  std::span<const std::uint32_t> incoming_bases,
                                                  std::span<const std::size_t> receive_counts) {
  const auto transfers = problem.transfers;
  const std::size_t n = transfers.size();
  std::vector<TransferShape> shapes;
  shapes.reserve(n);
  for (const PendingTransfer& t : transfers) {
    auto shape = transfer_shape(topology, t, incoming_bases, receive_counts);
    if (!shape) return std::unexpected(shape.error());
    shapes.push_back(std::move(*shape));
  }

  // Earliest offsets (edges go from lower to higher positions) and the shortest rest of the
  // phase from each transfer's offset.
  std::vector<std::uint64_t> earliest(n, 0);
  // Ascending order makes earliest[i] final before a successor reads it. Completions of 10 and 7
  // in a chain give offsets 0, 10 and 17.
  for (std::size_t j = 0; j < n; ++j) {
    for (const std::size_t i : problem.predecessors[j]) {
      earliest[j] = std::max(earliest[j], earliest[i] + shapes[i].completion);
    }
  }
  std::vector<std::uint64_t> rest(n, 0);
  // Runs backwards so that successors are final first. With span 12, completion 10 and a successor
  // whose rest is 9, the result is max(12, 10 + 9) = 19.
  for (std::size_t j = n; j-- > 0;) {
    rest[j] = shapes[j].span;
    for (const std::size_t s : problem.successors[j]) {
      rest[j] = std::max(rest[j], shapes[j].completion + rest[s]);
    }
  }

  TightLowerBound bound;
  bound.endpoint = endpoint_work_lower_bound(transfers, problem.tile_count);
  std::uint64_t span = 0;
  std::uint64_t chain = 0;
  std::vector<std::vector<Job>> sends(problem.tile_count);
  std::vector<std::vector<Job>> sources(problem.tile_count);
  std::vector<std::vector<Job>> pointers(problem.tile_count);
  for (std::size_t t = 0; t < n; ++t) {
    const TransferShape& s = shapes[t];
    const std::uint64_t k = earliest[t];
    span = std::max(span, s.span);
    chain = std::max(chain, k + rest[t]);
    const std::uint64_t finish = k + rest[t];  // the phase ends no earlier
    // The tail is what remains of the phase after the job ends. The unsigned subtraction relies on
    // the job ending no later than finish, which holds when its end lies within the transfer's
    // span.
    sends[transfers[t].source].push_back(
        {k + s.send_start, s.send_end - s.send_start, finish - (k + s.send_end)});
    // The partner tile is charged up to the sender's horizon, not just to the payload end as the
    // source is.
    if (transfers[t].partner) {
      sends[*transfers[t].partner].push_back(
          {k + s.send_start, s.send_horizon - s.send_start, finish - (k + s.send_horizon)});
    }
    for (const ReceiveShape& r : s.receives) {
      sources[r.tile].push_back(
          {k + r.source, r.source_end - r.source, finish - (k + r.source_end)});
      pointers[r.tile].push_back(
          {k + r.pointer, r.payload_end - r.pointer, finish - (k + r.payload_end)});
    }
  }
  std::uint64_t send_side = 0;
  std::uint64_t receive_side = 0;
  // Each tile's three job lists are bounded separately and combined by maximum, not summed, since
  // they may overlap in time. An empty list contributes 0.
  for (std::size_t tile = 0; tile < problem.tile_count; ++tile) {
    send_side = std::max(send_side, single_machine_bound(sends[tile]));
    receive_side = std::max(
        {receive_side, single_machine_bound(sources[tile]), single_machine_bound(pointers[tile])});
  }
  bound.transfer_span = saturate(span);
  bound.reuse_chain = saturate(chain);
  bound.send_side = saturate(send_side);
  bound.receive_side = saturate(receive_side);
  // Every component is a lower bound by itself, so the largest is the strongest one that still
  // holds.
  bound.cycles = std::max({bound.endpoint, bound.transfer_span, bound.reuse_chain, bound.send_side,
                           bound.receive_side});
  return bound;
}

}  // namespace kro_codegen::exchange
