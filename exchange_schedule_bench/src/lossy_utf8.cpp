/*
 * Copies text while putting U+FFFD in place of bytes that start no well-formed UTF-8 sequence. A
 * helper measures the sequence at a position; the loop copies that many bytes or, on 0, replaces a
 * single byte.
 */
#include "lossy_utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace exchange_schedule_bench {
namespace {

// Length of the well-formed sequence at `i`, or 0. The ranges of the second byte are those of
// the Unicode standard's table of well-formed sequences.
std::size_t sequence_length(std::string_view text, std::size_t i) {
  // Positions past the end read as 0, which is no continuation byte, so a sequence cut off by the
  // end of the text counts as malformed.
  const auto byte = [&](std::size_t k) -> std::uint8_t {
    return i + k < text.size() ? static_cast<std::uint8_t>(text[i + k]) : 0;
  };
  const auto continuation = [&](std::size_t k, std::uint8_t low = 0x80, std::uint8_t high = 0xbf) {
    return byte(k) >= low && byte(k) <= high;
  };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) return continuation(1) ? 2 : 0;
  if (lead >= 0xe0 && lead <= 0xef) {
    // The raised low bound after e0 rejects overlong forms, the lowered high bound after ed
    // rejects surrogates: ed a0 80 gives 0.
    const std::uint8_t low = lead == 0xe0 ? 0xa0 : 0x80;
    const std::uint8_t high = lead == 0xed ? 0x9f : 0xbf;
    return continuation(1, low, high) && continuation(2) ? 3 : 0;
  }
  if (lead >= 0xf0 && lead <= 0xf4) {
    const std::uint8_t low = lead == 0xf0 ? 0x90 : 0x80;
    const std::uint8_t high = lead == 0xf4 ? 0x8f : 0xbf;
    return continuation(1, low, high) && continuation(2) && continuation(3) ? 4 : 0;
  }
  return 0;
}

}  // namespace

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = sequence_length(text, i);
    if (length == 0) {
      out += "\xef\xbf\xbd";
      // Skipping just one byte lets a valid character right after a broken sequence survive: e2 82
      // 41 becomes two replacements and "A".
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

}  // namespace exchange_schedule_bench
