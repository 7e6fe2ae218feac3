// The spread statistics of one series of timed runs as named fields, so that the JSON results
// and the CSV export name and fill them alike. With prefix "scheduleCodegen":
//
//   scheduleCodegenMeanMs, scheduleCodegenStdDevMs, scheduleCodegenCoefficientOfVariation,
//   scheduleCodegenMedianCiLowMs, scheduleCodegenMedianCiHighMs,
//   scheduleCodegenMedianCiConfidence, scheduleCodegenOutliers, scheduleCodegenFirstRunOutlier
//
// A figure that does not exist (the deviation of one run, the interval of fewer than 6 runs) is
// absent: null in JSON, an empty cell in CSV.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "report/spread_statistics.hpp"

namespace exchange_schedule_bench {

struct Absent {};

struct SpreadField {
  std::string key;
  std::variant<Absent, double, std::uint64_t, bool> value;
};

std::vector<SpreadField> spread_fields(std::string_view prefix, const SpreadStatistics& spread);

}  // namespace exchange_schedule_bench
