// When the terminal warning appears after a phase, and what it says.
#include "report/noise_warning.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using exchange_schedule_bench::noise_warning;
using exchange_schedule_bench::spread_statistics;

const auto kSteady = spread_statistics(std::vector<double>{10.0, 10.1, 10.0, 9.9, 10.2, 10.1});

TEST(NoiseWarning, SteadyRunsGetNone) {
  EXPECT_EQ(noise_warning(3, kSteady, kSteady), std::nullopt);
  // A single run has no spread to judge.
  const auto one = spread_statistics(std::vector<double>{10});
  EXPECT_EQ(noise_warning(3, one, one), std::nullopt);
  // One outlier among 40 steady runs is under 5% of them, and not the first.
  std::vector<double> many(40, 10.0);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] += 0.01 * static_cast<double>(i % 5);
  many[20] = 10.3;
  const auto rare = spread_statistics(many);
  ASSERT_EQ(rare.outliers, 1u);
  ASSERT_LT(*rare.coefficient_of_variation, 0.05);
  EXPECT_EQ(noise_warning(3, rare, kSteady), std::nullopt);
}

TEST(NoiseWarning, SaysWhatLooksNoisyAndWhatToTry) {
  const auto cold = spread_statistics(std::vector<double>{23, 10, 10.1, 10, 9.9, 10.2});
  EXPECT_EQ(noise_warning(3, cold, kSteady),
            "phase 3: the timings are noisy (scheduleCodegen: coefficient of variation 43.4%, 1 "
            "of 6 runs an outlier, the first one); try more --warmup runs, --min-time SECONDS for "
            "more timed runs, or a quieter machine\n");
  const auto spread = spread_statistics(std::vector<double>{8, 12, 9, 11, 10});
  EXPECT_EQ(noise_warning(7, kSteady, spread),
            "phase 7: the timings are noisy (validation: coefficient of variation 15.8%); try more "
            "--warmup runs, --min-time SECONDS for more timed runs, or a quieter machine\n");
  // When --min-time already chose how many runs to make, more of them is not the advice.
  EXPECT_EQ(noise_warning(7, spread, kSteady, true),
            "phase 7: the timings are noisy (scheduleCodegen: coefficient of variation 15.8%); try "
            "more --warmup runs or a quieter machine (--min-time already made 5 timed runs)\n");
}

}  // namespace
