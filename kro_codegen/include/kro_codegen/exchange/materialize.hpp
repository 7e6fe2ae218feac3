// Schedule materialisation: places transfers one at a time into the phase's per-tile programs.
//
// For each transfer `MaterializedSchedule::append` assembles its rows (topology), asks the phase
// program builder for the earliest clash-free offset, delays it until no memory hazard remains
// (hazards/), commits the rows there and records what every tile does and when. The greedy
// scheduler (greedy.hpp) decides the order while appending; `materialize_schedule_order` replays a
// given order. The resulting schedule is compared by the optimisation driver (optimize.hpp), read
// by the ordering heuristics (order/) and finished by `finish_exchange_run` (finish.hpp).
//
//   MaterializedSchedule schedule(tile_count, pending);
//   std::vector<TileOccupancy> occupancy(tile_count);
//   auto completion = schedule.append(topology, pending, bases, counts, 0, 0, false, occupancy);
//   auto replayed = materialize_schedule_order(topology, problem, bases, counts, order, false);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kro_codegen/exchange/error.hpp"
#include "kro_codegen/exchange/hazards/memory_history.hpp"
#include "kro_codegen/exchange/pending_transfer.hpp"
#include "kro_codegen/exchange/physical_phase.hpp"
#include "kro_codegen/exchange/scheduling_problem.hpp"
#include "kro_exchange/phase_program_builder.hpp"
#include "kro_exchange/topology.hpp"

namespace kro_codegen::exchange {

struct TransferPlacement {
  // The transfer that last used the anchor tile's binding side before this one.
  std::optional<std::size_t> critical_predecessor;
  std::uint32_t start = 0;        // the sender's start cycle
  std::uint32_t completion = 0;   // latest end over sender and destinations
  std::uint16_t anchor_tile = 0;  // the tile whose horizon bound the earliest start

  friend bool operator==(const TransferPlacement&, const TransferPlacement&) = default;
};

// Per tile, the last transfer placed on its send side and on its receive side.
struct TileOccupancy {
  std::optional<std::size_t> last_send;
  std::optional<std::size_t> last_receive;
};

// How the placement search of one transfer ended (`append`, step 8), kept only when the schedule
// records searches (see `MaterializedSchedule::searches`): what the critical chain
// (critical_chain.hpp) needs to tell what held the transfer up.
struct PlacementSearch {
  std::uint32_t ready = 0;   // the earliest offset its predecessors allowed
  std::uint32_t offset = 0;  // the committed row offset
  // The last step that moved the offset: the candidate it started from and the builder's answer
  // to it. With a hazard delay in that step, `builder_offset` is below `offset`. When no step
  // moved it, all three equal `ready`.
  std::uint32_t moved_from = 0;
  std::uint32_t builder_offset = 0;

  friend bool operator==(const PlacementSearch&, const PlacementSearch&) = default;
};

struct PortHorizons {
  std::uint32_t send = 0;
  std::uint32_t receive = 0;
};

class MaterializedSchedule {
 public:
  MaterializedSchedule(std::uint16_t tile_count, std::span<const PendingTransfer> transfers);

  // Places transfer `index` no earlier than `ready`; returns its completion cycle. On error the
  // schedule may hold partial state and must be dropped.
  LoweringResult<std::uint32_t> append(const kro_exchange::Topology& topology,
                                       std::span<const PendingTransfer> transfers,
                                       std::span<const std::uint32_t> incoming_bases,
                                       std::span<const std::size_t> receive_counts,
                                       std::size_t index, std::uint32_t ready,
                                       bool incremental_alignment,
                                       std::span<TileOccupancy> occupancy);

  kro_exchange::PhaseProgramBuilder builder;
  std::vector<PortHorizons> port_horizons;
  std::vector<hazards::TileMemorySchedule> tile_memory;
  std::vector<std::vector<ExchangeActivity>> activities;
  std::vector<std::size_t> order;
  std::vector<std::optional<TransferPlacement>> placements;
  // The horizon, stored once every transfer is placed.
  std::uint32_t event_cycles = 0;
  // Per transfer, how its placement search ended. Empty, and nothing recorded, unless the caller
  // sized it to the transfer count before the first `append`: the scheduler never asks for it.
  std::vector<PlacementSearch> searches;

  // The builder's finished programs, kept once a complete schedule has been proven to encode:
  // the builder does not change after that, so finishing it again would give the same programs.
  std::optional<kro_exchange::PhasePrograms> finished;
  // The finished programs, from `finished` or by finishing the builder now.
  kro_exchange::Result<std::reference_wrapper<const kro_exchange::PhasePrograms>> programs();

 private:
  // Storage reused by every placement; its contents mean nothing between calls.
  struct Scratch {
    std::vector<std::uint16_t> destination_tiles;
    kro_exchange::MulticastExchange rows;
    std::vector<ExchangeMemoryElement> elements;
    kro_exchange::PhaseTransferTiming timing;  // of the candidate offset under test
  };
  Scratch scratch_;
};

// The validation budget a schedule gives its builder: 4 x the sum over tiles of
// (s + d)(s + 3d + 1), saturating, and at least 2^29.
std::uint64_t materialization_validation_budget(std::uint16_t tile_count,
                                                std::span<const PendingTransfer> transfers);

// The hazard delay of a placement with the given timing: how far the transfer must move so that
// none of its windows overlaps a conflicting window on a shared memory element.
std::uint32_t memory_safe_transfer_offset(std::span<const hazards::TileMemorySchedule> tiles,
                                          const PendingTransfer& transfer,
                                          const kro_exchange::PhaseTransferTiming& timing);

// Replays a complete order; every transfer is placed once its predecessors have completed, then
// the builder is finished once to prove the schedule encodes.
LoweringResult<MaterializedSchedule> materialize_schedule_order(
    const kro_exchange::Topology& topology, const SchedulingProblem& problem,
    std::span<const std::uint32_t> incoming_bases, std::span<const std::size_t> receive_counts,
    std::span<const std::size_t> order, bool incremental_alignment);

// Whether a materialisation failed because programs placed on the fast path do not encode
// (`kro_exchange::kAlignmentFailure`). An order failing so may still materialise with incremental
// alignment validation, as the scheduler's retry and the recipe cache do.
using kro_exchange::kAlignmentFailure;
bool is_alignment_failure(const ExchangeLoweringError& error);

}  // namespace kro_codegen::exchange
