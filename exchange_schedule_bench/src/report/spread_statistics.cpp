#include "report/spread_statistics.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "kro_runtime/panic.hpp"
#include "run/milliseconds.hpp"

namespace exchange_schedule_bench {
namespace {

constexpr double kConfidence = 0.95;
constexpr double kOutlierScore = 3.5;
// 0.6745 is the 75th percentile of the standard normal distribution, so that 0.6745 · |x − m| /
// MAD is a z-score for normal data; 1.253314 (√(π/2)) does the same for the mean absolute
// deviation.
constexpr double kMadScale = 0.6745;
constexpr double kMeanDeviationScale = 1.253314;

// The conventional median of an ascending list.
double middle(const std::vector<double>& sorted) {
  const std::size_t n = sorted.size();
  return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

}  // namespace

std::optional<MedianIntervalRank> median_interval_rank(std::size_t runs) {
  // P(B ≤ i) summed term by term in log space: 2^−n underflows long before n gets large.
  const double n = static_cast<double>(runs);
  const double log_half_power = -n * std::log(2.0);
  const double log_n_factorial = std::lgamma(n + 1);
  double tail = 0;  // P(B ≤ j − 1) for the j tried next
  std::optional<MedianIntervalRank> best;
  for (std::size_t j = 1; 2 * j <= runs; ++j) {
    const double i = static_cast<double>(j - 1);
    tail +=
        std::exp(log_n_factorial - std::lgamma(i + 1) - std::lgamma(n - i + 1) + log_half_power);
    const double coverage = 1 - 2 * tail;
    if (coverage < kConfidence) break;
    best = MedianIntervalRank{j, coverage};
  }
  return best;
}

SpreadStatistics spread_statistics(const std::vector<double>& values) {
  KRO_ASSERT(!values.empty(), "a phase has at least one timed run");
  SpreadStatistics s;
  const std::size_t n = values.size();
  s.runs = n;
  s.mean = std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(n);
  if (n >= 2) {
    double squares = 0;
    for (const double v : values) squares += (v - s.mean) * (v - s.mean);
    s.standard_deviation = std::sqrt(squares / static_cast<double>(n - 1));
    if (s.mean != 0) s.coefficient_of_variation = *s.standard_deviation / s.mean;
  }

  std::vector<double> sorted = values;
  std::ranges::sort(sorted);
  if (const auto rank = median_interval_rank(n)) {
    s.median_interval = MedianInterval{sorted[rank->lower_rank - 1], sorted[n - rank->lower_rank],
                                       rank->confidence};
  }

  const double median = middle(sorted);
  std::vector<double> deviations;
  deviations.reserve(n);
  for (const double v : values) deviations.push_back(std::abs(v - median));
  const double mean_deviation =
      std::accumulate(deviations.begin(), deviations.end(), 0.0) / static_cast<double>(n);
  std::ranges::sort(deviations);
  const double mad = middle(deviations);
  const double scale = mad > 0 ? mad / kMadScale : kMeanDeviationScale * mean_deviation;
  if (scale > 0) {
    for (std::size_t k = 0; k < n; ++k) {
      if (std::abs(values[k] - median) / scale <= kOutlierScore) continue;
      ++s.outliers;
      if (k == 0) s.first_run_outlier = true;
    }
  }
  return s;
}

SpreadStatistics spread_statistics(const std::vector<std::chrono::nanoseconds>& durations) {
  std::vector<double> values;
  values.reserve(durations.size());
  for (const auto duration : durations) values.push_back(milliseconds(duration));
  return spread_statistics(values);
}

}  // namespace exchange_schedule_bench
