/*
 * Tests how a list of transfers becomes a scheduling problem and a receive configuration. Lists
 * converted from small problems, or built by hand, are turned into dependency edges, per-tile
 * work, receive counts and incoming bases, and these are compared with values worked out by hand.
 * An edge leads from an earlier transfer to a later one that has to wait for it. Addresses count
 * bytes and transfer sizes count 32-bit words, so one word spans 4 bytes.
 */
#include "kro_codegen/exchange/scheduling_problem.hpp"

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

#include "phase_fixture.hpp"

namespace {

using namespace kro_codegen::exchange;
using testing_support::convert_or_fail;

using Edges = std::set<std::pair<std::size_t, std::size_t>>;

constexpr ExchangeItemWidth kWord = ExchangeItemWidth::Word32;
constexpr ExchangeItemWidth kPaired = ExchangeItemWidth::Paired64;

// The edges of the problem, after checking that the two adjacency lists mirror each other, are
// ascending without repeats and only point forward.
Edges edges_of(const SchedulingProblem& problem) {
  Edges edges;
  for (std::size_t later = 0; later < problem.predecessors.size(); ++later) {
    const auto& before = problem.predecessors[later];
    EXPECT_TRUE(std::is_sorted(before.begin(), before.end()));
    // Sorting alone allows repeats. In a sorted list equal values are neighbours, so this finds
    // any of them.
    EXPECT_EQ(std::adjacent_find(before.begin(), before.end()), before.end());
    for (const std::size_t earlier : before) {
      // Edges lead only from a lower to a higher index, so there can be no cycle and the original
      // transfer order is itself a valid one.
      EXPECT_LT(earlier, later);
      edges.insert({earlier, later});
    }
  }
  Edges mirrored;
  // Reads the successor lists into the same (earlier, later) pairs, so equal sets show that
  // neither side has an edge the other lacks.
  for (std::size_t earlier = 0; earlier < problem.successors.size(); ++earlier) {
    const auto& after = problem.successors[earlier];
    EXPECT_TRUE(std::is_sorted(after.begin(), after.end()));
    for (const std::size_t later : after) mirrored.insert({earlier, later});
  }
  EXPECT_EQ(edges, mirrored);
  return edges;
}

// Expected edges are (earlier, later) pairs of positions in the transfers of the row, and they
// must match exactly: an extra edge fails as much as a missing one.
struct DependencyCase {
  const char* name;
  std::vector<ExchangeScheduleTransfer> transfers;
  Edges expected;
};

// Ranges exclude their end. In "read after write" tile 1 is written from 0x100 to 0x140 and read
// from 0x13C to 0x140, so one shared word gives an edge; a read starting at 0x140 only touches and
// gives none. A write also takes over from the readers before it: with read 0, write 1 and write 2
// on one range, the edges are 0 to 1 and 1 to 2, without 0 to 2.
TEST(SchedulingProblem, MemoryReuseOrdersConflictingAccessesOnly) {
  // 16 words: a span of 0x40 bytes.
  const DependencyCase cases[] = {
      {"two reads of one range",
       {{0, {0x100}, {{1, 0x0}}, 16, kWord}, {0, {0x100}, {{2, 0x0}}, 16, kWord}},
       {}},
      {"read after write",
       {{0, {0x0}, {{1, 0x100}}, 16, kWord}, {1, {0x13C}, {{2, 0x0}}, 1, kWord}},
       {{0, 1}}},
      {"write after read",
       {{1, {0x100}, {{2, 0x0}}, 16, kWord}, {0, {0x0}, {{1, 0x13C}}, 1, kWord}},
       {{0, 1}}},
      {"write after write",
       {{0, {0x0}, {{1, 0x100}}, 16, kWord}, {2, {0x0}, {{1, 0xC0}}, 32, kWord}},
       {{0, 1}}},
      {"read touching a write",
       {{0, {0x0}, {{1, 0x100}}, 16, kWord}, {1, {0x140}, {{2, 0x0}}, 16, kWord}},
       {}},
      {"writes touching from below",
       {{0, {0x0}, {{1, 0x100}}, 16, kWord}, {2, {0x0}, {{1, 0xC0}}, 16, kWord}},
       {}},
      {"same addresses on different tiles",
       {{0, {0x0}, {{1, 0x100}}, 16, kWord}, {2, {0x100}, {{3, 0x0}}, 16, kWord}},
       {}},
      {"conflicts on two tiles and several segments give one edge",
       {{0, {0x0}, {{1, 0x100}, {2, 0x100}}, 16, kWord},
        {3, {0x0}, {{1, 0xF0}, {2, 0x120}}, 16, kWord}},
       {{0, 1}}},
      {"a write ends the readers' claims on later writers",
       {{1, {0x100}, {{2, 0x0}}, 16, kWord},
        {0, {0x0}, {{1, 0x100}}, 16, kWord},
        {3, {0x0}, {{1, 0x100}}, 16, kWord}},
       {{0, 1}, {1, 2}}},
      {"every reader since the last write precedes the next write",
       {{0, {0x0}, {{1, 0x100}}, 16, kWord},
        {1, {0x100}, {{2, 0x0}}, 16, kWord},
        {1, {0x120}, {{3, 0x0}}, 1, kWord},
        {4, {0x0}, {{1, 0x100}}, 16, kWord}},
       {{0, 1}, {0, 2}, {0, 3}, {1, 3}, {2, 3}}},
      {"a partner tile has no accesses",
       {{2, {0x100}, {{4, 0x0}, {5, 0x0}}, 128, kPaired}, {6, {0x0}, {{3, 0x100}}, 16, kWord}},
       {}},
      {"a loopback orders against a later write of its source span",
       {{5, {0x0, 0x4000}, {{5, 0x10000}, {7, 0x0}}, 4, kWord},
        {6, {0x0}, {{5, 0x4004}}, 1, kWord}},
       {{0, 1}}},
      {"a repeat iteration's source span reads too",
       {{1, {0x8000, 0x100}, {{2, 0x0}}, 16, kWord}, {0, {0x0}, {{1, 0x100}}, 1, kWord}},
       {{0, 1}}},
  };
  // In the repeat row the first source address, 0x8000, is far from the write at 0x100 and only
  // the second one meets it, so that edge proves that later iterations are tracked too.
  for (const DependencyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pending = convert_or_fail(8, c.transfers);
    // Expected edges use the row's own indices, so conversion must give one record per transfer. A
    // failed conversion returns an empty list and stops here.
    ASSERT_EQ(pending.size(), c.transfers.size());
    const SchedulingProblem problem(pending, 8);
    EXPECT_EQ(edges_of(problem), c.expected);
    // The same data pointer means that the problem refers to the caller's list and holds no copy,
    // so the list has to outlive the problem.
    EXPECT_EQ(problem.transfers.data(), pending.data());
    EXPECT_EQ(problem.tile_count, 8);
  }
}

TEST(SchedulingProblem, TileWorkCountsItemsOnEveryRoleOfATile) {
  const auto pending =
      convert_or_fail(8, {
                             {0, {0x0}, {{1, 0x0}, {2, 0x0}}, 10, kWord},
                             // 64 items on the source, its partner 3 and both destinations.
                             {2, {0x100}, {{4, 0x0}, {5, 0x0}}, 128, kPaired},
                             // Loopback: tile 5 counts once as source and once as destination.
                             {5, {0x0, 0x4000}, {{5, 0x10000}, {7, 0x0}}, 4, kWord},
                         });
  const SchedulingProblem problem(pending, 8);
  // Tile 2 has 10 items as a destination and 64 as the paired source, 74 in all; 128 words make 64
  // items at the paired width. Tile 5 has 64 as a destination plus 4 and 4 from the loopback,
  // giving 72. The loopback's second source address does not count its 4 items again.
  EXPECT_EQ(problem.tile_work, (std::vector<std::uint64_t>{10, 10, 74, 64, 64, 72, 0, 4}));
}

TEST(SchedulingProblem, EmptyPhaseHasNoEdgesAndNoWork) {
  const std::vector<PendingTransfer> none;
  // The adjacency lists are sized by transfers and so stay empty, while the work list has one
  // entry per tile even when there is nothing to do.
  const SchedulingProblem problem(none, 3);
  EXPECT_TRUE(problem.predecessors.empty());
  EXPECT_TRUE(problem.successors.empty());
  EXPECT_EQ(problem.tile_work, (std::vector<std::uint64_t>{0, 0, 0}));
}

TEST(ReceiveConfiguration, OnlyASoleSingleDestinationReceiveSetsTheIncomingBase) {
  const auto pending = convert_or_fail(8, {
                                              {0, {0x0}, {{1, 0x100}}, 4, kWord},
                                              {0, {0x0}, {{2, 0x200}}, 4, kWord},
                                              {3, {0x0}, {{4, 0x300}, {2, 0x300}}, 4, kWord},
                                              {5, {0x0}, {{6, 0x400}}, 4, kWord},
                                              {7, {0x0}, {{6, 0x500}}, 4, kWord},
                                          });
  const auto config = receive_configuration(pending, 8);
  ASSERT_TRUE(config);
  // Tile 1: one point-to-point receive. Tile 2: plus a multicast destination. Tile 4: only a
  // multicast destination. Tile 6: two point-to-point receives.
  EXPECT_EQ(config->receive_counts, (std::vector<std::size_t>{0, 1, 2, 0, 1, 0, 2, 0}));
  // Tile 2 keeps base 0 despite its single-destination receive at 0x200, because its count is 2.
  // Tile 4 has a count of 1 but also keeps 0, as that receive belongs to a multicast; the count
  // alone does not decide the base.
  EXPECT_EQ(config->incoming_bases, (std::vector<std::uint32_t>{0, 0x100, 0, 0, 0, 0, 0, 0}));
}

TEST(ReceiveConfiguration, DestinationOutsideTheTileCountIsInvalid) {
  // With 8 tiles the valid indices are 0 to 7. The bad tile 8 sits in the second destination of
  // the second transfer, so a check that looked only at first entries would miss it.
  std::vector<PendingTransfer> pending(2);
  pending[0].destinations = {{1, 0x0}};
  pending[1].destinations = {{2, 0x0}, {8, 0x0}};
  const auto config = receive_configuration(pending, 8);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().kind(), ExchangeLoweringError::Kind::InvalidDestination);
  EXPECT_EQ(config.error().display(), "exchange destination is not writable");
}

}  // namespace
