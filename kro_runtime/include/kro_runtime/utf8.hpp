// Well-formed UTF-8, as the Unicode standard's table of well-formed byte sequences defines it (no
// overlong forms, surrogates or code points above U+10FFFF).
//
//   utf8_sequence_length("\xc3\xa9", 0)  // 2
//   utf8_sequence_length("\xc0\xaf", 0)  // 0: an overlong form
#pragma once

#include <cstddef>
#include <string_view>

namespace kro_runtime {

// Length of the well-formed sequence that starts at byte `i` of `text`, or 0.
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// The code point of a well-formed sequence.
[[nodiscard]] char32_t utf8_code_point(std::string_view sequence);

}  // namespace kro_runtime
