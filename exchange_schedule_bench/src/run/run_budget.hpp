// When a phase's timed runs stop: after `iterations` runs, or with --min-time once the runs'
// scheduling time also adds up to the budget, whichever comes later.
//
//   const RunBudget budget{arguments.iterations, arguments.min_time_seconds};
//   for (std::size_t k = 1;; ++k) { ...; if (budget.satisfied(k, scheduled_so_far)) break; }
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace exchange_schedule_bench {

struct RunBudget {
  std::size_t iterations = 1;              // at least this many runs
  std::optional<double> min_time_seconds;  // and at least this much scheduling time

  // Whether `runs` timed runs that took `scheduled` in their timed regions are enough.
  bool satisfied(std::size_t runs, std::chrono::nanoseconds scheduled) const {
    if (runs < iterations) return false;
    return !min_time_seconds ||
           std::chrono::duration<double>(scheduled).count() >= *min_time_seconds;
  }

  // The number of runs when it is known in advance (no --min-time), for the progress line.
  std::optional<std::size_t> fixed_count() const {
    return min_time_seconds ? std::nullopt : std::optional(iterations);
  }
};

}  // namespace exchange_schedule_bench
