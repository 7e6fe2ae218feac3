// The sets of a history (`kro-compare --history SET...`): each a results file or a folder of them,
// such as the folder a nightly sweep fills per revision, read as the two-set comparison reads them
// (folders with read_results_folder, `.json.gz` included) and put in the order they were
// measured: by the earliest `environment.startTimeUtc` of each set, or as given.
//
//   auto sets = read_history_sets({"results/a1", "results/b2"}, HistoryOrder::StartTime, limits);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "corpus_comparison.hpp"
#include "results_file.hpp"

namespace kro_compare {

enum class HistoryOrder { StartTime, Given };

struct HistorySet {
  std::string path;  // as given
  bool folder = false;
  std::vector<NamedResults> files;    // a folder's in name order; a file's alone
  std::optional<std::int64_t> start;  // the earliest start of its results, seconds since 1970
  std::string start_time;             // the same as recorded, "2026-12-12T23:04:05Z"
};

// Errors name the path: fewer than two sets, files and folders mixed, a folder without results,
// results that cannot be read, and (ordered by time) results that record no start time.
std::expected<std::vector<HistorySet>, std::string> read_history_sets(
    const std::vector<std::string>& paths, HistoryOrder order, const ResultsLimits& limits);

// Puts read sets in order; the error names a set without a start time when ordering by time.
std::expected<void, std::string> order_history_sets(std::vector<HistorySet>& sets,
                                                    HistoryOrder order);

}  // namespace kro_compare
