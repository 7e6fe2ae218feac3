// --timeline: the finished schedule of the first timed run of every selected phase, as one JSON
// file in the Chrome trace-event format (the object form with a `traceEvents` array), which the
// Perfetto UI and chrome://tracing open directly.
//
// Layout of the file. One process per phase ("phase {id}", in run order). Per tile with
// activities, up to two threads: "tile {n} send" holds what its transmitter does (Send and
// PartnerBusy slices) and "tile {n} receive" its Receive slices, sorted by tile number, send
// before receive; tracks without slices are left out. A tile sends and receives at the same time,
// and validation guarantees that the slices of one track never overlap. Every activity is one
// complete event, named "{kind} {transfer}", on a time axis of cycles shown as microseconds, from
// its start to its end (`memory_end` is among its arguments). A flow arrow "transfer {t}" leads
// from every Send slice to each Receive slice of its transfer. The horizon, the greedy start's
// horizon and the endpoint lower bound are process-wide instant events; the horizon's arguments
// list the tiles whose programs end there. With --explain, a flow arrow "critical {step}: {reason}"
// (category "critical") leads from each holder's slice to the slice of the transfer it held, on
// the tile where it held it, after the phase's other events.
//
// Events are streamed into the file as they are made; only per-transfer indexes of the phase are
// held in memory. The file appears at its path only on `publish`, after `finish` completed it (see
// kro_runtime/atomic_file.hpp), gzip-compressed when the path ends in ".gz" (Perfetto opens such a
// file directly).
//
//   auto timeline = TimelineWriter::create("phases.trace.json", arguments.snapshot);
//   timeline->add_phase(effective_problem, first_timed_run);   // per phase, outside the clocks
//   timeline->finish();
//   ... every output finished, the run a success ...
//   timeline->publish();
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "kro_codegen/exchange/physical_phase.hpp"
#include "kro_codegen/exchange/snapshot.hpp"
#include "report/critical_report.hpp"
#include "report/error_report.hpp"

namespace exchange_schedule_bench {

class TimelineWriter {
 public:
  // Starts the document in a temporary file; fails with "create {path}" and the operating-system
  // error.
  static std::expected<TimelineWriter, ErrorReport> create(std::string path,
                                                           std::string_view snapshot);

  TimelineWriter(TimelineWriter&&) noexcept;
  TimelineWriter& operator=(TimelineWriter&&) noexcept;
  ~TimelineWriter();

  // Appends the process of one phase. `problem` is the run's effective problem (for the peer
  // tiles and addresses) and `run` a validated result of it. With `critical` (--explain), the
  // steps of the run's critical chain are joined by arrows too.
  void add_phase(const kro_codegen::exchange::ExchangeScheduleProblem& problem,
                 const kro_codegen::exchange::PhysicalExchangePhase& run,
                 const CriticalChain* critical = nullptr);

  // Appends the best schedule the --headroom search found for a phase, as the process
  // "phase {id} best", laid out like the phase's own.
  void add_best_phase(const kro_codegen::exchange::ExchangeScheduleProblem& problem,
                      const kro_codegen::exchange::PhysicalExchangePhase& best,
                      const CriticalChain* critical = nullptr);

  // Ends the document and moves it to its path; fails with "write {path}" and the operating-system
  // error of the first step that failed.
  std::expected<void, ErrorReport> finish();
  // Puts the finished file at its path.
  std::expected<void, ErrorReport> publish();

 private:
  struct State;
  explicit TimelineWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace exchange_schedule_bench
