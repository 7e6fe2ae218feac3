// Transfer width selection: ordinary 32-bit transfers or paired 64-bit ones, decided per phase.
//
// `paired_transfer_alternatives` builds, for every transfer that can move its payload as 64-bit
// items together with its source's pair tile, that paired form (destinations regrouped into
// complete destination pairs). `select_transfer_widths` optimises the phase both ways
// (optimize.hpp) and keeps the shorter schedule; either every pairable transfer is paired or none
// is. The recipe cache (reuse/schedule_cache.hpp) calls it for fresh selections and replays
// recorded widths through the alternatives.
//
//   auto alternatives = paired_transfer_alternatives(pending, topology, tile_count);
//   auto chosen = select_transfer_widths(phase, topology, std::move(pending), tile_count);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kro_codegen/exchange/error.hpp"
#include "kro_codegen/exchange/optimize.hpp"
#include "kro_codegen/exchange/pending_transfer.hpp"
#include "kro_exchange/topology.hpp"

namespace kro_codegen::exchange {

// One entry per transfer: its paired form, or nothing when it cannot be paired. Fails only on
// topology lookups (a pairable source without a pair in the phase, a destination outside it).
LoweringResult<std::vector<std::optional<PendingTransfer>>> paired_transfer_alternatives(
    std::span<const PendingTransfer> transfers, const kro_exchange::Topology& topology,
    std::uint16_t tile_count);

LoweringResult<OptimizedPending> select_transfer_widths(std::uint32_t phase,
                                                        const kro_exchange::Topology& topology,
                                                        std::vector<PendingTransfer> transfers,
                                                        std::uint16_t tile_count);

}  // namespace kro_codegen::exchange
