// Running a helper program as a filter: a text on its standard input, its standard output
// captured whole, its standard error left to the user. The text is handed over as a memory file,
// not a pipe, so a helper that stops reading early cannot stall or signal the caller, and no
// file name reaches the helper.
//
//   auto svg = run_filter({"gnuplot"}, script);
//   if (svg && svg->status == 0) use(svg->output);
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kro_runtime {

struct FilterResult {
  int status = 0;  // exit status, or 128 + the signal that ended it
  std::string output;
};

struct FilterError {
  bool not_found = false;  // the program is not installed
  std::string what;        // the operating-system error
};

// Runs `command` (found on PATH) with `input` as its standard input; at most `max_output` bytes
// of its output are kept (the helper is stopped beyond that, as a failure).
[[nodiscard]] std::expected<FilterResult, FilterError> run_filter(
    const std::vector<std::string>& command, std::string_view input,
    std::size_t max_output = std::size_t{256} << 20);

}  // namespace kro_runtime
