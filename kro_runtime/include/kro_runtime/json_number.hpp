// Converting the text of a JSON number to a value, exactly and for every valid JSON number: the
// nearest double (ties to even) however many digits or however large or small the exponent, and
// unsigned integers only when written as plain digits within range.
//
//   json_double("0e-400")    // 0
//   json_double("5e-324")    // the smallest subnormal
//   json_double("1e400")     // error: beyond the largest double
//   json_unsigned("18446744073709551615")  // UINT64_MAX; "1.0", "-1", "1e2" are not
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace kro_runtime {

enum class JsonNumberError : std::uint8_t {
  NotANumber,  // the text is not a JSON number
  TooLarge,    // its magnitude is beyond the largest finite double
};

// The nearest double to the number (a value too small for a subnormal rounds to a zero of its
// sign, as any correctly rounding reader gives).
[[nodiscard]] std::expected<double, JsonNumberError> json_double(std::string_view text);

// The value of a number written as plain decimal digits (no sign, fraction or exponent) that
// fits in 64 bits; nothing otherwise.
[[nodiscard]] std::optional<std::uint64_t> json_unsigned(std::string_view text);

// Whether `text` follows the JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
[[nodiscard]] bool is_json_number(std::string_view text);

}  // namespace kro_runtime
