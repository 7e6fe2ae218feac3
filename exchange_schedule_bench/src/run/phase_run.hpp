// The per-phase benchmark procedure: mode preparations, warm-up runs, timed runs with validation
// and run comparison, the tile dump and the report line.
//
// Flow of one phase: [relocate] -> warm-up (perform_run, validate) x warmup -> timed runs:
// clock, perform_run, clock, validate, clock, compare with the first -> [tile dump after the
// first] -> report line after the last.
#pragma once

#include <expected>

#include "cli/arguments.hpp"
#include "kro_codegen/exchange/snapshot.hpp"
#include "report/error_report.hpp"

namespace exchange_schedule_bench {

class CsvExport;
class MarkdownExport;
class ResultsJson;
class TimelineWriter;

// Optional outputs of the phases besides their lines (--timeline, --json, --csv, --markdown);
// all are written outside the timed regions.
struct PhaseOutputs {
  TimelineWriter* timeline = nullptr;  // gets the first timed run after the phase's last run
  ResultsJson* results = nullptr;      // gets the report figures and every run's durations
  CsvExport* csv = nullptr;            // the same
  MarkdownExport* markdown = nullptr;  // the same
};

// Runs one selected phase and prints its dump (with --dump-tile) and report line. The first
// failure of a run, a validation, the comparison, relocation or the dump ends it. On a terminal
// a progress line on standard error shows how a long phase advances, and a warning follows the
// report line when the timings look noisy. Timed runs continue past `iterations` until their
// scheduling time reaches --min-time, when given.
std::expected<void, ErrorReport> run_phase(
    const Arguments& arguments, const kro_codegen::exchange::ExchangeScheduleSnapshot& snapshot,
    const kro_codegen::exchange::ExchangeScheduleProblem& problem, PhaseOutputs outputs = {});

}  // namespace exchange_schedule_bench
