// Text for the JSON outputs: a path the user typed may hold any bytes, while a JSON string must
// be UTF-8.
//
//   lossy_utf8("caf\xc3\xa9 \xff");  // "café \uFFFD" (the stray byte replaced)
#pragma once

#include <string>
#include <string_view>

namespace exchange_schedule_bench {

// `text` with every byte that does not start a well-formed UTF-8 sequence (overlong forms,
// surrogates and code points above U+10FFFF included) replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

}  // namespace exchange_schedule_bench
