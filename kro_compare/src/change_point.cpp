#include "change_point.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "kro_runtime/splitmix64.hpp"

namespace kro_compare {
namespace {

constexpr double kNone = -std::numeric_limits<double>::infinity();

// The runs that stand for a group: all of them, or kMaxGroupRuns evenly spaced quantiles.
std::vector<double> representative(const std::vector<double>& runs) {
  if (runs.size() <= kMaxGroupRuns) return runs;
  std::vector<double> sorted = runs;
  std::ranges::sort(sorted);
  std::vector<double> out(kMaxGroupRuns);
  for (std::size_t k = 0; k < kMaxGroupRuns; ++k) {
    out[k] = sorted[(2 * k + 1) * sorted.size() / (2 * kMaxGroupRuns)];
  }
  return out;
}

// Counts and sums of the values added so far, by rank: Σ|v − x| over them in O(log n).
class RankSums {
 public:
  explicit RankSums(std::size_t n) : count_(n + 1), sum_(n + 1) {}

  void clear() {
    std::ranges::fill(count_, 0);
    std::ranges::fill(sum_, 0.0);
    total_count_ = 0;
    total_sum_ = 0;
  }

  // Σ|value − x| over the values added, then adds `value` of rank `rank`.
  double add(std::size_t rank, double value) {
    std::size_t below = 0;
    double below_sum = 0;
    for (std::size_t i = rank; i > 0; i -= i & (~i + 1)) {
      below += count_[i];
      below_sum += sum_[i];
    }
    const double distance = value * static_cast<double>(below) - below_sum +
                            (total_sum_ - below_sum) -
                            value * static_cast<double>(total_count_ - below);
    for (std::size_t i = rank + 1; i < count_.size(); i += i & (~i + 1)) {
      ++count_[i];
      sum_[i] += value;
    }
    ++total_count_;
    total_sum_ += value;
    return distance;
  }

 private:
  std::vector<std::size_t> count_;
  std::vector<double> sum_;
  std::size_t total_count_ = 0;
  double total_sum_ = 0;
};

struct Split {
  double statistic = kNone;
  std::size_t group = 0;  // the first group after the split, counted in the whole series
};

// A stretch of groups [first, end) with its runs, its best split and its shuffles' statistics.
class Segment {
 public:
  Segment(std::span<const double> runs, std::span<const std::size_t> starts, std::size_t first,
          std::size_t end, std::uint64_t seed)
      : first_(first),
        end_(end),
        random_(seed ^ (first * 0x9e3779b97f4a7c15u) ^ (end << 1)),
        sums_(runs.size()) {
    // Group starts relative to the segment, the first (0) left out: the places a split may go.
    for (std::size_t g = first + 1; g < end; ++g) boundaries_.push_back(starts[g] - starts[first]);
    // Ranks by value (ties by position), so that the rank sums need no search.
    std::vector<std::size_t> by_value(runs.size());
    std::iota(by_value.begin(), by_value.end(), 0);
    std::ranges::stable_sort(by_value,
                             [&](std::size_t a, std::size_t b) { return runs[a] < runs[b]; });
    sorted_.resize(runs.size());
    order_.resize(runs.size());
    for (std::size_t r = 0; r < by_value.size(); ++r) {
      sorted_[r] = runs[by_value[r]];
      order_[by_value[r]] = r;
    }
    // Each run's distance to all runs of the segment, which no shuffle changes, and their total.
    const std::size_t n = sorted_.size();
    std::vector<double> before(n + 1);
    for (std::size_t r = 0; r < n; ++r) before[r + 1] = before[r] + sorted_[r];
    to_all_.resize(n);
    for (std::size_t r = 0; r < n; ++r) {
      to_all_[r] = sorted_[r] * static_cast<double>(r) - before[r] + (before[n] - before[r + 1]) -
                   sorted_[r] * static_cast<double>(n - 1 - r);
      total_ += to_all_[r];
    }
    total_ /= 2;
    observed_ = best_split();
  }

  const Split& observed() const { return observed_; }
  std::size_t first() const { return first_; }
  std::size_t end() const { return end_; }

  // The best-split statistic of the `index`-th shuffle, drawn when first asked for.
  double shuffled(std::size_t index) {
    if (boundaries_.empty()) return kNone;
    while (shuffled_.size() <= index) {
      // Fisher-Yates on the current arrangement: again a uniform permutation of the runs.
      for (std::size_t i = order_.size() - 1; i > 0; --i) {
        std::swap(order_[i], order_[below(i + 1)]);
      }
      shuffled_.push_back(best_split().statistic);
    }
    return shuffled_[index];
  }

 private:
  // Energy statistic m·n/(m+n) · (2·mean|x−y| − mean|x−x'| − mean|y−y'|) at every group boundary
  // of the current arrangement. One sweep gathers the within-side sum of the front, W; the sum
  // of the front's distances to all runs, R, gives the rest: the distance between the sides is
  // R − 2W and the back's within-side sum is the total less both.
  Split best_split() {
    Split best;
    if (boundaries_.empty()) return best;
    const std::size_t n = order_.size();
    sums_.clear();
    double within = 0;
    double to_all = 0;
    for (std::size_t i = 0, b = 0; b < boundaries_.size(); ++i) {
      if (boundaries_[b] == i) {
        const auto m = static_cast<double>(i);
        const auto k = static_cast<double>(n - i);
        const double between = to_all - 2 * within;
        const double back = total_ - within - between;
        double divergence = 2 * between / (m * k);
        if (m > 1) divergence -= within / (m * (m - 1) / 2);
        if (k > 1) divergence -= back / (k * (k - 1) / 2);
        const double statistic = m * k / (m + k) * divergence;
        if (statistic > best.statistic) best = {statistic, first_ + 1 + b};
        ++b;
        if (b == boundaries_.size()) break;
      }
      within += sums_.add(order_[i], sorted_[order_[i]]);
      to_all += to_all_[order_[i]];
    }
    return best;
  }

  // Draws below `bound` without a division in the common case (Lemire, "Fast random integer
  // generation in an interval", 2019), refusing the draws that would favour some values.
  std::size_t below(std::size_t bound) {
    using Wide = unsigned __int128;
    Wide product = static_cast<Wide>(random_.next()) * bound;
    auto low = static_cast<std::uint64_t>(product);
    if (low < bound) {
      const std::uint64_t threshold = (0 - static_cast<std::uint64_t>(bound)) % bound;
      while (low < threshold) {
        product = static_cast<Wide>(random_.next()) * bound;
        low = static_cast<std::uint64_t>(product);
      }
    }
    return static_cast<std::size_t>(product >> 64);
  }

  std::size_t first_;
  std::size_t end_;
  kro_runtime::SplitMix64 random_;
  RankSums sums_;
  std::vector<std::size_t> boundaries_;
  std::vector<double> sorted_;
  std::vector<std::size_t> order_;  // rank of the run at each position
  std::vector<double> to_all_;      // by rank
  double total_ = 0;                // the sum of all distances between two runs
  Split observed_;
  std::vector<double> shuffled_;
};

}  // namespace

std::size_t permutation_count(const ChangePointOptions& options) {
  if (options.permutations > 0) return options.permutations;
  const auto needed = static_cast<std::size_t>(std::ceil(10 / options.alpha)) - 1;
  return std::max<std::size_t>(199, needed);
}

std::vector<SplitPoint> e_divisive(std::span<const std::vector<double>> groups,
                                   const ChangePointOptions& options) {
  std::vector<double> runs;
  std::vector<std::size_t> starts;
  for (const std::vector<double>& group : groups) {
    starts.push_back(runs.size());
    const std::vector<double> kept = representative(group);
    runs.insert(runs.end(), kept.begin(), kept.end());
  }
  starts.push_back(runs.size());
  const auto segment = [&](std::size_t first, std::size_t end) {
    return Segment(std::span(runs).subspan(starts[first], starts[end] - starts[first]), starts,
                   first, end, options.seed);
  };

  std::vector<SplitPoint> found;
  if (groups.size() < 2) return found;
  std::vector<Segment> segments;
  segments.push_back(segment(0, groups.size()));
  const std::size_t shuffles = permutation_count(options);
  // With this many shuffles at least as large, p < alpha is out of reach.
  const auto enough = static_cast<std::size_t>(
      std::max(1.0, std::ceil(options.alpha * static_cast<double>(shuffles + 1) - 1)));
  for (;;) {
    const auto candidate = std::ranges::max_element(
        segments, {}, [](const Segment& s) { return s.observed().statistic; });
    const Split split = candidate->observed();
    if (split.statistic == kNone) break;
    // A shuffle's statistic counts as large as the observed one within rounding.
    const double bar = split.statistic - 1e-9 * std::abs(split.statistic);
    std::size_t larger = 0;
    for (std::size_t r = 0; r < shuffles && larger < enough; ++r) {
      double largest = kNone;
      for (Segment& s : segments) largest = std::max(largest, s.shuffled(r));
      if (largest >= bar) ++larger;
    }
    const double p = static_cast<double>(larger + 1) / static_cast<double>(shuffles + 1);
    if (!(p < options.alpha)) break;
    found.push_back({split.group, p});
    const std::size_t first = candidate->first();
    const std::size_t end = candidate->end();
    const auto at = segments.erase(candidate);
    segments.insert(at, {segment(first, split.group), segment(split.group, end)});
  }
  std::ranges::sort(found, {}, &SplitPoint::group);
  return found;
}

}  // namespace kro_compare
