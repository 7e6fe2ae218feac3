#include "report/noise_warning.hpp"

#include <fmt/format.h>

#include <vector>

namespace exchange_schedule_bench {
namespace {

// What looks noisy in one series, as phrases; empty when it looks steady.
std::vector<std::string> symptoms(const SpreadStatistics& s) {
  std::vector<std::string> out;
  if (s.coefficient_of_variation && *s.coefficient_of_variation >= kNoisyVariation) {
    out.push_back(
        fmt::format("coefficient of variation {:.1f}%", *s.coefficient_of_variation * 100));
  }
  const bool many_outliers =
      static_cast<double>(s.outliers) > kNoisyOutlierShare * static_cast<double>(s.runs);
  if (many_outliers || s.first_run_outlier) {
    out.push_back(fmt::format("{} of {} runs {}{}", s.outliers, s.runs,
                              s.outliers == 1 ? "an outlier" : "outliers",
                              !s.first_run_outlier ? ""
                              : s.outliers == 1    ? ", the first one"
                                                   : ", the first among them"));
  }
  return out;
}

}  // namespace

std::optional<std::string> noise_warning(std::uint32_t phase, const SpreadStatistics& schedule,
                                         const SpreadStatistics& validation, bool min_time_given) {
  std::vector<std::string> parts;
  for (const auto& [name, series] :
       {std::pair{"scheduleCodegen", &schedule}, std::pair{"validation", &validation}}) {
    const auto found = symptoms(*series);
    if (!found.empty()) parts.push_back(fmt::format("{}: {}", name, fmt::join(found, ", ")));
  }
  if (parts.empty()) return std::nullopt;
  // Warm-up runs absorb a slow start, more runs average out the rest, less load removes it.
  // Once --min-time chose the number of runs, more of them is not the advice.
  if (min_time_given) {
    return fmt::format(
        "phase {}: the timings are noisy ({}); try more --warmup runs or a quieter machine "
        "(--min-time already made {} timed runs)\n",
        phase, fmt::join(parts, "; "), schedule.runs);
  }
  return fmt::format(
      "phase {}: the timings are noisy ({}); try more --warmup runs, --min-time SECONDS for more "
      "timed runs, or a quieter machine\n",
      phase, fmt::join(parts, "; "));
}

}  // namespace exchange_schedule_bench
