// The schedule recipe cache: replays a phase's earlier scheduling decisions (which transfers went
// paired, in which order they were placed) when the same phase comes again with the same shape,
// possibly relocated in tile memory.
//
// `ExchangeScheduleCache::schedule_problem` is the scheduler entry with width selection: it tries
// the phase's stored recipe first (one materialisation of the stored order, accepted only when
// the programs with every address cleared are word for word the recorded ones) and otherwise
// selects widths afresh (widths.hpp) and stores a new recipe. It finishes the run like
// `schedule_exchange_problem` (optimize.hpp).
//
//   ExchangeScheduleCache cache;
//   auto first = cache.schedule_problem(tile_count, problem);   // fresh, stores a recipe
//   auto again = cache.schedule_problem(tile_count, problem);   // replayed: again->second.reused
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "kro_codegen/exchange/error.hpp"
#include "kro_codegen/exchange/materialize.hpp"
#include "kro_codegen/exchange/optimize.hpp"
#include "kro_codegen/exchange/pending_transfer.hpp"
#include "kro_codegen/exchange/physical_phase.hpp"
#include "kro_codegen/exchange/snapshot.hpp"
#include "kro_exchange/topology.hpp"

namespace kro_codegen::exchange::reuse {

// One phase's recorded decisions; never changed once stored.
struct ScheduleRecipe {
  std::vector<ExchangeItemWidth> widths;         // per transfer, in pending-list order
  std::vector<std::size_t> order;                // the placement order
  std::vector<std::vector<std::uint32_t>> rows;  // normalised rows, one per tile
  std::uint64_t fingerprint = 0;                 // shape fingerprint of the pending list
};

// SipHash-1-3 (zero keys) over the tile count and, per transfer, its source, word count, number
// of source addresses and destinations, and destination tiles: addresses and widths do not count,
// so a relocated problem has the fingerprint of the original.
std::uint64_t shape_fingerprint(std::span<const PendingTransfer> transfers,
                                std::uint16_t tile_count);

// Every tile's program (a lone Return for a tile without one) with every address field cleared.
LoweringResult<std::vector<std::vector<std::uint32_t>>> normalized_rows(
    MaterializedSchedule& schedule);

class ExchangeScheduleCache {
 public:
  // The effective problem (transfers as scheduled, with their chosen widths) and its finished run.
  LoweringResult<std::pair<ExchangeScheduleProblem, PhysicalExchangePhase>> schedule_problem(
      std::uint16_t tile_count, const ExchangeScheduleProblem& problem);

  // The decision step: replay the phase's recipe if it still holds, else select afresh.
  LoweringResult<OptimizedPending> select(std::uint32_t phase,
                                          const kro_exchange::Topology& topology,
                                          std::vector<PendingTransfer> pending,
                                          std::uint16_t tile_count);

  void clear() { recipes_.clear(); }
  const std::map<ExchangePhaseId, std::shared_ptr<const ScheduleRecipe>>& recipes() const {
    return recipes_;
  }

 private:
  std::map<ExchangePhaseId, std::shared_ptr<const ScheduleRecipe>> recipes_;
};

}  // namespace kro_codegen::exchange::reuse
