// --csv: one row per phase with the report line's fields, the number of timed runs and the
// spread of the scheduling and validation times, under a header row of the JSON results' keys:
//
//   phase,transfers,...,rowFingerprint,invariants,timedRuns,scheduleCodegenMeanMs,...
//   3,6,8,373,373,70,303,0,47,9,0.152,0.158,0.171,0.171,0.021,false,cdb12b74e51efc35,PASS,3,...
//
// A run with --headroom adds the headroom line's own figures as the last columns (its keys, from
// `bestHorizonCycles` to `bestFingerprint`); without it the columns are absent. A run given
// --threads ends every row with a `threads` column, the count it ran with.
//
// Figures are written as the JSON results write them (milliseconds with full double precision,
// `true`/`false`); a figure that does not exist is an empty cell. No cell needs quoting. Like
// the JSON results, the file is created at start-up and appears at its path only on `publish`,
// after `finish` completed it, gzip-compressed when the path ends in ".gz".
//
//   auto csv = CsvExport::create("results.csv");
//   csv->add_phase(report, schedule_times, validation_times);   // per phase
//   csv->finish();
//   ... every output finished, the run a success ...
//   csv->publish();
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kro_runtime/output_stream.hpp"
#include "report/error_report.hpp"
#include "report/headroom_report.hpp"
#include "report/phase_report.hpp"

namespace exchange_schedule_bench {

class CsvExport {
 public:
  // Creates the temporary file; fails with "create {path}" and the operating-system error.
  // With `headroom`, every phase comes with its headroom analysis.
  // With `threads` (a run given --threads), a last column records the count on every row.
  static std::expected<CsvExport, ErrorReport> create(
      std::string path, bool headroom = false, std::optional<std::size_t> threads = std::nullopt);

  // Records one phase: its report figures, every timed run's durations, in run order, and its
  // headroom analysis when the run has one.
  void add_phase(const PhaseReport& report,
                 const std::vector<std::chrono::nanoseconds>& schedule_codegen,
                 const std::vector<std::chrono::nanoseconds>& validation,
                 const std::optional<HeadroomReport>& headroom = std::nullopt);

  // Writes the rows and moves the file to its path; fails with "write {path}".
  std::expected<void, ErrorReport> finish();
  // Puts the finished file at its path.
  std::expected<void, ErrorReport> publish();

 private:
  CsvExport(kro_runtime::OutputStream file, bool headroom, std::optional<std::size_t> threads)
      : file_(std::move(file)), headroom_(headroom), threads_(threads) {}

  kro_runtime::OutputStream file_;
  bool headroom_ = false;
  std::optional<std::size_t> threads_;
  std::vector<std::string> rows_;
};

}  // namespace exchange_schedule_bench
