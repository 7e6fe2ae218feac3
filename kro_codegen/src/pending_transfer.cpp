/*
 * Turns the transfers of a schedule problem into pending records, each with a sorted list of the
 * distinct memory elements its source spans touch. The first transfer that fails its check ends
 * the conversion with that error, so a caller gets either one record per transfer, in problem
 * order, or no records.
 */
#include "kro_codegen/exchange/pending_transfer.hpp"

#include <algorithm>

#include "kro_codegen/exchange/transfer_check.hpp"
#include "kro_exchange/topology.hpp"

namespace kro_codegen::exchange {

// The list is derived from `source_addresses` and `words`, so it goes stale when either changes
// until this runs again.
void PendingTransfer::refresh_source_elements() {
  source_elements.clear();
  for (const std::uint32_t address : source_addresses) {
    const auto span = span_memory_elements(address, words);
    source_elements.insert(source_elements.end(), span.begin(), span.end());
  }
  std::sort(source_elements.begin(), source_elements.end());
  // `unique` drops only adjacent repeats, which is why the sort comes first; two source spans in
  // one element leave a single entry.
  source_elements.erase(std::unique(source_elements.begin(), source_elements.end()),
                        source_elements.end());
}

std::vector<std::uint16_t> PendingTransfer::tiles() const {
  std::vector<std::uint16_t> out;
  out.reserve(destinations.size() + 2);
  for_each_tile([&](std::uint16_t t) { out.push_back(t); });
  return out;
}

LoweringResult<std::vector<PendingTransfer>> pending_from_problem(
    const ExchangeScheduleProblem& problem, std::uint16_t tile_count) {
  std::vector<PendingTransfer> pending;
  pending.reserve(problem.transfers.size());
  for (std::size_t index = 0; index < problem.transfers.size(); ++index) {
    const ExchangeScheduleTransfer& transfer = problem.transfers[index];
    if (auto checked = check_transfer(problem.phase, index, transfer, tile_count); !checked) {
      return std::unexpected(checked.error());
    }
    PendingTransfer record;
    record.source = transfer.source;
    record.source_addresses = transfer.source_addresses;
    record.destinations.reserve(transfer.destinations.size());
    for (const ExchangeScheduleDestination& d : transfer.destinations) {
      record.destinations.push_back({d.tile, d.address});
    }
    record.words = transfer.words;
    record.width = transfer.width;
    if (record.paired()) {
      // The check above proved the partner exists inside the phase.
      auto partner = kro_exchange::Topology::z310().paired_logical(transfer.source);
      if (!partner) return std::unexpected(ExchangeLoweringError(partner.error()));
      record.partner = *partner;
    }
    // The transfer's position in the problem becomes its value id, so ids are distinct within one
    // problem.
    record.value = {static_cast<BlockValueId>(index), 0};
    // Reads the addresses and word count, so it has to follow their assignment.
    record.refresh_source_elements();
    pending.push_back(std::move(record));
  }
  return pending;
}

}  // namespace kro_codegen::exchange
