// Validation reads the result the way a reviewer would: decode each tile's program, then check
// the horizons, every activity record against the snapshot, the tile's bus and memory overlaps,
// and finally that every transfer was sent, held and received the right number of times.
#include "kro_codegen/exchange/validate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kro_codegen/exchange/overlap_sweep.hpp"
#include "kro_exchange/diagnostic.hpp"
#include "kro_exchange/topology.hpp"
#include "kro_runtime/parallel.hpp"

namespace kro_codegen::exchange {
namespace {

// Every mismatch found here is reported as an invariant error; failures from decoding a program or
// looking up a partner keep their own error instead.
std::unexpected<ExchangeLoweringError> violation(std::string text) {
  return std::unexpected(ExchangeLoweringError::invariant(std::move(text)));
}

// Receive matches per destination. A receive counts for the first destination of its transfer
// with its tile and address; the lookup is sorted so that multicasts to many tiles stay cheap.
class DestinationMatches {
 public:
  // Slots are numbered before the sort, so counts_ stays in snapshot order while keys_ is
  // reordered. Transfers with 2 and 3 destinations give offsets 0, 2, 5, and transfer 1 owns slots
  // 2 to 4.
  explicit DestinationMatches(const ExchangeScheduleProblem& problem) {
    offsets_.reserve(problem.transfers.size() + 1);
    for (std::size_t transfer = 0; transfer < problem.transfers.size(); ++transfer) {
      offsets_.push_back(keys_.size());
      for (const ExchangeScheduleDestination& destination :
           problem.transfers[transfer].destinations) {
        keys_.push_back({transfer, destination.tile, destination.address, keys_.size()});
      }
    }
    // The closing offset lets the last transfer find the end of its slots the same way as the
    // others.
    offsets_.push_back(keys_.size());
    counts_.assign(keys_.size(), 0);
    // The binary search in match needs this order; the slot kept in each key still leads back to
    // the right counter.
    std::ranges::sort(keys_);
  }

  // False when the transfer has no destination at `tile` and `address`.
  bool match(std::size_t transfer, std::uint16_t tile, std::uint32_t address) {
    // Slot 0 sorts before any other slot, so the search lands on the first of several equal
    // destinations. A repeated destination therefore leaves its second counter at 0, and
    // each_matched_once fails.
    const Key wanted{transfer, tile, address, 0};
    const auto found = std::ranges::lower_bound(keys_, wanted);
    // For an absent key the search stops at the next larger one, so the three fields are compared
    // again, without the slot.
    if (found == keys_.end() ||
        std::tie(found->transfer, found->tile, found->address) != std::tie(transfer, tile, address))
      return false;
    // Only the counter is written and keys_ stays fixed, so calls for different tiles can run at
    // the same time: they reach different slots.
    ++counts_[found->slot];
    return true;
  }

  // Rejects missing receives (count 0) as well as doubled ones (count 2 or more). A transfer
  // without destinations has an empty range and passes.
  bool each_matched_once(std::size_t transfer) const {
    return std::all_of(counts_.begin() + static_cast<std::ptrdiff_t>(offsets_[transfer]),
                       counts_.begin() + static_cast<std::ptrdiff_t>(offsets_[transfer + 1]),
                       [](std::size_t count) { return count == 1; });
  }

 private:
  // The order of the fields is the sort order used by the defaulted comparison, so slot must stay
  // last.
  struct Key {
    std::size_t transfer = 0;
    std::uint16_t tile = 0;
    std::uint32_t address = 0;
    std::size_t slot = 0;  // position in snapshot order, across all transfers

    friend auto operator<=>(const Key&, const Key&) = default;
  };

  std::vector<std::size_t> offsets_;
  std::vector<Key> keys_;
  // Indexed by slot, not by position in keys_.
  std::vector<std::size_t> counts_;
};

// An empty result compares unequal to every address, so a send or partner-busy record of a
// transfer without source addresses is rejected as mismatched.
std::optional<std::uint32_t> first_source_address(const ExchangeScheduleTransfer& transfer) {
  if (transfer.source_addresses.empty()) return std::nullopt;
  return transfer.source_addresses.front();
}

// Sorted by start, then end, every interval must begin at or after the end of the one before.
bool bus_intervals_overlap(std::vector<std::pair<std::uint32_t, std::uint32_t>>& intervals) {
  // Sorts the caller's list in place. Comparing neighbours is enough because each interval's end
  // is already known to be at or after its start.
  std::ranges::sort(intervals);
  for (std::size_t i = 1; i < intervals.size(); ++i) {
    // Touching intervals are fine: 10..20 then 20..30 passes, while 10..20 then 15..30 fails
    // because 15 < 20.
    if (intervals[i].first < intervals[i - 1].second) return true;
  }
  return false;
}

// Lists reused from tile to tile within one task.
struct TileScratch {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> send_bus;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> receive_bus;
  std::vector<MemoryWindow> send_memory;
  std::vector<MemoryWindow> receive_memory;
  // Holds the tile's own sends and the windows it lends to its pair partner, told apart by the
  // last field.
  std::vector<TransmitWindow> transmits;
};

// Tiles per task when validation runs on several threads: a task decodes a few programs.
constexpr std::size_t kTilesPerTask = 16;

// One tile's program and activities against the snapshot.
struct TileCheck {
  std::uint32_t id;
  const ExchangeScheduleProblem& problem;
  const PhysicalExchangePhase& phase;
  const kro_exchange::Topology& card;
  // Must be sorted, since it is read by binary search; duplicates do no harm.
  const std::vector<std::uint16_t>& partners;
  // The call operator is const but still counts through these references, so all tasks share one
  // set of counters.
  std::vector<std::size_t>& sends;
  std::vector<std::size_t>& partner_busy;
  DestinationMatches& receives;

  LoweringResult<void> operator()(std::uint16_t tile, TileScratch& scratch) const {
    const std::uint32_t t = tile;
    const auto decoded =
        kro_exchange::diagnostic::diagnose_plan_program(phase.programs[t], std::nullopt);
    if (!decoded) return std::unexpected(ExchangeLoweringError(decoded.error()));
    const std::uint32_t horizon = phase.tile_horizons[t];
    if (decoded->horizon != horizon) {
      return violation(fmt::format("phase {} tile {} decoded horizon {} differs from {}", id, t,
                                   decoded->horizon, horizon));
    }

    const std::vector<ExchangeActivity>& activities = phase.activities[t];
    const bool takes_part = !activities.empty() || std::ranges::binary_search(partners, tile);
    // Two conditions in one: a tile is active exactly when it takes part, and its horizon is
    // nonzero exactly when it is active. A paired sender's partner must thus be active even with
    // an empty activity list, and an idle tile with horizon 40 is rejected.
    if (phase.active[t] != takes_part || (horizon != 0) != phase.active[t]) {
      return violation(fmt::format("phase {} tile {} has inconsistent active state", id, t));
    }

    // The lists still hold the previous tile's windows; clearing them keeps those out of this
    // tile's overlap checks.
    scratch.send_bus.clear();
    scratch.receive_bus.clear();
    scratch.send_memory.clear();
    scratch.receive_memory.clear();
    scratch.transmits.clear();
    for (const ExchangeActivity& a : activities) {
      // With horizon 24, start 10, end 20 and memory_end 24 pass; memory_end 25 does not. Empty
      // intervals are accepted. The overlap checks after the loop rely on this order.
      if (!(a.start <= a.end && a.end <= a.memory_end && a.memory_end <= horizon)) {
        return violation(fmt::format("phase {} tile {} transfer {} has invalid cycle interval", id,
                                     t, a.transfer));
      }
      // Has to come before the index is used for the transfer and for the counters.
      if (a.transfer >= problem.transfers.size()) {
        return violation(
            fmt::format("phase {} tile {} references missing transfer {}", id, t, a.transfer));
      }
      const ExchangeScheduleTransfer& transfer = problem.transfers[a.transfer];
      if (a.words != transfer.words) {
        return violation(
            fmt::format("phase {} tile {} transfer {} has wrong word count", id, t, a.transfer));
      }
      switch (a.kind) {
        case ExchangeActivityKind::Send:
          // A send record carries only the first source address, even when the transfer has
          // several.
          if (tile != transfer.source || first_source_address(transfer) != a.address) {
            return violation(
                fmt::format("phase {} transfer {} has a mismatched send activity", id, a.transfer));
          }
          ++sends[a.transfer];
          // The bus interval stops at end, whereas the memory windows run on to memory_end.
          scratch.send_bus.emplace_back(a.start, a.end);
          // Every Repeat iteration reads its own source span during the window.
          for (const std::uint32_t address : transfer.source_addresses) {
            scratch.send_memory.push_back({a.start, a.memory_end, address, a.words});
          }
          scratch.transmits.push_back({a.start, a.end, a.transfer, false});
          break;
        case ExchangeActivityKind::Receive:
          // A successful match also counts the receive, so it must be called once per record.
          if (!receives.match(a.transfer, tile, a.address)) {
            return violation(
                fmt::format("phase {} transfer {} has an unexpected receive activity on tile {}",
                            id, a.transfer, t));
          }
          scratch.receive_bus.emplace_back(a.start, a.end);
          scratch.receive_memory.push_back({a.start, a.memory_end, a.address, a.words});
          break;
        // The record sits on the source's pair partner, not on the source, yet its address is the
        // source's first one.
        case ExchangeActivityKind::PartnerBusy: {
          bool matches = transfer.width == ExchangeItemWidth::Paired64;
          if (matches) {
            const auto partner = card.paired_logical(transfer.source);
            if (!partner) return std::unexpected(ExchangeLoweringError(partner.error()));
            matches = *partner == tile && first_source_address(transfer) == a.address;
          }
          if (!matches) {
            return violation(fmt::format(
                "phase {} transfer {} has a mismatched partner-busy activity", id, a.transfer));
          }
          ++partner_busy[a.transfer];
          // The flag marks the window as borrowed, in contrast to the tile's own sends above.
          scratch.transmits.push_back({a.start, a.end, a.transfer, true});
          break;
        }
      }
    }

    // These checks cover the whole tile, so they wait until each activity has been checked and its
    // windows collected.
    if (bus_intervals_overlap(scratch.send_bus)) {
      return violation(fmt::format("phase {} tile {} has overlapping {} bus intervals", id, t,
                                   activity_kind_name(ExchangeActivityKind::Send)));
    }
    if (bus_intervals_overlap(scratch.receive_bus)) {
      return violation(fmt::format("phase {} tile {} has overlapping {} bus intervals", id, t,
                                   activity_kind_name(ExchangeActivityKind::Receive)));
    }
    if (send_receive_share_memory_element(scratch.send_memory, scratch.receive_memory)) {
      return violation(
          fmt::format("phase {} tile {} overlaps send/receive access to one SRAM element", id, t));
    }
    if (borrowed_transmit_overlaps(scratch.transmits)) {
      return violation(
          fmt::format("phase {} tile {} overlaps borrowed and local transmit intervals", id, t));
    }
    return {};
  }
};

}  // namespace

// Checks run from the outside in: array lengths first, because later steps index by tile, then the
// horizon, then the tiles in parallel, and last the totals per transfer. The first failure is
// returned.
LoweringResult<void> validate_exchange_schedule(std::uint16_t tile_count,
                                                const ExchangeScheduleProblem& problem,
                                                const PhysicalExchangePhase& phase) {
  const std::uint32_t id = problem.phase;
  if (phase.phase != id) {
    return violation(fmt::format("phase id {} differs from snapshot phase {}", phase.phase, id));
  }

  const std::pair<std::size_t, const char*> lengths[] = {
      {phase.active.size(), "active"},
      {phase.programs.size(), "programs"},
      {phase.incoming_bases.size(), "incoming bases"},
      {phase.tile_horizons.size(), "tile horizons"},
      {phase.activities.size(), "activities"},
      {phase.repeat_patches.size(), "repeat patches"},
  };
  // Longer arrays are refused as well as shorter ones; a short one would be read past its end by
  // the tile checks.
  for (const auto& [length, name] : lengths) {
    if (length != tile_count) {
      return violation(
          fmt::format("phase {} has {} {} entries for {} tiles", id, length, name, tile_count));
    }
  }

  for (const auto& patches : phase.repeat_patches) {
    if (!patches.empty()) {
      return violation(fmt::format("standalone phase {} unexpectedly contains repeat patches", id));
    }
  }

  // The maximum of an empty range is undefined, so a phase without tiles counts as horizon 0.
  const std::uint32_t longest =
      phase.tile_horizons.empty() ? 0 : std::ranges::max(phase.tile_horizons);
  if (phase.horizon != longest) {
    return violation(fmt::format("phase {} horizon {} differs from maximum tile horizon {}", id,
                                 phase.horizon, longest));
  }

  // Partners of paired senders count as active even when nothing else happens on them. The
  // partner is looked up on the whole card, like the builder does.
  const kro_exchange::Topology& card = kro_exchange::Topology::z310();
  std::vector<std::uint16_t> partners;
  for (const ExchangeScheduleTransfer& transfer : problem.transfers) {
    if (transfer.width != ExchangeItemWidth::Paired64) continue;
    const auto partner = card.paired_logical(transfer.source);
    if (!partner) return std::unexpected(ExchangeLoweringError(partner.error()));
    // A partner at or above tile_count matches no checked tile, so its transfer gets no
    // partner-busy count and cannot pass the final totals.
    partners.push_back(*partner);
  }
  std::ranges::sort(partners);

  // One counter per transfer, filled by the tile checks and read only after they have finished.
  std::vector<std::size_t> sends(problem.transfers.size(), 0);
  std::vector<std::size_t> partner_busy(problem.transfers.size(), 0);
  DestinationMatches receives(problem);

  // Tiles are checked independently: a tile counts only sends it makes, partner-busy windows it
  // lends and receives at its own destinations, so no two tiles write the same counter. The
  // error reported is the first failing tile's, as a tile-by-tile reading finds it.
  std::vector<std::optional<ExchangeLoweringError>> errors(tile_count);
  const TileCheck check{id, problem, phase, card, partners, sends, partner_busy, receives};
  const std::size_t failed = kro_runtime::first_failure(
      tile_count, kTilesPerTask, [&](std::size_t begin, std::size_t end) {
        TileScratch scratch;
        for (std::size_t t = begin; t < end; ++t) {
          if (auto ok = check(static_cast<std::uint16_t>(t), scratch); !ok) {
            // Each tile has its own error slot, so tasks need no lock, and the slot is filled
            // before the tile number is returned.
            errors[t] = std::move(ok.error());
            return t;
          }
        }
        // Returning the end means no failure in this range: for tiles 16 to 31, a failure at 20
        // returns 20 and a clean pass returns 32.
        return end;
      });
  if (failed < tile_count) return std::unexpected(std::move(*errors[failed]));

  // A transfer that no activity mentions goes unnoticed by the tile checks; only these totals
  // reveal it.
  for (std::size_t transfer = 0; transfer < problem.transfers.size(); ++transfer) {
    if (sends[transfer] != 1) {
      return violation(fmt::format("phase {} transfer {} has {} send activities", id, transfer,
                                   sends[transfer]));
    }
  }
  for (std::size_t transfer = 0; transfer < problem.transfers.size(); ++transfer) {
    // Partner-busy records on Word32 transfers were already refused per tile, so what shows up
    // here is a paired transfer with none or more than one.
    const std::size_t expected =
        problem.transfers[transfer].width == ExchangeItemWidth::Paired64 ? 1 : 0;
    if (partner_busy[transfer] != expected) {
      return violation(
          fmt::format("phase {} transfer {} has {} partner-busy activities, expected {}", id,
                      transfer, partner_busy[transfer], expected));
    }
  }
  for (std::size_t transfer = 0; transfer < problem.transfers.size(); ++transfer) {
    if (!receives.each_matched_once(transfer)) {
      return violation(fmt::format(
          "phase {} transfer {} does not have exactly one activity per destination", id, transfer));
    }
  }
  return {};
}

}  // namespace kro_codegen::exchange
