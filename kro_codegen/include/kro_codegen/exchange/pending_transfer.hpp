// The scheduler's working record of one snapshot transfer, checked and with its memory footprint
// precomputed.
//
// First stage of a phase's road: `pending_from_problem` converts the snapshot's transfers (running
// the same checks as snapshot validation), then `SchedulingProblem::new` (scheduling_problem.hpp)
// derives the dependency graph from them. Everything after reads the list; a transfer's position
// in it is its identity everywhere in the scheduler.
//
//   auto pending = pending_from_problem(problem, tile_count);
//   for (std::uint16_t tile : (*pending)[0].tiles()) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "kro_codegen/exchange/error.hpp"
#include "kro_codegen/exchange/memory_element.hpp"
#include "kro_codegen/exchange/snapshot.hpp"

namespace kro_codegen::exchange {

using BlockValueId = std::uint32_t;

struct PendingDestination {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;

  friend bool operator==(const PendingDestination&, const PendingDestination&) = default;
};

struct PendingTransfer {
  std::uint16_t source = 0;
  // One read of the full payload per Repeat iteration, first iteration first.
  std::vector<std::uint32_t> source_addresses;
  std::vector<PendingDestination> destinations;
  std::uint32_t words = 0;
  ExchangeItemWidth width = ExchangeItemWidth::Word32;
  // The source's pair tile, for a paired transfer only.
  std::optional<std::uint16_t> partner;
  // Union of the elements of every source span, ascending, without repeats.
  std::vector<ExchangeMemoryElement> source_elements;
  // The program value carried: (snapshot index, 0) for a transfer read from a snapshot.
  std::pair<BlockValueId, std::uint32_t> value{0, 0};

  bool paired() const { return width == ExchangeItemWidth::Paired64; }
  // Exchange items on the wire: half the words for an even-length paired transfer.
  std::uint32_t item_count() const { return paired() && words % 2 == 0 ? words / 2 : words; }

  void refresh_source_elements();

  // Source, then partner if any, then every destination tile in order; a tile appears once per
  // role. The callback form keeps hot loops free of allocation.
  template <class F>
  void for_each_tile(F&& f) const {
    f(source);
    if (partner) f(*partner);
    for (const PendingDestination& d : destinations) f(d.tile);
  }
  std::vector<std::uint16_t> tiles() const;

  friend bool operator==(const PendingTransfer&, const PendingTransfer&) = default;
};

// Converts every transfer of `problem` in snapshot order; the first failing transfer's error is
// returned and no partial list.
LoweringResult<std::vector<PendingTransfer>> pending_from_problem(
    const ExchangeScheduleProblem& problem, std::uint16_t tile_count);

}  // namespace kro_codegen::exchange
