#include "mann_whitney.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace kro_compare {
namespace {

struct Ranked {
  double u_first = 0;
  double tie_term = 0;  // Σ(t³ − t) over the groups of equal values
  bool ties = false;
};

Ranked rank(std::span<const double> first, std::span<const double> second) {
  std::vector<std::pair<double, bool>> values;  // value, from the first sample
  values.reserve(first.size() + second.size());
  for (const double v : first) values.emplace_back(v, true);
  for (const double v : second) values.emplace_back(v, false);
  std::ranges::sort(values, {}, &std::pair<double, bool>::first);

  Ranked ranked;
  double rank_sum = 0;
  for (std::size_t i = 0; i < values.size();) {
    std::size_t j = i;
    while (j < values.size() && values[j].first == values[i].first) ++j;
    // Ranks i + 1 .. j share their mean.
    const double mean_rank = (static_cast<double>(i + 1) + static_cast<double>(j)) / 2;
    for (std::size_t k = i; k < j; ++k) {
      if (values[k].second) rank_sum += mean_rank;
    }
    const double t = static_cast<double>(j - i);
    ranked.tie_term += t * t * t - t;
    ranked.ties |= j - i > 1;
    i = j;
  }
  const double n1 = static_cast<double>(first.size());
  ranked.u_first = rank_sum - n1 * (n1 + 1) / 2;
  return ranked;
}

// counts[u]: orderings of m first-sample and n second-sample values (no ties) whose U is u. The
// largest value either belongs to the first sample and beats all n others, or to the second and
// beats none: c(m, n, u) = c(m − 1, n, u − n) + c(m, n − 1, u) (Mann and Whitney, 1947).
std::vector<double> u_counts(std::size_t m, std::size_t n) {
  // table[i][j] holds the counts for i and j values.
  std::vector<std::vector<std::vector<double>>> table(m + 1,
                                                      std::vector<std::vector<double>>(n + 1));
  for (std::size_t i = 0; i <= m; ++i) {
    for (std::size_t j = 0; j <= n; ++j) {
      std::vector<double>& c = table[i][j];
      c.assign(i * j + 1, 0);
      if (i == 0 || j == 0) {
        c[0] = 1;
        continue;
      }
      const std::vector<double>& first_largest = table[i - 1][j];
      const std::vector<double>& second_largest = table[i][j - 1];
      for (std::size_t u = 0; u < first_largest.size(); ++u) c[u + j] += first_largest[u];
      for (std::size_t u = 0; u < second_largest.size(); ++u) c[u] += second_largest[u];
    }
  }
  return table[m][n];
}

}  // namespace

MannWhitneyResult mann_whitney_u(std::span<const double> first, std::span<const double> second) {
  const Ranked ranked = rank(first, second);
  const double n1 = static_cast<double>(first.size());
  const double n2 = static_cast<double>(second.size());
  const double u_other = n1 * n2 - ranked.u_first;
  MannWhitneyResult result;
  result.u = ranked.u_first;

  if (!ranked.ties && first.size() <= kExactLimit && second.size() <= kExactLimit) {
    result.method = UMethod::Exact;
    const std::vector<double> counts = u_counts(first.size(), second.size());
    const double total = std::accumulate(counts.begin(), counts.end(), 0.0);
    // Without ties U is a whole number.
    const auto lower = static_cast<std::size_t>(std::min(ranked.u_first, u_other));
    const double tail = std::accumulate(counts.begin(), counts.begin() + lower + 1, 0.0);
    result.p_value = std::min(1.0, 2 * tail / total);
    return result;
  }

  result.method = UMethod::NormalApproximation;
  const double n = n1 + n2;
  const double mean = n1 * n2 / 2;
  const double variance = n1 * n2 / 12 * ((n + 1) - ranked.tie_term / (n * (n - 1)));
  if (!(variance > 0)) {
    result.p_value = 1;
    return result;
  }
  const double z = (std::max(ranked.u_first, u_other) - mean - 0.5) / std::sqrt(variance);
  result.p_value = std::min(1.0, std::erfc(z / std::sqrt(2.0)));
  return result;
}

bool too_few_samples(std::size_t first, std::size_t second, double alpha) {
  if (first < kMinimumSamples || second < kMinimumSamples) return true;
  // C(first + second, first), stopped once it is large enough that 2 / C is below any alpha.
  double orderings = 1;
  const std::size_t k = std::min(first, second);
  const std::size_t n = first + second;
  for (std::size_t i = 1; i <= k && orderings < 1e18; ++i) {
    orderings = orderings * static_cast<double>(n - k + i) / static_cast<double>(i);
  }
  return 2 / orderings > alpha;
}

}  // namespace kro_compare
