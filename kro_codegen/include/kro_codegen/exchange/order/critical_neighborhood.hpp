// Critical-neighbourhood repair: an ordering heuristic that works on the incumbent's critical
// path.
//
// Finds the incumbent schedule's critical path, widens it to a neighbourhood on every tile the
// path touches, and re-runs a cheap list-scheduling simulation of all transfers with lazily
// re-evaluated priorities (`RepairReady`). Broad mode takes the transfer whose endpoints are free
// earliest and is bounded by a work budget; local mode keeps transfers within buckets of isqrt(n)
// consecutive incumbent positions and always finishes. No real timing is computed: the
// optimisation driver (optimize.hpp) materialises the order to learn what it is worth.
//
//   auto order = critical_neighborhood_order(problem, best, /*local=*/false);
//   if (!order) order = critical_neighborhood_order(problem, best, /*local=*/true);
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "kro_codegen/exchange/materialize.hpp"
#include "kro_codegen/exchange/scheduling_problem.hpp"

namespace kro_codegen::exchange::order {

// The priority of a transfer during repair; the greater key is taken first. Keys never tie
// because transfer indices differ.
struct RepairReady {
  std::uint64_t lead_bucket = 0;    // smaller first; the bucket in local mode, 0 in broad mode
  std::uint32_t ready_at = 0;       // smaller first: when all endpoints are free
  std::uint64_t bucket = 0;         // smaller first: incumbent position / isqrt(n)
  std::size_t contiguous = 0;       // larger first: destinations continuing a receive stream
  bool in_neighborhood = false;     // members of the critical neighbourhood first
  std::uint64_t endpoint_work = 0;  // larger first: remaining work of the endpoints
  std::size_t position = 0;         // smaller first: incumbent position
  std::size_t transfer = 0;         // smaller first

  // "a < b": b is taken first.
  friend bool operator<(const RepairReady& a, const RepairReady& b);
  friend bool operator==(const RepairReady&, const RepairReady&) = default;
};

// An order, or nothing when broad mode ran out of its work budget. An order equal to the
// incumbent's proposes no change. Once `abandon` is set (by another thread), it soon returns
// nothing, which then means only that.
std::optional<std::vector<std::size_t>> critical_neighborhood_order(
    const SchedulingProblem& problem, const MaterializedSchedule& incumbent, bool local,
    const std::atomic<bool>* abandon = nullptr);

}  // namespace kro_codegen::exchange::order
