/*
 * Estimates how far a speed ratio could move by chance, by recomputing it on many random resamples
 * and taking percentiles of the results. Both interval functions fill a list of statistics from
 * one seeded generator and pass it to interval_of. Large run lists take a shortcut in
 * ResampledMedian, which draws the median's position instead of resampling every run. The number
 * and order of draws fix the result for a seed, so reordering them changes the intervals.
 */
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
  // Sorts the caller's list in place, as percentile needs ascending input. With 2000 statistics
  // the bounds are the elements at index 49 and 1949.
  std::ranges::sort(statistics);
  return {estimate, percentile(statistics, kLowPerMille), percentile(statistics, kHighPerMille)};
}

// A resample of `values` with replacement into `out`.
void resample(std::span<const double> values, kro_runtime::SplitMix64& random,
              std::vector<double>& out) {
  out.resize(values.size());
  for (double& value : out) value = values[random.below(values.size())];
}

// The median of a resample of some runs with replacement.
class ResampledMedian {
 public:
  ResampledMedian(std::span<const double> runs, std::size_t direct_above)
      : runs_(runs), direct_above_(direct_above) {
    // Small lists need no preparation. The object keeps only a view of the runs in either case, so
    // they must outlive it.
    if (runs.size() <= direct_above) return;
    sorted_.assign(runs.begin(), runs.end());
    std::ranges::sort(sorted_);
    const double n = static_cast<double>(sorted_.size());
    const double rank = static_cast<double>(
        std::clamp<std::size_t>((sorted_.size() + 1) / 2, 1, sorted_.size()));  // ⌈n/2⌉
    mean_ = rank / (n + 1);
    // For 10001 runs the rank is 5001, the mean 0.5 and the deviation about 0.005, or some 50
    // positions in the sorted list.
    deviation_ = std::sqrt(rank * (n + 1 - rank) / ((n + 1) * (n + 1) * (n + 2)));
  }

  double draw(kro_runtime::SplitMix64& random, std::vector<double>& scratch) const {
    const std::size_t n = runs_.size();
    if (n <= direct_above_) {
      // The runs in run order, drawn as always; the median's element is the sorted one's.
      resample(runs_, random, scratch);
      const std::size_t middle = std::clamp<std::size_t>((n * 500 + 999) / 1000, 1, n) - 1;
      // Only the middle element has to be in its place, so a full sort is avoided. For 4 runs that
      // is index 1, the same choice percentile makes at 500.
      std::ranges::nth_element(scratch, scratch.begin() + static_cast<std::ptrdiff_t>(middle));
      return scratch[middle];
    }
    double sum = 0;
    // Each uniform draw has variance 1/12, so twelve of them sum to variance 1 around a mean of 6.
    for (int i = 0; i < 12; ++i) sum += unit(random);
    const double u = mean_ + (sum - 6) * deviation_;
    const double index = std::floor(u * static_cast<double>(n));
    // The normal approximation can fall outside 0 to 1 for short lists. Clamping before the cast
    // matters, because converting a negative double to an unsigned type is undefined.
    return sorted_[static_cast<std::size_t>(std::clamp(index, 0.0, static_cast<double>(n - 1)))];
  }

 private:
  // A uniform number in [0, 1) from the top 53 bits of a draw.
  static double unit(kro_runtime::SplitMix64& random) {
    return static_cast<double>(random.next() >> 11) * 0x1.0p-53;
  }

  std::span<const double> runs_;
  std::size_t direct_above_;
  std::vector<double> sorted_;  // only for the direct draw
  double mean_ = 0;
  double deviation_ = 0;
};

}  // namespace

double percentile(std::span<const double> sorted, std::size_t per_mille) {
  KRO_ASSERT(!sorted.empty(), "percentile of an empty list");
  // Adding 999 before dividing rounds up: 3 elements at 500 give 2499 / 1000 = 2, hence index 1.
  // The clamp covers per_mille 0, where the rank would be 0.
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
  // Averaging logarithms and taking the exponential gives the geometric mean: ratios 2 and 0.5
  // average to 0 and yield 1. The logs are computed once and then resampled.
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
                                    std::size_t resamples, std::uint64_t seed,
                                    std::size_t direct_above) {
  const double base_median = median_run(base);
  KRO_ASSERT(!fresh.empty() && base_median > 0, "median ratio needs runs and a positive base");
  const ResampledMedian base_median_of(base, direct_above);
  const ResampledMedian new_median_of(fresh, direct_above);
  // Both sides share this generator, base first and then fresh, and a repeated base draw shifts
  // everything after it.
  kro_runtime::SplitMix64 random(seed);
  std::vector<double> statistics(resamples);
  std::vector<double> scratch;
  for (double& statistic : statistics) {
    double resampled_base = 0;
    // At least one base run is positive, so a redraw ends.
    while (resampled_base <= 0) resampled_base = base_median_of.draw(random, scratch);
    statistic = new_median_of.draw(random, scratch) / resampled_base;
  }
  return interval_of(median_run(fresh) / base_median, statistics);
}

}  // namespace kro_compare
