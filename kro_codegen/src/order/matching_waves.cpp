// Hopcroft-Karp per wave: breadth-first layers from the unmatched sources, then depth-first
// augmenting paths that only step to the next layer. An augmenting path visits each layer once,
// so its depth is bounded by the number of active sources (at most the tile count).
#include "kro_codegen/exchange/order/matching_waves.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <utility>

namespace kro_codegen::exchange::order {
namespace {

constexpr std::size_t kUnset = std::numeric_limits<std::size_t>::max();

// The matching of one wave. Entries written during a wave are listed and put back before the
// next one, so a wave costs what it changes rather than the tile count: a gather's waves match
// one transfer each among a thousand waiting sources.
struct WaveMatching {
  const std::vector<std::vector<std::size_t>>& candidates;  // per source tile
  const std::span<const PendingTransfer> transfers;
  std::vector<std::size_t> matched_transfer;  // per source tile
  std::vector<std::size_t> matched_source;    // per destination tile
  std::vector<std::size_t> layer;             // per source tile; 0 unless written this wave
  std::vector<std::size_t> matched_sources;   // written to `matched_transfer` this wave
  std::vector<std::size_t> matched_destinations;
  std::vector<std::size_t> layered_sources;

  std::uint16_t destination(std::size_t t) const { return transfers[t].destinations[0].tile; }

  void set_layer(std::size_t s, std::size_t value) {
    if (layer[s] == 0) layered_sources.push_back(s);
    layer[s] = value;
  }

  // Back to the empty matching with every source in layer 0.
  void clear() {
    for (const std::size_t s : matched_sources) matched_transfer[s] = kUnset;
    for (const std::size_t d : matched_destinations) matched_source[d] = kUnset;
    for (const std::size_t s : layered_sources) layer[s] = 0;
    matched_sources.clear();
    matched_destinations.clear();
    layered_sources.clear();
  }

  bool augment_ready_matching(std::size_t s) {
    for (const std::size_t t : candidates[s]) {
      const std::uint16_t d = destination(t);
      const std::size_t s2 = matched_source[d];
      if (s2 == kUnset || (layer[s2] == layer[s] + 1 && augment_ready_matching(s2))) {
        if (matched_transfer[s] == kUnset) matched_sources.push_back(s);
        if (matched_source[d] == kUnset) matched_destinations.push_back(d);
        matched_transfer[s] = t;
        matched_source[d] = s;
        return true;
      }
    }
    set_layer(s, kUnset);
    return false;
  }
};

}  // namespace

std::optional<std::vector<std::size_t>> point_to_point_matching_wave_order(
    const SchedulingProblem& problem, const MaterializedSchedule& incumbent) {
  const auto transfers = problem.transfers;
  const std::size_t n = transfers.size();
  for (const PendingTransfer& t : transfers) {
    if (t.words == 0 || (t.paired() && t.words % 2 != 0)) return std::nullopt;
  }
  std::vector<std::size_t> pos(n, 0);
  for (std::size_t i = 0; i < incumbent.order.size(); ++i) pos[incumbent.order[i]] = i;
  std::vector<std::size_t> indegree(n);
  for (std::size_t t = 0; t < n; ++t) indegree[t] = problem.predecessors[t].size();

  const std::size_t tiles = problem.tile_count;
  // Per source tile: destination tile -> ready transfers as (pos, transfer).
  std::vector<std::map<std::uint16_t, std::set<std::pair<std::size_t, std::size_t>>>> by_source(
      tiles);
  std::vector<std::size_t> output;
  output.reserve(n);
  // Per source, the first ready transfer towards each destination, by incumbent position, and
  // the number of destinations these candidates reach. They are kept up to date as transfers are
  // taken and become ready, which changes one destination's first transfer at a time: rebuilding
  // a source's list from its map each wave cost an all-to-all more than the matchings did. The
  // active sources stay ordered by their first candidate's incumbent position (positions are
  // distinct, so the order is total); only sources whose list changed are looked at again.
  std::vector<std::vector<std::size_t>> candidates(tiles);
  std::vector<std::size_t> first_position(tiles, kUnset);
  std::set<std::pair<std::size_t, std::size_t>> active;
  std::vector<std::size_t> sources_reaching(tiles, 0);  // per destination tile
  std::size_t destinations = 0;
  std::vector<std::uint8_t> dirty(tiles, 0);
  std::vector<std::size_t> dirty_sources;
  const auto mark = [&](std::size_t s) {
    if (dirty[s] == 0) {
      dirty[s] = 1;
      dirty_sources.push_back(s);
    }
  };
  const auto by_position = [&](std::size_t t, std::size_t p) { return pos[t] < p; };
  const auto add_candidate = [&](std::size_t t) {
    auto& list = candidates[transfers[t].source];
    list.insert(std::lower_bound(list.begin(), list.end(), pos[t], by_position), t);
    if (sources_reaching[transfers[t].destinations[0].tile]++ == 0) ++destinations;
    mark(transfers[t].source);
  };
  const auto drop_candidate = [&](std::size_t t) {
    auto& list = candidates[transfers[t].source];
    list.erase(std::lower_bound(list.begin(), list.end(), pos[t], by_position));
    if (--sources_reaching[transfers[t].destinations[0].tile] == 0) --destinations;
    mark(transfers[t].source);
  };
  const auto insert_ready = [&](std::size_t t) {
    auto& ready = by_source[transfers[t].source][transfers[t].destinations[0].tile];
    const bool first = ready.empty() || pos[t] < ready.begin()->first;
    if (first && !ready.empty()) drop_candidate(ready.begin()->second);
    ready.insert({pos[t], t});
    if (first) add_candidate(t);
  };
  for (std::size_t t = 0; t < n; ++t) {
    if (indegree[t] == 0) insert_ready(t);
  }
  std::vector<std::size_t> wave;
  std::deque<std::size_t> queue;
  WaveMatching m{candidates,
                 transfers,
                 std::vector<std::size_t>(tiles, kUnset),
                 std::vector<std::size_t>(tiles, kUnset),
                 std::vector<std::size_t>(tiles, 0),
                 {},
                 {},
                 {}};
  while (output.size() < n) {
    // 1-2. The active sources.
    for (const std::size_t s : dirty_sources) {
      dirty[s] = 0;
      const auto& list = candidates[s];
      const std::size_t first = list.empty() ? kUnset : pos[list.front()];
      if (first == first_position[s]) continue;
      if (first_position[s] != kUnset) active.erase({first_position[s], s});
      first_position[s] = first;
      if (first != kUnset) active.insert({first, s});
    }
    dirty_sources.clear();
    if (active.empty()) return std::nullopt;

    // 3. Maximum matching, from an empty one over the active sources. No matching is larger
    // than the number of destinations the candidates reach: once it is that large, no phase can
    // augment it, and the search stops there with the same matching.
    m.clear();
    std::size_t matched = 0;
    // The first phase starts from the empty matching: every source is in layer 0, and some
    // destination is free.
    bool first_phase = true;
    while (matched < destinations) {
      if (!first_phase) {
        queue.clear();
        for (const auto& [position, s] : active) {
          if (m.matched_transfer[s] == kUnset) {
            m.set_layer(s, 0);
            queue.push_back(s);
          } else {
            m.set_layer(s, kUnset);
          }
        }
        bool free_destination = false;
        while (!queue.empty()) {
          const std::size_t s = queue.front();
          queue.pop_front();
          for (const std::size_t t : candidates[s]) {
            const std::size_t s2 = m.matched_source[m.destination(t)];
            if (s2 == kUnset) {
              free_destination = true;
            } else if (m.layer[s2] == kUnset) {
              m.set_layer(s2, m.layer[s] + 1);
              queue.push_back(s2);
            }
          }
        }
        if (!free_destination) break;
      }
      first_phase = false;
      bool augmented = false;
      for (const auto& [position, s] : active) {
        if (matched == destinations) break;
        if (m.matched_transfer[s] == kUnset && m.augment_ready_matching(s)) {
          augmented = true;
          ++matched;
        }
      }
      if (!augmented) break;
    }

    // 4. The wave, by incumbent position.
    wave.clear();
    for (const std::size_t s : m.matched_sources) wave.push_back(m.matched_transfer[s]);
    if (wave.empty()) return std::nullopt;
    std::sort(wave.begin(), wave.end(),
              [&](std::size_t a, std::size_t b) { return pos[a] < pos[b]; });

    // 5. Take the wave; released successors join later waves.
    for (const std::size_t t : wave) {
      // A matched transfer is the first of its ready set, unless a transfer released earlier in
      // this wave came before it there and took its place as the candidate.
      auto& per_destination = by_source[transfers[t].source];
      const auto found = per_destination.find(transfers[t].destinations[0].tile);
      auto& ready = found->second;
      const bool first = ready.begin()->second == t;
      ready.erase({pos[t], t});
      if (first) {
        drop_candidate(t);
        if (!ready.empty()) add_candidate(ready.begin()->second);
      }
      if (ready.empty()) per_destination.erase(found);
      output.push_back(t);
      for (const std::size_t successor : problem.successors[t]) {
        if (--indegree[successor] == 0) insert_ready(successor);
      }
    }
  }
  return output;
}

}  // namespace kro_codegen::exchange::order
