// The bootstrap intervals: the statistic they are built around, the percentile rule, and that a
// fixed seed pins the interval.
#include "bootstrap.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include "kro_runtime/splitmix64.hpp"

namespace {

using kro_compare::geometric_mean_interval;
using kro_compare::kBootstrapSeed;
using kro_compare::median_ratio_interval;
using kro_compare::median_run;
using kro_compare::percentile;
using kro_compare::RatioInterval;

// ⌈n·p⌉ in floating point would give 251 for 2.5% of 10000 (0.025 is stored a little above).
TEST(Bootstrap, PercentilesFollowTheReportsRankRule) {
  std::vector<double> values(10000);
  std::iota(values.begin(), values.end(), 1.0);
  EXPECT_EQ(percentile(values, 25), 250);
  EXPECT_EQ(percentile(values, 975), 9750);
  EXPECT_EQ(percentile(std::vector<double>{7}, 25), 7);
  EXPECT_EQ(median_run(std::vector<double>{3, 1}), 1);
  EXPECT_EQ(median_run(std::vector<double>{5, 1, 3}), 3);
}

TEST(Bootstrap, GeometricMeanAndItsInterval) {
  const std::vector<double> balanced = {2, 0.5};
  EXPECT_DOUBLE_EQ(geometric_mean_interval(balanced).estimate, 1);
  const std::vector<double> doubling = {1, 2, 4};
  const auto interval = geometric_mean_interval(doubling);
  EXPECT_DOUBLE_EQ(interval.estimate, 2);
  // Resamples of {1, 2, 4} range from all 1 to all 4; the 95% interval lies inside and around
  // the estimate.
  EXPECT_GE(interval.low, 1);
  EXPECT_LT(interval.low, 2);
  EXPECT_GT(interval.high, 2);
  EXPECT_LE(interval.high, 4);

  const std::vector<double> unchanged(40, 1.0);
  const auto same = geometric_mean_interval(unchanged);
  EXPECT_EQ(same.estimate, 1);
  EXPECT_EQ(same.low, 1);
  EXPECT_EQ(same.high, 1);
}

// The same inputs print the same interval on every machine: a fixed seed and an integer PRNG.
// The values come from an independent implementation of the same resampling (SplitMix64 seeded
// with 1, rejection sampling of indexes, the rank rule); a change of seed, generator or resampling
// changes them.
TEST(Bootstrap, FixedSeedPinsTheInterval) {
  const std::vector<double> ratios = {0.91, 1.02, 1.10, 0.97, 1.31, 1.05, 0.88, 1.00};
  const auto first = geometric_mean_interval(ratios);
  const auto second = geometric_mean_interval(ratios);
  EXPECT_EQ(first.low, second.low);
  EXPECT_EQ(first.high, second.high);
  EXPECT_NEAR(first.estimate, 1.02292468, 1e-8);
  EXPECT_NEAR(first.low, 0.95186829, 1e-8);
  EXPECT_NEAR(first.high, 1.11460736, 1e-8);
  EXPECT_NE(geometric_mean_interval(ratios, 10000, 2).low, first.low);
}

TEST(Bootstrap, MedianRatioOfRuns) {
  const std::vector<double> base = {10, 10, 10, 10, 10};
  const std::vector<double> twice = {20, 20, 20, 20, 20};
  const auto exact = median_ratio_interval(base, twice);
  EXPECT_EQ(exact.estimate, 2);
  EXPECT_EQ(exact.low, 2);
  EXPECT_EQ(exact.high, 2);

  const std::vector<double> spread_base = {9, 10, 11, 10, 12, 9.5};
  const std::vector<double> spread_new = {13, 15, 14, 16, 15, 14.5};
  const auto spread = median_ratio_interval(spread_base, spread_new);
  EXPECT_DOUBLE_EQ(spread.estimate, 14.5 / 10);
  // Every resampled median ratio lies between the extreme run ratios.
  EXPECT_GE(spread.low, 13.0 / 12);
  EXPECT_LE(spread.high, 16.0 / 9);
  EXPECT_LT(spread.low, spread.estimate);
  EXPECT_GT(spread.high, spread.estimate);

  // A base whose resampled median can be 0 is drawn again, never divided by.
  const std::vector<double> mostly_zero = {0, 5, 5};
  const std::vector<double> some = {5, 5, 5};
  EXPECT_TRUE(std::isfinite(median_ratio_interval(mostly_zero, some).high));
}

// Beyond kDirectMedianRuns runs a resample's median is drawn directly: the interval agrees with
// resampling run by run to well within the resampling's own noise, at a cost that does not grow
// with the runs.
TEST(Bootstrap, ManyRunsDrawTheMedianDirectly) {
  kro_runtime::SplitMix64 random(11);
  std::vector<double> base(40001);
  std::vector<double> fresh(30001);
  // Skewed, like run times: a floor and a long tail.
  for (double& run : base) run = 10 + static_cast<double>(random.below(1000)) / 100;
  for (double& run : fresh) run = 11 + static_cast<double>(random.below(1200)) / 100;
  const RatioInterval exact =
      median_ratio_interval(base, fresh, 400, kBootstrapSeed, /*direct_above=*/SIZE_MAX);
  const RatioInterval direct = median_ratio_interval(base, fresh, 400);
  EXPECT_EQ(direct.estimate, exact.estimate);
  const double width = exact.high - exact.low;
  EXPECT_GT(width, 0);
  EXPECT_NEAR(direct.low, exact.low, width / 4);
  EXPECT_NEAR(direct.high, exact.high, width / 4);
  // Pinned, so that the interval is the same on every machine.
  const RatioInterval again = median_ratio_interval(base, fresh, 400);
  EXPECT_EQ(again.low, direct.low);
  EXPECT_EQ(again.high, direct.high);
}

}  // namespace
