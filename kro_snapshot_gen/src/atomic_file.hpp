// Writing a whole file so that readers see either the old file or the complete new one.
//
//   if (auto written = write_file_atomically("out.json", text); !written) report(written.error());
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kro_snapshot_gen {

// Writes `contents` to a temporary file beside `path` and renames it over `path`; on failure the
// temporary file is removed, `path` is left as it was, and the result is the operating-system
// error text.
std::expected<void, std::string> write_file_atomically(const std::string& path,
                                                       std::string_view contents);

}  // namespace kro_snapshot_gen
