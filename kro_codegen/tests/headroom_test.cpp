// The headroom search resumes candidates from checkpoints of the incumbent's replay, knows some
// candidates without replaying them at all, and remembers how the moves it drew on the incumbent's
// order ended. All are shortcuts: the search must find exactly what it finds when every candidate
// is replayed from the empty schedule.
#include "kro_codegen/exchange/headroom.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "kro_codegen/exchange/optimize.hpp"
#include "kro_codegen/exchange/workload.hpp"
#include "search_phases.hpp"

namespace kro_codegen::exchange {
namespace {

namespace workload = kro_codegen::exchange::workload;

TEST(HeadroomSearch, ShortcutsFindWhatPlainReplaysFind) {
  // What the runs exercised, so that a change of the moves cannot make this test vacuous.
  std::size_t unreplayed = 0;
  std::size_t repeated = 0;
  std::size_t improvements = 0;
  for (const auto& parameters : testing_support::search_phases()) {
    for (const std::uint64_t seed : {0u, 1u}) {
      const auto problem = workload::generate(parameters);
      const auto fast =
          analyze_headroom(parameters.tile_count, problem, {.candidates = 120, .seed = seed});
      const auto plain = analyze_headroom(parameters.tile_count, problem,
                                          {.candidates = 120, .seed = seed, .plain_replays = true});
      ASSERT_TRUE(fast) << fast.error().display();
      ASSERT_TRUE(plain) << plain.error().display();
      const auto name = workload::pattern_name(parameters.pattern);
      EXPECT_EQ(fast->best_horizon, plain->best_horizon) << name << " seed " << seed;
      EXPECT_EQ(fast->candidates, plain->candidates) << name << " seed " << seed;
      EXPECT_EQ(fast->improvements, plain->improvements) << name << " seed " << seed;
      EXPECT_TRUE(fast->best == plain->best) << name << " seed " << seed;
      EXPECT_EQ(plain->unreplayed, 0u);
      EXPECT_EQ(plain->repeated, 0u);
      unreplayed += fast->unreplayed;
      repeated += fast->repeated;
      improvements += fast->improvements;
    }
  }
  EXPECT_GT(unreplayed, 0u);
  EXPECT_GT(repeated, 0u);
  EXPECT_GT(improvements, 0u);
}

// The search finishes the scheduler's schedule before it walks and lets the schedule go; when
// nothing beat it, that finished phase is the answer and must be exactly the scheduler's.
TEST(HeadroomSearch, ReportsTheSchedulersOwnPhaseWhenNothingIsBetter) {
  std::size_t searched = 0;  // runs with candidates that found nothing
  for (const auto& parameters : testing_support::search_phases()) {
    const auto problem = workload::generate(parameters);
    const auto scheduled = schedule_exchange_problem(parameters.tile_count, problem);
    ASSERT_TRUE(scheduled) << scheduled.error().display();
    const auto name = workload::pattern_name(parameters.pattern);
    for (const std::size_t candidates : {0u, 3u, 120u}) {
      const auto headroom =
          analyze_headroom(parameters.tile_count, problem, {.candidates = candidates, .seed = 1});
      ASSERT_TRUE(headroom) << headroom.error().display();
      if (headroom->improvements != 0) continue;
      searched += candidates != 0 ? 1 : 0;
      EXPECT_EQ(headroom->best_horizon, headroom->horizon) << name << " " << candidates;
      EXPECT_TRUE(headroom->best == *scheduled) << name << " " << candidates;
    }
  }
  EXPECT_GT(searched, 0u);
}

}  // namespace
}  // namespace kro_codegen::exchange
