/*
 * Decides whether a phase sends its qualifying transfers as ordinary or as paired 64-bit items. A
 * paired variant is built for each transfer whose payload, addresses and destinations allow it.
 * The whole phase is then scheduled twice, once as given and once with every available variant
 * swapped in, and the result with fewer event cycles is kept. The choice is made per phase, not
 * per transfer. If just one list can be scheduled, that one is used.
 */
#include "kro_codegen/exchange/widths.hpp"

#include <algorithm>
#include <map>

#include "kro_runtime/log_events.hpp"

namespace kro_codegen::exchange {
namespace {

// Equal to the minimum check_transfer sets for Paired64 payloads; a lower value would build
// variants which that check refuses.
constexpr std::uint32_t kMinimumPairableWords = 128;

// Clearing the pair bit of the physical id gives both tiles of a physical pair one key.
constexpr std::uint16_t pair_key(std::uint16_t physical) {
  // Physical ids 5 and 7 both give 5, and 4 and 6 both give 4.
  return static_cast<std::uint16_t>(physical & ~std::uint16_t{2});
}

bool eligible(const PendingTransfer& t) {
  // An odd word count cannot be divided into 64-bit items, and a transfer that is already paired
  // needs no variant.
  if (t.paired() || t.words < kMinimumPairableWords || t.words % 2 != 0) return false;
  return std::all_of(t.source_addresses.begin(), t.source_addresses.end(),
                     [](std::uint32_t a) { return a % 8 == 0; });
}

}  // namespace

// Entry i of the result belongs to transfers[i] and stays empty when that transfer must remain
// ordinary. Errors are returned only for a failed source partner lookup or a destination outside
// the topology.
LoweringResult<std::vector<std::optional<PendingTransfer>>> paired_transfer_alternatives(
    std::span<const PendingTransfer> transfers, const kro_exchange::Topology& topology,
    std::uint16_t /*tile_count*/) {
  std::vector<std::optional<PendingTransfer>> alternatives(transfers.size());
  // The ordered map makes the regrouped destinations follow the pair keys rather than the input
  // order.
  std::map<std::uint16_t, std::vector<PendingDestination>> groups;
  std::vector<std::uint16_t> tiles;
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const PendingTransfer& t = transfers[i];
    if (!eligible(t)) continue;
    auto partner = topology.paired_logical(t.source);
    if (!partner) return std::unexpected(ExchangeLoweringError(partner.error()));

    groups.clear();
    for (const PendingDestination& d : t.destinations) {
      if (d.tile >= topology.len()) {
        return std::unexpected(ExchangeLoweringError(kro_exchange::ExchangeError::tile(d.tile)));
      }
      groups[pair_key(topology.physical(d.tile))].push_back(d);
    }
    std::vector<PendingDestination> regrouped;
    regrouped.reserve(t.destinations.size());
    bool pairable = true;
    for (const auto& [key, members] : groups) {
      // A group of one means that only half of a tile pair would receive the data.
      if (members.size() != 2) {
        pairable = false;
        break;
      }
      const PendingDestination& a = members[0];
      const PendingDestination& b = members[1];
      const auto a_partner = topology.paired_logical(a.tile);
      // Both tiles must be partners and take the data at one 8-aligned address. Excluding the
      // source's partner also rules out the source itself, which could only be grouped with that
      // partner.
      if (!a_partner || *a_partner != b.tile || a.tile == *partner || b.tile == *partner ||
          a.address % 8 != 0 || b.address % 8 != 0 || a.address != b.address) {
        pairable = false;
        break;
      }
      regrouped.push_back(a);
      regrouped.push_back(b);
    }
    if (!pairable) continue;

    tiles.clear();
    for (const PendingDestination& d : regrouped) tiles.push_back(d.tile);
    // Only success matters here; the rows are discarded. The count is in 64-bit items, so 256
    // words ask for 128.
    if (!topology.paired_multicast(t.source, tiles, t.words / 2)) continue;

    PendingTransfer alternative = t;
    alternative.width = ExchangeItemWidth::Paired64;
    alternative.partner = *partner;
    alternative.destinations = std::move(regrouped);
    alternatives[i] = std::move(alternative);
  }
  return alternatives;
}

LoweringResult<OptimizedPending> select_transfer_widths(std::uint32_t phase,
                                                        const kro_exchange::Topology& topology,
                                                        std::vector<PendingTransfer> transfers,
                                                        std::uint16_t tile_count) {
  auto alternatives = paired_transfer_alternatives(transfers, topology, tile_count);
  if (!alternatives) return std::unexpected(alternatives.error());
  const std::size_t candidates = static_cast<std::size_t>(
      std::count_if(alternatives->begin(), alternatives->end(),
                    [](const auto& alternative) { return alternative.has_value(); }));
  // Without any variant both lists would be equal, so one scheduling run is enough.
  if (candidates == 0) return optimize_owned_pending(topology, std::move(transfers), tile_count);

  std::vector<PendingTransfer> paired_list;
  paired_list.reserve(transfers.size());
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    // Variants are moved out, but unchanged transfers are copied because the ordinary run still
    // needs the full list. This must happen before transfers is moved away below.
    paired_list.push_back((*alternatives)[i] ? std::move(*(*alternatives)[i]) : transfers[i]);
  }
  auto ordinary = optimize_owned_pending(topology, std::move(transfers), tile_count);
  auto paired = optimize_owned_pending(topology, std::move(paired_list), tile_count);

  if (ordinary && paired) {
    const std::uint32_t ordinary_horizon = ordinary->scheduled.schedule.event_cycles;
    const std::uint32_t paired_horizon = paired->scheduled.schedule.event_cycles;
    // A tie keeps the ordinary schedule: paired wins at 999 against 1000 cycles, not at 1000.
    const bool use_paired = paired_horizon < ordinary_horizon;
    KRO_LOG_EVENT(kro_runtime::log_events::compared_ordinary_and_paired, phase, candidates,
                  ordinary_horizon, paired_horizon, use_paired);
    return use_paired ? std::move(paired) : std::move(ordinary);
  }
  if (!paired) {
    KRO_LOG_EVENT(kro_runtime::log_events::paired_candidate_not_encodable, phase,
                  kro_runtime::log::Display{paired.error().display()});
    // When both runs fail, this returns the ordinary run's error, and the paired one is only
    // logged.
    return ordinary;
  }
  KRO_LOG_EVENT(kro_runtime::log_events::ordinary_candidate_not_encodable, phase,
                kro_runtime::log::Display{ordinary.error().display()});
  return paired;
}

}  // namespace kro_codegen::exchange
