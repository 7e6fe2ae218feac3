/*
 * Loads each path given to --history into a HistorySet, notes the set's earliest start and then
 * puts the sets in order. read_history_sets takes the paths one at a time and stops at the first
 * error, so a caller gets either the complete list or one message. A set's files must be in place
 * before find_start looks at them, and the starts must be known before order_history_sets sorts by
 * them.
 */
#include "history_sets.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "kro_runtime/printable.hpp"
#include "utc_time.hpp"

namespace kro_compare {
namespace {

// The error_code overload does not throw: a path that is missing or cannot be examined counts as
// no folder, and read_results_file then gets to give the reason.
bool is_folder(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::is_directory(path, ignored);
}

// The earliest start among the set's results, and the first results without one.
void find_start(HistorySet& set) {
  for (const NamedResults& file : set.files) {
    if (!file.results.environment) continue;
    const std::string& text = file.results.environment->start_time_utc;
    const auto seconds = utc_seconds(text);
    // `start` and `start_time` change together, so the text belongs to the number. Results whose
    // time utc_seconds cannot read are passed over.
    if (seconds && (!set.start || *seconds < *set.start)) {
      set.start = seconds;
      set.start_time = text;
    }
  }
}

}  // namespace

std::expected<std::vector<HistorySet>, std::string> read_history_sets(
    const std::vector<std::string>& paths, HistoryOrder order, const ResultsLimits& limits) {
  if (paths.size() < 2) {
    return std::unexpected(
        fmt::format("--history needs two sets or more to follow, got {}", paths.size()));
  }
  std::vector<HistorySet> sets;
  for (const std::string& path : paths) {
    // This reference lasts until the next emplace_back, which may move the sets, so it is not used
    // beyond one pass of the loop.
    HistorySet& set = sets.emplace_back();
    set.path = path;
    set.folder = is_folder(path);
    // The first path settles the kind for the rest; on the first pass the set is compared with
    // itself and passes.
    if (set.folder != sets.front().folder) {
      // A path that cannot be read is the thing to mend, not the kinds of the two.
      if (!set.folder) {
        if (auto unread = read_results_file(path, limits); !unread) {
          return std::unexpected(unread.error());
        }
      }
      return std::unexpected(fmt::format(
          "--history: {} is a folder and {} is not: give results files or folders of them, "
          "not both",
          kro_runtime::printable(set.folder ? path : sets.front().path),
          kro_runtime::printable(set.folder ? sets.front().path : path)));
    }
    if (set.folder) {
      auto files = read_results_folder(path, limits);
      if (!files) return std::unexpected(files.error());
      if (files->empty()) {
        return std::unexpected(fmt::format("{}: no results (*.json or *.json.gz) in the folder",
                                           kro_runtime::printable(path)));
      }
      set.files = std::move(*files);
    } else {
      auto results = read_results_file(path, limits);
      if (!results) return std::unexpected(results.error());
      set.files.push_back({std::filesystem::path(path).filename().string(), std::move(*results)});
    }
    find_start(set);
  }
  if (auto ordered = order_history_sets(sets, order); !ordered) {
    return std::unexpected(ordered.error());
  }
  return sets;
}

std::expected<void, std::string> order_history_sets(std::vector<HistorySet>& sets,
                                                    HistoryOrder order) {
  if (order == HistoryOrder::Given) return {};
  // Each set is checked before the sort, since the sort dereferences `start`.
  for (const HistorySet& set : sets) {
    if (set.start) continue;
    return std::unexpected(fmt::format(
        "{}: {} no start time (environment.startTimeUtc), so the sets cannot be ordered by "
        "time: give them oldest first with --order given",
        kro_runtime::printable(set.path), set.folder ? "its results record" : "records"));
  }
  // Stable: sets that started in the same second keep the command line's order.
  std::ranges::stable_sort(sets, {}, [](const HistorySet& s) { return *s.start; });
  return {};
}

}  // namespace kro_compare
