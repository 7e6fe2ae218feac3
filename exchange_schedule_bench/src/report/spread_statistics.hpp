// How much a phase's timed runs spread: mean, standard deviation, coefficient of variation, a
// distribution-free 95% confidence interval of the median, and the runs that lie far out.
//
// - Standard deviation: the sample deviation (divisor n − 1); absent for a single run.
// - Coefficient of variation: deviation / mean; absent without a deviation or with a zero mean.
// - Median interval: [x(j), x(n−j+1)] of the ascending runs, with j the largest rank for which
//   the interval holds the true median with probability 1 − 2·P(B ≤ j − 1) ≥ 95%, B ~ Bin(n, ½).
//   It needs no assumption about the distribution of the times, and at least 6 runs (5 runs
//   reach only 93.75%); with fewer it is absent.
// - Outliers: the modified z-score 0.6745·|x − m| / MAD above 3.5 (Iglewicz and Hoaglin), with m
//   the median (the mean of the two middle runs for an even count) and MAD the median absolute
//   deviation from it. When more than half the runs are equal the MAD is 0; the score then uses
//   1.253314 × the mean absolute deviation instead (and none is an outlier when that is 0 too).
//
//   const SpreadStatistics s = spread_statistics({10, 11, 10, 12, 30});
//   s.outliers;           // 1: the 30
//   s.first_run_outlier;  // false
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

namespace exchange_schedule_bench {

struct MedianInterval {
  double low = 0;
  double high = 0;
  double confidence = 0;  // the interval's exact coverage, at least 0.95
};

struct SpreadStatistics {
  std::size_t runs = 0;
  double mean = 0;
  std::optional<double> standard_deviation;
  std::optional<double> coefficient_of_variation;
  std::optional<MedianInterval> median_interval;
  std::size_t outliers = 0;
  bool first_run_outlier = false;  // the first timed run, in run order, is one of the outliers
};

// The 1-based rank j of the interval's lower end and the interval's coverage, for `runs` values;
// absent below 6 runs.
struct MedianIntervalRank {
  std::size_t lower_rank = 0;
  double confidence = 0;
};
std::optional<MedianIntervalRank> median_interval_rank(std::size_t runs);

// `values` in run order (the first is the first timed run); must not be empty.
SpreadStatistics spread_statistics(const std::vector<double>& values);

// The same for durations, in milliseconds.
SpreadStatistics spread_statistics(const std::vector<std::chrono::nanoseconds>& durations);

}  // namespace exchange_schedule_bench
