/*
 * Picks percentiles by nearest rank from the sorted durations, so the median of 20 runs is the
 * 10th, not an average of two.
 */
#include "run/run_statistics.hpp"

#include <algorithm>

#include "kro_runtime/panic.hpp"
#include "run/milliseconds.hpp"

namespace exchange_schedule_bench {

std::size_t percentile_index(std::size_t count, std::size_t percent) {
  KRO_ASSERT(count >= 1, "percentiles of an empty list are not defined");
  // ceil(count * percent / 100) without forming count * percent, which could overflow.
  const std::size_t rank = count / 100 * percent + ((count % 100) * percent + 99) / 100;
  // For 250 values at 95 percent the rank is 190 + 4849 / 100 = 238, so index 237. Percent 0 gives
  // rank 0, which the clamp lifts to 1.
  return std::clamp<std::size_t>(rank, 1, count) - 1;
}

DurationSummary summarize_durations(std::vector<std::chrono::nanoseconds> durations) {
  KRO_ASSERT(!durations.empty(), "a phase has at least one timed run");
  std::ranges::sort(durations);
  const std::size_t n = durations.size();
  return {milliseconds(durations.front()), milliseconds(durations[percentile_index(n, 50)]),
          milliseconds(durations[percentile_index(n, 95)]), milliseconds(durations.back())};
}

}  // namespace exchange_schedule_bench
