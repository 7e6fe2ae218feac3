// The start times that kro-tests records, "2026-12-12T23:04:05Z" (UTC, whole seconds), as seconds
// since 1970 so that runs can be ordered and their distance in time measured.
//
//   const auto seconds = utc_seconds("2026-12-12T23:04:05Z");  // 1797116645
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kro_compare {

// Absent unless `text` is exactly of that form and a real date and time.
std::optional<std::int64_t> utc_seconds(std::string_view text);

// A distance in time for a reader, to the nearest second below a minute and to the nearest
// minute (hour from a day on) above: "45 s", "12 min", "3 h 5 min", "2 d 4 h".
std::string duration_text(std::int64_t seconds);

}  // namespace kro_compare
