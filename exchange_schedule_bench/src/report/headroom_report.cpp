/*
 * Searches for a better schedule of one phase, validates it, and formats the comparison with the
 * phase's own result as one line. Figures already measured come from the phase report, the rest
 * from the analysis. The winning schedule is returned beside the report, so callers can use it
 * after the line is printed.
 */
#include "report/headroom_report.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "kro_codegen/exchange/validate.hpp"
#include "report/row_fingerprint.hpp"
#include "run/milliseconds.hpp"

namespace exchange_schedule_bench {

std::expected<HeadroomRun, ErrorReport> run_headroom(
    std::uint16_t tile_count, const kro_codegen::exchange::ExchangeScheduleProblem& problem,
    const PhaseReport& phase, const kro_codegen::exchange::HeadroomOptions& options) {
  // The clock brackets the search alone, which keeps validation and fingerprinting out of the
  // reported search time.
  const auto started = std::chrono::steady_clock::now();
  auto analysis = kro_codegen::exchange::analyze_headroom(tile_count, problem, options);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (!analysis) return std::unexpected(ErrorReport(analysis.error().display()));
  // Validation comes before any result is filled in, so an invalid schedule leaves through the
  // error path and never yields a report.
  if (auto valid =
          kro_codegen::exchange::validate_exchange_schedule(tile_count, problem, analysis->best);
      !valid) {
    return std::unexpected(ErrorReport(valid.error().display()));
  }
  HeadroomRun run;
  HeadroomReport& r = run.report;
  r.phase = phase.phase;
  r.horizon = phase.horizon;
  r.best_horizon = analysis->best_horizon;
  r.tight_lower_bound = analysis->bound.cycles;
  r.endpoint_lower_bound = phase.endpoint_lower_bound;
  // A bound above a schedule is a fault the tests look for; the line shows 0 rather than wrap.
  r.remaining_gap = r.best_horizon > r.tight_lower_bound ? r.best_horizon - r.tight_lower_bound : 0;
  r.candidates = analysis->candidates;
  r.improvements = analysis->improvements;
  r.search_ms = milliseconds(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
  // The fingerprint must be taken before the next statement moves the schedule, and its programs
  // with it, out of the analysis.
  r.best_fingerprint = row_fingerprint(analysis->best.programs);
  run.best = std::move(analysis->best);
  return run;
}

std::string headroom_line(const HeadroomReport& report) {
  // PASS is fixed text, not a checked value: it holds for reports from run_headroom, which returns
  // an error when validation fails. The fingerprint is padded with zeros to 16 hex digits.
  return fmt::format(
      "headroom phase={} horizonCycles={} bestHorizonCycles={} tightLowerBoundCycles={} "
      "endpointLowerBoundCycles={} remainingGapCycles={} candidates={} improvements={} "
      "searchMs={:.3f} bestFingerprint={:016x} invariants=PASS\n",
      report.phase, report.horizon, report.best_horizon, report.tight_lower_bound,
      report.endpoint_lower_bound, report.remaining_gap, report.candidates, report.improvements,
      report.search_ms, report.best_fingerprint);
}

}  // namespace exchange_schedule_bench
