// Spread of the timed runs on inputs whose statistics are known (worked out independently with
// exact binomial sums and Python's statistics module).
#include "report/spread_statistics.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using exchange_schedule_bench::median_interval_rank;
using exchange_schedule_bench::spread_statistics;

constexpr double kTolerance = 1e-12;

TEST(SpreadStatistics, KnownInputsGiveKnownFigures) {
  struct Case {
    const char* name;
    std::vector<double> runs;  // in run order
    double mean;
    std::optional<double> deviation;
    std::optional<double> variation;
    std::optional<std::pair<double, double>> interval;
    std::size_t outliers;
    bool first_run_outlier;
  };
  const std::vector<double> one_to_twenty = {13, 2,  20, 7,  1, 18, 9, 4,  16, 11,
                                             5,  14, 3,  19, 8, 10, 6, 17, 12, 15};
  const Case cases[] = {
      {"one run", {5}, 5, {}, {}, {}, 0, false},
      {"two runs", {1, 3}, 2, 1.4142135623730951, 0.7071067811865476, {}, 0, false},
      {"equal runs", {4, 4, 4}, 4, 0, 0, {}, 0, false},
      // Five runs are too few for the interval; the 30 lies 19 MADs from the median.
      {"late outlier",
       {10, 11, 10, 12, 30},
       14.6,
       8.648699324175862,
       0.5923766660394426,
       {},
       1,
       false},
      // Six runs give [x(1), x(6)] at 96.875%; the cold first run is the outlier.
      {"cold first run",
       {50, 10, 11, 10, 12, 11},
       17.333333333333332,
       16.020819787597222,
       0.9242780646690706,
       std::pair{10.0, 50.0},
       1,
       true},
      // More than half the runs equal: MAD 0, the mean absolute deviation scales the score.
      {"zero MAD", {1, 1, 1, 1, 10}, 2.8, 4.024922359499621, 1.4374722712498649, {}, 1, false},
      // Twenty runs: [x(6), x(15)]; nothing is far out.
      {"twenty runs", one_to_twenty, 10.5, 5.916079783099616, 0.5634361698190110,
       std::pair{6.0, 15.0}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = spread_statistics(c.runs);
    EXPECT_EQ(s.runs, c.runs.size());
    EXPECT_NEAR(s.mean, c.mean, kTolerance);
    ASSERT_EQ(s.standard_deviation.has_value(), c.deviation.has_value());
    if (c.deviation) {
      EXPECT_NEAR(*s.standard_deviation, *c.deviation, kTolerance);
    }
    ASSERT_EQ(s.coefficient_of_variation.has_value(), c.variation.has_value());
    if (c.variation) {
      EXPECT_NEAR(*s.coefficient_of_variation, *c.variation, kTolerance);
    }
    ASSERT_EQ(s.median_interval.has_value(), c.interval.has_value());
    if (c.interval) {
      EXPECT_EQ(s.median_interval->low, c.interval->first);
      EXPECT_EQ(s.median_interval->high, c.interval->second);
    }
    EXPECT_EQ(s.outliers, c.outliers);
    EXPECT_EQ(s.first_run_outlier, c.first_run_outlier);
  }
}

TEST(SpreadStatistics, TheMedianIntervalTakesTheNarrowestRanksThatReachNinetyFivePercent) {
  const struct {
    std::size_t runs;
    std::size_t lower_rank;  // 0: no interval
    double confidence;
  } cases[] = {
      {1, 0, 0},
      {5, 0, 0},
      {6, 1, 0.96875},
      {8, 1, 0.9921875},
      {9, 2, 0.9609375},
      {20, 6, 0.9586105346679688},
      {100, 40, 0.9647997997822952},
      {1000, 469, 0.9537088026395019},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runs);
    const auto rank = median_interval_rank(c.runs);
    ASSERT_EQ(rank.has_value(), c.lower_rank != 0);
    if (!rank) continue;
    EXPECT_EQ(rank->lower_rank, c.lower_rank);
    EXPECT_NEAR(rank->confidence, c.confidence, 1e-9);
  }
  // Far beyond where 2^−n underflows, the interval still exists and hugs the middle.
  const auto large = median_interval_rank(100'000);
  ASSERT_TRUE(large.has_value());
  EXPECT_GT(large->lower_rank, 49'600u);
  EXPECT_LT(large->lower_rank, 49'700u);
}

}  // namespace
