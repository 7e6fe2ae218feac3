// The per-phase report line: problem size, schedule quality, program size and fingerprint, and
// the timing figures of the timed runs. It is printed only for a phase whose every run validated.
//
//   fmt::print("{}", report_line(problem, last_run, schedule_times, validation_median_ms));
//   // phase=3 transfers=6 destinations=8 initialHorizonCycles=373 horizonCycles=373 ...
//   //   reused=false rowFingerprint=cdb12b74e51efc35 invariants=PASS
#pragma once

#include <string>

#include "kro_codegen/exchange/physical_phase.hpp"
#include "kro_codegen/exchange/snapshot.hpp"
#include "report/phase_report.hpp"
#include "run/run_statistics.hpp"

namespace exchange_schedule_bench {

// The whole line, ending in a line feed. `problem` is the run's effective problem and `run` its
// result.
std::string report_line(const kro_codegen::exchange::ExchangeScheduleProblem& problem,
                        const kro_codegen::exchange::PhysicalExchangePhase& run,
                        const DurationSummary& schedule_codegen, double validation_median_ms);

// The line of figures already gathered.
std::string report_line(const PhaseReport& report);

}  // namespace exchange_schedule_bench
