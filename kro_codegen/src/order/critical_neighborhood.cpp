// The repair simulation keeps one heap entry per group of transfers with identical endpoints.
// A placement only re-pushes the taken transfer's group and groups that gained a ready transfer,
// with a version stamp that invalidates their older entries; keys of other groups whose
// endpoints were affected are corrected lazily, when they reach the top.
#include "kro_codegen/exchange/order/critical_neighborhood.hpp"

#include <algorithm>
#include <array>
#include <compare>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <tuple>

#include "kro_codegen/exchange/max_heap.hpp"
#include "kro_runtime/log_events.hpp"
#include "kro_runtime/panic.hpp"

namespace kro_codegen::exchange::order {

bool operator<(const RepairReady& a, const RepairReady& b) {
  if (a.lead_bucket != b.lead_bucket) return a.lead_bucket > b.lead_bucket;
  if (a.ready_at != b.ready_at) return a.ready_at > b.ready_at;
  if (a.bucket != b.bucket) return a.bucket > b.bucket;
  if (a.contiguous != b.contiguous) return a.contiguous < b.contiguous;
  if (a.in_neighborhood != b.in_neighborhood) return !a.in_neighborhood;
  if (a.endpoint_work != b.endpoint_work) return a.endpoint_work < b.endpoint_work;
  if (a.position != b.position) return a.position > b.position;
  return a.transfer > b.transfer;
}

namespace {

std::size_t isqrt(std::size_t value) {
  std::size_t r = 0;
  // Largest r with r * r <= value, by bisection on r.
  std::size_t lo = 0;
  std::size_t hi = std::min<std::size_t>(value, std::size_t{1} << 32);
  while (lo <= hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (mid != 0 && mid > value / mid) {
      hi = mid - 1;
    } else {
      r = mid;
      lo = mid + 1;
    }
  }
  return r;
}

// A group's ready transfers as a heap of static keys. Static keys never change and a transfer
// leaves `ready` only when it is taken, so taken transfers are dropped lazily from the top.
struct RepairGroup {
  // Static keys packed by `ready_rank`, a min-heap: the front is the best.
  std::vector<std::uint64_t> ready;
  std::size_t version = 0;
  std::size_t members = 0;  // transfers in the group, ready or not
};

// Where a group's transfers write: (group, tile, address, transfer), sorted, so that the members
// of a group writing at one address on one tile are a contiguous run in transfer-index order.
// `slot` numbers the destination among all transfers' destinations, in transfer order.
// Groups and transfers count below 2^32, as the greedy schedule requires.
struct DestinationEntry {
  std::uint32_t group;
  std::uint16_t tile;
  std::uint32_t address;
  std::uint32_t transfer;
  std::size_t slot;

  friend auto operator<=>(const DestinationEntry&, const DestinationEntry&) = default;
};

// The entries of one group on one tile: [begin, end) of `by_destination_`.
struct TileRun {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// What a visit reads of a transfer, in one record, with its destinations in one flat list: keying
// a transfer then reads no list of its own, and the records of many transfers share cache lines.
struct TransferRecord {
  std::size_t first_slot = 0;  // its destinations: slots [first_slot, end_slot)
  std::size_t end_slot = 0;
  std::size_t position = 0;  // in the incumbent order
  std::uint64_t bucket = 0;
  std::uint16_t source = 0;
  std::uint16_t partner = 0;
  bool has_partner = false;
  bool in_neighborhood = false;
};

struct DestinationSlot {
  std::uint32_t address = 0;
  std::uint16_t tile = 0;
};

// A tile as the simulation sees it, in one place: when its sides are free, where its receive
// stream continues, and the work left on it.
struct TileState {
  std::uint64_t remaining = 0;
  std::uint32_t send_free = 0;
  std::uint32_t recv_free = 0;
  std::uint32_t continuation = 0;
  bool continues = false;  // whether `continuation` holds a value

  bool continues_at(std::uint32_t address) const { return continues && continuation == address; }
};

// A queue entry packed into five words compared as one number, greater first: the key's fields
// in the order of `RepairReady`'s comparison (start-like fields inverted so that smaller comes
// first), then the group and version, which order equal keys as before. Every field fits its
// slot: buckets, positions, transfers and groups count below the transfers (fewer than 2^32, as
// the greedy schedule requires), contiguous destinations below 2^31, and a group's version below
// 2^32 (one step per taken or readied transfer).
class HeapEntry {
 public:
  HeapEntry(const RepairReady& key, std::size_t group, std::size_t version) {
    KRO_ASSERT(key.lead_bucket <= kMax32 && key.bucket <= kMax32 && key.position <= kMax32 &&
                   key.transfer <= kMax32 && key.contiguous < (std::size_t{1} << 31) &&
                   group <= kMax32 && version <= kMax32,
               "repair queue entry fits its packing");
    words_[0] = (inverted(key.lead_bucket) << 32) | inverted(key.ready_at);
    words_[1] = (inverted(key.bucket) << 32) | (std::uint64_t{key.contiguous} << 1) |
                (key.in_neighborhood ? 1 : 0);
    words_[2] = key.endpoint_work;
    words_[3] = (inverted(key.position) << 32) | inverted(key.transfer);
    words_[4] = (std::uint64_t{group} << 32) | version;
  }

  std::size_t transfer() const { return inverted(words_[3] & kMax32); }
  std::size_t group() const { return words_[4] >> 32; }
  std::size_t version() const { return words_[4] & kMax32; }
  // Whether both hold the same key, whatever their group and version.
  bool same_key(const HeapEntry& other) const {
    return std::equal(words_.begin(), words_.begin() + 4, other.words_.begin());
  }

  friend bool operator<(const HeapEntry& a, const HeapEntry& b) { return a.words_ < b.words_; }

 private:
  static constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;
  static std::uint64_t inverted(std::uint64_t value) { return ~value & kMax32; }

  std::array<std::uint64_t, 5> words_{};
};

// Visits between two looks at the abandon flag of a run made ahead of its turn.
constexpr std::size_t kAbandonCheckVisits = 1024;

class RepairSimulation {
 public:
  RepairSimulation(const SchedulingProblem& problem, std::vector<std::size_t> pos,
                   std::vector<bool> in_neighborhood, bool local)
      : problem_(problem),
        transfers_(problem.transfers),
        pos_(std::move(pos)),
        in_neighborhood_(std::move(in_neighborhood)),
        local_(local),
        bucket_width_(std::max<std::size_t>(1, isqrt(problem.transfers.size()))),
        indegree_(problem.transfers.size()),
        in_ready_(problem.transfers.size(), false),
        group_of_(problem.transfers.size()),
        tiles_(problem.tile_count),
        evaluated_(problem.transfers.size(), 0) {}

  std::optional<std::vector<std::size_t>> run(const std::vector<std::size_t>& incumbent_order,
                                              const std::atomic<bool>* abandon) {
    const std::size_t n = transfers_.size();
    KRO_ASSERT(n <= std::numeric_limits<std::uint32_t>::max(), "repair transfers fit 32 bits");
    // 1. Groups by endpoint signature (source, partner, sorted destination tiles), numbered by
    // first occurrence: sort the transfers by signature, then number the runs of equal
    // signatures in the order of their lowest transfer index.
    std::vector<std::uint32_t> tiles_offset(n + 1, 0);
    std::vector<std::uint16_t> sorted_tiles;
    for (std::size_t t = 0; t < n; ++t) {
      for (const PendingDestination& d : transfers_[t].destinations) sorted_tiles.push_back(d.tile);
      tiles_offset[t + 1] = static_cast<std::uint32_t>(sorted_tiles.size());
      std::sort(sorted_tiles.begin() + tiles_offset[t], sorted_tiles.end());
    }
    const auto signature_tiles = [&](std::size_t t) {
      return std::span<const std::uint16_t>(sorted_tiles.data() + tiles_offset[t],
                                            tiles_offset[t + 1] - tiles_offset[t]);
    };
    const auto signature_less = [&](std::size_t a, std::size_t b) {
      const PendingTransfer& x = transfers_[a];
      const PendingTransfer& y = transfers_[b];
      if (x.source != y.source) return x.source < y.source;
      if (x.partner != y.partner) return x.partner < y.partner;
      const auto xs = signature_tiles(a);
      const auto ys = signature_tiles(b);
      return std::lexicographical_compare(xs.begin(), xs.end(), ys.begin(), ys.end());
    };
    std::vector<std::size_t> by_signature(n);
    for (std::size_t t = 0; t < n; ++t) by_signature[t] = t;
    std::stable_sort(by_signature.begin(), by_signature.end(), signature_less);
    std::vector<std::size_t> run_of(n);
    std::vector<std::size_t> run_first;  // lowest transfer index of each run
    for (std::size_t i = 0; i < n; ++i) {
      if (i == 0 || signature_less(by_signature[i - 1], by_signature[i])) {
        run_first.push_back(by_signature[i]);
      }
      run_of[by_signature[i]] = run_first.size() - 1;
    }
    std::vector<std::size_t> run_order(run_first.size());
    for (std::size_t r = 0; r < run_order.size(); ++r) run_order[r] = r;
    std::sort(run_order.begin(), run_order.end(),
              [&](std::size_t a, std::size_t b) { return run_first[a] < run_first[b]; });
    std::vector<std::size_t> group_of_run(run_first.size());
    for (std::size_t g = 0; g < run_order.size(); ++g) group_of_run[run_order[g]] = g;
    groups_.resize(run_first.size());

    for (std::size_t tile = 0; tile < tiles_.size(); ++tile) {
      tiles_[tile].remaining = problem_.tile_work[tile];
    }
    records_.resize(n);
    by_position_.assign(n, 0);
    for (std::size_t t = 0; t < n; ++t) by_position_[pos_[t]] = t;
    for (std::size_t t = 0; t < n; ++t) {
      const PendingTransfer& transfer = transfers_[t];
      TransferRecord& record = records_[t];
      record.first_slot = destinations_.size();
      for (const PendingDestination& d : transfer.destinations) {
        destinations_.push_back({d.address, d.tile});
      }
      record.end_slot = destinations_.size();
      record.position = pos_[t];
      record.bucket = pos_[t] / bucket_width_;
      record.source = transfer.source;
      record.has_partner = transfer.partner.has_value();
      record.partner = transfer.partner.value_or(0);
      record.in_neighborhood = in_neighborhood_[t];
    }
    by_destination_.reserve(destinations_.size());
    for (std::size_t t = 0; t < n; ++t) {
      group_of_[t] = group_of_run[run_of[t]];
      ++groups_[group_of_[t]].members;
      for (const PendingDestination& d : transfers_[t].destinations) {
        by_destination_.push_back({static_cast<std::uint32_t>(group_of_[t]), d.tile, d.address,
                                   static_cast<std::uint32_t>(t), by_destination_.size()});
      }
      indegree_[t] = problem_.predecessors[t].size();
      if (indegree_[t] == 0) make_ready(t);
    }
    std::sort(by_destination_.begin(), by_destination_.end());
    slot_run_.resize(by_destination_.size());
    for (std::size_t begin = 0; begin < by_destination_.size();) {
      std::size_t end = begin + 1;
      while (end < by_destination_.size() &&
             by_destination_[end].group == by_destination_[begin].group &&
             by_destination_[end].tile == by_destination_[begin].tile) {
        ++end;
      }
      for (std::size_t i = begin; i < end; ++i) slot_run_[by_destination_[i].slot] = {begin, end};
      begin = end;
    }
    // 2.
    for (std::size_t g = 0; g < groups_.size(); ++g) push_best(g);

    // 3-4.
    const std::size_t budget = std::max<std::size_t>(65536, 8 * n);
    std::size_t visits = 0;
    std::vector<std::size_t> output;
    output.reserve(n);
    std::vector<std::size_t> touched;
    while (!heap_.empty()) {
      const HeapEntry entry = heap_.top();
      ++visits;
      if (abandon != nullptr && visits % kAbandonCheckVisits == 0 &&
          abandon->load(std::memory_order_relaxed)) {
        return std::nullopt;
      }
      if (!local_ && visits > budget) {
        KRO_LOG_EVENT(kro_runtime::log_events::repair_reached_budget, n, visits);
        return std::nullopt;
      }
      const std::size_t group = entry.group();
      if (entry.version() != groups_[group].version) {
        heap_.pop();
        continue;
      }
      const auto best = group_best(group);
      if (!best) {
        heap_.pop();
        continue;
      }
      // Packed once: to compare it with the entry's key, and to requeue it when it moved.
      const HeapEntry current(*best, group, entry.version());
      if (!current.same_key(entry)) {
        heap_.replace_top(current);
        continue;
      }
      heap_.pop();

      const std::size_t t = entry.transfer();
      const PendingTransfer& transfer = transfers_[t];
      in_ready_[t] = false;  // its static key leaves the group's heap lazily
      const std::uint64_t end64 = std::uint64_t{best->ready_at} + transfer.item_count();
      if (end64 > std::numeric_limits<std::uint32_t>::max()) return incumbent_order;
      const auto end = static_cast<std::uint32_t>(end64);
      tiles_[transfer.source].send_free = end;
      if (transfer.partner) tiles_[*transfer.partner].send_free = end;
      for (const PendingDestination& d : transfer.destinations) {
        TileState& tile = tiles_[d.tile];
        tile.recv_free = end;
        if (transfer.words > 0x3FFFFFFF) return incumbent_order;
        const std::uint64_t next = std::uint64_t{d.address} + 4 * std::uint64_t{transfer.words};
        tile.continues = next <= std::numeric_limits<std::uint32_t>::max();
        tile.continuation = tile.continues ? static_cast<std::uint32_t>(next) : 0;
      }
      const std::uint64_t items = transfer.item_count();
      transfer.for_each_tile([&](std::uint16_t tile) {
        std::uint64_t& remaining = tiles_[tile].remaining;
        remaining = remaining > items ? remaining - items : 0;
      });
      output.push_back(t);

      touched.clear();
      touched.push_back(group_of_[t]);
      for (const std::size_t s : problem_.successors[t]) {
        if (--indegree_[s] == 0) {
          make_ready(s);
          touched.push_back(group_of_[s]);
        }
      }
      std::sort(touched.begin(), touched.end());
      touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
      for (const std::size_t g : touched) {
        ++groups_[g].version;
        push_best(g);
      }
    }

    // 5.
    KRO_LOG_EVENT(kro_runtime::log_events::finished_repair_ordering, n, visits, local_);
    if (output.size() == n) return output;
    return incumbent_order;
  }

 private:
  std::uint64_t bucket(std::size_t t) const { return records_[t].bucket; }

  // A transfer's static key in one word, smaller first: static keys differ in the bucket, the
  // neighbourhood and the position only (their lead bucket is the bucket, the rest is zero), and
  // positions are unique. A bucket is below 2 * sqrt(n) + 1 and a position below n < 2^32.
  std::uint64_t ready_rank(std::size_t t) const {
    const TransferRecord& record = records_[t];
    return (record.bucket << 33) | (record.in_neighborhood ? 0 : std::uint64_t{1} << 32) |
           record.position;
  }
  std::size_t ranked_transfer(std::uint64_t rank) const { return by_position_[rank & 0xFFFFFFFFu]; }

  RepairReady static_key(std::size_t t) const {
    const TransferRecord& record = records_[t];
    return RepairReady{record.bucket,          0, record.bucket,   0,
                       record.in_neighborhood, 0, record.position, t};
  }

  RepairReady repair_ready(std::size_t t) const {
    const TransferRecord& record = records_[t];
    RepairReady key = static_key(t);
    const TileState& source = tiles_[record.source];
    std::uint32_t ready_at = source.send_free;
    std::uint64_t work = source.remaining;
    if (record.has_partner) {
      const TileState& partner = tiles_[record.partner];
      ready_at = std::max(ready_at, partner.send_free);
      work += partner.remaining;
    }
    std::size_t contiguous = 0;
    for (std::size_t slot = record.first_slot; slot < record.end_slot; ++slot) {
      const DestinationSlot& d = destinations_[slot];
      const TileState& tile = tiles_[d.tile];
      ready_at = std::max(ready_at, tile.recv_free);
      work += tile.remaining;
      if (tile.continues_at(d.address)) ++contiguous;
    }
    key.ready_at = ready_at;
    key.contiguous = contiguous;
    key.endpoint_work = work;
    if (!local_) key.lead_bucket = 0;
    return key;
  }

  void make_ready(std::size_t t) {
    auto& ready = groups_[group_of_[t]].ready;
    ready.push_back(ready_rank(t));
    std::push_heap(ready.begin(), ready.end(), std::greater<>());
    in_ready_[t] = true;
  }

  std::optional<RepairReady> group_best(std::size_t g) {
    auto& ready = groups_[g].ready;
    while (!ready.empty() && !in_ready_[ranked_transfer(ready.front())]) {
      std::pop_heap(ready.begin(), ready.end(), std::greater<>());
      ready.pop_back();
    }
    if (ready.empty()) return std::nullopt;
    RepairReady best = repair_ready(ranked_transfer(ready.front()));
    // Only the group's other members can continue the lead's streams.
    if (groups_[g].members == 1) return best;
    // A multicast writing on consecutive addresses of every tile continues the lead's streams on
    // all of them: each candidate is keyed once, however many of the lead's tiles name it.
    if (++evaluation_ == 0) {
      std::fill(evaluated_.begin(), evaluated_.end(), 0);
      evaluation_ = 1;
    }
    evaluated_[best.transfer] = evaluation_;
    const TransferRecord& lead = records_[best.transfer];
    for (std::size_t slot = lead.first_slot; slot < lead.end_slot; ++slot) {
      const TileState& tile = tiles_[destinations_[slot].tile];
      if (!tile.continues) continue;
      const std::uint32_t c = tile.continuation;
      // The group's entries on this tile, found when the group was built.
      const TileRun run = slot_run_[slot];
      if (run.end - run.begin == 1) continue;  // the lead's own entry alone
      const auto run_end = by_destination_.begin() + static_cast<std::ptrdiff_t>(run.end);
      for (auto it = std::partition_point(
               by_destination_.begin() + static_cast<std::ptrdiff_t>(run.begin), run_end,
               [c](const DestinationEntry& e) { return e.address < c; });
           it != run_end && it->address == c; ++it) {
        const std::size_t u = it->transfer;
        if (bucket(u) != best.bucket || !in_ready_[u] || evaluated_[u] == evaluation_) continue;
        evaluated_[u] = evaluation_;
        const RepairReady candidate = repair_ready(u);
        if (best < candidate) best = candidate;
      }
    }
    return best;
  }

  void push_best(std::size_t g) {
    if (const auto best = group_best(g)) heap_.push(HeapEntry(*best, g, groups_[g].version));
  }

  const SchedulingProblem& problem_;
  std::span<const PendingTransfer> transfers_;
  std::vector<std::size_t> pos_;
  std::vector<bool> in_neighborhood_;
  bool local_;
  std::size_t bucket_width_;
  std::vector<std::size_t> indegree_;
  std::vector<bool> in_ready_;
  std::vector<std::size_t> group_of_;
  std::vector<RepairGroup> groups_;
  std::vector<std::size_t> by_position_;  // the incumbent order: the transfer at each position
  std::vector<DestinationEntry> by_destination_;
  // Per destination slot, the run of its group's entries on its tile, so that a lookup searches
  // those few entries only (a broadcast's group holds every destination of the phase).
  std::vector<TileRun> slot_run_;
  std::vector<TileState> tiles_;
  std::vector<TransferRecord> records_;
  std::vector<DestinationSlot> destinations_;  // every transfer's, in transfer order
  MaxHeap<HeapEntry> heap_;
  // Transfers keyed by the current `group_best` call: those whose stamp is `evaluation_`.
  std::vector<std::uint32_t> evaluated_;
  std::uint32_t evaluation_ = 0;
};

}  // namespace

std::optional<std::vector<std::size_t>> critical_neighborhood_order(
    const SchedulingProblem& problem, const MaterializedSchedule& incumbent, bool local,
    const std::atomic<bool>* abandon) {
  const std::size_t n = problem.transfers.size();
  const std::vector<std::size_t>& incumbent_order = incumbent.order;
  if (n < 2) return incumbent_order;

  // Critical path: from the latest completion back along critical predecessors.
  std::vector<bool> marked(n, false);
  std::optional<std::size_t> last;
  for (std::size_t t = 0; t < n; ++t) {
    const auto& placement = incumbent.placements[t];
    if (!placement) continue;
    if (!last || placement->completion >= incumbent.placements[*last]->completion) last = t;
  }
  for (std::optional<std::size_t> t = last; t && !marked[*t];) {
    marked[*t] = true;
    const auto& placement = incumbent.placements[*t];
    t = placement ? placement->critical_predecessor : std::nullopt;
  }

  // Neighbourhood: on every tile sequence, isqrt(c) positions around each marked transfer.
  std::vector<std::vector<std::size_t>> sequences(problem.tile_count);
  for (const std::size_t t : incumbent_order) {
    problem.transfers[t].for_each_tile([&](std::uint16_t tile) { sequences[tile].push_back(t); });
  }
  std::vector<bool> in_neighborhood = marked;
  for (const auto& sequence : sequences) {
    const std::size_t c = sequence.size();
    const std::size_t w = isqrt(c);
    for (std::size_t i = 0; i < c; ++i) {
      if (!marked[sequence[i]]) continue;
      const std::size_t from = i > w ? i - w : 0;
      const std::size_t to = std::min(c, i + w + 1);
      for (std::size_t j = from; j < to; ++j) in_neighborhood[sequence[j]] = true;
    }
  }
  if (std::count(in_neighborhood.begin(), in_neighborhood.end(), true) < 2) {
    return incumbent_order;
  }

  // The repair ranks ready transfers by their unique incumbent positions.
  KRO_ASSERT(incumbent_order.size() == n, "the incumbent order holds every transfer");
  std::vector<std::size_t> pos(n, 0);
  for (std::size_t i = 0; i < incumbent_order.size(); ++i) pos[incumbent_order[i]] = i;
  RepairSimulation simulation(problem, std::move(pos), std::move(in_neighborhood), local);
  return simulation.run(incumbent_order, abandon);
}

}  // namespace kro_codegen::exchange::order
