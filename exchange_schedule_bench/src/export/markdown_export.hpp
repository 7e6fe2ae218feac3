// --markdown: the phases' figures as a Markdown table to paste into a review, under one line that
// says what was run and where:
//
//   **kro-tests 0.1.0** on `examples/three_phases.json` (warmup=1 iterations=5), revision
//   043d803…, RelWithDebInfo, g++ 12.2.0; AMD EPYC 7B13, 2 logical cores, Linux 6.1.0-18-amd64,
//   load 0.52; started 2026-12-12T23:04:05Z
//
//   | phase | transfers | horizonCycles | ... | scheduleCodegenMedianMs | 95% CI | CV | ... |
//   |---:|---:|---:|...|
//   | 0 | 300 | 10275 | ... | 4.215 | 4.102–4.377 | 2.1% | ... |
//
// One row per phase, in run order; milliseconds with three decimals as on the report line, an
// interval or deviation that does not exist as "–". A --headroom run also names its budget and
// seed in the first line and ends each row with the best horizon, the tight bound and the
// remaining gap. The file is always plain text (a table is pasted, not unpacked), written like
// the other outputs: created at start-up, in place at its path only on `publish`, after `finish`
// completed it.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "export/results_json.hpp"
#include "kro_runtime/output_stream.hpp"
#include "report/error_report.hpp"
#include "report/headroom_report.hpp"
#include "report/phase_report.hpp"
#include "run/run_environment.hpp"

namespace exchange_schedule_bench {

class MarkdownExport {
 public:
  // Creates the temporary file; fails with "create {path}" and the operating-system error.
  static std::expected<MarkdownExport, ErrorReport> create(std::string path, RunSettings settings,
                                                           RunEnvironment environment);

  // `headroom`: the phase's headroom analysis, which every phase of a --headroom run has.
  void add_phase(const PhaseReport& report,
                 const std::vector<std::chrono::nanoseconds>& schedule_codegen,
                 const std::vector<std::chrono::nanoseconds>& validation,
                 const std::optional<HeadroomReport>& headroom = std::nullopt);

  // Writes the text and moves the file to its path; fails with "write {path}".
  std::expected<void, ErrorReport> finish();
  // Puts the finished file at its path.
  std::expected<void, ErrorReport> publish();

 private:
  MarkdownExport(kro_runtime::OutputStream file, std::string title, bool headroom)
      : file_(std::move(file)), title_(std::move(title)), headroom_(headroom) {}

  kro_runtime::OutputStream file_;
  std::string title_;
  bool headroom_ = false;  // the run has --headroom: three more columns
  std::vector<std::string> rows_;
};

}  // namespace exchange_schedule_bench
