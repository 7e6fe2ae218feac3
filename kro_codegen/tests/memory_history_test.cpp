/*
 * Exercises a history that stores time windows per memory element and answers a query with the
 * latest end among the windows it overlaps, or nullopt if there is none. Small cases fix the rules
 * for touching windows, equal starts, separate elements and empty spans. Two randomized tests
 * follow: one compares the query by element bounds with the query by element list, the other
 * compares long lists and a copied history with a plain scan.
 */
#include "kro_codegen/exchange/hazards/memory_history.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using namespace kro_codegen::exchange;
using hazards::Interval;
using hazards::MemoryHistory;

const std::vector<ExchangeMemoryElement> kE0{{false, 0}};
const std::vector<ExchangeMemoryElement> kE1{{false, 1}};
// Same index as kE0 but in the other region, so it is a different element.
const std::vector<ExchangeMemoryElement> kUpper0{{true, 0}};

struct QueryCase {
  std::uint32_t start;
  std::uint32_t end;
  std::optional<std::uint32_t> expected;
};

TEST(MemoryHistory, OverlapIsStrictOnBothSidesAndReportsTheLatestEnd) {
  MemoryHistory history;
  history.record(kE0, 10, 20);
  const QueryCase cases[] = {
      {20, 30, std::nullopt},                             // starts where the window ends
      {0, 10, std::nullopt},                              // ends where the window starts
      {19, 30, 20},           {5, 11, 20}, {12, 15, 20},  // inside
      {0, 100, 20},                                       // around
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "[" << c.start << ", " << c.end << ")");
    EXPECT_EQ(history.conflict_end(kE0, c.start, c.end), c.expected);
  }
}

TEST(MemoryHistory, RunningMaximumFindsALongEarlierInterval) {
  MemoryHistory history;
  history.record(kE0, 0, 100);
  history.record(kE0, 10, 15);
  // The last interval starting before 60 ends at 15, but [0, 100) still covers the window.
  EXPECT_EQ(history.conflict_end(kE0, 50, 60), 100u);
  EXPECT_EQ(history.conflict_end(kE0, 100, 120), std::nullopt);
}

TEST(MemoryHistory, EqualStartsKeepInsertionOrderAndMaxEndStaysARunningMaximum) {
  MemoryHistory history;
  history.record(kE0, 5, 50);
  history.record(kE0, 5, 10);
  history.record(kE0, 30, 35);
  history.record(kE0, 0, 7);  // before everything recorded so far
  history.record(kE0, 5, 60);
  // Fields are start, end and max_end. The three windows starting at 5 stay in recording order
  // (50, 10, 60), and {5, 10} carries 50 from its predecessor. Inserting {5, 60} last also has to
  // raise the max_end of the already stored {30, 35} from 50 to 60.
  const std::vector<Interval> expected{
      {0, 7, 7}, {5, 50, 50}, {5, 10, 50}, {5, 60, 60}, {30, 35, 60}};
  EXPECT_EQ(history.intervals(kE0[0]), expected);
}

TEST(MemoryHistory, ElementsAreSeparateConflictDomains) {
  MemoryHistory history;
  history.record(kE0, 0, 40);
  history.record(kUpper0, 10, 90);
  EXPECT_EQ(history.conflict_end(kE1, 0, 100), std::nullopt);
  const std::vector<ExchangeMemoryElement> lower_and_upper{{false, 0}, {true, 0}};
  const std::vector<ExchangeMemoryElement> two_lower{{false, 0}, {false, 1}};
  // [20, 30) meets [0, 40) on the lower element and [10, 90) on the upper one; the larger end
  // wins.
  EXPECT_EQ(history.conflict_end(lower_and_upper, 20, 30), 90u);
  EXPECT_EQ(history.conflict_end(two_lower, 20, 30), 40u);
  // Recording on two elements at once inserts the window into both lists.
  history.record(std::vector<ExchangeMemoryElement>{{false, 1}, {true, 0}}, 200, 210);
  EXPECT_EQ(history.conflict_end(kE1, 205, 206), 210u);
  EXPECT_EQ(history.intervals(kUpper0[0]).size(), 2u);
}

TEST(MemoryHistory, ZeroWordSpansNeitherRecordNorConflict) {
  MemoryHistory history;
  const auto none = span_memory_elements(0x100, 0);
  ASSERT_TRUE(none.empty());
  // An empty element list leaves the history untouched, whatever the window.
  history.record(none, 0, 100);
  EXPECT_TRUE(history.empty());
  history.record(kE0, 0, 100);
  EXPECT_EQ(history.conflict_end(none, 0, 100), std::nullopt);
  EXPECT_EQ(MemoryHistory{}.conflict_end(kE0, 0, 100), std::nullopt);
}

}  // namespace

TEST(MemoryHistory, SpanQueryAgreesWithTheElementListOfTheSpan) {
  // The query by a span's first and last element must see exactly the elements of the span.
  std::uint64_t state = 7;
  const auto next = [&state](std::uint32_t bound) {
    // A linear congruential step that relies on 64-bit wraparound. The result is drawn from the
    // high bits because the low bits of such a generator repeat with short periods.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>((state >> 33) % bound);
  };
  MemoryHistory history;
  for (int i = 0; i < 200; ++i) {
    // Addresses run from 0x70000 to 0xAFC00, on both sides of the region boundary at 0x80000, so
    // some spans mix lower and upper elements.
    const std::uint32_t address = 0x70000 + 0x400 * next(256);
    const auto elements = span_memory_elements(address, 1 + next(0x3000));
    const std::uint32_t start = next(1000);
    history.record(elements, start, start + next(50));
  }
  for (int i = 0; i < 2000; ++i) {
    const std::uint32_t address = 0x70000 + 0x400 * next(256);
    // Unlike the recorded spans, a queried one may have zero words. It then has no bounds, and the
    // expected answer is nullopt, the same as for an empty list.
    const std::uint32_t words = next(0x3000);
    const std::uint32_t start = next(1000);
    const std::uint32_t end = start + next(50);
    const auto bounds = span_memory_element_bounds(address, words);
    const auto by_list = history.conflict_end(span_memory_elements(address, words), start, end);
    EXPECT_EQ(bounds ? history.conflict_end(*bounds, start, end) : std::nullopt, by_list)
        << address << " " << words << " [" << start << ", " << end << ")";
  }
}

TEST(MemoryHistory, LongListsAgreeWithEveryIntervalCheckedOneByOne) {
  // Hundreds of intervals on one element, so its list spans several shared chunks, recorded
  // in random order and on a copy made halfway: each query must match a scan of all intervals,
  // and the copy's later records must not reach the original.
  std::uint64_t state = 3;
  const auto next = [&state](std::uint32_t bound) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>((state >> 33) % bound);
  };
  const auto scan = [](const std::vector<std::pair<std::uint32_t, std::uint32_t>>& recorded,
                       std::uint32_t start, std::uint32_t end) {
    std::optional<std::uint32_t> latest;
    for (const auto& [s, e] : recorded) {
      // Strict on both sides, so touching windows do not count. A zero-length query still
      // conflicts when it falls strictly inside a window: [15, 15) against [10, 20) gives 20.
      if (s < end && e > start) latest = std::max(latest.value_or(0), e);
    }
    return latest;
  };
  MemoryHistory history;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> recorded;
  std::optional<MemoryHistory> original;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> original_recorded;
  for (int i = 0; i < 600; ++i) {
    if (i == 300) {
      // Taken before record number 301, so the copy keeps 300 intervals while history goes on to
      // 600.
      original = history;
      original_recorded = recorded;
    }
    const std::uint32_t start = next(5000);
    // The added 1 keeps each window non-empty. Every 50th may be up to 2000 long, the others at
    // most 40, so a long early window often outlasts many later ones and the running maximum
    // matters.
    const std::uint32_t end = start + 1 + next(i % 50 == 0 ? 2000 : 40);
    history.record(kE0, start, end);
    recorded.emplace_back(start, end);
  }
  std::uint32_t running = 0;
  for (const Interval& interval : history.intervals(kE0[0])) {
    // Recomputes the maximum from the stored ends across the whole list, which also catches a
    // stale max_end where one chunk follows another.
    running = std::max(running, interval.end);
    ASSERT_EQ(interval.max_end, running);
  }
  for (int i = 0; i < 3000; ++i) {
    // Recorded starts stop at 4999, so queries up to 6999 also probe beyond the last entry, where
    // only a long window can still conflict.
    const std::uint32_t start = next(7000);
    const std::uint32_t end = start + next(100);
    ASSERT_EQ(history.conflict_end(kE0, start, end), scan(recorded, start, end))
        << "[" << start << ", " << end << ")";
    // If history had written into storage it shares with the copy, later windows would show up
    // here as conflicts that the 300-entry scan does not find.
    ASSERT_EQ(original->conflict_end(kE0, start, end), scan(original_recorded, start, end))
        << "copy [" << start << ", " << end << ")";
  }
}
