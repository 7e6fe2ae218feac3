// The command line of kro-compare:
//
//   kro-compare [--fail-on-horizon-growth] [--fail-on-fingerprint-change]
//               [--fail-on-slowdown PERCENT] [--alpha ALPHA] [--format text|markdown]
//               [--plot FILE.svg] [--max-input-bytes BYTES] [--max-depth LEVELS] BASE NEW
//   kro-compare --history [--order time|given] [--min-change PERCENT] [--alpha ALPHA]
//               [--format text|markdown] [--html FILE] [--fail-on-change-point]
//               [--max-input-bytes BYTES] [--max-depth LEVELS] SET...
//
// BASE and NEW are two results files or two folders of them (a corpus comparison); with
// --history every positional argument is a SET, a results file or a folder of them.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "comparison.hpp"

namespace kro_compare {

struct CompareArguments {
  std::string base;
  std::string fresh;
  CompareOptions options;
  bool markdown = false;  // --format markdown
  std::string plot;       // --plot, empty when not given
  ResultsLimits limits;   // --max-input-bytes, --max-depth

  // --history SET...
  bool history = false;
  std::vector<std::string> sets;
  bool order_given = false;           // --order given
  double min_change_percent = 5;      // --min-change
  std::string html;                   // --html, empty when not given
  bool fail_on_change_point = false;  // --fail-on-change-point
};

// Exit status of argument errors and of results files that cannot be read.
inline constexpr int kUsageErrorStatus = 2;
// Exit status when a requested check fails.
inline constexpr int kCheckFailedStatus = 1;

// Parses the process arguments. For --help, --version and argument errors the text is already
// printed and the result is the exit status: 0 or `kUsageErrorStatus`.
std::expected<CompareArguments, int> parse_compare_arguments(int argc, const char* const* argv);

}  // namespace kro_compare
