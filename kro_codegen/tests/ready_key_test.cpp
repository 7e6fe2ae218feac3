/*
 * Checks that the packed keys from ReadyRanks sort exactly like the ReadyTransfer entries they
 * stand for. A random phase with few distinct field values is ranked once per test, then 20000
 * random pairs are compared both as keys and as plain entries. In the first test a key is built
 * from a start and an endpoint work; in the second each transfer's work is fixed when the ranks
 * are built, so a key takes only a start. The seeds are constant, so a failing pair comes up again
 * on the next run.
 */
#include "kro_codegen/exchange/ready_key.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "kro_codegen/exchange/greedy.hpp"

namespace {

using namespace kro_codegen::exchange;

// Transfers whose fixed fields tie in every way but the index, and differ in each field alone.
std::vector<PendingTransfer> transfers(std::mt19937_64& random, std::size_t n) {
  // Few values per field (sources 0 to 2, one to three destinations, 2, 4 or 6 words, two widths)
  // make ties frequent among 40 transfers. The word count stays even, so it also divides into
  // 64-bit items.
  std::vector<PendingTransfer> out(n);
  for (PendingTransfer& t : out) {
    t.source = static_cast<std::uint16_t>(random() % 3);
    t.destinations.resize(1 + random() % 3);
    t.words = static_cast<std::uint32_t>(2 + 2 * (random() % 3));
    t.width = random() % 2 == 0 ? ExchangeItemWidth::Word32 : ExchangeItemWidth::Paired64;
  }
  return out;
}

TEST(ReadyKey, OrdersLikeTheReadyEntriesItPacks) {
  constexpr std::uint32_t kMaxStart = std::numeric_limits<std::uint32_t>::max();
  constexpr std::uint64_t kMaxWork = std::numeric_limits<std::uint64_t>::max();
  // Starts and works at the edges of their halves, where a misplaced bit shows.
  const std::uint32_t starts[] = {0, 1, 7, 0xFFFF, 0x10000, kMaxStart - 1, kMaxStart};
  // 0xFFFFFFFF and 0x100000000 lie on either side of bit 32, so a work cut to 32 bits, or a carry
  // lost at that boundary, would sort wrongly.
  const std::uint64_t works[] = {0,       1, 0xFFFFFFFF, 0x100000000, 0x1FFFFFFFF, kMaxWork - 1,
                                 kMaxWork};
  std::mt19937_64 random(7);
  const std::vector<PendingTransfer> phase = transfers(random, 40);
  const ReadyRanks ranks(phase);
  // The reference entry is filled straight from the transfer. Its index comes last, so two entries
  // agree in every field only for the same transfer with the same start and work.
  const auto entry = [&](std::uint32_t start, std::uint64_t work, std::size_t t) {
    return ReadyTransfer{start,           work, phase[t].destinations.size(), phase[t].item_count(),
                         phase[t].source, t};
  };
  for (int round = 0; round < 20000; ++round) {
    const std::size_t a = random() % phase.size();
    const std::size_t b = random() % phase.size();
    const std::uint32_t sa = starts[random() % std::size(starts)];
    // About half the draws repeat a's start, and the work below is drawn the same way, so many
    // comparisons are decided by the later fields.
    const std::uint32_t sb = random() % 2 == 0 ? sa : starts[random() % std::size(starts)];
    const std::uint64_t wa = works[random() % std::size(works)];
    const std::uint64_t wb = random() % 2 == 0 ? wa : works[random() % std::size(works)];
    const ReadyKey ka = ranks.key(sa, wa, a);
    const ReadyKey kb = ranks.key(sb, wb, b);
    ASSERT_EQ(ka < kb, entry(sa, wa, a) < entry(sb, wb, b))
        << a << " " << sa << " " << wa << " vs " << b << " " << sb << " " << wb;
    // Keys of different transfers must differ even when all their other fields tie, or a key could
    // not be turned back into its transfer.
    ASSERT_EQ(ka == kb, a == b && sa == sb && wa == wb);
    ASSERT_EQ(ka.ready_at(), sa);
    ASSERT_EQ(ka.endpoint_work(), wa);
    ASSERT_EQ(ranks.transfer(ka), a);
    // Changing one part keeps the others.
    const ReadyKey moved = ka.with_ready_at(sb).with_endpoint_work(wb);
    // Both parts were replaced one after the other, so the result must equal a key built from
    // scratch; bits left over from the old start or work would show here.
    ASSERT_EQ(moved, ranks.key(sb, wb, a));
    ASSERT_EQ(ranks.transfer(moved), a);
  }
}

TEST(StartRankKey, OrdersLikeTheReadyEntriesItPacksWhenEachTransfersWorkIsFixed) {
  constexpr std::uint32_t kMaxStart = std::numeric_limits<std::uint32_t>::max();
  const std::uint32_t starts[] = {0, 1, 7, 0xFFFF, 0x10000, kMaxStart - 1, kMaxStart};
  std::mt19937_64 random(11);
  const std::vector<PendingTransfer> phase = transfers(random, 40);
  // Few distinct works, so that ties fall through to the other fields.
  std::vector<std::uint64_t> work(phase.size());
  // About half the works are 5 and the rest are powers of two from 1 to 2^63, which covers ties as
  // well as the full 64-bit range.
  for (std::uint64_t& w : work) w = random() % 2 == 0 ? 5 : std::uint64_t{1} << (random() % 64);
  // Work enters here once and is not passed again, so the keys below rely on it staying as it was
  // when the ranks were built.
  const ReadyRanks ranks(phase, work);
  const auto entry = [&](std::uint32_t start, std::size_t t) {
    return ReadyTransfer{
        start, work[t], phase[t].destinations.size(), phase[t].item_count(), phase[t].source, t};
  };
  for (int round = 0; round < 20000; ++round) {
    const std::size_t a = random() % phase.size();
    const std::size_t b = random() % phase.size();
    const std::uint32_t sa = starts[random() % std::size(starts)];
    const std::uint32_t sb = random() % 2 == 0 ? sa : starts[random() % std::size(starts)];
    const StartRankKey ka = ranks.start_rank_key(sa, a);
    const StartRankKey kb = ranks.start_rank_key(sb, b);
    ASSERT_EQ(ka < kb, entry(sa, a) < entry(sb, b)) << a << " " << sa << " vs " << b << " " << sb;
    ASSERT_EQ(ka == kb, a == b && sa == sb);
    ASSERT_EQ(ka.ready_at(), sa);
    ASSERT_EQ(ranks.transfer(ka), a);
    // Moving the start must leave the rest of the key alone, so that a key can be updated without
    // asking the ranks again.
    ASSERT_EQ(ka.with_ready_at(sb), ranks.start_rank_key(sb, a));
  }
}

}  // namespace
