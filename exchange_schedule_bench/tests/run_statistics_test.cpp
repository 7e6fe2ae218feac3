#include "run/run_statistics.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "run/milliseconds.hpp"

namespace {

using exchange_schedule_bench::DurationSummary;
using exchange_schedule_bench::milliseconds;
using exchange_schedule_bench::percentile_index;
using exchange_schedule_bench::summarize_durations;
using std::chrono::nanoseconds;

TEST(RunStatistics, PercentileIndexRoundsTheRankUpAndClampsIt) {
  const struct {
    std::size_t count, median, p95;
  } cases[] = {
      {1, 0, 0},    {2, 0, 1},     {3, 1, 2},     {10, 4, 9},     {20, 9, 18},
      {21, 10, 19}, {100, 49, 94}, {101, 50, 95}, {199, 99, 189},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percentile_index(c.count, 50), c.median) << c.count;
    EXPECT_EQ(percentile_index(c.count, 95), c.p95) << c.count;
  }
  // A rank of 0 is clamped to the first element, 100 % is the last.
  EXPECT_EQ(percentile_index(20, 0), 0u);
  EXPECT_EQ(percentile_index(20, 100), 19u);
  // No overflow where count * percent would not fit.
  const std::size_t huge = std::size_t{1} << 62;
  EXPECT_EQ(percentile_index(huge, 50), huge / 2 - 1);
}

std::vector<nanoseconds> milliseconds_list(std::initializer_list<int> values) {
  std::vector<nanoseconds> out;
  for (const int ms : values) out.push_back(std::chrono::milliseconds(ms));
  return out;
}

TEST(RunStatistics, SummaryReadsTheSortedList) {
  // One run: all four figures are that run.
  const DurationSummary one = summarize_durations(milliseconds_list({7}));
  EXPECT_EQ((std::vector{one.minimum_ms, one.median_ms, one.p95_ms, one.maximum_ms}),
            (std::vector{7.0, 7.0, 7.0, 7.0}));
  // Two runs: median the smaller, P95 the larger, whatever the order they ran in.
  const DurationSummary two = summarize_durations(milliseconds_list({9, 4}));
  EXPECT_EQ((std::vector{two.minimum_ms, two.median_ms, two.p95_ms, two.maximum_ms}),
            (std::vector{4.0, 4.0, 9.0, 9.0}));
  // Twenty runs 1..20 given in reverse: median is the 10th smallest, P95 the 19th.
  const DurationSummary twenty = summarize_durations(
      milliseconds_list({20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ((std::vector{twenty.minimum_ms, twenty.median_ms, twenty.p95_ms, twenty.maximum_ms}),
            (std::vector{1.0, 10.0, 19.0, 20.0}));
  // Ten runs: median the 5th, P95 the 10th.
  const DurationSummary ten =
      summarize_durations(milliseconds_list({5, 1, 10, 2, 9, 3, 8, 4, 7, 6}));
  EXPECT_EQ(ten.median_ms, 5.0);
  EXPECT_EQ(ten.p95_ms, 10.0);
}

TEST(RunStatistics, MillisecondsPrintWithThreeRoundedDecimals) {
  EXPECT_DOUBLE_EQ(milliseconds(nanoseconds(1'234'567)), 1.234567);
  EXPECT_DOUBLE_EQ(milliseconds(nanoseconds(3'000'000'001)), 3000.000001);
  EXPECT_EQ(fmt::format("{:.3f}", milliseconds(nanoseconds(1'234'567))), "1.235");
  EXPECT_EQ(fmt::format("{:.3f}", milliseconds(nanoseconds(1'234'499))), "1.234");
  EXPECT_EQ(fmt::format("{:.3f}", milliseconds(nanoseconds(0))), "0.000");
  EXPECT_EQ(fmt::format("{:.3f}", milliseconds(nanoseconds(86'400'000'000'000))), "86400000.000");
}

}  // namespace
