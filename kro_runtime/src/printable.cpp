/*
 * Copies text while turning control characters and bytes that are not valid UTF-8 into visible
 * escapes; JSON style also escapes quotes and backslashes. Each step takes one whole sequence, as
 * measured by the UTF-8 helpers. The excerpt form cuts the raw text before escaping it, so its
 * limit counts input bytes and the result can be longer.
 */
#include "kro_runtime/printable.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "kro_runtime/utf8.hpp"

namespace kro_runtime {
namespace {

void append_escaped(std::string& out, std::string_view text, EscapeStyle style) {
  const bool json = style == EscapeStyle::JsonString;
  while (!text.empty()) {
    const std::size_t length = utf8_sequence_length(text, 0);
    if (length == 0) {
      // An invalid byte consumes only itself, so a valid character right after it is still kept.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text.front()));
      text.remove_prefix(1);
      continue;
    }
    const char32_t code_point = utf8_code_point(text.substr(0, length));
    if (json && (code_point == '"' || code_point == '\\')) {
      out += '\\';
      out += static_cast<char>(code_point);
    } else if (json && code_point < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(code_point));
    } else if (code_point == '\n') {
      out += "\\n";
    } else if (code_point == '\t') {
      out += "\\t";
    } else if (code_point == '\r') {
      out += "\\r";
    } else if (code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F)) {
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(code_point));
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
}

}  // namespace

std::string printable(std::string_view text, EscapeStyle style) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, style);
  return out;
}

std::string printable_excerpt(std::string_view text, std::size_t max_bytes, EscapeStyle style) {
  if (text.size() <= max_bytes) return printable(text, style);
  // For "aé" (3 bytes) and a limit of 2, text[2] is a continuation byte, so cut drops to 1 and the
  // result is "a...".
  std::size_t cut = max_bytes;
  // Back up over continuation bytes so the cut does not split a character.
  for (int step = 0; step < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80;
       ++step) {
    --cut;
  }
  std::string out = printable(text.substr(0, cut), style);
  out += "...";
  return out;
}

}  // namespace kro_runtime
