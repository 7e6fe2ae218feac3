// The warning a terminal user gets after a phase whose timed runs look noisy, with what to try:
//
//   phase 3: the timings are noisy (scheduleCodegen: coefficient of variation 12.4%, 1 of 5
//   runs an outlier, the first one); try more --warmup runs, --min-time SECONDS for more timed
//   runs, or a quieter machine
//
// Noisy means, for the scheduling or the validation times: a coefficient of variation of 5% or
// more, outliers among more than 5% of the runs, or a first timed run that is an outlier. When
// --min-time set the number of runs (it made more than --iterations asked for), the advice leaves
// out more runs and says how many there were.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "report/spread_statistics.hpp"

namespace exchange_schedule_bench {

inline constexpr double kNoisyVariation = 0.05;
inline constexpr double kNoisyOutlierShare = 0.05;

// The warning line (with its line feed), or nothing when the runs look steady.
std::optional<std::string> noise_warning(std::uint32_t phase, const SpreadStatistics& schedule,
                                         const SpreadStatistics& validation,
                                         bool min_time_given = false);

}  // namespace exchange_schedule_bench
