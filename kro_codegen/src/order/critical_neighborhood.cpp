// The repair simulation keeps one heap entry per group of transfers with identical endpoints.
// A placement only re-pushes the taken transfer's group and groups that gained a ready transfer,
// with a version stamp that invalidates their older entries; keys of other groups whose
// endpoints were affected are corrected lazily, when they reach the top.
#include "kro_codegen/exchange/order/critical_neighborhood.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <queue>
#include <set>
#include <tuple>

#include "kro_runtime/log_events.hpp"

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

// Greater first, so `begin()` is the group's best static key.
struct TakenFirst {
  bool operator()(const RepairReady& a, const RepairReady& b) const { return b < a; }
};

struct RepairGroup {
  std::set<RepairReady, TakenFirst> ready;
  std::map<std::pair<std::uint16_t, std::uint32_t>, std::vector<std::size_t>> by_destination;
  std::size_t version = 0;
};

struct HeapEntry {
  RepairReady key;
  std::size_t group = 0;
  std::size_t version = 0;

  friend bool operator<(const HeapEntry& a, const HeapEntry& b) {
    if (a.key < b.key) return true;
    if (b.key < a.key) return false;
    return std::tie(a.group, a.version) < std::tie(b.group, b.version);
  }
};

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
        send_free_(problem.tile_count, 0),
        recv_free_(problem.tile_count, 0),
        continuation_(problem.tile_count),
        remaining_(problem.tile_work) {}

  std::optional<std::vector<std::size_t>> run(const std::vector<std::size_t>& incumbent_order) {
    const std::size_t n = transfers_.size();
    // 1. Groups by endpoint signature, numbered by first occurrence.
    std::map<std::tuple<std::uint16_t, std::optional<std::uint16_t>, std::vector<std::uint16_t>>,
             std::size_t>
        numbers;
    for (std::size_t t = 0; t < n; ++t) {
      const PendingTransfer& transfer = transfers_[t];
      std::vector<std::uint16_t> tiles;
      tiles.reserve(transfer.destinations.size());
      for (const PendingDestination& d : transfer.destinations) tiles.push_back(d.tile);
      std::sort(tiles.begin(), tiles.end());
      const auto [it, inserted] = numbers.try_emplace(
          {transfer.source, transfer.partner, std::move(tiles)}, groups_.size());
      if (inserted) groups_.emplace_back();
      group_of_[t] = it->second;
      RepairGroup& group = groups_[it->second];
      for (const PendingDestination& d : transfer.destinations) {
        group.by_destination[{d.tile, d.address}].push_back(t);
      }
      indegree_[t] = problem_.predecessors[t].size();
      if (indegree_[t] == 0) make_ready(t);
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
      heap_.pop();
      ++visits;
      if (!local_ && visits > budget) {
        KRO_LOG_EVENT(kro_runtime::log_events::repair_reached_budget, n, visits);
        return std::nullopt;
      }
      RepairGroup& group = groups_[entry.group];
      if (entry.version != group.version) continue;
      const auto best = group_best(group);
      if (!best) continue;
      if (!(*best == entry.key)) {
        heap_.push({*best, entry.group, entry.version});
        continue;
      }

      const std::size_t t = entry.key.transfer;
      const PendingTransfer& transfer = transfers_[t];
      group.ready.erase(static_key(t));
      in_ready_[t] = false;
      const std::uint64_t end64 = std::uint64_t{entry.key.ready_at} + transfer.item_count();
      if (end64 > std::numeric_limits<std::uint32_t>::max()) return incumbent_order;
      const auto end = static_cast<std::uint32_t>(end64);
      send_free_[transfer.source] = end;
      if (transfer.partner) send_free_[*transfer.partner] = end;
      for (const PendingDestination& d : transfer.destinations) {
        recv_free_[d.tile] = end;
        if (transfer.words > 0x3FFFFFFF) return incumbent_order;
        const std::uint64_t next = std::uint64_t{d.address} + 4 * std::uint64_t{transfer.words};
        continuation_[d.tile] =
            next > std::numeric_limits<std::uint32_t>::max()
                ? std::nullopt
                : std::optional<std::uint32_t>(static_cast<std::uint32_t>(next));
      }
      const std::uint64_t items = transfer.item_count();
      transfer.for_each_tile([&](std::uint16_t tile) {
        remaining_[tile] = remaining_[tile] > items ? remaining_[tile] - items : 0;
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
  std::uint64_t bucket(std::size_t t) const { return pos_[t] / bucket_width_; }

  RepairReady static_key(std::size_t t) const {
    const std::uint64_t b = bucket(t);
    return RepairReady{b, 0, b, 0, in_neighborhood_[t], 0, pos_[t], t};
  }

  RepairReady repair_ready(std::size_t t) const {
    const PendingTransfer& transfer = transfers_[t];
    RepairReady key = static_key(t);
    std::uint32_t ready_at = send_free_[transfer.source];
    std::uint64_t work = remaining_[transfer.source];
    if (transfer.partner) {
      ready_at = std::max(ready_at, send_free_[*transfer.partner]);
      work += remaining_[*transfer.partner];
    }
    std::size_t contiguous = 0;
    for (const PendingDestination& d : transfer.destinations) {
      ready_at = std::max(ready_at, recv_free_[d.tile]);
      work += remaining_[d.tile];
      if (continuation_[d.tile] == d.address) ++contiguous;
    }
    key.ready_at = ready_at;
    key.contiguous = contiguous;
    key.endpoint_work = work;
    if (!local_) key.lead_bucket = 0;
    return key;
  }

  void make_ready(std::size_t t) {
    groups_[group_of_[t]].ready.insert(static_key(t));
    in_ready_[t] = true;
  }

  std::optional<RepairReady> group_best(const RepairGroup& group) const {
    if (group.ready.empty()) return std::nullopt;
    RepairReady best = repair_ready(group.ready.begin()->transfer);
    const PendingTransfer& lead = transfers_[best.transfer];
    for (const PendingDestination& d : lead.destinations) {
      const auto c = continuation_[d.tile];
      if (!c) continue;
      const auto found = group.by_destination.find({d.tile, *c});
      if (found == group.by_destination.end()) continue;
      for (const std::size_t u : found->second) {
        if (bucket(u) != best.bucket || !in_ready_[u]) continue;
        const RepairReady candidate = repair_ready(u);
        if (best < candidate) best = candidate;
      }
    }
    return best;
  }

  void push_best(std::size_t g) {
    if (const auto best = group_best(groups_[g])) heap_.push({*best, g, groups_[g].version});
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
  std::vector<std::uint32_t> send_free_;
  std::vector<std::uint32_t> recv_free_;
  std::vector<std::optional<std::uint32_t>> continuation_;
  std::vector<std::uint64_t> remaining_;
  std::priority_queue<HeapEntry> heap_;
};

}  // namespace

std::optional<std::vector<std::size_t>> critical_neighborhood_order(
    const SchedulingProblem& problem, const MaterializedSchedule& incumbent, bool local) {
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

  std::vector<std::size_t> pos(n, 0);
  for (std::size_t i = 0; i < incumbent_order.size(); ++i) pos[incumbent_order[i]] = i;
  RepairSimulation simulation(problem, std::move(pos), std::move(in_neighborhood), local);
  return simulation.run(incumbent_order);
}

}  // namespace kro_codegen::exchange::order
