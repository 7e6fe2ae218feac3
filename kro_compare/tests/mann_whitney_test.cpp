// The U test against values worked out by hand for small samples.
#include "mann_whitney.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

using kro_compare::mann_whitney_u;
using kro_compare::too_few_samples;
using kro_compare::UMethod;

struct Case {
  const char* what;
  std::vector<double> first;
  std::vector<double> second;
  double u;
  double p;
  UMethod method;
};

std::vector<double> range(int from, int to) {
  std::vector<double> values(static_cast<std::size_t>(to - from + 1));
  std::iota(values.begin(), values.end(), from);
  return values;
}

TEST(MannWhitney, MatchesHandComputedValues) {
  const std::vector<Case> cases = {
      // Every first value above every second: U = 16 of 16. One ordering of C(8, 4) = 70 is
      // this extreme on each side: p = 2/70.
      {"separated 4 vs 4", {10, 11, 12, 13}, {1, 2, 3, 4}, 16, 2.0 / 70, UMethod::Exact},
      // Interleaved: pairs first > second are 3>2, 5>2, 5>4, 7>2, 7>4, 7>6, so U = 6 and
      // min(U, 16 - U) = 6. Orderings of 4 and 4 by U (partitions of U into at most 4 parts
      // of at most 4): 1 1 2 3 5 5 7 ..., so P(U <= 6) = 24/70 and p = 48/70.
      {"interleaved 4 vs 4", {1, 3, 5, 7}, {2, 4, 6, 8}, 6, 48.0 / 70, UMethod::Exact},
      // Every first value below every second: U = 0, one ordering of C(8, 3) = 56: p = 2/56.
      {"separated 3 vs 5", {1, 2, 3}, {4, 5, 6, 7, 8}, 0, 2.0 / 56, UMethod::Exact},
      // Only 6 > 5: U = 1. Orderings of 5 and 5 with U <= 1: one with U = 0, one with U = 1,
      // of C(10, 5) = 252: p = 2 * 2/252.
      {"one swap 5 vs 5", {1, 2, 3, 4, 6}, {5, 7, 8, 9, 10}, 1, 4.0 / 252, UMethod::Exact},
      // Ties: midranks 1 | 2,2,2 -> 3 | 3,3 -> 5.5 | 4,4 -> 7.5. First rank sum
      // 1 + 3 + 3 + 5.5 = 12.5, U = 12.5 - 10 = 2.5, other U = 13.5. Tie groups 3, 2, 2:
      // sum(t^3 - t) = 24 + 6 + 6 = 36; sigma^2 = 16/12 * (9 - 36/56) = 11.142857;
      // z = (13.5 - 8 - 0.5) / 3.338092 = 1.497862; p = erfc(z / sqrt 2) = 0.1341692.
      {"ties 4 vs 4",
       {1, 2, 2, 3},
       {2, 3, 4, 4},
       2.5,
       0.13416918012812581,
       UMethod::NormalApproximation},
      // All equal: sigma^2 = 12/12 * (8 - (343 - 7)/42) = 0, nothing to tell apart.
      {"all equal", {5, 5, 5}, {5, 5, 5, 5}, 6, 1, UMethod::NormalApproximation},
      // 25 against 25 is beyond the exact limit: U = 625, mu = 312.5,
      // sigma^2 = 625/12 * 51 = 2656.25, z = (625 - 312.5 - 0.5) / 51.538820 = 6.053689,
      // p = erfc(z / sqrt 2) = 1.4156562e-9.
      {"separated 25 vs 25", range(26, 50), range(1, 25), 625, 1.4156562248495634e-09,
       UMethod::NormalApproximation},
  };
  for (const Case& c : cases) {
    const auto result = mann_whitney_u(c.first, c.second);
    EXPECT_DOUBLE_EQ(result.u, c.u) << c.what;
    EXPECT_NEAR(result.p_value, c.p, c.p * 1e-9) << c.what;
    EXPECT_EQ(result.method, c.method) << c.what;
    // Swapping the samples mirrors U and keeps p.
    const auto swapped = mann_whitney_u(c.second, c.first);
    EXPECT_DOUBLE_EQ(swapped.u, static_cast<double>(c.first.size() * c.second.size()) - c.u)
        << c.what;
    EXPECT_NEAR(swapped.p_value, c.p, c.p * 1e-9) << c.what;
  }
}

TEST(MannWhitney, TooFewSamplesWhenNoOrderingCouldBeSignificant) {
  struct Sizes {
    std::size_t first, second;
    double alpha;
    bool too_few;
  };
  const std::vector<Sizes> cases = {
      {2, 10, 0.05, true},       // below the minimum of 3
      {10, 1, 0.05, true},       //
      {3, 3, 0.05, true},        // smallest p = 2/20 = 0.1
      {3, 4, 0.05, true},        // 2/35 = 0.057
      {3, 4, 0.06, false},       //
      {3, 5, 0.05, false},       // 2/56 = 0.036
      {4, 4, 0.05, false},       // 2/70 = 0.029
      {4, 4, 0.01, true},        //
      {5, 5, 0.01, false},       // 2/252 = 0.0079
      {1000, 1000, 1e-9, false}  // no overflow of the binomial
  };
  for (const Sizes& c : cases) {
    EXPECT_EQ(too_few_samples(c.first, c.second, c.alpha), c.too_few)
        << c.first << " vs " << c.second << " at " << c.alpha;
  }
}

}  // namespace
