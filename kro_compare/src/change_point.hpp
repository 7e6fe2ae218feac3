// Change points in a series of groups of measurements (the runs of each set of a history, in
// order) by E-divisive means (Matteson and James, "A nonparametric approach for multiple change
// point analysis of multivariate data", JASA 2014), the method MongoDB's performance CI uses for
// the same question (Daly et al., "The use of change point detection to identify software
// performance regressions in a continuous integration system", ICPE 2020).
//
// Why this method: it assumes no distribution (run times are skewed and heavy-tailed, far from
// normal), finds any number of changes by bisection, sees a change of spread as well as of level,
// and its significance comes from a permutation test, so a p value means the same whatever the
// series looks like. Its statistic is the energy distance (exponent 1) between the runs before and
// after a split, scaled by m·n/(m+n); splits lie only between groups, never inside one.
//
// Each round takes the segment whose best split has the largest statistic and tests it: the runs
// of every current segment are shuffled within the segment (under no change they are
// exchangeable), the largest best-split statistic over the segments is taken, and p is
// (1 + shuffles at least as large) / (1 + shuffles). The split stands when p < alpha, and the
// next round looks at the segments it left; the first split that does not stand ends the search.
// Shuffling runs rather than whole groups makes one new group of runs testable (the newest set
// alone after a step) but also sees the ordinary drift between groups measured at different
// times, which is why a history counts a timing change only when it is also larger than
// --min-change.
//
// Determinism and cost: every segment draws its shuffles from its own SplitMix64, seeded from the
// seed and the segment's bounds, so the result does not depend on the order of the work; the
// shuffles of a segment are drawn once and kept for later rounds. A test stops early once the
// count of shuffles at least as large rules out p < alpha. A group of more than kMaxGroupRuns runs
// is represented by that many of its quantiles, which keeps the cost bounded for --min-time runs.
//
//   const auto found = e_divisive(groups, {.alpha = 0.05});
//   for (const SplitPoint& s : found) fmt::print("from group {}: p={}\n", s.group, s.p);
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kro_compare {

inline constexpr std::size_t kMaxGroupRuns = 64;
inline constexpr std::uint64_t kChangePointSeed = 1;

struct ChangePointOptions {
  double alpha = 0.05;
  // Shuffles per test; 0 takes the smallest count that can reach p < alpha with room to spare:
  // max(199, ⌈10/alpha⌉ − 1).
  std::size_t permutations = 0;
  std::uint64_t seed = kChangePointSeed;
};

// The shuffles a test makes for `options`.
std::size_t permutation_count(const ChangePointOptions& options);

struct SplitPoint {
  std::size_t group = 0;  // the first group after the change
  double p = 1;
};

// The significant change points of `groups` (each non-empty), ordered by group.
std::vector<SplitPoint> e_divisive(std::span<const std::vector<double>> groups,
                                   const ChangePointOptions& options = {});

}  // namespace kro_compare
