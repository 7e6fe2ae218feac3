// Timing statistics of a phase's timed runs: minimum, median, 95th percentile and maximum.
//
//   percentile_index(20, 50);  // 9: the 10th smallest of 20
//   const DurationSummary s = summarize_durations(times);
//   fmt::print("{:.3f}", s.median_ms);
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

namespace exchange_schedule_bench {

// Position of the p-th percentile in an ascending list of `count` (at least 1) values:
// clamp(ceil(count * percent / 100), 1, count) - 1, in integers.
std::size_t percentile_index(std::size_t count, std::size_t percent);

struct DurationSummary {
  double minimum_ms = 0;
  double median_ms = 0;
  double p95_ms = 0;
  double maximum_ms = 0;
};

// Sorts the durations and reads the four figures off them. `durations` must not be empty.
DurationSummary summarize_durations(std::vector<std::chrono::nanoseconds> durations);

}  // namespace exchange_schedule_bench
