/*
 * Flattens one SpreadStatistics into a fixed sequence of prefixed keys and values, marking the
 * figures that the statistics lack.
 */
#include "report/spread_fields.hpp"

#include <fmt/format.h>

namespace exchange_schedule_bench {

std::vector<SpreadField> spread_fields(std::string_view prefix, const SpreadStatistics& s) {
  using Value = decltype(SpreadField::value);
  // A default-constructed Value holds Absent, the variant's first alternative, so a missing figure
  // stays distinct from a measured 0.
  const auto optional = [](const std::optional<double>& v) { return v ? Value(*v) : Value(); };
  const auto& ci = s.median_interval;
  // The three interval fields come from one optional, so they are present or absent together.
  return {
      {fmt::format("{}MeanMs", prefix), s.mean},
      {fmt::format("{}StdDevMs", prefix), optional(s.standard_deviation)},
      {fmt::format("{}CoefficientOfVariation", prefix), optional(s.coefficient_of_variation)},
      {fmt::format("{}MedianCiLowMs", prefix), ci ? Value(ci->low) : Value()},
      {fmt::format("{}MedianCiHighMs", prefix), ci ? Value(ci->high) : Value()},
      {fmt::format("{}MedianCiConfidence", prefix), ci ? Value(ci->confidence) : Value()},
      {fmt::format("{}Outliers", prefix), std::uint64_t{s.outliers}},
      {fmt::format("{}FirstRunOutlier", prefix), s.first_run_outlier},
  };
}

}  // namespace exchange_schedule_bench
