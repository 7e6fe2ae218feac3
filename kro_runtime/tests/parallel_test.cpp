/*
 * Checks the kro_runtime parallel helpers against results that must not depend on the number of
 * threads. The Parallel suite runs at 1, 2, 4 and 8 threads through a process-wide setting, while
 * the ParallelCount tests set that number themselves. Callbacks may run at the same time, so the
 * suite's tallies are atomics, read only after the helper has returned.
 */
#include "kro_runtime/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace {

using kro_runtime::first_failure;
using kro_runtime::parallel_for;
using kro_runtime::set_thread_count;

// Each test leaves the process on one thread, as it found it.
class Parallel : public testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override { set_thread_count(GetParam()); }
  void TearDown() override { set_thread_count(1); }
};

TEST_P(Parallel, RangesCoverEveryIndexOnce) {
  for (const std::size_t n : {0u, 1u, 7u, 16u, 17u, 1000u}) {
    for (const std::size_t grain : {1u, 3u, 16u}) {
      std::vector<std::atomic<int>> visits(n);
      std::atomic<bool> odd_range{false};
      std::atomic<std::size_t> ranges{0};
      parallel_for(n, grain, [&](std::size_t begin, std::size_t end) {
        EXPECT_LT(begin, end);
        ++ranges;
        for (std::size_t i = begin; i < end; ++i) ++visits[i];
        const std::size_t length = end - begin;
        // With several threads, a range starts at a multiple of the grain and is one grain long
        // unless it is the last. For n = 17 and grain 3 the starts are 0, 3, ..., 15, and the last
        // range is 15..17.
        if (GetParam() > 1 && n > grain &&
            (begin % grain != 0 || (length != grain && end != n))) {
          odd_range = true;
        }
      });
      for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(visits[i].load(), 1) << n << " " << i;
      EXPECT_FALSE(odd_range.load());
      if (GetParam() == 1 && n > 0) {
        EXPECT_EQ(ranges.load(), 1u);
      }
    }
  }
}

TEST_P(Parallel, FirstFailureIsTheLowestFailingIndex) {
  const std::size_t n = 2000;
  // Failing sets: none, one at either end, several far apart, every index.
  const std::vector<std::set<std::size_t>> failing = {{},         {0}, {n - 1}, {5, 900, 901, 1999},
                                                      {1234, 77}, {}};
  for (std::size_t c = 0; c < failing.size(); ++c) {
    // The last set is empty like the first, but stands for every index failing.
    const bool all = c + 1 == failing.size();
    for (const std::size_t grain : {1u, 8u, 64u}) {
      const std::size_t found = first_failure(n, grain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          if (all || failing[c].contains(i)) return i;
        }
        return end;
      });
      // The set is ordered, so {1234, 77} expects 77; with no failure the answer is n.
      const std::size_t expected = all ? 0 : failing[c].empty() ? n : *failing[c].begin();
      EXPECT_EQ(found, expected) << "case " << c << " grain " << grain;
    }
  }
  EXPECT_EQ(first_failure(0, 4, [](std::size_t, std::size_t end) { return end; }), 0u);
}

TEST(ParallelCount, OneThreadRunsOnTheCaller) {
  set_thread_count(1);
  const auto caller = std::this_thread::get_id();
  bool elsewhere = false;
  parallel_for(10000, 1, [&](std::size_t, std::size_t) {
    elsewhere = elsewhere || std::this_thread::get_id() != caller;
  });
  kro_runtime::parallel_invoke(
      [&] { elsewhere = elsewhere || std::this_thread::get_id() != caller; },
      [&] { elsewhere = elsewhere || std::this_thread::get_id() != caller; });
  EXPECT_FALSE(elsewhere);
}

TEST_P(Parallel, InvokeRunsBoth) {
  std::atomic<int> ran{0};
  // Different weights show which one ran: the first alone leaves 1, the second alone 2.
  kro_runtime::parallel_invoke([&] { ran += 1; }, [&] { ran += 2; });
  EXPECT_EQ(ran.load(), 3);
}

INSTANTIATE_TEST_SUITE_P(Threads, Parallel, testing::Values(1, 2, 4, 8));

TEST(ParallelCount, ZeroMeansEveryHardwareThread) {
  set_thread_count(0);
  EXPECT_EQ(kro_runtime::thread_count(), kro_runtime::hardware_threads());
  EXPECT_GE(kro_runtime::thread_count(), 1u);
  set_thread_count(1);
  EXPECT_EQ(kro_runtime::thread_count(), 1u);
}

}  // namespace
