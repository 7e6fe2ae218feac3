#include "kro_runtime/json_number.hpp"

#include <charconv>
#include <cmath>

namespace kro_runtime {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether the number's magnitude is at least 1 (so a range error is an overflow, not an
// underflow): a nonzero integer digit, or a fraction's first nonzero digit lifted to or above the
// units place by a positive exponent.
bool at_least_one(std::string_view text) {
  std::size_t i = text.front() == '-' ? 1 : 0;
  std::int64_t leading_place = 0;  // decimal place of the first nonzero digit, units = 0
  bool found = false;
  std::int64_t integer_digits = 0;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    if (!found && text[i] != '0') found = true;
    if (found) ++integer_digits;
  }
  if (found) {
    leading_place = integer_digits - 1;
  } else if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && is_digit(text[i]); ++i) {
      --leading_place;
      if (text[i] != '0') {
        found = true;
        break;
      }
    }
  }
  if (!found) return false;
  const std::size_t e = text.find_first_of("eE");
  if (e == std::string_view::npos) return leading_place >= 0;
  std::size_t j = e + 1;
  const bool negative = text[j] == '-';
  if (text[j] == '+' || text[j] == '-') ++j;
  // Compared, not summed, so no exponent text can overflow.
  std::int64_t exponent = 0;
  for (; j < text.size(); ++j) {
    exponent = exponent * 10 + (text[j] - '0');
    if (exponent > (std::int64_t{1} << 40)) break;
  }
  return negative ? leading_place - exponent >= 0 : leading_place + exponent >= 0;
}

}  // namespace

bool is_json_number(std::string_view text) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    return i > start;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (i >= text.size() || !is_digit(text[i]) || !digits()) {
    return false;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == text.size();
}

std::expected<double, JsonNumberError> json_double(std::string_view text) {
  if (!is_json_number(text)) return std::unexpected(JsonNumberError::NotANumber);
  double value = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (end != text.data() + text.size()) return std::unexpected(JsonNumberError::NotANumber);
  if (error == std::errc::result_out_of_range) {
    // Reported for both ends of the range; below the smallest subnormal the nearest double is 0.
    if (at_least_one(text)) return std::unexpected(JsonNumberError::TooLarge);
    return text.front() == '-' ? -0.0 : 0.0;
  }
  if (error != std::errc{}) return std::unexpected(JsonNumberError::NotANumber);
  return value;
}

std::optional<std::uint64_t> json_unsigned(std::string_view text) {
  if (text.empty() || !is_json_number(text) ||
      text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace kro_runtime
