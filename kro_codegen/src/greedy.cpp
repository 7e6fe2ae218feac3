// Two ready queues that take the same transfer: the one whose key, recomputed, is the best.
//
// Lazy heap: stale keys only get worse while horizons grow and remaining work shrinks, so the top
// entry, once refreshed and still on top, is the best; a stale top is sifted down, and only when
// stale tops keep coming is the whole queue refreshed and re-heapified. A send placed into an
// earlier gap of its tile lowers that tile's send horizon, which this queue does not follow; its
// choices then are its own, and they are kept as they are.
//
// Port heaps, used when no tile sends twice (so no send horizon can fall back, and receive
// horizons never do): entries wait in the heap of a port (a tile's send or receive side) they
// use, their start read as that port's current horizon, which their true start is never below.
// The best waiting key, once recomputed and unchanged, is the best; an entry whose key changed
// moves to the port that binds it now. A gather's target tile, which every transfer uses, then
// costs one heap operation per placement instead of a refresh of every waiting key.
#include "kro_codegen/exchange/greedy.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <optional>
#include <span>

#include "kro_codegen/exchange/max_heap.hpp"
#include "kro_codegen/exchange/ready_key.hpp"
#include "kro_runtime/panic.hpp"

namespace kro_codegen::exchange {

bool operator<(const ReadyTransfer& a, const ReadyTransfer& b) {
  // "a < b" means b is taken first.
  if (a.ready_at != b.ready_at) return a.ready_at > b.ready_at;
  if (a.endpoint_work != b.endpoint_work) return a.endpoint_work < b.endpoint_work;
  if (a.destinations != b.destinations) return a.destinations < b.destinations;
  if (a.items != b.items) return a.items < b.items;
  if (a.source != b.source) return a.source > b.source;
  return a.transfer > b.transfer;
}

namespace {

// What refreshing a transfer's key reads, in one record per rank: a key names its rank, so a
// refresh reads this record and the transfer's tiles, and no array indexed by transfer.
struct Endpoints {
  std::uint32_t tile_begin = 0;  // in the flat tile list
  std::uint32_t tile_count = 0;
  std::uint32_t dependency_ready = 0;
  std::uint8_t senders = 0;  // leading tiles that count with their send side
};

// Whether some transfer has several destinations: only then does the greedy follow each tile's
// remaining work, and an entry's work change while it waits.
bool has_multicast(std::span<const PendingTransfer> transfers) {
  return std::any_of(transfers.begin(), transfers.end(),
                     [](const PendingTransfer& t) { return t.destinations.size() >= 2; });
}

// Each transfer's endpoint work at the start: the remaining work of its tiles, which stays so
// in a phase without multicasts.
std::vector<std::uint64_t> initial_endpoint_work(const SchedulingProblem& problem) {
  std::vector<std::uint64_t> work(problem.transfers.size(), 0);
  for (std::size_t i = 0; i < work.size(); ++i) {
    problem.transfers[i].for_each_tile(
        [&](std::uint16_t tile) { work[i] += problem.tile_work[tile]; });
  }
  return work;
}

// `Key` is `ReadyKey` for a phase with multicasts, whose entries' work follows the tiles'
// remaining work, or `StartRankKey` for a phase without, whose work then ranks with the fixed
// fields. Four 8-byte keys take 32 bytes side by side, so those queues give each
// entry four children: a refreshed top of an all-to-all's queue sinks through half the levels,
// each read from one short run of memory (a third less time than binary; with 16-byte keys four
// children were slower).
template <class Key>
class TransferScheduler {
  static constexpr bool kFollowsWork = std::is_same_v<Key, ReadyKey>;
  using ReadyHeap = MaxHeap<Key, kFollowsWork ? 2 : 4>;

 public:
  TransferScheduler(const SchedulingProblem& problem, const MaterializedSchedule& schedule)
      : problem_(problem),
        schedule_(schedule),
        ranks_(kFollowsWork ? ReadyRanks(problem.transfers)
                            : ReadyRanks(problem.transfers, initial_endpoint_work(problem))),
        remaining_work_(problem.tile_work),
        remaining_predecessors_(problem.transfers.size()),
        group_of_(problem.transfers.size()),
        endpoints_(problem.transfers.size()) {
    for (std::size_t i = 0; i < problem.transfers.size(); ++i) {
      const PendingTransfer& t = problem.transfers[i];
      remaining_predecessors_[i] = problem.predecessors[i].size();
      Endpoints& e = endpoints_[ranks_.rank(i)];
      e.tile_begin = static_cast<std::uint32_t>(tiles_.size());
      t.for_each_tile([&](std::uint16_t tile) { tiles_.push_back(tile); });
      e.tile_count = static_cast<std::uint32_t>(tiles_.size() - e.tile_begin);
      e.senders = t.partner ? 2 : 1;
    }
    std::vector<std::uint8_t> sends(problem.tile_count, 0);
    port_heaps_ = true;
    for (const PendingTransfer& t : problem.transfers) {
      for (std::size_t k = 0; k < std::size_t{t.partner ? 2u : 1u}; ++k) {
        const std::uint16_t tile = k == 0 ? t.source : *t.partner;
        if (sends[tile]++ != 0) port_heaps_ = false;
      }
    }
    if (port_heaps_) {
      waiting_.resize(2 * std::size_t{problem.tile_count} + 1);
      position_.assign(waiting_.size(), kAbsent);
      settled_key_.resize(waiting_.size());
    }
  }

  Key make_ready(std::size_t transfer) const {
    if constexpr (kFollowsWork) {
      return ranks_.key(endpoints(transfer).dependency_ready, endpoint_work(endpoints(transfer)),
                        transfer);
    } else {
      return ranks_.start_rank_key(endpoints(transfer).dependency_ready, transfer);
    }
  }

  void push_ready(std::size_t transfer) {
    if (port_heaps_) {
      wait(refreshed(make_ready(transfer)));
    } else {
      queue_.push(make_ready(transfer));
    }
  }

  // Initially ready transfers share a queue entry per endpoint signature (source, partner and
  // destination tiles in order). Equal signatures are found by sorting, and only signatures that
  // repeat get a group: a lone transfer waits in the queue itself.
  void push_initial() {
    const auto transfers = problem_.transfers;
    std::vector<std::size_t> ready;
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      if (remaining_predecessors_[i] == 0) ready.push_back(i);
    }
    const auto destinations_less = [](const PendingTransfer& x, const PendingTransfer& y) {
      return std::lexicographical_compare(
          x.destinations.begin(), x.destinations.end(), y.destinations.begin(),
          y.destinations.end(),
          [](const PendingDestination& a, const PendingDestination& b) { return a.tile < b.tile; });
    };
    const auto signature_less = [&](std::size_t a, std::size_t b) {
      const PendingTransfer& x = transfers[a];
      const PendingTransfer& y = transfers[b];
      if (x.source != y.source) return x.source < y.source;
      if (x.partner != y.partner) return x.partner < y.partner;
      return destinations_less(x, y);
    };
    std::vector<std::size_t> by_signature = ready;
    std::stable_sort(by_signature.begin(), by_signature.end(), signature_less);
    for (std::size_t begin = 0; begin < by_signature.size();) {
      std::size_t end = begin + 1;
      while (end < by_signature.size() && !signature_less(by_signature[begin], by_signature[end])) {
        ++end;
      }
      if (end - begin >= 2) {
        const std::size_t group = groups_.size();
        groups_.emplace_back();
        for (std::size_t k = begin; k < end; ++k) {
          groups_[group].push(make_ready(by_signature[k]));
          group_of_[by_signature[k]] = group;
        }
      }
      begin = end;
    }
    // Queue entries in transfer order: a group's entry where its first member is.
    std::vector<bool> queued(groups_.size(), false);
    for (const std::size_t i : ready) {
      if (!group_of_[i]) {
        push_ready(i);
        continue;
      }
      const std::size_t group = *group_of_[i];
      if (queued[group]) continue;
      queued[group] = true;
      if (port_heaps_) {
        wait(refreshed(groups_[group].top()));
      } else {
        queue_.push(groups_[group].top());
      }
    }
  }

  Key refreshed(const Key& entry) const {
    const Endpoints& e = endpoints_[ReadyRanks::rank_of(entry)];
    const std::span<const std::uint16_t> tiles = tiles_of(e);
    // Source and partner count with their send side, destinations with their receive side.
    std::uint32_t at = e.dependency_ready;
    for (std::size_t k = 0; k < tiles.size(); ++k)
      at = std::max(at, horizon(port(tiles, k, e.senders)));
    const Key fresh = entry.with_ready_at(at);
    if constexpr (kFollowsWork) {
      return fresh.with_endpoint_work(endpoint_work(e));
    } else {
      return fresh;
    }
  }

  // The transfer of the best entry with a current key, removed from the queue.
  std::optional<std::size_t> take_best() {
    return port_heaps_ ? take_best_from_ports() : take_best_lazily();
  }

  std::optional<std::size_t> take_best_lazily() {
    if (queue_.empty()) return std::nullopt;
    std::size_t stale = 0;
    while (true) {
      KRO_ASSERT(!queue_.empty(), "ready head");
      Key& top = queue_.top();
      // Only the start and the work are refreshed, so an equal key is a current one.
      const Key fresh = refreshed(top);
      if (fresh == top) break;
      ++stale;
      const std::size_t n = queue_.size();
      if (n <= 127 || static_cast<std::size_t>(std::bit_width(n) - 1) * stale < n) {
        top = fresh;
        queue_.sift_down_top();
      } else {
        for (Key& entry : queue_.entries()) entry = refreshed(entry);
        queue_.rebuild();
      }
    }
    const Key best = queue_.pop();
    const std::size_t transfer = ranks_.transfer(best);
    if (const auto group = group_of_[transfer]) {
      ReadyHeap& members = groups_[*group];
      KRO_ASSERT(!members.empty(), "nonempty ready group");
      members.pop();
      if (!members.empty()) queue_.push(members.top().with_ready_at(best.ready_at()));
    }
    return transfer;
  }

  std::optional<std::size_t> take_best_from_ports() {
    while (true) {
      if (order_.empty()) return std::nullopt;
      const std::size_t heap = order_.front();
      const Key waiting = key_of(heap);
      const Key fresh = refreshed(waiting);
      waiting_[heap].pop();
      settle(heap);
      if (fresh != waiting) {
        wait(fresh);
        continue;
      }
      const std::size_t transfer = ranks_.transfer(fresh);
      if (const auto group = group_of_[transfer]) {
        ReadyHeap& members = groups_[*group];
        KRO_ASSERT(!members.empty(), "nonempty ready group");
        members.pop();
        if (!members.empty()) {
          // Same tiles, so the heap that held this one is right for the next one too; its
          // remaining work is checked when it comes up.
          waiting_[heap].push(
              members.top().with_ready_at(heap == static_heap() ? fresh.ready_at() : 0));
          settle(heap);
        }
      }
      return transfer;
    }
  }

  void placed(std::size_t transfer, std::uint32_t completion) {
    if constexpr (kFollowsWork) {
      const std::uint64_t items = problem_.transfers[transfer].item_count();
      for (const std::uint16_t tile : tiles_of(endpoints(transfer))) {
        remaining_work_[tile] = remaining_work_[tile] > items ? remaining_work_[tile] - items : 0;
      }
    }
    if (port_heaps_) {
      // The placement moved the horizons of its own ports only.
      const Endpoints& e = endpoints(transfer);
      const std::span<const std::uint16_t> tiles = tiles_of(e);
      for (std::size_t k = 0; k < tiles.size(); ++k) settle(port(tiles, k, e.senders));
    }
    for (const std::size_t s : problem_.successors[transfer]) {
      std::uint32_t& ready = endpoints_[ranks_.rank(s)].dependency_ready;
      ready = std::max(ready, completion);
      if (--remaining_predecessors_[s] == 0) push_ready(s);
    }
  }

  std::uint32_t dependency_ready(std::size_t transfer) const {
    return endpoints(transfer).dependency_ready;
  }

 private:
  static constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);

  // Heaps 2·tile and 2·tile + 1 hold entries bound by the tile's send and receive horizon, keyed
  // without their start (the horizon is it); the last heap holds entries bound by their
  // dependencies, keyed in full.
  static std::size_t port(std::span<const std::uint16_t> tiles, std::size_t k,
                          std::size_t senders) {
    return 2 * std::size_t{tiles[k]} + (k < senders ? 0 : 1);
  }
  std::size_t static_heap() const { return waiting_.size() - 1; }
  std::uint32_t horizon(std::size_t heap) const {
    const PortHorizons& h = schedule_.port_horizons[heap / 2];
    return heap % 2 == 0 ? h.send : h.receive;
  }

  // The heap's best entry with the start the heap gives it.
  Key key_of(std::size_t heap) const {
    const Key key = waiting_[heap].top();
    return heap == static_heap() ? key : key.with_ready_at(horizon(heap));
  }

  // Files an entry whose key is current under a port whose horizon is its start.
  void wait(const Key& entry) {
    const Endpoints& e = endpoints_[ReadyRanks::rank_of(entry)];
    const std::span<const std::uint16_t> tiles = tiles_of(e);
    const std::size_t senders = e.senders;
    std::size_t heap = static_heap();
    for (std::size_t k = 0; k < tiles.size(); ++k) {
      const std::size_t p = port(tiles, k, senders);
      if (horizon(p) == entry.ready_at()) {
        heap = p;
        break;
      }
    }
    waiting_[heap].push(heap == static_heap() ? entry : entry.with_ready_at(0));
    settle(heap);
  }

  // Heaps ordered by their best key as last settled: a placement moves several horizons at once,
  // and each heap is then settled against keys that hold still.
  bool better(std::size_t a, std::size_t b) const { return settled_key_[b] < settled_key_[a]; }
  void place_at(std::size_t i, std::size_t heap) {
    order_[i] = heap;
    position_[heap] = i;
  }
  void settle(std::size_t heap) {
    std::size_t i = position_[heap];
    if (waiting_[heap].empty()) {
      if (i == kAbsent) return;
      const std::size_t last = order_.back();
      order_.pop_back();
      position_[heap] = kAbsent;
      if (last == heap) return;
      place_at(i, last);
      heap = last;
    } else {
      settled_key_[heap] = key_of(heap);
    }
    if (i == kAbsent) {
      order_.push_back(heap);
      i = order_.size() - 1;
      position_[heap] = i;
    }
    // Up.
    while (i > 0) {
      const std::size_t parent = (i - 1) / 2;
      if (!better(heap, order_[parent])) break;
      place_at(i, order_[parent]);
      i = parent;
    }
    place_at(i, heap);
    // Down.
    while (true) {
      const std::size_t l = 2 * i + 1;
      if (l >= order_.size()) break;
      std::size_t best = l;
      if (l + 1 < order_.size() && better(order_[l + 1], order_[l])) best = l + 1;
      if (!better(order_[best], heap)) break;
      place_at(i, order_[best]);
      i = best;
    }
    place_at(i, heap);
  }

  const Endpoints& endpoints(std::size_t transfer) const {
    return endpoints_[ranks_.rank(transfer)];
  }

  // The transfer's tiles in `PendingTransfer::tiles` order, from one flat array: refreshing a
  // stale key then reads no transfer record.
  std::span<const std::uint16_t> tiles_of(const Endpoints& e) const {
    return std::span<const std::uint16_t>(tiles_).subspan(e.tile_begin, e.tile_count);
  }

  std::uint64_t endpoint_work(const Endpoints& e) const {
    std::uint64_t work = 0;
    for (const std::uint16_t tile : tiles_of(e)) work += remaining_work_[tile];
    return work;
  }

  const SchedulingProblem& problem_;
  const MaterializedSchedule& schedule_;
  ReadyRanks ranks_;
  std::vector<std::uint64_t> remaining_work_;
  std::vector<std::size_t> remaining_predecessors_;
  std::vector<ReadyHeap> groups_;
  std::vector<std::optional<std::size_t>> group_of_;
  bool port_heaps_ = false;
  ReadyHeap queue_;                    // the lazy heap
  std::vector<ReadyHeap> waiting_;     // per port, and one for dependency-bound entries
  std::vector<std::size_t> order_;     // nonempty heaps, a binary heap on their best keys
  std::vector<std::size_t> position_;  // of each heap in `order_`, or kAbsent
  std::vector<Key> settled_key_;
  std::vector<Endpoints> endpoints_;  // by rank
  std::vector<std::uint16_t> tiles_;
};

// The greedy loop with `Key` entries.
template <class Key>
LoweringResult<MaterializedSchedule> greedy_run(const kro_exchange::Topology& topology,
                                                const SchedulingProblem& problem,
                                                std::span<const std::uint32_t> incoming_bases,
                                                std::span<const std::size_t> receive_counts,
                                                bool incremental_alignment,
                                                const std::atomic<bool>* abandon) {
  MaterializedSchedule schedule(problem.tile_count, problem.transfers);
  std::vector<TileOccupancy> occupancy(problem.tile_count);
  TransferScheduler<Key> scheduler(problem, schedule);
  scheduler.push_initial();
  while (const auto best = scheduler.take_best()) {
    if (abandon != nullptr && abandon->load(std::memory_order_relaxed)) {
      return std::unexpected(ExchangeLoweringError::invariant("greedy run abandoned"));
    }
    const std::size_t i = *best;
    auto completion =
        schedule.append(topology, problem.transfers, incoming_bases, receive_counts, i,
                        scheduler.dependency_ready(i), incremental_alignment, occupancy);
    if (!completion) return std::unexpected(completion.error());
    scheduler.placed(i, *completion);
  }
  schedule.event_cycles = schedule.builder.event_cycles();
  return schedule;
}

}  // namespace

LoweringResult<MaterializedSchedule> materialize_greedy_schedule_impl(
    const kro_exchange::Topology& topology, const SchedulingProblem& problem,
    std::span<const std::uint32_t> incoming_bases, std::span<const std::size_t> receive_counts,
    bool incremental_alignment, const std::atomic<bool>* abandon) {
  // Ready keys rank transfers in 32 bits.
  if (problem.transfers.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(ExchangeLoweringError::overflow());
  }
  if (has_multicast(problem.transfers)) {
    return greedy_run<ReadyKey>(topology, problem, incoming_bases, receive_counts,
                                incremental_alignment, abandon);
  }
  return greedy_run<StartRankKey>(topology, problem, incoming_bases, receive_counts,
                                  incremental_alignment, abandon);
}

}  // namespace kro_codegen::exchange
