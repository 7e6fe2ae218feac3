// The immutable scheduling problem of one phase: the pending transfers plus the dependency graph
// that memory reuse imposes, and the endpoint work of every tile.
//
// Built once per phase after `pending_from_problem` and shared unchanged by every candidate
// order: the greedy scheduler (greedy.hpp), the ordering heuristics (order/) and materialisation
// (materialize.hpp) read it. Edges always go from a lower to a higher transfer position, so
// snapshot order is a topological order.
//
//   SchedulingProblem problem(pending, tile_count);
//   for (std::size_t p : problem.predecessors[7]) ...   // must be issued before transfer 7
//   auto config = receive_configuration(pending, tile_count);
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kro_codegen/exchange/error.hpp"
#include "kro_codegen/exchange/pending_transfer.hpp"

namespace kro_codegen::exchange {

class SchedulingProblem {
 public:
  // Cannot fail on a list that `pending_from_problem` produced.
  SchedulingProblem(std::span<const PendingTransfer> transfers, std::uint16_t tile_count);

  // Per transfer, ascending, no repeats.
  std::vector<std::vector<std::size_t>> predecessors;
  std::vector<std::vector<std::size_t>> successors;
  // Per tile: item counts of every transfer summed over every occurrence of the tile in its
  // `tiles()`.
  std::vector<std::uint64_t> tile_work;
  std::span<const PendingTransfer> transfers;
  std::uint16_t tile_count = 0;
};

// How many transfers each tile receives and, for a tile that receives exactly one single-
// destination transfer, that transfer's destination address (else 0).
struct ReceiveConfiguration {
  std::vector<std::size_t> receive_counts;
  std::vector<std::uint32_t> incoming_bases;
};

// Fails with `InvalidDestination` when a destination tile is not below `tile_count`.
LoweringResult<ReceiveConfiguration> receive_configuration(
    std::span<const PendingTransfer> transfers, std::uint16_t tile_count);

}  // namespace kro_codegen::exchange
