// One incumbent, one best: the incumbent may walk along equal horizons, the best only ever gets
// strictly shorter, so the result never exceeds the scheduler's own horizon.
#include "kro_codegen/exchange/headroom.hpp"

#include <algorithm>
#include <optional>
#include <random>
#include <vector>

#include "kro_codegen/exchange/finish.hpp"
#include "kro_codegen/exchange/materialize.hpp"
#include "kro_codegen/exchange/optimize.hpp"
#include "kro_codegen/exchange/scheduling_problem.hpp"

namespace kro_codegen::exchange {
namespace {

// A draw below `bound` (> 0). The modulo bias is irrelevant here; what matters is that the same
// seed gives the same draws everywhere, which the distributions do not promise.
std::size_t below(std::mt19937_64& random, std::size_t bound) {
  return static_cast<std::size_t>(random() % bound);
}

// The transfers of the incumbent's critical path, last first: back from the transfer whose rows
// end last along the placements' critical predecessors.
std::vector<std::size_t> critical_path(const MaterializedSchedule& schedule, std::size_t n) {
  std::vector<std::uint32_t> ends(n, 0);
  for (const auto& tile : schedule.activities) {
    for (const ExchangeActivity& a : tile) {
      ends[a.transfer] = std::max(ends[a.transfer], a.memory_end);
    }
  }
  std::vector<std::size_t> path;
  if (n == 0) return path;
  std::size_t last = 0;
  for (std::size_t t = 1; t < n; ++t) {
    if (ends[t] > ends[last]) last = t;
  }
  std::optional<std::size_t> at = last;
  while (at && path.size() < n) {
    path.push_back(*at);
    at = schedule.placements[*at] ? schedule.placements[*at]->critical_predecessor : std::nullopt;
  }
  return path;
}

// `order` with the transfer at position `from` moved to position `to`.
std::vector<std::size_t> moved(const std::vector<std::size_t>& order, std::size_t from,
                               std::size_t to) {
  std::vector<std::size_t> out = order;
  const std::size_t t = out[from];
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(from));
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(to), t);
  return out;
}

// One perturbation of the incumbent's order, or nothing when the drawn move cannot change it.
std::optional<std::vector<std::size_t>> propose(const SchedulingProblem& problem,
                                                const MaterializedSchedule& incumbent,
                                                std::mt19937_64& random) {
  const std::vector<std::size_t>& order = incumbent.order;
  const std::size_t n = order.size();
  const std::vector<std::size_t> path = critical_path(incumbent, n);
  if (path.empty()) return std::nullopt;
  std::vector<std::size_t> position(n);
  for (std::size_t p = 0; p < n; ++p) position[order[p]] = p;

  const std::size_t x = path[below(random, path.size())];
  const std::size_t at = position[x];
  // The earliest position x may take: right after its last predecessor.
  std::size_t earliest = 0;
  for (const std::size_t p : problem.predecessors[x])
    earliest = std::max(earliest, position[p] + 1);
  const std::optional<std::size_t> blocker =
      incumbent.placements[x] ? incumbent.placements[x]->critical_predecessor : std::nullopt;

  switch (below(random, 3)) {
    case 0: {  // x just before its critical predecessor
      if (!blocker || position[*blocker] >= at) return std::nullopt;
      const std::size_t to = std::max(earliest, position[*blocker]);
      if (to >= at) return std::nullopt;
      return moved(order, at, to);
    }
    case 1: {  // x somewhere earlier
      if (earliest >= at) return std::nullopt;
      return moved(order, at, earliest + below(random, at - earliest));
    }
    default: {  // the critical predecessor just after x
      if (!blocker || position[*blocker] >= at) return std::nullopt;
      const std::size_t from = position[*blocker];
      // It must stay before each of its successors.
      for (const std::size_t s : problem.successors[*blocker]) {
        if (position[s] <= at) return std::nullopt;
      }
      return moved(order, from, at);
    }
  }
}

}  // namespace

LoweringResult<HeadroomAnalysis> analyze_headroom(std::uint16_t tile_count,
                                                  const ExchangeScheduleProblem& problem,
                                                  const HeadroomOptions& options) {
  if (tile_count == 0 || tile_count > kro_exchange::kZ310TileCount) {
    return std::unexpected(
        ExchangeLoweringError::invalid_snapshot("tile count is outside the Z310 topology"));
  }
  auto topology = phase_topology(tile_count);
  if (!topology) return std::unexpected(topology.error());
  auto pending = pending_from_problem(problem, tile_count);
  if (!pending) return std::unexpected(pending.error());
  auto config = receive_configuration(*pending, tile_count);
  if (!config) return std::unexpected(config.error());
  auto scheduled = optimize_pending_schedule(*topology, *pending, config->incoming_bases,
                                             config->receive_counts, tile_count);
  if (!scheduled) return std::unexpected(scheduled.error());
  const SchedulingProblem scheduling(*pending, tile_count);
  auto bound =
      tight_lower_bound(*topology, scheduling, config->incoming_bases, config->receive_counts);
  if (!bound) return std::unexpected(bound.error());

  HeadroomAnalysis analysis;
  analysis.horizon = scheduled->schedule.event_cycles;
  analysis.bound = *bound;
  std::mt19937_64 random(options.seed);
  std::optional<MaterializedSchedule> best;  // set once the search beats the seed
  MaterializedSchedule incumbent = scheduled->schedule;
  std::uint32_t best_horizon = analysis.horizon;
  // Draws that propose no change are not candidates; a cap keeps a phase whose moves are all
  // blocked from spinning.
  for (std::size_t draws = 0; analysis.candidates < options.candidates &&
                              best_horizon > bound->cycles && draws < 16 * options.candidates;
       ++draws) {
    auto order = propose(scheduling, incumbent, random);
    if (!order) continue;
    ++analysis.candidates;
    auto candidate = materialize_schedule_order(*topology, scheduling, config->incoming_bases,
                                                config->receive_counts, *order, false);
    if (!candidate) continue;  // an order that does not encode is no schedule
    if (candidate->event_cycles < best_horizon) {
      best_horizon = candidate->event_cycles;
      ++analysis.improvements;
      best = *candidate;
      incumbent = std::move(*candidate);
    } else if (candidate->event_cycles == incumbent.event_cycles && below(random, 2) == 0) {
      incumbent = std::move(*candidate);
    }
  }
  analysis.best_horizon = best_horizon;

  ScheduledPending result = std::move(*scheduled);
  if (best) result.schedule = std::move(*best);
  auto finished =
      finish_exchange_run(tile_count, problem.phase, config->incoming_bases, std::move(result));
  if (!finished) return std::unexpected(finished.error());
  analysis.best = std::move(*finished);
  return analysis;
}

}  // namespace kro_codegen::exchange
