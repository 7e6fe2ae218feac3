// Reading the results documents that `kro-tests --json` writes (format version 1): the settings and
// environment of the run and, per phase, every report figure, the raw schedule/codegen and
// validation times and the headroom analysis when the run had one.
//
//   auto base = read_results_file("base.json");
//   if (!base) fmt::print(stderr, "kro-compare: {}\n", base.error());
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kro_runtime/json_tree.hpp"

namespace kro_compare {

// The `headroom` object of a phase run with kro-tests --headroom.
struct HeadroomResult {
  std::uint64_t best_horizon_cycles = 0;
  std::uint64_t tight_lower_bound_cycles = 0;
  std::uint64_t remaining_gap_cycles = 0;

  bool operator==(const HeadroomResult&) const = default;
};

struct PhaseResult {
  std::uint32_t phase = 0;
  std::uint64_t transfers = 0;
  std::uint64_t destinations = 0;
  std::uint64_t initial_horizon_cycles = 0;
  std::uint64_t horizon_cycles = 0;
  std::uint64_t endpoint_lower_bound_cycles = 0;
  std::uint64_t lower_bound_gap_cycles = 0;
  std::uint64_t neighborhood_improvements = 0;
  std::uint64_t row_words = 0;
  std::uint64_t maximum_row_words = 0;
  double schedule_codegen_min_ms = 0;
  double schedule_codegen_median_ms = 0;
  double schedule_codegen_p95_ms = 0;
  double schedule_codegen_max_ms = 0;
  bool reused = false;
  std::string row_fingerprint;              // 16 lower-case hex digits
  std::vector<double> schedule_codegen_ms;  // every timed run, in run order
  // Absent from hand-made documents; kro-tests always writes both.
  std::optional<double> validation_median_ms;
  std::vector<double> validation_ms;       // every timed run's validation, in run order
  std::optional<HeadroomResult> headroom;  // only when the run had --headroom

  bool operator==(const PhaseResult&) const = default;
};

// What a comparison needs to know of where and when a run was measured (the results'
// `environment`, which older documents lack).
struct ResultsEnvironment {
  std::string cpu_model;
  std::string build_type;
  std::string source_revision;
  // When the run started and how busy the machine was then: read when they have the form
  // kro-tests writes ("2026-12-12T23:04:05Z"; three numbers of at least 0), otherwise left out,
  // since documents that hold something else there read as well as they always did.
  std::string start_time_utc;
  std::optional<std::array<double, 3>> load_average;  // over 1, 5 and 15 minutes

  bool operator==(const ResultsEnvironment&) const = default;
};

// The budget and seed of a run with kro-tests --headroom (`headroomCandidates`, `headroomSeed`).
struct HeadroomSettings {
  std::uint64_t candidates = 0;
  std::uint64_t seed = 0;

  bool operator==(const HeadroomSettings&) const = default;
};

struct ResultsFile {
  std::string version;  // of kro-tests
  std::string snapshot;
  std::uint64_t tiles = 0;
  std::uint64_t warmup = 0;
  std::uint64_t iterations = 0;
  bool repeat_aware = true;
  bool select_widths = false;
  bool replay_cache = false;
  std::uint64_t relocate_by = 0;
  std::optional<double> min_time_seconds;             // --min-time, absent when null
  std::optional<HeadroomSettings> headroom_settings;  // only when the run had --headroom
  std::uint64_t threads = 1;  // --threads; files of runs without it ran on one thread
  std::optional<ResultsEnvironment> environment;
  std::vector<PhaseResult> phases;  // in run order, phase IDs distinct
  double total_ms = 0;

  bool operator==(const ResultsFile&) const = default;
};

// How much of a results file is read at most: decompressed bytes and open arrays and objects.
// Far above any real results file (a million runs of a phase take about 40 MB).
inline constexpr std::uint64_t kDefaultMaxInputBytes = std::uint64_t{1} << 30;
// The reader's counters are 32-bit: a larger file is beyond what it can read safely.
inline constexpr std::uint64_t kMaxInputBytesLimit = (std::uint64_t{1} << 31) - 1;
// Nesting is read without recursion; the bound keeps a hostile file's bookkeeping small.
inline constexpr std::size_t kMaxDepthLimit = 100000;
struct ResultsLimits {
  std::uint64_t max_bytes = kDefaultMaxInputBytes;
  std::size_t max_depth = kro_runtime::kDefaultJsonDepth;
};

// Parses and checks one document against the documented schema. Errors name the first problem:
// not JSON (with the byte offset), an unsupported format version, a missing or mistyped field
// (with its place, such as "phaseReports[2].horizonCycles"), a value out of its range (negative
// milliseconds, a fingerprint that is not 16 hex digits, a cycle count beyond 32 bits), figures
// that disagree with the runs they summarise (the medians of `scheduleCodegenMs` and
// `validationMs`, `timedRuns`, `iterations`) or with each other (the headroom figures), an empty
// run list or a repeated phase ID; a key given twice, a byte order mark, anything after the
// document, nesting deeper than the limit. Fields it does not know are skipped, so documents with
// later optional additions read as well. Every number is read exactly.
std::expected<ResultsFile, std::string> parse_results(std::string_view text,
                                                      const ResultsLimits& limits = {});

// Reads and parses a file, plain or gzip-compressed (whatever its name), through a bounded buffer
// and no further than `limits`; errors start with the path.
std::expected<ResultsFile, std::string> read_results_file(const std::string& path,
                                                          const ResultsLimits& limits = {});

}  // namespace kro_compare
