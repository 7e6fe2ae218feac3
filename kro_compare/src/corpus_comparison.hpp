// Comparing two corpora of results, such as two folders that scripts/sweep.sh filled before and
// after a change: files are matched by name, and each pair is compared phase by phase as two
// files are (`compare`), with the same checks. On top come the corpus figures: phases compared
// and missing, horizons grown and shrunk, fingerprint changes, speed verdicts, and the geometric
// mean of the per-phase median-time ratios (new / base) with a 95% bootstrap interval.
//
//   const CorpusComparison c = compare_corpus(base_files, new_files, options);
//   fmt::print("{}", render_corpus_text(c, "base/", "new/"));
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bootstrap.hpp"
#include "comparison.hpp"
#include "results_file.hpp"

namespace kro_compare {

struct NamedResults {
  std::string name;  // the file name, which matches it with the other side
  ResultsFile results;
};

struct FilePairComparison {
  std::string name;  // as printed: control characters and invalid UTF-8 escaped
  Comparison comparison;
};

// One phase present on both sides.
struct CorpusPhase {
  std::size_t file = 0;   // index into CorpusComparison::files
  std::size_t phase = 0;  // index into that file's comparison.phases
  // new / base median time with its interval from the runs; absent when the base median is 0 or
  // the ratio or its interval is 0 or beyond the range of a double.
  std::optional<RatioInterval> ratio;
  std::int64_t horizon_change = 0;  // new − base cycles
};

struct CorpusSummary {
  std::size_t phases_compared = 0;
  std::size_t phases_only_base = 0;  // in files on both sides, and every phase of a base-only file
  std::size_t phases_only_new = 0;
  std::size_t horizons_grown = 0;
  std::uint64_t grown_cycles = 0;
  std::size_t horizons_shrunk = 0;
  std::uint64_t shrunk_cycles = 0;
  std::size_t fingerprints_changed = 0;
  std::size_t slower = 0;
  std::size_t faster = 0;
  std::size_t no_significant_change = 0;
  std::size_t too_few_samples = 0;
  std::size_t ratios = 0;  // phases with a median-time ratio
  // Phases with a positive base median whose ratio is still not a number one can use.
  std::size_t ratios_out_of_range = 0;
  // Over the phases with a ratio; absent when there is none.
  std::optional<RatioInterval> geometric_mean;
};

struct CorpusComparison {
  std::vector<FilePairComparison> files;     // matched by name, in name order
  std::vector<std::string> only_base_files;  // names as printed, like FilePairComparison's
  std::vector<std::string> only_new_files;
  // Every compared phase, worst first: horizon growth (largest first), then the median-time
  // ratio (largest first, phases without one last), then file name and phase order.
  std::vector<CorpusPhase> phases;
  CorpusSummary summary;
  // One line per failed check: "{file}: phase {id}: ...", in file and phase order.
  std::vector<std::string> failures;
};

// The sides in any order; names are unique on each side.
CorpusComparison compare_corpus(std::vector<NamedResults> base, std::vector<NamedResults> fresh,
                                const CompareOptions& options);

// Reads every `*.json` and `*.json.gz` file directly in `folder`, in name order; x.json and
// x.json.gz are one name (compare_corpus matches them), so a folder may not hold both. Errors start
// with the path of the folder or of the file that cannot be read.
std::expected<std::vector<NamedResults>, std::string> read_results_folder(
    const std::string& folder, const ResultsLimits& limits = {});

}  // namespace kro_compare
