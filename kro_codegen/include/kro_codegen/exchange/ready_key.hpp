// The greedy ready queue's key in 16 bytes, ordered exactly like `ReadyTransfer` (greedy.hpp).
//
// Of a ready entry only the start and the endpoint work change; the fields after them
// (destinations, items, source, index) are fixed per transfer. Ranking the phase's transfers once
// by those fixed fields turns the six-field comparison into start, work, rank, which pack into two
// words compared as one 128-bit number: the queues move a third of the bytes per entry and decide
// a comparison in one or two integer compares. Greater is taken first, as with `ReadyTransfer`.
//
//   ReadyRanks ranks(problem.transfers);
//   ReadyKey a = ranks.key(10, 500, 3);
//   ReadyKey b = a.with_ready_at(9);  // a < b: b starts earlier
//   ranks.transfer(b);                // 3
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kro_codegen/exchange/pending_transfer.hpp"

namespace kro_codegen::exchange {

class ReadyKey {
 public:
  std::uint32_t ready_at() const { return ~static_cast<std::uint32_t>(high_ >> 32); }
  std::uint64_t endpoint_work() const { return (high_ << 32) | (low_ >> 32); }

  ReadyKey with_ready_at(std::uint32_t ready_at) const {
    ReadyKey key = *this;
    key.high_ = (std::uint64_t{~ready_at} << 32) | (high_ & 0xFFFFFFFFu);
    return key;
  }
  ReadyKey with_endpoint_work(std::uint64_t work) const {
    ReadyKey key = *this;
    key.high_ = (high_ & ~std::uint64_t{0xFFFFFFFFu}) | (work >> 32);
    key.low_ = (work << 32) | (low_ & 0xFFFFFFFFu);
    return key;
  }

  friend bool operator<(const ReadyKey& a, const ReadyKey& b) {
    return a.high_ < b.high_ || (a.high_ == b.high_ && a.low_ < b.low_);
  }
  friend bool operator==(const ReadyKey&, const ReadyKey&) = default;

 private:
  friend class ReadyRanks;
  // ~start, then the work's high half; the work's low half, then ~rank.
  std::uint64_t high_ = 0;
  std::uint64_t low_ = 0;
};

// The key of a phase whose entries' work never changes (no multicast: no tile's remaining work
// is followed), in 8 bytes: the work then ranks with the fixed fields, and start and rank compare
// as one 64-bit number. Ordered exactly like `ReadyKey` under such ranks; the queues of dense
// point-to-point phases move half the bytes.
class StartRankKey {
 public:
  std::uint32_t ready_at() const { return ~static_cast<std::uint32_t>(bits_ >> 32); }
  StartRankKey with_ready_at(std::uint32_t ready_at) const {
    StartRankKey key = *this;
    key.bits_ = (std::uint64_t{~ready_at} << 32) | (bits_ & 0xFFFFFFFFu);
    return key;
  }

  friend bool operator<(const StartRankKey& a, const StartRankKey& b) { return a.bits_ < b.bits_; }
  friend bool operator==(const StartRankKey&, const StartRankKey&) = default;

 private:
  friend class ReadyRanks;
  // ~start, then ~rank.
  std::uint64_t bits_ = 0;
};

// The rank of every transfer of a phase by the fixed fields of its ready entry, first taken
// first. A phase holds fewer than 2^32 transfers (`materialize_greedy_schedule_impl` refuses more).
class ReadyRanks {
 public:
  explicit ReadyRanks(std::span<const PendingTransfer> transfers);
  // Ranks by each transfer's fixed work first, for `StartRankKey`s.
  ReadyRanks(std::span<const PendingTransfer> transfers, std::span<const std::uint64_t> work);

  StartRankKey start_rank_key(std::uint32_t ready_at, std::size_t transfer) const {
    StartRankKey key;
    key.bits_ = ~std::uint64_t{rank_[transfer]} & 0xFFFFFFFFu;
    return key.with_ready_at(ready_at);
  }
  std::size_t transfer(const StartRankKey& key) const { return by_rank_[rank_of(key)]; }
  static std::uint32_t rank_of(const StartRankKey& key) {
    return ~static_cast<std::uint32_t>(key.bits_);
  }

  ReadyKey key(std::uint32_t ready_at, std::uint64_t endpoint_work, std::size_t transfer) const {
    ReadyKey key;
    key.low_ = ~std::uint64_t{rank_[transfer]} & 0xFFFFFFFFu;
    return key.with_ready_at(ready_at).with_endpoint_work(endpoint_work);
  }
  std::size_t transfer(const ReadyKey& key) const { return by_rank_[rank_of(key)]; }
  std::uint32_t rank(std::size_t transfer) const { return rank_[transfer]; }
  static std::uint32_t rank_of(const ReadyKey& key) {
    return ~static_cast<std::uint32_t>(key.low_);
  }

 private:
  std::vector<std::uint32_t> rank_;     // per transfer
  std::vector<std::uint32_t> by_rank_;  // the transfer of each rank
};

}  // namespace kro_codegen::exchange
