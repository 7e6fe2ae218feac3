#include "bootstrap.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "kro_runtime/panic.hpp"
#include "kro_runtime/splitmix64.hpp"

namespace kro_compare {
namespace {

constexpr std::size_t kLowPerMille = 25;
constexpr std::size_t kHighPerMille = 975;

RatioInterval interval_of(double estimate, std::vector<double>& statistics) {
  std::ranges::sort(statistics);
  return {estimate, percentile(statistics, kLowPerMille), percentile(statistics, kHighPerMille)};
}

// A resample of `values` with replacement into `out`.
void resample(std::span<const double> values, kro_runtime::SplitMix64& random,
              std::vector<double>& out) {
  out.resize(values.size());
  for (double& value : out) value = values[random.below(values.size())];
}

}  // namespace

double percentile(std::span<const double> sorted, std::size_t per_mille) {
  KRO_ASSERT(!sorted.empty(), "percentile of an empty list");
  const std::size_t rank = (sorted.size() * per_mille + 999) / 1000;
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

double median_run(std::span<const double> runs) {
  std::vector<double> sorted(runs.begin(), runs.end());
  std::ranges::sort(sorted);
  return percentile(sorted, 500);
}

RatioInterval geometric_mean_interval(std::span<const double> ratios, std::size_t resamples,
                                      std::uint64_t seed) {
  KRO_ASSERT(!ratios.empty(), "geometric mean of no ratios");
  std::vector<double> logs(ratios.size());
  std::ranges::transform(ratios, logs.begin(), [](double r) { return std::log(r); });
  const auto mean_log = [](std::span<const double> values) {
    double sum = 0;
    for (const double v : values) sum += v;
    return sum / static_cast<double>(values.size());
  };

  kro_runtime::SplitMix64 random(seed);
  std::vector<double> statistics(resamples);
  std::vector<double> drawn;
  for (double& statistic : statistics) {
    resample(logs, random, drawn);
    statistic = std::exp(mean_log(drawn));
  }
  return interval_of(std::exp(mean_log(logs)), statistics);
}

RatioInterval median_ratio_interval(std::span<const double> base, std::span<const double> fresh,
                                    std::size_t resamples, std::uint64_t seed) {
  const double base_median = median_run(base);
  KRO_ASSERT(!fresh.empty() && base_median > 0, "median ratio needs runs and a positive base");
  kro_runtime::SplitMix64 random(seed);
  std::vector<double> statistics(resamples);
  std::vector<double> drawn_base;
  std::vector<double> drawn_new;
  for (double& statistic : statistics) {
    double resampled_base = 0;
    // At least one base run is positive, so a redraw ends.
    while (resampled_base <= 0) {
      resample(base, random, drawn_base);
      resampled_base = median_run(drawn_base);
    }
    resample(fresh, random, drawn_new);
    statistic = median_run(drawn_new) / resampled_base;
  }
  return interval_of(median_run(fresh) / base_median, statistics);
}

}  // namespace kro_compare
