// Matching waves: an ordering heuristic for phases in which every transfer has one destination.
//
// The order is a sequence of waves; each wave is a maximum set of ready transfers with pairwise
// distinct sources and pairwise distinct destinations (a maximum bipartite matching between
// sending and receiving tiles, found with layered augmenting paths), so no tile sends or receives
// twice within a wave. The incumbent schedule's placement order breaks ties. The optimisation
// driver (optimize.hpp) materialises the result and keeps it only when it is strictly shorter.
//
//   if (auto order = point_to_point_matching_wave_order(problem, greedy)) { ... }
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "kro_codegen/exchange/materialize.hpp"
#include "kro_codegen/exchange/scheduling_problem.hpp"

namespace kro_codegen::exchange::order {

// A complete order (every transfer once), or nothing when the problem does not suit waves.
std::optional<std::vector<std::size_t>> point_to_point_matching_wave_order(
    const SchedulingProblem& problem, const MaterializedSchedule& incumbent);

}  // namespace kro_codegen::exchange::order
