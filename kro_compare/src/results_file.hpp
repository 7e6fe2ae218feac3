// Reading the results documents that `kro-tests --json` writes (format version 1): the settings and
// environment of the run and, per phase, every report figure, the raw schedule/codegen and
// validation times and the headroom analysis when the run had one.
//
//   auto base = read_results_file("base.json");
//   if (!base) fmt::print(stderr, "kro-compare: {}\n", base.error());
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// What a comparison needs to know of where a run was measured (the results' `environment`,
// which older documents lack).
struct ResultsEnvironment {
  std::string cpu_model;
  std::string build_type;
  std::string source_revision;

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
  std::optional<HeadroomSettings> headroom_settings;  // only when the run had --headroom
  std::optional<ResultsEnvironment> environment;
  std::vector<PhaseResult> phases;  // in run order, phase IDs distinct
  double total_ms = 0;

  bool operator==(const ResultsFile&) const = default;
};

// Parses and checks one document against the documented schema. Errors name the first problem:
// not JSON (with the byte offset), an unsupported format version, a missing or mistyped field
// (with its place, such as "phaseReports[2].horizonCycles"), a value out of its range (negative
// milliseconds, a fingerprint that is not 16 hex digits, a cycle count beyond 32 bits), figures
// that disagree with the runs they summarise (the medians of `scheduleCodegenMs` and
// `validationMs`) or with each other, an empty run list or a repeated phase ID. Fields it does
// not know are skipped, so documents with later optional additions read as well. Nesting depth is
// not limited by the stack: the parse is iterative.
std::expected<ResultsFile, std::string> parse_results(std::string_view text);

// Reads and parses a file, plain or gzip-compressed (whatever its name); errors start with the
// path.
std::expected<ResultsFile, std::string> read_results_file(const std::string& path);

}  // namespace kro_compare
