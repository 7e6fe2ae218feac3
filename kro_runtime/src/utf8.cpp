/*
 * Measures and decodes single UTF-8 sequences. The length function also validates, giving 0 for
 * malformed or truncated input; the decoder checks nothing, so it needs a nonempty sequence that
 * passed that check.
 */
#include "kro_runtime/utf8.hpp"

#include <cstdint>

namespace kro_runtime {

std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) -> std::uint8_t {
    // Reading past the end gives 0, which no continuation range accepts, so truncated sequences
    // fail.
    return i + k < text.size() ? static_cast<std::uint8_t>(text[i + k]) : 0;
  };
  const auto continuation = [&](std::size_t k, std::uint8_t low = 0x80, std::uint8_t high = 0xbf) {
    return byte(k) >= low && byte(k) <= high;
  };
  const std::uint8_t lead = byte(0);
  if (i >= text.size()) return 0;
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) return continuation(1) ? 2 : 0;
  if (lead >= 0xe0 && lead <= 0xef) {
    // Rejects overlong forms below U+0800 and, after 0xed, surrogates.
    const std::uint8_t low = lead == 0xe0 ? 0xa0 : 0x80;
    const std::uint8_t high = lead == 0xed ? 0x9f : 0xbf;
    return continuation(1, low, high) && continuation(2) ? 3 : 0;
  }
  if (lead >= 0xf0 && lead <= 0xf4) {
    // Rejects overlong forms below U+10000 and values above U+10FFFF.
    const std::uint8_t low = lead == 0xf0 ? 0x90 : 0x80;
    const std::uint8_t high = lead == 0xf4 ? 0x8f : 0xbf;
    return continuation(1, low, high) && continuation(2) && continuation(3) ? 4 : 0;
  }
  return 0;
}

char32_t utf8_code_point(std::string_view sequence) {
  const auto lead = static_cast<std::uint8_t>(sequence.front());
  if (sequence.size() == 1) return lead;
  // The lead byte keeps 7 - length bits; each continuation byte adds six.
  char32_t value = lead & (0x7f >> sequence.size());
  // For e2 82 ac, value goes 0x2, 0x82, 0x20ac.
  for (std::size_t k = 1; k < sequence.size(); ++k) {
    value = value << 6 | (static_cast<std::uint8_t>(sequence[k]) & 0x3f);
  }
  return value;
}

}  // namespace kro_runtime
