/*
 * Checks two overlap detectors, one for sends and receives that share a memory element and one for
 * borrowed transmit windows, against plain versions that look at every pair. Small hand-written
 * cases fix the edge rules: windows that touch, empty windows, empty spans and windows of the same
 * transfer. Seeded random windows then require both implementations to agree over 4000 rounds
 * each. The slow versions are the reference, so a change to the overlap rule must be made there as
 * well.
 */
#include "kro_codegen/exchange/overlap_sweep.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "kro_codegen/exchange/memory_element.hpp"

namespace {

using kro_codegen::exchange::borrowed_transmit_overlaps;
using kro_codegen::exchange::MemoryWindow;
using kro_codegen::exchange::send_receive_share_memory_element;
using kro_codegen::exchange::spans_share_effective_memory_element;
using kro_codegen::exchange::TransmitWindow;

// Windows are half-open, so {100, 110} and {110, 120} do not meet. An empty window counts when it
// lies strictly inside another: for {105, 105} in {100, 110}, 105 < 110 and 100 < 105 both hold.
// At {100, 100} the second comparison fails.
template <class A, class B>
bool windows_overlap(const A& a, const B& b) {
  return a.start < b.end && b.start < a.end;
}

// The checks as written: every pair.
bool memory_clash_by_pairs(const std::vector<MemoryWindow>& sends,
                           const std::vector<MemoryWindow>& receives) {
  for (const MemoryWindow& s : sends) {
    for (const MemoryWindow& r : receives) {
      if (windows_overlap(s, r) &&
          spans_share_effective_memory_element(s.address, s.words, r.address, r.words))
        return true;
    }
  }
  return false;
}

// Looks at each pair from the borrowed side, which is enough: a pair with at least one borrowed
// window is met when p is that window. Two windows that are both the tile's own are never
// reported.
bool borrowed_clash_by_pairs(const std::vector<TransmitWindow>& windows) {
  for (std::size_t p = 0; p < windows.size(); ++p) {
    if (!windows[p].borrowed) continue;
    for (std::size_t o = 0; o < windows.size(); ++o) {
      if (o != p && windows[o].transfer != windows[p].transfer &&
          windows_overlap(windows[o], windows[p]))
        return true;
    }
  }
  return false;
}

TEST(MemoryOverlapSweep, WindowsMeetingAtOneCycleDoNotOverlap) {
  // Same element (0x10000 and 0x10400 are both in element 4).
  const std::vector<MemoryWindow> send{{100, 110, 0x10000, 8}};
  EXPECT_FALSE(send_receive_share_memory_element(send, {{{30, 100, 0x10400, 4}}}));
  EXPECT_TRUE(send_receive_share_memory_element(send, {{{30, 101, 0x10400, 4}}}));
  EXPECT_FALSE(send_receive_share_memory_element(send, {{{110, 120, 0x10400, 4}}}));
  EXPECT_TRUE(send_receive_share_memory_element(send, {{{109, 120, 0x10400, 4}}}));
  // Overlapping in time but in the next element.
  EXPECT_FALSE(send_receive_share_memory_element(send, {{{30, 200, 0x14000, 4}}}));
}

TEST(MemoryOverlapSweep, EmptyWindowsOverlapOnlyWindowsAroundThem) {
  const std::vector<MemoryWindow> send{{100, 110, 0x10000, 8}};
  EXPECT_TRUE(send_receive_share_memory_element(send, {{{105, 105, 0x10400, 4}}}));
  EXPECT_FALSE(send_receive_share_memory_element(send, {{{100, 100, 0x10400, 4}}}));
  EXPECT_FALSE(send_receive_share_memory_element(send, {{{110, 110, 0x10400, 4}}}));
  // Two equal empty windows do not overlap, since 7 < 7 is false.
  EXPECT_FALSE(send_receive_share_memory_element({{{7, 7, 0x100, 1}}}, {{{7, 7, 0x100, 1}}}));
  // A span without bytes has no element.
  EXPECT_FALSE(send_receive_share_memory_element(send, {{{0, 200, 0x10400, 0}}}));
}

TEST(MemoryOverlapSweep, SendsNeverClashWithSendsNorReceivesWithReceives) {
  // The two entries are identical and clash in both time and memory, yet they are in the same
  // list, and the other list is empty.
  EXPECT_FALSE(send_receive_share_memory_element({{{0, 10, 0x100, 4}, {0, 10, 0x100, 4}}}, {}));
  EXPECT_FALSE(send_receive_share_memory_element({}, {{{0, 10, 0x100, 4}, {0, 10, 0x100, 4}}}));
}

TEST(MemoryOverlapSweep, AgreesWithEveryPairOnRandomTiles) {
  std::mt19937 random(17);
  int clashes = 0;
  for (int round = 0; round < 4000; ++round) {
    // The upper limit is included: pick(8) yields 0 to 8, and pick(2) covers all three bases.
    const auto pick = [&](std::uint32_t n) {
      return std::uniform_int_distribution<std::uint32_t>(0, n)(random);
    };
    const auto windows = [&](std::uint32_t count) {
      std::vector<MemoryWindow> out;
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t start = pick(40);
        // Addresses around the 0x80000 boundary, where elements change size, and at the top of
        // memory, where spans saturate.
        const std::uint32_t bases[] = {0, 0x70000, 0xFFFF0000};
        // A length of 0 makes an empty window and a count of 0 an empty span. From 0x70000, eight
        // steps of 0x2000 reach 0x80000. From 0xFFFF0000, eight steps wrap around in 32 bits to
        // address 0.
        out.push_back({start, start + pick(12), bases[pick(2)] + pick(16) * 0x2000 + 4 * pick(3),
                       pick(5000)});
      }
      return out;
    };
    const auto sends = windows(pick(8));
    const auto receives = windows(pick(8));
    const bool clash = memory_clash_by_pairs(sends, receives);
    clashes += clash ? 1 : 0;
    ASSERT_EQ(send_receive_share_memory_element(sends, receives), clash) << "round " << round;
  }
  // Both answers are common, so the comparison covers both.
  EXPECT_GT(clashes, 800);
  EXPECT_LT(clashes, 3200);
}

// In the last case a window of the borrowing transfer lies between the borrowed window and the one
// that clashes, so comparing neighbours in start order alone would miss it.
TEST(BorrowedTransmitSweep, OnlyBorrowedWindowsOfOtherTransfersClash) {
  const struct {
    std::vector<TransmitWindow> windows;
    bool clash;
  } cases[] = {
      {{{10, 20, 0, true}, {15, 30, 1, false}}, true},
      {{{10, 20, 0, true}, {15, 30, 1, true}}, true},
      {{{10, 20, 0, true}, {20, 30, 1, false}}, false},   // meeting at cycle 20
      {{{10, 20, 0, true}, {15, 30, 0, false}}, false},   // the same transfer
      {{{10, 20, 0, false}, {15, 30, 1, false}}, false},  // two own sends
      {{{10, 20, 0, true}, {12, 12, 1, false}}, true},    // empty window inside
      {{{10, 20, 0, true}, {10, 10, 1, false}}, false},   // empty window at the start
      {{{0, 100, 0, true}, {5, 6, 0, false}, {50, 60, 2, false}}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(borrowed_transmit_overlaps(c.windows), c.clash);
    // The reference is held to the same expected answers, which ties it to known results before
    // the random test relies on it.
    EXPECT_EQ(borrowed_clash_by_pairs(c.windows), c.clash);
  }
}

TEST(BorrowedTransmitSweep, AgreesWithEveryPairOnRandomTiles) {
  std::mt19937 random(23);
  int clashes = 0;
  for (int round = 0; round < 4000; ++round) {
    const auto pick = [&](std::uint32_t n) {
      return std::uniform_int_distribution<std::uint32_t>(0, n)(random);
    };
    std::vector<TransmitWindow> windows;
    const std::uint32_t count = pick(10);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t start = pick(30);
      // Five transfer numbers shared by up to ten windows make equal numbers frequent, and about
      // one window in four is borrowed.
      windows.push_back({start, start + pick(8), pick(4), pick(3) == 0});
    }
    const bool clash = borrowed_clash_by_pairs(windows);
    clashes += clash ? 1 : 0;
    ASSERT_EQ(borrowed_transmit_overlaps(windows), clash) << "round " << round;
  }
  EXPECT_GT(clashes, 800);
  EXPECT_LT(clashes, 3200);
}

}  // namespace
