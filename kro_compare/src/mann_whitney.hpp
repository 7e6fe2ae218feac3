// The two-sided Mann-Whitney U test (Wilcoxon rank-sum test) on two samples of run times: does
// one side tend to take longer than the other? It assumes nothing about the shape of the
// distributions, which for run times are skewed and often have outliers.
//
// Method, as the usual benchmark-comparison tools and statistics packages do it:
// - U of the first sample = its rank sum (ties get the mean of their ranks) − n1(n1 + 1)/2,
//   that is the number of pairs (a, b) with a > b, ties counting one half.
// - Without ties and with at most `kExactLimit` values on each side, the p value comes from the
//   exact distribution of U: p = min(1, 2 · P(U ≤ min(U1, U2))).
// - Otherwise from the normal approximation with tie correction and continuity correction:
//   μ = n1·n2/2, σ² = n1·n2/12 · ((N + 1) − Σ(t³ − t) / (N(N − 1))) over the tie groups of sizes t,
//   z = (max(U1, U2) − μ − 0.5) / σ, p = min(1, erfc(z / √2)); p = 1 when σ = 0 (all equal).
//
//   const MannWhitneyResult r = mann_whitney_u(base_ms, new_ms);
//   if (!too_few_samples(base_ms.size(), new_ms.size(), 0.05) && r.p_value < 0.05) ...
#pragma once

#include <cstddef>
#include <span>

namespace kro_compare {

// Fewest runs on each side the test is applied to.
inline constexpr std::size_t kMinimumSamples = 3;
// Most runs on each side for which the exact distribution is used (without ties).
inline constexpr std::size_t kExactLimit = 20;

enum class UMethod { Exact, NormalApproximation };

struct MannWhitneyResult {
  double u = 0;  // U of the first sample
  double p_value = 1;
  UMethod method = UMethod::Exact;
};

// Both samples must be non-empty.
MannWhitneyResult mann_whitney_u(std::span<const double> first, std::span<const double> second);

// Whether samples of these sizes are too few to judge at significance level `alpha`: fewer than
// `kMinimumSamples` on a side, or so few that even two completely separated samples could not
// reach p < alpha (the smallest two-sided p is 2 / C(n1 + n2, n1): 3 against 3 or 4 runs at 0.05).
bool too_few_samples(std::size_t first, std::size_t second, double alpha);

}  // namespace kro_compare
