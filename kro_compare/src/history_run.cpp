/*
 * Runs the history comparison from checked arguments to exit status: it refuses bad options, reads
 * and analyses the sets, prepares the optional HTML page, prints the report and then publishes the
 * page. Each step that fails ends the run with a message on standard error and the usage status.
 * The order matters, because the page may reach its path only once the report has been written.
 */
#include "history_run.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

#include "change_point.hpp"
#include "history.hpp"
#include "history_html.hpp"
#include "history_report.hpp"
#include "history_sets.hpp"
#include "kro_runtime/os_error.hpp"
#include "kro_runtime/output_paths.hpp"
#include "kro_runtime/printable.hpp"

namespace kro_compare {
namespace {

// Below this, the shuffles a test needs (10/alpha) would take minutes per series.
constexpr double kSmallestHistoryAlpha = 0.0001;

// Returns the status so that callers can report and leave in one statement; output errors go
// through here too.
int input_error(const std::string& message) {
  fmt::print(stderr, "kro-compare: {}\n", message);
  return kUsageErrorStatus;
}

// --html may not replace a set or a file in a set's folder, nor add a results-named file to one.
std::optional<std::string> html_clash(const CompareArguments& arguments) {
  namespace fs = std::filesystem;
  std::vector<kro_runtime::NamedPath> inputs;
  for (const std::string& set : arguments.sets) {
    inputs.push_back({"SET " + set, set});
    // The error_code overloads keep an absent or unreadable path from throwing; a set that is a
    // plain file is already listed by the line above.
    std::error_code error;
    if (!fs::is_directory(set, error)) continue;
    for (fs::directory_iterator it(set, error), end; !error && it != end; it.increment(error)) {
      inputs.push_back({fmt::format("SET {} file {}", set, it->path().filename().string()),
                        it->path().string()});
    }
  }
  const kro_runtime::NamedPath outputs[] = {{"--html", arguments.html}};
  if (auto clash = kro_runtime::output_path_clash(inputs, outputs)) {
    return fmt::format("{}: {}", clash->output, kro_runtime::printable(clash->problem));
  }
  const fs::path page(arguments.html);
  const std::string name = page.filename().string();
  if (!name.ends_with(".json") && !name.ends_with(".json.gz")) return std::nullopt;
  // A bare name such as "page.json" has an empty parent, which names no folder to compare, so the
  // current one stands in.
  const fs::path parent = page.has_parent_path() ? page.parent_path() : ".";
  for (const std::string& set : arguments.sets) {
    std::error_code error;
    // Compares the folders themselves and not their spelling, so "results" and "./results" match.
    if (fs::is_directory(set, error) && fs::equivalent(parent, set, error)) {
      return fmt::format(
          "--html: {} is named like results, in the folder of SET {}, which the next history "
          "would read",
          kro_runtime::printable(name), kro_runtime::printable(set));
    }
  }
  return std::nullopt;
}

}  // namespace

int run_history(const CompareArguments& arguments) {
  if (arguments.options.alpha < kSmallestHistoryAlpha) {
    return input_error(fmt::format(
        "--alpha: with --history at least {}: the permutation test would need more than {} "
        "shuffles to show less",
        kSmallestHistoryAlpha, permutation_count({.alpha = kSmallestHistoryAlpha})));
  }
  // Checked before any set is read, so a bad output path is refused without waiting for the
  // analysis.
  if (!arguments.html.empty()) {
    if (const auto clash = html_clash(arguments)) return input_error(*clash);
  }
  auto sets = read_history_sets(
      arguments.sets, arguments.order_given ? HistoryOrder::Given : HistoryOrder::StartTime,
      arguments.limits);
  if (!sets) return input_error(sets.error());
  // The sets are moved into the analysis, so only the history may be used from here on.
  const auto history =
      analyse_history(std::move(*sets), {.alpha = arguments.options.alpha,
                                         .min_change_percent = arguments.min_change_percent,
                                         .fail_on_change_point = arguments.fail_on_change_point});
  if (!history) return input_error(history.error());
  // The page is written first (an error then comes before any report) and put at its path only
  // after the report went out, so that a failed run replaces nothing.
  std::optional<kro_runtime::AtomicFile> page;
  if (!arguments.html.empty()) {
    auto written = write_history_page(*history, arguments.html);
    if (!written) return input_error(written.error());
    page.emplace(std::move(*written));
  }
  const std::string report =
      arguments.markdown ? render_history_markdown(*history) : render_history_text(*history);
  std::fwrite(report.data(), 1, report.size(), stdout);
  // The result of fwrite is not looked at because its failure stays set in the stream, where
  // ferror finds it; the flush brings out errors of text still buffered, such as a full disk.
  // Returning here leaves the page unpublished.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    return input_error("write standard output: " + kro_runtime::os_error_text(errno));
  }
  if (page) {
    if (auto published = publish_history_page(*page); !published) {
      return input_error(published.error());
    }
  }
  // A failed check is told only by the status: the report and page are already out by then, so
  // they can be used to see what failed.
  return history->failures.empty() ? 0 : kCheckFailedStatus;
}

}  // namespace kro_compare
