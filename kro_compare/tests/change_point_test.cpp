// Change points: steps planted in noisy series are found at the set where they start, and series
// without a step raise none; horizons change exactly; the same input gives the same answer.
#include <gtest/gtest.h>

#include <vector>

#include "change_point.hpp"
#include "history.hpp"
#include "history_report.hpp"
#include "history_series.hpp"

namespace {

using kro_compare::analyse_history;
using kro_compare::e_divisive;
using kro_compare::History;
using kro_compare::HistoryChange;
using kro_compare::PhaseResult;
using kro_compare::SeriesKind;
using kro_runtime::SplitMix64;
using namespace history_test;

struct Planted {
  std::size_t sets;
  std::size_t runs;
  std::size_t step_at;  // the first set after the step
  double ratio;
  std::uint64_t seed;
};

// A phase of `p.sets` sets around 10 ms, `p.ratio` times that from `p.step_at` on, with set-to-set
// drift of 1% on top of 3% noise per run.
std::vector<std::vector<PhaseResult>> planted_phase(const Planted& p, double drift = 0.01) {
  SplitMix64 random(p.seed);
  std::vector<std::vector<PhaseResult>> sets;
  for (std::size_t s = 0; s < p.sets; ++s) {
    const double median = (s >= p.step_at ? 10 * p.ratio : 10) * std::exp(drift * normal(random));
    sets.push_back({phase_of(3, noisy_runs(random, median, p.runs), 373)});
  }
  return sets;
}

std::vector<HistoryChange> timing_changes(const History& history) {
  std::vector<HistoryChange> out;
  for (const HistoryChange& c : history.changes) {
    if (c.series == SeriesKind::ScheduleCodegen) out.push_back(c);
  }
  return out;
}

TEST(ChangePoint, PlantedStepsAreFoundAtTheSetWhereTheyStart) {
  const std::vector<Planted> cases = {
      {30, 10, 15, 1.10, 1},                       // in the middle
      {30, 10, 29, 1.10, 2},                       // the newest set alone after it
      {30, 10, 1, 0.90, 3},                        // the oldest set alone before it, faster
      {50, 5, 25, 1.20, 4},                        // few runs per set
      {20, 20, 10, 1.07, 5},                       // a small step, many runs
      {60, 10, 40, 0.85, 6}, {12, 10, 6, 1.5, 7},  // few sets
  };
  for (const Planted& p : cases) {
    const auto history = analyse_history(sets_of(planted_phase(p)), {});
    ASSERT_TRUE(history.has_value()) << history.error();
    const auto changes = timing_changes(*history);
    ASSERT_EQ(changes.size(), 1u) << "seed " << p.seed << "\n"
                                  << kro_compare::render_history_text(*history);
    EXPECT_EQ(changes[0].set, p.step_at) << "seed " << p.seed;
    EXPECT_EQ(changes[0].previous_set, p.step_at - 1);
    EXPECT_NEAR(*changes[0].ratio, p.ratio, 0.03) << "seed " << p.seed;
    EXPECT_LT(*changes[0].p, 0.05);
    EXPECT_EQ(changes[0].regression(), p.ratio > 1);
  }
}

TEST(ChangePoint, TwoStepsInOneSeriesAreBothFound) {
  SplitMix64 random(11);
  std::vector<std::vector<double>> groups;
  for (std::size_t s = 0; s < 40; ++s) {
    const double median = s < 12 ? 10 : s < 27 ? 12 : 9;
    groups.push_back(noisy_runs(random, median, 10));
  }
  const auto found = e_divisive(groups);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].group, 12u);
  EXPECT_EQ(found[1].group, 27u);
}

// Without a step, a test on independent runs finds a split with probability alpha; over 40 seeds
// that is 2 expected, and 7 or more has a chance below 1 in 1000. With 1% drift between sets
// added, splits are found (drift is a real difference of the runs), but none counts: none is
// larger than --min-change.
TEST(ChangePoint, SeriesWithoutAStepRaiseNoChangePoint) {
  std::size_t significant = 0;
  for (std::uint64_t seed = 100; seed < 140; ++seed) {
    SplitMix64 random(seed);
    std::vector<std::vector<double>> groups;
    for (std::size_t s = 0; s < 40; ++s) groups.push_back(noisy_runs(random, 10, 10));
    if (!e_divisive(groups).empty()) ++significant;

    const auto history =
        analyse_history(sets_of(planted_phase({40, 10, 40, 1, seed})), {.alpha = 0.05});
    ASSERT_TRUE(history.has_value());
    EXPECT_TRUE(history->changes.empty()) << "seed " << seed << "\n"
                                          << kro_compare::render_history_text(*history);
  }
  EXPECT_LE(significant, 6u);
}

TEST(ChangePoint, HorizonsAndFingerprintsChangeExactly) {
  SplitMix64 random(21);
  std::vector<std::vector<PhaseResult>> sets;
  for (std::size_t s = 0; s < 8; ++s) {
    PhaseResult phase = phase_of(3, noisy_runs(random, 10, 5), s < 5 ? 373 : 380);
    if (s >= 6) phase.row_fingerprint = "0000000000000001";
    sets.push_back({phase});
  }
  const auto history = analyse_history(sets_of(sets), {});
  ASSERT_TRUE(history.has_value());
  ASSERT_EQ(history->changes.size(), 2u) << kro_compare::render_history_text(*history);
  const HistoryChange& horizon = history->changes[0];
  EXPECT_EQ(horizon.series, SeriesKind::Horizon);
  EXPECT_EQ(horizon.set, 5u);
  EXPECT_EQ(horizon.before_text, "373");
  EXPECT_EQ(horizon.after_text, "380");
  EXPECT_FALSE(horizon.p.has_value());
  const HistoryChange& fingerprint = history->changes[1];
  EXPECT_EQ(fingerprint.series, SeriesKind::Fingerprint);
  EXPECT_EQ(fingerprint.set, 6u);
  EXPECT_EQ(fingerprint.after_text, "0000000000000001");
}

TEST(ChangePoint, TheSameInputGivesTheSameReport) {
  const Planted p{40, 10, 22, 1.08, 31};
  const auto first = analyse_history(sets_of(planted_phase(p)), {});
  const auto second = analyse_history(sets_of(planted_phase(p)), {});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(kro_compare::render_history_text(*first), kro_compare::render_history_text(*second));
  // More runs than a group keeps are represented by their quantiles, the same way each time.
  SplitMix64 random(5);
  std::vector<std::vector<double>> groups;
  for (std::size_t s = 0; s < 6; ++s) groups.push_back(noisy_runs(random, s < 3 ? 10 : 11, 500));
  const auto once = e_divisive(groups);
  ASSERT_EQ(once.size(), 1u);
  EXPECT_EQ(once[0].group, 3u);
  const auto again = e_divisive(groups);
  EXPECT_EQ(again[0].p, once[0].p);
}

TEST(ChangePoint, ShufflesSufficeForAlpha) {
  EXPECT_EQ(kro_compare::permutation_count({.alpha = 0.05}), 199u);
  EXPECT_EQ(kro_compare::permutation_count({.alpha = 0.01}), 999u);
  EXPECT_EQ(kro_compare::permutation_count({.alpha = 0.2}), 199u);
}

}  // namespace
