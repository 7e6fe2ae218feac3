/*
 * Turns a recorded start time into a number that can be ordered and subtracted, and a difference
 * of such numbers back into words. Parsing goes from strict to stricter: the shape of the text,
 * then its fields, then whether the date exists; failing at any stage gives an empty result.
 */
#include "utc_time.hpp"

#include <fmt/format.h>

#include <ctime>

namespace kro_compare {

std::optional<std::int64_t> utc_seconds(std::string_view text) {
  // strptime accepts shorter fields and spaces; the fixed form is checked first.
  constexpr std::string_view kForm = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kForm.size()) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    // A 'd' in the form stands for any digit, and every other character must match exactly.
    if (kForm[i] == 'd' ? !digit : text[i] != kForm[i]) return std::nullopt;
  }
  // strptime reads up to a terminating NUL, which a string_view need not have.
  const std::string copy(text);
  std::tm fields{};
  const char* end = ::strptime(copy.c_str(), "%Y-%m-%dT%H:%M:%SZ", &fields);
  if (end == nullptr || *end != '\0') return std::nullopt;
  // strptime takes 2026-02-31 and 23:59:60; a date that does not round-trip is not a real one.
  std::tm normalised = fields;
  // timegm reads the fields as UTC whatever the local time zone and carries excess over:
  // 2026-02-31 becomes 3 March, which the comparison below detects. The year needs no check, as a
  // carry into another year also changes the month.
  const std::time_t seconds = ::timegm(&normalised);
  if (normalised.tm_mday != fields.tm_mday || normalised.tm_mon != fields.tm_mon ||
      normalised.tm_hour != fields.tm_hour || normalised.tm_min != fields.tm_min ||
      normalised.tm_sec != fields.tm_sec) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(seconds);
}

std::string duration_text(std::int64_t seconds) {
  if (seconds < 0) seconds = -seconds;
  if (seconds < 60) return fmt::format("{} s", seconds);
  // Units are chosen after rounding, so 59 min 40 s becomes 60 minutes and prints as "1 h", never
  // "60 min".
  const std::int64_t minutes = (seconds + 30) / 60;  // to the nearest minute
  if (minutes < 60) return fmt::format("{} min", minutes);
  if (minutes < 24 * 60) {
    const std::int64_t hours = minutes / 60;
    return minutes % 60 == 0 ? fmt::format("{} h", hours)
                             : fmt::format("{} h {} min", hours, minutes % 60);
  }
  // The same rounding one unit up: 1 d 23 h 45 min gives 48 hours and prints as "2 d".
  const std::int64_t hours = (minutes + 30) / 60;
  return hours % 24 == 0 ? fmt::format("{} d", hours / 24)
                         : fmt::format("{} d {} h", hours / 24, hours % 24);
}

}  // namespace kro_compare
