/*
 * Checks a sequence stored in chunks that copies share until one of them changes. Most tests fill
 * a container through iota, where value equals index, apply an operation, and compare contents and
 * chunk sizes with a plain std::vector given the same change. expect_well_formed adds the
 * structural rules. The sharing tests look at chunk identity and use counts, and a randomized run
 * drives two containers and two vector models in step.
 */
#include "kro_exchange/chunked.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "death_message.hpp"

#include <cstdint>
#include <numeric>
#include <random>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include "kro_exchange/receive_event.hpp"

namespace kro_exchange {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Words = Chunked<std::uint32_t>;

static_assert(std::forward_iterator<Words::const_iterator>);
static_assert(std::ranges::forward_range<Words>);

std::vector<std::size_t> chunk_sizes(const Words& c) {
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < c.chunk_count(); ++i) sizes.push_back(c.chunk_len(i));
  return sizes;
}

// Through element access, bounded by len (iteration is checked separately in expect_well_formed).
std::vector<std::uint32_t> contents(const Words& c) {
  std::vector<std::uint32_t> out;
  for (std::uint64_t i = 0; i < c.len(); ++i) out.push_back(c[i]);
  return out;
}

// The structural invariants every operation keeps, and element access agreeing with iteration.
void expect_well_formed(const Words& c) {
  // Rounds up, so a partly filled chunk counts: 129 elements give (129 + 127) / 128 = 2, and an
  // empty container gives 127 / 128 = 0.
  ASSERT_EQ(c.chunk_count(), (c.len() + CHUNK - 1) / CHUNK);
  // Written as i + 1 < count because count - 1 would wrap around for an empty container. The last
  // chunk is left out, as it alone may be partly filled.
  for (std::size_t i = 0; i + 1 < c.chunk_count(); ++i) ASSERT_EQ(c.chunk_len(i), CHUNK) << i;
  if (c.chunk_count() > 0) {
    const std::size_t last = c.chunk_len(c.chunk_count() - 1);
    ASSERT_GE(last, 1u);
    ASSERT_LE(last, CHUNK);
  }
  ASSERT_EQ(c.is_empty(), c.len() == 0);
  std::uint64_t i = 0;
  for (const std::uint32_t v : c.iter()) ASSERT_EQ(c[i++], v);
  // Catches an iterator that stops early; one that runs on too long is caught in the loop by
  // c[i++] going out of bounds.
  ASSERT_EQ(i, c.len());
}

// Builds the contents by pushes, so value i sits at index i and a misplaced element shows where it
// came from.
Words iota(std::uint32_t n) {
  Words c;
  for (std::uint32_t i = 0; i < n; ++i) c.push(i);
  return c;
}

std::vector<std::uint32_t> iota_vector(std::uint32_t n) {
  std::vector<std::uint32_t> v(n);
  std::iota(v.begin(), v.end(), 0u);
  return v;
}

TEST(Chunked, EmptyHasNoChunks) {
  const Words c;
  EXPECT_EQ(c.len(), 0u);
  EXPECT_TRUE(c.is_empty());
  EXPECT_EQ(c.chunk_count(), 0u);
  EXPECT_EQ(c.begin(), c.end());
  EXPECT_TRUE(c.range(0, 0).empty());
}

TEST(Chunked, PushFillsAChunkBeforeStartingTheNext) {
  // Exactly one chunk's worth of elements: the full chunk must not bring an empty second one with
  // it, and the next push must open one.
  Words c = iota(128);
  EXPECT_THAT(chunk_sizes(c), ElementsAre(128u));
  c.push(128);
  EXPECT_THAT(chunk_sizes(c), ElementsAre(128u, 1u));
  EXPECT_EQ(c[128], 128u);
  expect_well_formed(c);
  EXPECT_EQ(contents(c), iota_vector(129));
}

TEST(Chunked, ExtendAppendsBothWordsAcrossAChunkBoundary) {
  // One free slot is left in chunk 0, so the first of the two words fills index 127 and the second
  // has to open chunk 1 at index 128.
  Words c = iota(127);
  c.extend({1000, 1001});
  EXPECT_THAT(chunk_sizes(c), ElementsAre(128u, 1u));
  EXPECT_EQ(c[127], 1000u);
  EXPECT_EQ(c[128], 1001u);
  c.extend({7, 8});
  EXPECT_THAT(c.range(127, 131), ElementsAre(1000u, 1001u, 7u, 8u));
  expect_well_formed(c);
}

TEST(Chunked, TruncateReleasesWholeChunksAndCutsTheLast) {
  struct Case {
    std::uint32_t to;
    std::vector<std::size_t> sizes;
  };
  // From 300 elements in chunks of 128, 128 and 44, the targets cut inside a chunk, one to either
  // side of a boundary and exactly on it. Cutting to 256 must drop the third chunk altogether, not
  // leave it behind empty, and cutting to 0 must leave no chunk at all.
  for (const Case& k : std::vector<Case>{{300, {128, 128, 44}},
                                         {256, {128, 128}},
                                         {255, {128, 127}},
                                         {200, {128, 72}},
                                         {129, {128, 1}},
                                         {1, {1}},
                                         {0, {}}}) {
    SCOPED_TRACE(k.to);
    Words c = iota(300);
    c.truncate(k.to);
    EXPECT_EQ(c.len(), k.to);
    EXPECT_EQ(chunk_sizes(c), k.sizes);
    EXPECT_EQ(contents(c), iota_vector(k.to));
    expect_well_formed(c);
    c.push(5000);  // the cut chunk still takes pushes in the right place
    // The push lands at index k.to. After a cut to 256 or 0 that means opening a new chunk,
    // otherwise refilling the slot just cut.
    EXPECT_EQ(c[k.to], 5000u);
    expect_well_formed(c);
  }
}

TEST(Chunked, InsertCarriesTheLastElementOfEveryFullChunk) {
  // Two full chunks, so an insert near the front overflows both: the carry out of chunk 0
  // overflows chunk 1, whose own carry needs a third chunk.
  Words c = iota(256);
  c.insert(5, 1000);
  EXPECT_THAT(chunk_sizes(c), ElementsAre(128u, 128u, 1u));
  EXPECT_EQ(c.len(), 257u);
  EXPECT_EQ(c[5], 1000u);
  EXPECT_EQ(c[128], 127u);  // element 127 moved to position 0 of chunk 1
  EXPECT_EQ(c[256], 255u);  // element 255 moved into the new third chunk
  std::vector<std::uint32_t> model = iota_vector(256);
  model.insert(model.begin() + 5, 1000);
  EXPECT_EQ(contents(c), model);
  expect_well_formed(c);
}

TEST(Chunked, InsertStopsCarryingAtAChunkWithRoom) {
  // Chunk 1 holds 72 elements, so it absorbs the element carried out of chunk 0 and the carry ends
  // there, giving 73 and no third chunk.
  Words c = iota(200);
  c.insert(0, 1000);
  EXPECT_THAT(chunk_sizes(c), ElementsAre(128u, 73u));
  EXPECT_EQ(c[0], 1000u);
  EXPECT_EQ(c[128], 127u);
  // Index 128 belongs to chunk 1, so chunk 0 keeps its contents and 127 moves from index 128 to
  // 129.
  c.insert(128, 2000);  // first position of a chunk
  EXPECT_EQ(c[128], 2000u);
  EXPECT_EQ(c[129], 127u);
  // Index 127 holds 126 at this point, because the first insert moved everything up by one. That
  // element is the one pushed out to index 128.
  c.insert(127, 3000);  // last position of a full chunk
  EXPECT_EQ(c[127], 3000u);
  EXPECT_EQ(c[128], 126u);
  EXPECT_THAT(chunk_sizes(c), ElementsAre(128u, 75u));
  expect_well_formed(c);
}

TEST(Chunked, InsertAtTheEndIsPush) {
  // The sizes cover an empty container and both sides of a boundary. At n = 128 the insert index
  // lies just past a full chunk, where a new chunk must be opened as push does.
  for (std::uint32_t n : {0u, 1u, 127u, 128u, 129u}) {
    SCOPED_TRACE(n);
    Words pushed = iota(n);
    Words inserted = iota(n);
    pushed.push(77);
    inserted.insert(n, 77);
    EXPECT_EQ(chunk_sizes(inserted), chunk_sizes(pushed));
    EXPECT_TRUE(inserted == pushed);
  }
}

TEST(Chunked, RemoveShiftsEveryLaterChunkBackByOne) {
  Words c = iota(129);
  // Element 128 moves back into chunk 0, which leaves chunk 1 empty, and the empty chunk has to
  // go.
  c.remove(0);
  EXPECT_THAT(chunk_sizes(c), ElementsAre(128u));
  const std::vector<std::uint32_t> all = iota_vector(129);
  EXPECT_EQ(contents(c), std::vector<std::uint32_t>(all.begin() + 1, all.end()));

  Words d = iota(300);
  // Index 130 is in chunk 1. Chunk 0 is unaffected, chunk 1 takes element 256 from chunk 2 to stay
  // full, and chunk 2 drops from 44 to 43.
  d.remove(130);
  std::vector<std::uint32_t> model = iota_vector(300);
  model.erase(model.begin() + 130);
  EXPECT_THAT(chunk_sizes(d), ElementsAre(128u, 128u, 43u));
  EXPECT_EQ(contents(d), model);
  d.remove(d.len() - 1);
  model.pop_back();
  EXPECT_EQ(contents(d), model);
  expect_well_formed(d);
}

TEST(Chunked, RemovingTheOnlyElementLeavesNoChunks) {
  Words c = iota(1);
  c.remove(0);
  EXPECT_TRUE(c.is_empty());
  EXPECT_EQ(c.chunk_count(), 0u);
  // A container that has lost its last chunk must be able to start again from nothing.
  c.push(3);
  EXPECT_THAT(contents(c), ElementsAre(3u));
}

TEST(Chunked, RangeCopiesAHalfOpenSpanAcrossChunks) {
  const Words c = iota(300);
  const std::vector<std::uint32_t> all = iota_vector(300);
  // The span starts inside chunk 0, takes in all of chunk 1 and ends inside chunk 2.
  EXPECT_EQ(c.range(100, 260), std::vector<std::uint32_t>(all.begin() + 100, all.begin() + 260));
  EXPECT_THAT(c.range(299, 300), ElementsAre(299u));
  EXPECT_TRUE(c.range(200, 200).empty());
  // A start beyond the end yields an empty result and is not treated as a broken precondition.
  EXPECT_TRUE(c.range(250, 10).empty());
  EXPECT_EQ(c.range(0, 300), iota_vector(300));
}

TEST(Chunked, PartitionPointFindsTheFirstFailingIndex) {
  const Words c = iota(1000);
  // The contents ascend, so v < bound holds for a prefix and then fails, as a partition search
  // needs. Bounds of 1000 and 5000 hold for all elements, and the answer is then the length, 1000.
  for (std::uint32_t bound : {0u, 1u, 127u, 128u, 129u, 500u, 999u, 1000u, 5000u}) {
    SCOPED_TRACE(bound);
    EXPECT_EQ(c.partition_point([&](std::uint32_t v) { return v < bound; }),
              std::min<std::uint32_t>(bound, 1000));
  }
  EXPECT_EQ(Words().partition_point([](std::uint32_t) { return true; }), 0u);
}

TEST(Chunked, HoldsRecordElements) {
  Chunked<ReceiveEvent> events;
  // Cycles run 0, 2, 4 up to 258. After cycle 1 goes in at index 1 and cycle 0 is removed, the
  // order is 1, 2, 4 and so on, still ascending for the partition_point call below.
  for (std::uint32_t i = 0; i < 130; ++i) events.push({.cycle = 2 * i, .control = i});
  events.insert(1, {.cycle = 1, .control = 9, .kind = ReceiveEventKind::Pointer});
  events.remove(0);
  EXPECT_EQ(events[0].kind, ReceiveEventKind::Pointer);
  // Below 100 are cycle 1 and the 49 even cycles from 2 to 98, which makes 50.
  EXPECT_EQ(events.partition_point([](const ReceiveEvent& e) { return e.cycle < 100; }), 50u);
  EXPECT_EQ(events.len(), 130u);
}

TEST(ChunkedStorage, ChunksGrowWithTheirContentsUpToAFullChunk) {
  Words c;
  c.push(1);
  EXPECT_LT(c.chunk_capacity(0), CHUNK);
  // The capacity after the first push, kept unchanged through the loop. It is the floor of the
  // bound below, for early lengths where four times the length could be smaller.
  std::size_t capacity = c.chunk_capacity(0);
  for (std::uint32_t i = 1; i < CHUNK; ++i) {
    c.push(i);
    EXPECT_GE(c.chunk_capacity(0), c.chunk_len(0));
    // Room grows in steps of at most four times, so a chunk never holds much more room than
    // elements.
    EXPECT_LE(c.chunk_capacity(0), std::max<std::size_t>(capacity, 4 * c.chunk_len(0)));
  }
  // At 128 elements the room is exactly CHUNK, with no slack beyond it, so the next push has to go
  // to a new chunk that starts small again.
  EXPECT_EQ(c.chunk_capacity(0), CHUNK);
  c.push(CHUNK);
  EXPECT_EQ(chunk_sizes(c), (std::vector<std::size_t>{CHUNK, 1}));
  EXPECT_LT(c.chunk_capacity(1), CHUNK);
  expect_well_formed(c);
}

TEST(ChunkedStorage, ACopiedChunkHoldsRoomForWhatItHoldsNotAFullChunk) {
  // A tile's three sender rows: adding a fourth to a copy copies three rows, not room for 128.
  Chunked<ScheduledSenderRow> rows;
  for (std::uint32_t i = 0; i < 3; ++i)
    rows.push({.payload_start = 10 * i, .payload_end = 10 * i + 5});
  // A second holder of the chunk makes the insert below copy it instead of changing it in place.
  const Chunked<ScheduledSenderRow> original = rows;
  rows.insert(1, {.payload_start = 7, .payload_end = 8});
  EXPECT_FALSE(rows.shares_chunk_with(original, 0));
  EXPECT_LE(rows.chunk_capacity(0), 8u);
  EXPECT_EQ(original.len(), 3u);
  EXPECT_EQ(rows[1].payload_start, 7u);
  EXPECT_EQ(original[1].payload_start, 10u);

  // A full chunk stays full-sized when copied, and the chunk boundaries stay at CHUNK.
  Words full = iota(CHUNK + 1);
  const Words shared = full;
  // Chunk 0 is full and shared. Its copy stays at 128 elements and hands its last one to chunk 1,
  // which grows from 1 to 2, while the other holder keeps 128 and 1.
  full.insert(0, 5);
  EXPECT_EQ(full.chunk_capacity(0), CHUNK);
  EXPECT_EQ(chunk_sizes(full), (std::vector<std::size_t>{CHUNK, 2}));
  EXPECT_EQ(chunk_sizes(shared), (std::vector<std::size_t>{CHUNK, 1}));
}

// ---- duplication ------------------------------------------------------------------------------

TEST(ChunkedSharing, DuplicationSharesEveryChunk) {
  const Words original = iota(1000);
  const Words copy = original;  // NOLINT(performance-unnecessary-copy-initialization)
  // 1000 elements are seven full chunks and one of 104.
  ASSERT_EQ(copy.chunk_count(), 8u);
  for (std::size_t i = 0; i < copy.chunk_count(); ++i) {
    EXPECT_TRUE(copy.shares_chunk_with(original, i)) << i;
    // One handle from each container; a higher count would mean that a stray handle survived the
    // copy.
    EXPECT_EQ(copy.chunk_use_count(i), 2) << i;
  }
}

TEST(ChunkedSharing, PushOntoASharedCopyCopiesOnlyTheLastChunk) {
  const Words original = iota(1000);
  Words copy = original;
  copy.push(5000);
  for (std::size_t i = 0; i + 1 < original.chunk_count(); ++i) {
    EXPECT_TRUE(copy.shares_chunk_with(original, i)) << i;
  }
  // Chunk 7 held 104 elements in common, so appending there needs a private copy. Both counts then
  // fall to 1, since neither container still refers to the other's chunk.
  EXPECT_FALSE(copy.shares_chunk_with(original, 7));
  EXPECT_EQ(original.chunk_use_count(7), 1);
  EXPECT_EQ(copy.chunk_use_count(7), 1);
  EXPECT_EQ(original.len(), 1000u);
  EXPECT_EQ(contents(original), iota_vector(1000));

  // Once unique, further pushes change the copy's chunk in place.
  copy.push(5001);
  // 104 shared elements plus two pushes give 106 in the copy, and the original's chunk stays at
  // 104.
  EXPECT_EQ(copy.chunk_len(7), 106u);
  EXPECT_EQ(original.chunk_len(7), 104u);
}

TEST(ChunkedSharing, PushStartingANewChunkCopiesNothing) {
  const Words original = iota(256);
  Words copy = original;
  // Both existing chunks are full, so the new element goes to a third chunk and neither shared one
  // is written.
  copy.push(1);
  EXPECT_TRUE(copy.shares_chunk_with(original, 0));
  EXPECT_TRUE(copy.shares_chunk_with(original, 1));
  EXPECT_EQ(copy.chunk_count(), 3u);
}

TEST(ChunkedSharing, TruncateCopiesOnlyTheNewLastChunk) {
  const Words original = iota(1000);
  Words copy = original;
  // The cut falls in chunk 2, which shrinks from 128 to 44 elements and so needs its own copy.
  // Chunks 0 and 1 are kept as they are, and chunks 3 to 7 are let go.
  copy.truncate(300);
  EXPECT_TRUE(copy.shares_chunk_with(original, 0));
  EXPECT_TRUE(copy.shares_chunk_with(original, 1));
  EXPECT_FALSE(copy.shares_chunk_with(original, 2));
  EXPECT_EQ(original.chunk_use_count(2), 1);
  EXPECT_EQ(original.chunk_use_count(3), 1);  // released by the copy
  EXPECT_EQ(contents(original), iota_vector(1000));
}

// Every changing operation on one copy, checked against the untouched other copy.
TEST(ChunkedSharing, ACopyNeverSeesTheOtherCopysChanges) {
  struct Case {
    const char* name;
    // A plain function pointer suffices because none of the lambdas captures anything.
    void (*change)(Words&);
  };
  const std::vector<Case> cases = {
      {"push", [](Words& c) { c.push(9999); }},
      {"extend",
       [](Words& c) {
         c.extend({9998, 9999});
       }},
      {"truncate", [](Words& c) { c.truncate(130); }},
      {"truncate to 0", [](Words& c) { c.truncate(0); }},
      {"truncate to len", [](Words& c) { c.truncate(c.len()); }},
      {"insert front", [](Words& c) { c.insert(0, 9999); }},
      {"insert middle", [](Words& c) { c.insert(200, 9999); }},
      {"remove front", [](Words& c) { c.remove(0); }},
      {"remove last", [](Words& c) { c.remove(c.len() - 1); }},
      {"set", [](Words& c) { c.set(129, 9999); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // With 256 elements the last chunk is full, with 300 it is partly filled, so appends take a
    // different path in each. The fixed indices in the cases, up to 200, are valid for both
    // lengths.
    for (std::uint32_t n : {256u, 300u}) {
      SCOPED_TRACE(n);
      Words a = iota(n);
      Words b = a;
      k.change(b);
      EXPECT_EQ(a.len(), n);
      EXPECT_EQ(contents(a), iota_vector(n));
      expect_well_formed(a);
      expect_well_formed(b);
      // And the other way round: the changed copy does not see changes to the original.
      const std::vector<std::uint32_t> b_before = contents(b);
      // Inserting at the front shifts elements in all of a's chunks, so one still shared with b
      // and written in place would show up in b.
      a.insert(0, 4242);
      a.push(4343);
      EXPECT_EQ(contents(b), b_before);
    }
  }
}

TEST(ChunkedSharing, SetCopiesOnlyTheChunkItChanges) {
  const Words original = iota(300);
  Words copy = original;
  // Index 200 lies in chunk 1, which covers 128 to 255, so the chunks on either side must stay
  // shared.
  copy.set(200, 7);
  EXPECT_TRUE(copy.shares_chunk_with(original, 0));
  EXPECT_FALSE(copy.shares_chunk_with(original, 1));
  EXPECT_TRUE(copy.shares_chunk_with(original, 2));
  std::vector<std::uint32_t> expected = iota_vector(300);
  expected[200] = 7;
  EXPECT_EQ(contents(copy), expected);
  EXPECT_EQ(contents(original), iota_vector(300));
}

TEST(ChunkedSharing, DroppingACopyReleasesItsHandles) {
  const Words original = iota(300);
  {
    const Words copy = original;  // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_EQ(original.chunk_use_count(0), 2);
  }
  EXPECT_EQ(original.chunk_use_count(0), 1);
  Words moved_from = original;
  const Words moved_to = std::move(moved_from);
  // A move hands over the handles, so the count is 2, for original and moved_to. Had the move
  // copied, moved_from would make it 3.
  EXPECT_EQ(original.chunk_use_count(0), 2);
  EXPECT_TRUE(moved_from.is_empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved_from.chunk_count(), 0u);
}

TEST(Chunked, InsertAndPushTakeElementsOfTheSameContainer) {
  Words c = iota(256);
  // Index 127 holds 127 before the shift and 126 after it, so an argument read too late would put
  // 126 at index 3.
  c.insert(3, c[127]);  // the referenced element is carried to the next chunk by this insert
  c.push(c[0]);
  std::vector<std::uint32_t> model = iota_vector(256);
  model.insert(model.begin() + 3, 127u);
  model.push_back(0u);
  EXPECT_EQ(contents(c), model);
}

// ---- broken preconditions
// ------------------------------------------------------------------------

using kro_exchange::test_support::literal;

TEST(ChunkedDeathTest, BrokenPreconditionsStopWithTheirMessage) {
  // In this style the child process runs the test binary afresh up to the statement, which keeps
  // death tests dependable when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Words c = iota(3);
  EXPECT_DEATH(c.insert(4, 0), literal("assertion failed: index <= self.len"));
  EXPECT_DEATH(c.remove(3), literal("assertion failed: index < self.len"));
  EXPECT_DEATH(c.truncate(4), literal("assertion failed: len <= self.len"));
  EXPECT_DEATH(Words().remove(0), literal("assertion failed: index < self.len"));
  EXPECT_DEATH((void)c[3], literal("index out of bounds: the len is 3 but the index is 3"));
  // The message names the first missing index, not the requested end: 3 for a range from 1, and 4
  // when the range already starts beyond the length.
  EXPECT_DEATH((void)c.range(1, 5),
               literal("index out of bounds: the len is 3 but the index is 3"));
  EXPECT_DEATH((void)c.range(4, 5),
               literal("index out of bounds: the len is 3 but the index is 4"));
}

// ---- randomized comparison with a plain vector
// ----------------------------------------------------

// Two containers that keep duplicating each other, so most operations hit shared chunks, against
// two std::vector models. Sizes hover around a few chunks so that every boundary is crossed often.
class RandomOps {
 public:
  explicit RandomOps(std::uint32_t seed) : rng_(seed) {}

  void step() {
    const std::size_t which = pick(2);
    Words& c = which == 0 ? a_ : b_;
    std::vector<std::uint32_t>& m = which == 0 ? ma_ : mb_;
    const std::uint64_t len = m.size();
    // Values are handed out in sequence, so a misplaced or duplicated element differs from what
    // the model holds at that index.
    const std::uint32_t value = next_value_++;
    // Lengths up to 1200 draw from 0 to 99, which never selects operation 10. A longer container
    // gets 100, which forces the shrink burst.
    const std::uint64_t roll = len > 1200 ? 100 : pick(100);
    const int op = roll < 25    ? 0
                   : roll < 35  ? 2
                   : roll < 60  ? 3
                   : roll < 72  ? 5
                   : roll < 76  ? 6
                   : roll < 84  ? 7
                   : roll < 92  ? 8
                   : roll < 100 ? 9
                                : 10;
    switch (op) {
      case 0:
        c.push(value);
        m.push_back(value);
        break;
      case 2:
        c.extend({value, value + 1});
        m.push_back(value);
        m.push_back(value + 1);
        ++next_value_;
        break;
      case 3: {
        // len + 1 lets the index equal the length, which is an insert at the end and also works
        // when empty.
        const auto index = pick(len + 1);
        c.insert(index, value);
        m.insert(m.begin() + static_cast<std::ptrdiff_t>(index), value);
        break;
      }
      case 5:
        // Removal needs an element, and pick(0) would compute a bound of 0 - 1.
        if (len > 0) {
          const auto index = pick(len);
          c.remove(index);
          m.erase(m.begin() + static_cast<std::ptrdiff_t>(index));
        }
        break;
      case 6: {
        // Mostly short cuts near the end, sometimes deep ones.
        const std::uint64_t cut =
            pick(64) == 0 ? pick(len + 1) : len - std::min<std::uint64_t>(len, pick(8));
        c.truncate(cut);
        m.resize(cut);
        break;
      }
      case 7:
        // One draw in three replaces one container with the other. This renews the sharing that
        // later operations break up again.
        if (pick(3) == 0) {
          if (which == 0) {
            b_ = a_;
            mb_ = ma_;
            for (std::size_t i = 0; i < a_.chunk_count(); ++i)
              ASSERT_TRUE(b_.shares_chunk_with(a_, i));
          } else {
            a_ = b_;
            ma_ = mb_;
          }
        }
        break;
      case 8: {
        const auto start = pick(len + 1);
        // The end lies between start and len inclusive, so empty ranges occur as well.
        const auto end = start + pick(len - start + 1);
        ASSERT_EQ(c.range(start, end),
                  std::vector<std::uint32_t>(m.begin() + static_cast<std::ptrdiff_t>(start),
                                             m.begin() + static_cast<std::ptrdiff_t>(end)));
        break;
      }
      case 9:
        if (len > 0) {
          const auto index = pick(len);
          ASSERT_EQ(c[index], m[index]);
        }
        break;
      default: {  // shrink bursts keep the sizes bounded
        const auto index = pick(len);
        c.remove(index);
        m.erase(m.begin() + static_cast<std::ptrdiff_t>(index));
        // After the removal the length is len - 1, the largest value truncate accepts. For len
        // 1201 the cut leaves between 901 and 1200 elements.
        c.truncate(len - 1 - pick(len / 4));
        m.resize(c.len());
        break;
      }
    }
  }

  // Both containers are compared although a step changes at most one, because a write that leaks
  // through a shared chunk appears in the other.
  void check() const {
    // Stop before iterating a container whose chunk structure is broken.
    ASSERT_NO_FATAL_FAILURE(expect_well_formed(a_));
    ASSERT_NO_FATAL_FAILURE(expect_well_formed(b_));
    ASSERT_EQ(contents(a_), ma_);
    ASSERT_EQ(contents(b_), mb_);
  }

  std::uint64_t len_a() const { return a_.len(); }

  std::size_t shared_chunks() const {
    std::size_t n = 0;
    // Compares chunks at the same index. a_ can have more chunks than b_, so the index may lie
    // past b_'s last chunk.
    for (std::size_t i = 0; i < a_.chunk_count(); ++i) n += a_.shares_chunk_with(b_, i) ? 1 : 0;
    return n;
  }

 private:
  // Returns a value from 0 to bound - 1; bound must not be 0. Standard libraries may implement the
  // distribution differently, so a seed need not give the same sequence on each of them.
  std::uint64_t pick(std::uint64_t bound) {
    return std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(rng_);
  }

  std::mt19937_64 rng_;
  std::uint32_t next_value_ = 0;
  Words a_, b_;
  std::vector<std::uint32_t> ma_, mb_;
};

TEST(ChunkedRandom, MatchesAVectorModelOnTwoSharingCopies) {
  for (const std::uint32_t seed : {1u, 2u, 3u, 17u, 12345u}) {
    SCOPED_TRACE(seed);
    RandomOps ops(seed);
    std::size_t shared_seen = 0;
    std::uint64_t longest = 0;
    for (int i = 0; i < 6000; ++i) {
      // A failed ASSERT inside step merely returns from step. The wrapper turns it into an end of
      // this test, so the run stops at the first bad step.
      ASSERT_NO_FATAL_FAILURE(ops.step()) << "step " << i;
      ASSERT_NO_FATAL_FAILURE(ops.check()) << "step " << i;
      shared_seen += ops.shared_chunks();
      longest = std::max(longest, ops.len_a());
    }
    // The run did exercise copy on write over several chunks.
    EXPECT_GT(shared_seen, 1000u);
    // A guard on the test itself: a run whose length never passed 512 would say little about
    // chains of carries.
    EXPECT_GT(longest, 4 * CHUNK);
  }
}

}  // namespace
}  // namespace kro_exchange

namespace kro_exchange {
namespace {

TEST(ChunkedPrefix, EqualsACopyTruncatedAndSharesTheKeptFullChunks) {
  const Words source = iota(300);
  for (const std::uint64_t n : {0u, 1u, 127u, 128u, 129u, 256u, 299u, 300u}) {
    Words copied = source;
    copied.truncate(n);
    const Words prefix = source.prefix(n);
    EXPECT_EQ(prefix.range(0, prefix.len()), copied.range(0, copied.len())) << n;
    EXPECT_EQ(prefix.chunk_count(), copied.chunk_count()) << n;
    // The last chunk is left out because the cut may have gone through it.
    for (std::size_t c = 0; c + 1 < prefix.chunk_count(); ++c) {
      EXPECT_TRUE(prefix.shares_chunk_with(source, c)) << n << " chunk " << c;
    }
  }
  Words changed = source.prefix(200);
  // The prefix ends in the middle of chunk 1, and the push lands at index 200, where source still
  // holds its own value.
  changed.push(7);
  EXPECT_EQ(source.len(), 300u);
  EXPECT_EQ(source[200], 200u);
}

}  // namespace
}  // namespace kro_exchange
