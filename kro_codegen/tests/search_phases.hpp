// Generated phases of every pattern, small enough for a test to search some dozens of candidate
// orders on each: the headroom search's cases.
#pragma once

#include <vector>

#include "kro_codegen/exchange/workload.hpp"

namespace kro_codegen::exchange::testing_support {

inline std::vector<workload::WorkloadParameters> search_phases() {
  namespace w = workload;
  return {
      {.pattern = w::Pattern::RandomMixed, .tile_count = 16, .transfer_count = 60, .seed = 1},
      {.pattern = w::Pattern::RandomMixed, .tile_count = 64, .transfer_count = 200, .seed = 2},
      {.pattern = w::Pattern::RandomMixed, .tile_count = 8, .transfer_count = 40, .seed = 3},
      {.pattern = w::Pattern::RandomMixed, .tile_count = 256, .transfer_count = 300, .seed = 11},
      {.pattern = w::Pattern::Halo, .tile_count = 64, .grid_width = 8, .grid_height = 8, .seed = 4},
      {.pattern = w::Pattern::AllToAll, .tile_count = 16, .group_size = 8, .seed = 5},
      {.pattern = w::Pattern::Broadcast, .tile_count = 16, .transfer_count = 12, .seed = 6},
      {.pattern = w::Pattern::Gather, .tile_count = 16, .seed = 7},
  };
}

}  // namespace kro_codegen::exchange::testing_support
