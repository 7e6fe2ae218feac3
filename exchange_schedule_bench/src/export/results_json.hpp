// --json: the run's results as one JSON document, for scripts and for `kro-compare`.
//
// The document (format version 1; keys of the header and report lines keep their names):
//
//   {"formatVersion": 1, "tool": "kro-tests", "version": "0.1.0",
//    "snapshot": "...", "tiles": 1472, "phases": 3, "warmup": 1, "iterations": 5,
//    "repeatAware": true, "selectWidths": false, "replayCache": false, "relocateBy": 0,
//    "phaseReports": [{"phase": 0, "transfers": 140, ... every report-line key ...,
//                      "rowFingerprint": "2272807117bdae4d", "invariants": "PASS",
//                      "scheduleCodegenMs": [...], "validationMs": [...],
//                      "timedRuns": 5, "scheduleCodegenMeanMs": ..., ... (spread_fields.hpp)}],
//    "totalMs": 123.4}
//
// Besides, "minTimeSeconds" (--min-time, or null) after "relocateBy"; with --headroom,
// "headroomCandidates" and "headroomSeed" after it; and "environment" (see run_environment.hpp)
// before "phaseReports". With --explain, each phase report ends with a "critical" array (one
// object per step of the chain, under the keys of its line, heldBy null for none), before its
// "headroom" object, which has one of its own for the best schedule. A path ending in ".gz" gets
// the document gzip-compressed.
//
// Millisecond figures are written with full double precision (the report line rounds them to
// three decimals); the two lists hold every timed run's figures in run order. The file is
// created when the run starts and appears at its path, complete, only on `publish`, after `finish`
// completed it.
//
//   auto results = ResultsJson::create("results.json", settings, capture_run_environment());
//   results->add_phase(report, schedule_times, validation_times);   // per phase
//   results->finish(total_ms);
//   ... every output finished, the run a success ...
//   results->publish();
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kro_runtime/output_stream.hpp"
#include "report/critical_report.hpp"
#include "report/error_report.hpp"
#include "report/headroom_report.hpp"
#include "report/phase_report.hpp"
#include "report/spread_statistics.hpp"
#include "run/run_environment.hpp"

namespace exchange_schedule_bench {

inline constexpr int kResultsFormatVersion = 1;

// The settings of the header line, and the modes that change what a phase run measures.
struct RunSettings {
  std::string snapshot;
  std::uint16_t tiles = 0;
  std::size_t phases = 0;
  std::size_t warmup = 0;
  std::size_t iterations = 0;
  bool repeat_aware = true;
  bool select_widths = false;
  bool replay_cache = false;
  std::uint32_t relocate_by = 0;
  std::optional<double> min_time_seconds;
  // --headroom and --headroom-seed: written only for a run that has the analysis, so that a
  // headroom figure can be traced to the budget and seed that gave it.
  std::optional<std::size_t> headroom_candidates;
  std::uint64_t headroom_seed = 0;
  // --threads, resolved to a count: written only when given, so a default run's files are as
  // they always were; a reader takes a file without it as one thread.
  std::optional<std::size_t> threads;
};

class ResultsJson {
 public:
  // Creates the temporary file; fails with "create {path}" and the operating-system error.
  static std::expected<ResultsJson, ErrorReport> create(std::string path, RunSettings settings,
                                                        RunEnvironment environment);

  // Records one phase: its report figures and every timed run's durations, in run order.
  void add_phase(const PhaseReport& report,
                 const std::vector<std::chrono::nanoseconds>& schedule_codegen,
                 const std::vector<std::chrono::nanoseconds>& validation);

  // Records the --headroom figures of the phase added last; written as its `headroom` object.
  void add_headroom(const HeadroomReport& headroom);

  // Records the --explain chain of the phase added last, and of its --headroom best schedule;
  // written as its `critical` array and its `headroom` object's.
  void add_critical(const CriticalChain& chain);
  void add_best_critical(const CriticalChain& chain);

  // Writes the document with the total time and moves it to its path. Fails with "write {path}"
  // and the operating-system error of the first step that failed.
  std::expected<void, ErrorReport> finish(double total_ms);
  // Puts the finished file at its path.
  std::expected<void, ErrorReport> publish();

 private:
  struct Phase {
    PhaseReport report;
    std::vector<double> schedule_codegen_ms;
    std::vector<double> validation_ms;
    SpreadStatistics schedule_codegen_spread;
    SpreadStatistics validation_spread;
    std::optional<HeadroomReport> headroom;
    std::optional<CriticalChain> critical;
    std::optional<CriticalChain> critical_best;
  };

  ResultsJson(kro_runtime::OutputStream file, RunSettings settings, RunEnvironment environment)
      : file_(std::move(file)),
        settings_(std::move(settings)),
        environment_(std::move(environment)) {}

  kro_runtime::OutputStream file_;
  RunSettings settings_;
  RunEnvironment environment_;
  std::vector<Phase> phases_;
};

}  // namespace exchange_schedule_bench
