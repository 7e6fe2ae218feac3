// Numbers on the command line: plain decimal digits, and a decimal point for floating-point
// values; no sign, exponent, hexadecimal or octal form, infinity or NaN. The programs take such
// options as text, check them with `decimal_validator` (so that the parser reports a bad value as
// an argument error) and convert them with `decimal` once parsing succeeded.
//
//   app.add_option("--warmup", warmup)->check(kro_runtime::decimal_validator<std::size_t>());
//   ...
//   arguments.warmup = *kro_runtime::decimal<std::size_t>(warmup);
#pragma once

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <charconv>
#include <cmath>
#include <concepts>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kro_runtime {

// The value of `text`, or nothing when it is not a plain decimal number that `T` holds.
template <class T>
requires std::integral<T> || std::floating_point<T> std::optional<T> decimal(
    std::string_view text) {
  constexpr std::string_view kCharacters = std::floating_point<T> ? "0123456789." : "0123456789";
  if (text.empty() || text.find_first_not_of(kCharacters) != std::string_view::npos) return {};
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return {};
  if constexpr (std::floating_point<T>) {
    if (!std::isfinite(value)) return {};
  }
  return value;
}

// Refuses what `decimal<T>` does not read or is outside `minimum`..=`maximum`, with "expected a
// decimal integer in {minimum}..={maximum}, got '{text}'".
template <std::integral T>
CLI::Validator decimal_validator(T minimum, T maximum) {
  // An empty description keeps the generated help free of validator names.
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        const auto value = decimal<T>(text);
        if (value && *value >= minimum && *value <= maximum) return {};
        return fmt::format("expected a decimal integer in {}..={}, got '{}'", minimum, maximum,
                           text);
      },
      "");
}

// The same over the whole range of `T`.
template <std::integral T>
CLI::Validator decimal_validator() {
  return decimal_validator<T>(0, std::numeric_limits<T>::max());
}

// Refuses what `decimal<double>` does not read or `accepted` finds out of range, with "expected a
// decimal number {range}, got '{text}'".
inline CLI::Validator decimal_validator(bool (*accepted)(double), const char* range) {
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        const auto value = decimal<double>(text);
        if (value && accepted(*value)) return {};
        return fmt::format("expected a decimal number {}, got '{}'", range, text);
      },
      "");
}

}  // namespace kro_runtime
