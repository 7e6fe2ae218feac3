#include "kro_codegen/exchange/ready_key.hpp"

#include <algorithm>
#include <numeric>

#include "kro_codegen/exchange/greedy.hpp"

namespace kro_codegen::exchange {

ReadyRanks::ReadyRanks(std::span<const PendingTransfer> transfers) : ReadyRanks(transfers, {}) {}

ReadyRanks::ReadyRanks(std::span<const PendingTransfer> transfers,
                       std::span<const std::uint64_t> work)
    : rank_(transfers.size()), by_rank_(transfers.size()) {
  // The entries' own comparison decides the ranks: with start (and work, when it is not given)
  // equal, it compares exactly the fixed fields.
  const auto fixed = [&](std::uint32_t t) {
    const PendingTransfer& transfer = transfers[t];
    return ReadyTransfer{0,
                         work.empty() ? 0 : work[t],
                         transfer.destinations.size(),
                         transfer.item_count(),
                         transfer.source,
                         t};
  };
  std::iota(by_rank_.begin(), by_rank_.end(), std::uint32_t{0});
  std::sort(by_rank_.begin(), by_rank_.end(),
            [&](std::uint32_t a, std::uint32_t b) { return fixed(b) < fixed(a); });
  for (std::uint32_t r = 0; r < by_rank_.size(); ++r) rank_[by_rank_[r]] = r;
}

}  // namespace kro_codegen::exchange
