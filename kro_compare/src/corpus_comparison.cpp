/*
 * Pairs the result files of two folders by name, compares each pair, and condenses the outcome
 * into corpus-wide figures. read_results_folder supplies one side at a time and refuses names that
 * would collide; compare_corpus depends on that uniqueness when it walks both sorted sides in
 * step. A first pass builds the file pairs and their failures. A second pass over the finished
 * pairs counts phases, collects ratios and records each phase by index, and only then are the
 * phases ranked and the geometric mean taken.
 */
#include "corpus_comparison.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <tuple>

#include "kro_runtime/os_error.hpp"
#include "kro_runtime/printable.hpp"

namespace kro_compare {
namespace {

// Puts the file name before each failure, since a phase number alone is ambiguous across a corpus.
void add_failures(CorpusComparison& corpus, const FilePairComparison& pair) {
  for (const std::string& failure : pair.comparison.failures) {
    corpus.failures.push_back(fmt::format("{}: {}", pair.name, failure));
  }
}

// Adds one compared phase to the totals. Growth and shrinkage are summed separately so that they
// cannot cancel out: +7 in one phase and -7 in another give 7 grown and 7 shrunk cycles. Each
// subtraction runs only in the direction that cannot wrap below zero.
void count_phase(CorpusSummary& summary, const PhaseComparison& phase) {
  ++summary.phases_compared;
  const std::uint64_t base = phase.base.horizon_cycles;
  const std::uint64_t fresh = phase.fresh.horizon_cycles;
  if (fresh > base) {
    ++summary.horizons_grown;
    summary.grown_cycles += fresh - base;
  } else if (fresh < base) {
    ++summary.horizons_shrunk;
    summary.shrunk_cycles += base - fresh;
  }
  if (phase.base.row_fingerprint != phase.fresh.row_fingerprint) ++summary.fingerprints_changed;
  switch (phase.speed.verdict) {
    case SpeedVerdict::Slower:
      ++summary.slower;
      break;
    case SpeedVerdict::Faster:
      ++summary.faster;
      break;
    case SpeedVerdict::NoSignificantChange:
      ++summary.no_significant_change;
      break;
    case SpeedVerdict::TooFewSamples:
      ++summary.too_few_samples;
      break;
  }
}

// The interval comes from the individual runs, while the estimate is replaced by the ratio of the
// reported medians. A base of 1.234 ms and a new median of 1.100 ms give about 0.891. Returns
// nothing when the ratio could not be used in a logarithm or its interval is not finite.
std::optional<RatioInterval> phase_ratio(const PhaseComparison& phase) {
  const PhaseResult& base = phase.base;
  const PhaseResult& fresh = phase.fresh;
  // Both the reported base median and the one recomputed from the runs must be above 0, and both
  // sides need runs. The reported one is the divisor below.
  if (base.schedule_codegen_median_ms <= 0 || base.schedule_codegen_ms.empty() ||
      fresh.schedule_codegen_ms.empty() || median_run(base.schedule_codegen_ms) <= 0) {
    return std::nullopt;
  }
  RatioInterval ratio = median_ratio_interval(base.schedule_codegen_ms, fresh.schedule_codegen_ms);
  // The point estimate is the ratio of the medians the reports give.
  ratio.estimate = fresh.schedule_codegen_median_ms / base.schedule_codegen_median_ms;
  // Extreme but valid medians: a ratio of 0 or infinity has no logarithm for the mean.
  const bool usable = std::isfinite(ratio.estimate) && ratio.estimate > 0 &&
                      std::isfinite(ratio.low) && std::isfinite(ratio.high);
  if (!usable) return std::nullopt;
  return ratio;
}

// Files are matched by name with a ".gz" ending set aside: x.json.gz holds the same results as
// x.json, compressed.
std::string_view match_key(std::string_view name) {
  // Drops only the last three characters, so "x.json.gz" becomes "x.json". The result is a view
  // into the argument and must not outlive it.
  return name.ends_with(".json.gz") ? name.substr(0, name.size() - 3) : name;
}

}  // namespace

// Takes both sides by value because it sorts them and may overwrite a snapshot name; the caller's
// copies stay as they were.
CorpusComparison compare_corpus(std::vector<NamedResults> base, std::vector<NamedResults> fresh,
                                const CompareOptions& options) {
  const auto by_name = [](const NamedResults& a, const NamedResults& b) {
    return match_key(a.name) < match_key(b.name);
  };
  std::ranges::sort(base, by_name);
  std::ranges::sort(fresh, by_name);

  CorpusComparison corpus;
  CorpusSummary& summary = corpus.summary;
  auto b = base.begin();
  auto f = fresh.begin();
  while (b != base.end() || f != fresh.end()) {
    // A merge of two sorted lists: the smaller key has no partner and is one-sided, equal keys
    // form a pair. With a and c in base and b and c in new, a is only in base, b only in new, and
    // c is compared. This works only while both sides are sorted by the same key.
    if (f == fresh.end() || (b != base.end() && match_key(b->name) < match_key(f->name))) {
      corpus.only_base_files.push_back(kro_runtime::printable(b->name));
      summary.phases_only_base += b->results.phases.size();
      ++b;
    } else if (b == base.end() || match_key(f->name) < match_key(b->name)) {
      corpus.only_new_files.push_back(kro_runtime::printable(f->name));
      summary.phases_only_new += f->results.phases.size();
      ++f;
    } else {
      // Sweeps of two copies of a corpus name their snapshots in different folders; the same
      // snapshot name is the same snapshot, not a difference in the settings.
      if (std::filesystem::path(b->results.snapshot).filename() ==
          std::filesystem::path(f->results.snapshot).filename()) {
        // Must happen before compare, which would otherwise see two different snapshot paths.
        f->results.snapshot = b->results.snapshot;
      }
      FilePairComparison& pair = corpus.files.emplace_back();
      pair.name = kro_runtime::printable(b->name);
      pair.comparison = compare(b->results, f->results, options);
      summary.phases_only_base += pair.comparison.only_base.size();
      summary.phases_only_new += pair.comparison.only_new.size();
      add_failures(corpus, pair);
      ++b;
      ++f;
    }
  }

  std::vector<double> ratios;
  for (std::size_t file = 0; file < corpus.files.size(); ++file) {
    const auto& phases = corpus.files[file].comparison.phases;
    for (std::size_t index = 0; index < phases.size(); ++index) {
      const PhaseComparison& phase = phases[index];
      count_phase(summary, phase);
      CorpusPhase& entry = corpus.phases.emplace_back();
      entry.file = file;
      entry.phase = index;
      entry.ratio = phase_ratio(phase);
      // A base median of 0 is left out of this count, as no ratio could be expected there.
      if (!entry.ratio && phase.base.schedule_codegen_median_ms > 0) ++summary.ratios_out_of_range;
      // Cast before subtracting, so that a shrunk horizon becomes a negative number instead of
      // wrapping around.
      entry.horizon_change = static_cast<std::int64_t>(phase.fresh.horizon_cycles) -
                             static_cast<std::int64_t>(phase.base.horizon_cycles);
      if (entry.ratio) ratios.push_back(entry.ratio->estimate);
    }
  }
  summary.ratios = ratios.size();
  if (!ratios.empty()) summary.geometric_mean = geometric_mean_interval(ratios);

  // Worst first; the file and phase indexes make the order total.
  std::ranges::sort(corpus.phases, [](const CorpusPhase& x, const CorpusPhase& y) {
    // Usable ratios are above 0, so -1 places a phase without one behind all others of equal
    // horizon change.
    const double x_ratio = x.ratio ? x.ratio->estimate : -1;
    const double y_ratio = y.ratio ? y.ratio->estimate : -1;
    // Negated keys turn the ascending sort into largest first: changes of +7 and -3 become -7 and
    // 3, so the growth leads.
    return std::tuple(-x.horizon_change, -x_ratio, x.file, x.phase) <
           std::tuple(-y.horizon_change, -y_ratio, y.file, y.phase);
  });

  const bool checks_requested = options.fail_on_horizon_growth ||
                                options.fail_on_fingerprint_change ||
                                options.fail_on_slowdown_percent.has_value();
  // Without this, two corpora with nothing in common would produce no failure and look like a
  // pass.
  if (checks_requested && summary.phases_compared == 0) {
    corpus.failures.push_back("no phase is present on both sides, so no check could pass");
  }
  return corpus;
}

// Stops at the first problem and returns its message, so a caller gets either all the results or
// none. The folder's own entries are looked at, not those of subfolders.
std::expected<std::vector<NamedResults>, std::string> read_results_folder(
    const std::string& folder, const ResultsLimits& limits) {
  namespace fs = std::filesystem;
  const std::string shown_folder = kro_runtime::printable(folder);
  std::error_code error;
  std::vector<std::string> names;
  // The error_code forms do not throw. A failed open or step ends the loop just as the end of the
  // listing does, so the check after the loop is what tells them apart.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    // Compressed results (kro-tests --json x.json.gz) count as well.
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".json") && !name.ends_with(".json.gz")) continue;
    // What a results name stands for must be read: an entry that cannot be looked at (a link
    // loop, a dangling link, no permission) is a read error of that entry, never skipped.
    std::error_code status_error;
    const fs::file_status status = it->status(status_error);
    if (status_error || !fs::exists(status)) {
      // An entry can be reported as absent without an error code; ENOENT then supplies the reason
      // for the message.
      const int code = status_error ? status_error.value() : ENOENT;
      return std::unexpected(fmt::format("{}: cannot read {}: {}", shown_folder,
                                         kro_runtime::printable(name),
                                         kro_runtime::os_error_text(code)));
    }
    // Directories and other special entries are passed over even when their name ends like a
    // results file.
    if (fs::is_regular_file(status)) names.push_back(name);
  }
  if (error) {
    return std::unexpected(fmt::format("{}: cannot list: {}", shown_folder,
                                       kro_runtime::os_error_text(error.value())));
  }
  // The full name breaks ties between equal keys, so x.json comes before x.json.gz and the message
  // below does not depend on the order of the listing.
  std::ranges::sort(names, [](const std::string& a, const std::string& b) {
    return std::pair(match_key(a), a) < std::pair(match_key(b), b);
  });
  // Equal keys are neighbours after the sort, so comparing each name with the one before it finds
  // every clash.
  for (std::size_t i = 1; i < names.size(); ++i) {
    if (match_key(names[i]) == match_key(names[i - 1])) {
      return std::unexpected(fmt::format("{}: {} and {} are results of the same name: keep one",
                                         shown_folder, kro_runtime::printable(names[i - 1]),
                                         kro_runtime::printable(names[i])));
    }
  }
  std::vector<NamedResults> files;
  for (const std::string& name : names) {
    auto results = read_results_file((fs::path(folder) / name).string(), limits);
    if (!results) return std::unexpected(results.error());
    files.push_back({name, std::move(*results)});
  }
  return files;
}

}  // namespace kro_compare
