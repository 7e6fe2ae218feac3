// The command line of kro-compare:
//
//   kro-compare [--fail-on-horizon-growth] [--fail-on-fingerprint-change]
//               [--fail-on-slowdown PERCENT] [--alpha ALPHA] [--format text|markdown]
//               [--plot FILE.svg] [--max-input-bytes BYTES] [--max-depth LEVELS] BASE NEW
//
// BASE and NEW are two results files or two folders of them (a corpus comparison).
#pragma once

#include <expected>
#include <string>

#include "comparison.hpp"

namespace kro_compare {

struct CompareArguments {
  std::string base;
  std::string fresh;
  CompareOptions options;
  bool markdown = false;  // --format markdown
  std::string plot;       // --plot, empty when not given
  ResultsLimits limits;   // --max-input-bytes, --max-depth
};

// Exit status of argument errors and of results files that cannot be read.
inline constexpr int kUsageErrorStatus = 2;
// Exit status when a requested check fails.
inline constexpr int kCheckFailedStatus = 1;

// Parses the process arguments. For --help, --version and argument errors the text is already
// printed and the result is the exit status: 0 or `kUsageErrorStatus`.
std::expected<CompareArguments, int> parse_compare_arguments(int argc, const char* const* argv);

}  // namespace kro_compare
