/*
 * Makes arbitrary bytes valid UTF-8: well-formed sequences are copied whole, and where the
 * runtime's length function returns 0, one byte becomes U+FFFD and scanning resumes at the next.
 */
#include "report/lossy_utf8.hpp"

#include <cstddef>

#include "kro_runtime/utf8.hpp"

namespace exchange_schedule_bench {

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = kro_runtime::utf8_sequence_length(text, i);
    if (length == 0) {
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

}  // namespace exchange_schedule_bench
