// Text from a file made safe to print on a terminal or in a Markdown document: control characters
// (C0, DEL and C1) become escapes such as \n, \u001b and \u0085, and bytes that are not valid UTF-8
// become \xff, so a string from an untrusted file can neither forge a line nor send the terminal
// a command. Everything else, including valid non-ASCII text, stands as it is.
//
//   fmt::print("snapshot={}\n", printable(results.snapshot));
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kro_runtime {

enum class EscapeStyle : std::uint8_t {
  Terminal,    // \n, \t and \r for those three controls
  JsonString,  // for text between double quotes: \" and \\ too, and every C0 control as \u00XX
};

[[nodiscard]] std::string printable(std::string_view text,
                                    EscapeStyle style = EscapeStyle::Terminal);

// At most `max_bytes` of `text` (cut at a character boundary, with "..." after a cut), printable.
[[nodiscard]] std::string printable_excerpt(std::string_view text, std::size_t max_bytes,
                                            EscapeStyle style = EscapeStyle::Terminal);

}  // namespace kro_runtime
