/*
 * Renders an error as text whose layout depends on whether it has no cause, one or several.
 */
#include "report/error_report.hpp"

#include <fmt/format.h>

namespace exchange_schedule_bench {

std::string ErrorReport::render() const {
  std::string out = fmt::format("Error: {}\n", message_);
  if (causes_.empty()) return out;
  out += "\nCaused by:\n";
  if (causes_.size() == 1) {
    out += fmt::format("    {}\n", causes_.front());
    return out;
  }
  for (std::size_t index = 0; index < causes_.size(); ++index) {
    // Right-aligning the index keeps the colons in one column: 0 prints as four spaces and "0:",
    // 12 as three spaces and "12:".
    out += fmt::format("{:>5}: {}\n", index, causes_[index]);
  }
  return out;
}

}  // namespace exchange_schedule_bench
