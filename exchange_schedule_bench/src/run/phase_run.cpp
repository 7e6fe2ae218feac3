/*
 * Runs one phase from preparation to reporting. An optional cache fill and relocation settle the
 * problem to schedule, warm-up runs follow, and then timed runs repeat until the run budget is
 * satisfied. Each result is validated, and each later timed run must reproduce the first one's
 * schedule. The last timed run supplies the report line and the optional chain and headroom
 * analyses, whose results go to whichever outputs are present. The timeline is written last, from
 * the first timed run. The first error ends the phase.
 */
#include "run/phase_run.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include "export/csv_export.hpp"
#include "export/markdown_export.hpp"
#include "export/results_json.hpp"
#include "export/timeline_writer.hpp"
#include "kro_codegen/exchange/validate.hpp"
#include "kro_runtime/standard_output.hpp"
#include "report/critical_report.hpp"
#include "report/headroom_report.hpp"
#include "report/noise_warning.hpp"
#include "report/report_line.hpp"
#include "report/spread_statistics.hpp"
#include "report/tile_dump.hpp"
#include "run/progress_line.hpp"
#include "run/relocation.hpp"
#include "run/run_budget.hpp"
#include "run/run_statistics.hpp"
#include "run/single_run.hpp"

namespace exchange_schedule_bench {
namespace {

using kro_codegen::exchange::ExchangeLoweringError;
using kro_codegen::exchange::ExchangeScheduleProblem;
using kro_codegen::exchange::PhysicalExchangePhase;
using Clock = std::chrono::steady_clock;

// The returned std::unexpected converts to the caller's std::expected, so call sites can return it
// directly.
std::unexpected<ErrorReport> failure(const ExchangeLoweringError& error) {
  return std::unexpected(ErrorReport(error.display()));
}

}  // namespace

// Pointers in outputs may be null, which switches that output off. An error in the later analyses
// returns after the report line has been printed and the phase added to outputs.results, but
// before the CSV, Markdown and timeline outputs receive it.
std::expected<void, ErrorReport> run_phase(
    const Arguments& arguments, const kro_codegen::exchange::ExchangeScheduleSnapshot& snapshot,
    const ExchangeScheduleProblem& snapshot_problem, PhaseOutputs outputs) {
  const std::uint16_t tile_count = snapshot.tile_count;
  ProgressLine progress(stderr, ProgressLine::wanted(), snapshot_problem.phase, Clock::now());

  // Mode preparations: the phase's recipe cache, filled once before timing with --replay-cache
  // (that run is validated but never timed), then the relocated copy.
  kro_codegen::exchange::reuse::ExchangeScheduleCache cache;
  // Runs get the cache only with select_widths, and null otherwise. The cache is local to this
  // call, so warm-up and timed runs share it but phases do not.
  kro_codegen::exchange::reuse::ExchangeScheduleCache* const recipes =
      arguments.select_widths ? &cache : nullptr;
  if (arguments.replay_cache) {
    // Filled from the snapshot's own problem, before any relocation, so with relocate_by set the
    // runs below ask for a moved copy of what was cached. The result is checked against the
    // problem returned with it.
    const auto populated = cache.schedule_problem(tile_count, snapshot_problem);
    if (!populated) return failure(populated.error());
    const auto valid = kro_codegen::exchange::validate_exchange_schedule(
        tile_count, populated->first, populated->second);
    if (!valid) return failure(valid.error());
  }

  std::optional<ExchangeScheduleProblem> relocated;
  if (arguments.relocate_by != 0) {
    auto moved = relocate_problem(snapshot_problem, arguments.relocate_by);
    if (!moved) return std::unexpected(std::move(moved.error()));
    relocated = std::move(*moved);
  }
  // Refers into relocated when there is a moved copy, so relocated must stay untouched from here
  // on.
  const ExchangeScheduleProblem& problem = relocated ? *relocated : snapshot_problem;

  // Warm-up results are validated but neither timed nor compared with one another.
  for (std::size_t warmup = 0; warmup < arguments.warmup; ++warmup) {
    progress.update("warm-up run", warmup + 1, arguments.warmup, Clock::now());
    const auto run = perform_run(tile_count, problem, recipes, arguments.replay_cache);
    if (!run) return failure(run.error());
    const auto valid = kro_codegen::exchange::validate_exchange_schedule(
        tile_count, run->problem(problem), run->result);
    if (!valid) return failure(valid.error());
  }

  std::vector<std::chrono::nanoseconds> schedule_times;
  std::vector<std::chrono::nanoseconds> validation_times;
  std::optional<PhysicalExchangePhase> reference;
  // The first timed run's own problem, when the run made one, for the timeline.
  std::optional<ExchangeScheduleProblem> reference_problem;
  const RunBudget budget{arguments.iterations, arguments.min_time_seconds};
  std::chrono::nanoseconds scheduled_so_far{0};
  // --headroom: the best schedule the search found, for the timeline.
  std::optional<HeadroomRun> headroom;
  // --explain: the chains of the phase's schedule and of the best one, for the timeline.
  std::optional<CriticalChain> critical;
  std::optional<CriticalChain> critical_best;

  // The loop has no condition of its own: it ends through the budget check or an error. k counts
  // from 1 and equals schedule_times.size() once the run is recorded.
  for (std::size_t k = 1;; ++k) {
    // Updated before the clock starts, so that terminal output is not timed.
    progress.update("timed run", k, budget.fixed_count(), Clock::now());
    // Only the run itself is inside the first clock, only the validation inside the second.
    const Clock::time_point t0 = Clock::now();
    const auto run = perform_run(tile_count, problem, recipes, arguments.replay_cache);
    const Clock::duration scheduled = Clock::now() - t0;
    if (!run) return failure(run.error());
    schedule_times.push_back(scheduled);
    scheduled_so_far += scheduled;

    // May refer into run, which dies with this iteration; whatever is needed later has to be
    // copied.
    const ExchangeScheduleProblem& effective = run->problem(problem);
    const Clock::time_point t1 = Clock::now();
    const auto valid =
        kro_codegen::exchange::validate_exchange_schedule(tile_count, effective, run->result);
    const Clock::duration validated = Clock::now() - t1;
    if (!valid) return failure(valid.error());
    validation_times.push_back(validated);

    // Copied after both clocks have stopped. Later runs are compared with this first result, so a
    // difference in run 3 fails the phase even though run 3 validated.
    if (k == 1) {
      reference = run->result;
      if (outputs.timeline != nullptr && run->owned_problem) reference_problem = run->owned_problem;
    } else if (!kro_codegen::exchange::same_schedule(*reference, run->result)) {
      return std::unexpected(ErrorReport(fmt::format(
          "phase {} scheduler/codegen output changed between identical runs", effective.phase)));
    }

    if (k == 1 && arguments.dump_tile) {
      const auto dump = tile_dump(effective.phase, *arguments.dump_tile, run->result);
      if (!dump) return std::unexpected(dump.error());
      // Clears the progress text on stderr so that it does not mix with the dump on stdout.
      progress.clear();
      fmt::print("{}", *dump);
    }

    // Tested after a run has been recorded, so the summaries never see an empty list. Only
    // scheduling time counts towards the budget, not validation.
    if (budget.satisfied(k, scheduled_so_far)) {
      const DurationSummary schedule = summarize_durations(schedule_times);
      const DurationSummary validation = summarize_durations(validation_times);
      const PhaseReport report =
          phase_report(effective, run->result, schedule, validation.median_ms);
      progress.clear();
      fmt::print("{}", report_line(report));
      // Puts the report line out before the analyses below start.
      kro_runtime::flush_standard_output();
      if (outputs.results != nullptr) {
        outputs.results->add_phase(report, schedule_times, validation_times);
      }
      if (arguments.explain) {
        // Outside the timed regions, like the headroom analysis.
        auto chain = explain_phase(tile_count, effective, run->result);
        if (!chain) return std::unexpected(std::move(chain.error()));
        fmt::print("{}", critical_lines(kCriticalLabel, report.phase, *chain));
        std::fflush(stdout);
        if (outputs.results != nullptr) outputs.results->add_critical(*chain);
        // Moved only after printing and recording, which still read the chain.
        critical = std::move(*chain);
      }
      std::optional<HeadroomReport> headroom_report;
      if (arguments.headroom) {
        // Outside the timed regions: after the last timed run and its report line.
        auto analysed = run_headroom(tile_count, effective, report,
                                     {*arguments.headroom, arguments.headroom_seed});
        if (!analysed) return std::unexpected(std::move(analysed.error()));
        fmt::print("{}", headroom_line(analysed->report));
        std::fflush(stdout);
        if (outputs.results != nullptr) outputs.results->add_headroom(analysed->report);
        if (arguments.explain) {
          // Reads the best schedule from analysed, so it has to come before the move further down.
          auto chain = explain_phase(tile_count, effective, analysed->best);
          if (!chain) return std::unexpected(std::move(chain.error()));
          fmt::print("{}", critical_lines(kCriticalBestLabel, report.phase, *chain));
          std::fflush(stdout);
          if (outputs.results != nullptr) outputs.results->add_best_critical(*chain);
          critical_best = std::move(*chain);
        }
        // The report is copied first because the next line may move analysed away. The full
        // analysis is kept only when a timeline will use it.
        headroom_report = analysed->report;
        if (outputs.timeline != nullptr) headroom = std::move(*analysed);
      }
      // CSV and Markdown wait until here because they take the headroom report, which is empty
      // without --headroom.
      if (outputs.csv != nullptr) {
        outputs.csv->add_phase(report, schedule_times, validation_times, headroom_report);
      }
      if (outputs.markdown != nullptr) {
        outputs.markdown->add_phase(report, schedule_times, validation_times, headroom_report);
      }
      // Like the progress line, for a person at a terminal only.
      if (ProgressLine::wanted()) {
        // --min-time chose the count only when it made more runs than --iterations asked for.
        const bool counted_by_min_time =
            arguments.min_time_seconds.has_value() && schedule_times.size() > arguments.iterations;
        // With --iterations 5, a phase that made 12 runs under --min-time passes true here, and
        // one that made 5 passes false.
        const auto warning =
            noise_warning(report.phase, spread_statistics(schedule_times),
                          spread_statistics(validation_times), counted_by_min_time);
        if (warning) {
          fmt::print(stderr, "{}", *warning);
          std::fflush(stderr);
        }
      }
      break;
    }
  }
  if (outputs.timeline != nullptr) {
    // The loop can only be left by break after at least one timed run, so reference is set.
    // Without a problem of the run's own, the timeline uses the one all runs were given, relocated
    // or not.
    const ExchangeScheduleProblem& scheduled = reference_problem ? *reference_problem : problem;
    outputs.timeline->add_phase(scheduled, *reference, critical ? &*critical : nullptr);
    // Set only when --headroom ran and a timeline was requested; the chain beside it is null
    // unless --explain was given too.
    if (headroom) {
      outputs.timeline->add_best_phase(scheduled, headroom->best,
                                       critical_best ? &*critical_best : nullptr);
    }
  }
  return {};
}

}  // namespace exchange_schedule_bench
