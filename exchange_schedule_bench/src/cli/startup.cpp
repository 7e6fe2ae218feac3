#include "cli/startup.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include "cli/phase_selection.hpp"
#include "cli/snapshot_loading.hpp"
#include "export/csv_export.hpp"
#include "export/markdown_export.hpp"
#include "export/results_json.hpp"
#include "export/timeline_writer.hpp"
#include "kro_runtime/log.hpp"
#include "kro_runtime/parallel.hpp"
#include "kro_runtime/standard_output.hpp"
#include "run/first_iteration.hpp"
#include "run/milliseconds.hpp"
#include "run/phase_run.hpp"
#include "run/run_environment.hpp"

namespace exchange_schedule_bench {

std::expected<void, ErrorReport> run_benchmark(const Arguments& arguments) {
  // The start time and load average the results record are those of the program's start.
  const bool records_environment = arguments.json || arguments.markdown;
  const RunEnvironment environment =
      records_environment ? capture_run_environment() : RunEnvironment{};
  // Logging is set up only when asked for, so events cost nothing otherwise.
  if (kro_runtime::log_filter_variable_present()) kro_runtime::init_tracing();
  if (arguments.threads) kro_runtime::set_thread_count(*arguments.threads);

  if (arguments.iterations == 0)
    return std::unexpected(ErrorReport("--iterations must be nonzero"));

  auto loaded = load_snapshot(arguments.snapshot);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  kro_codegen::exchange::ExchangeScheduleSnapshot snapshot = std::move(*loaded);
  if (auto valid = snapshot.validate(); !valid) {
    return std::unexpected(ErrorReport(valid.error().display()));
  }
  // Validation has seen the full address lists; only the runs see the truncated ones.
  if (arguments.first_iteration_only) keep_first_iteration_only(snapshot);

  const auto selected = select_phases(snapshot, arguments.phases);
  if (!selected) return std::unexpected(selected.error());

  // The optional output files are created before any phase runs, so that an unwritable path
  // fails at once rather than after the whole benchmark; they appear only when the run succeeds.
  std::optional<TimelineWriter> timeline;
  std::optional<ResultsJson> results;
  std::optional<CsvExport> csv;
  std::optional<MarkdownExport> markdown;
  const RunSettings settings{
      arguments.snapshot,
      snapshot.tile_count,
      selected->size(),
      arguments.warmup,
      arguments.iterations,
      !arguments.first_iteration_only,
      arguments.select_widths,
      arguments.replay_cache,
      arguments.relocate_by,
      arguments.min_time_seconds,
      arguments.headroom,
      arguments.headroom_seed,
      arguments.threads ? std::optional(kro_runtime::thread_count()) : std::nullopt};
  if (arguments.timeline) {
    auto created = TimelineWriter::create(*arguments.timeline, arguments.snapshot);
    if (!created) return std::unexpected(std::move(created.error()));
    timeline.emplace(std::move(*created));
  }
  if (arguments.json) {
    auto created = ResultsJson::create(*arguments.json, settings, environment);
    if (!created) return std::unexpected(std::move(created.error()));
    results.emplace(std::move(*created));
  }
  if (arguments.csv) {
    auto created =
        CsvExport::create(*arguments.csv, arguments.headroom.has_value(), settings.threads);
    if (!created) return std::unexpected(std::move(created.error()));
    csv.emplace(std::move(*created));
  }
  if (arguments.markdown) {
    auto created = MarkdownExport::create(*arguments.markdown, settings, environment);
    if (!created) return std::unexpected(std::move(created.error()));
    markdown.emplace(std::move(*created));
  }
  const PhaseOutputs outputs{timeline ? &*timeline : nullptr, results ? &*results : nullptr,
                             csv ? &*csv : nullptr, markdown ? &*markdown : nullptr};

  fmt::print("snapshot={} tiles={} phases={} warmup={} iterations={} repeatAware={}\n",
             arguments.snapshot, snapshot.tile_count, selected->size(), arguments.warmup,
             arguments.iterations, !arguments.first_iteration_only);
  kro_runtime::flush_standard_output();

  const auto start = std::chrono::steady_clock::now();
  for (const auto* problem : *selected) {
    if (auto ran = run_phase(arguments, snapshot, *problem, outputs); !ran) {
      return std::unexpected(std::move(ran.error()));
    }
  }
  const double total_ms = milliseconds(std::chrono::steady_clock::now() - start);
  // Every output is complete before the last line; none is put at its path until all are and
  // the last line has gone out, so that a results file always belongs to a successful run.
  if (timeline) {
    if (auto written = timeline->finish(); !written) return std::unexpected(written.error());
  }
  if (results) {
    if (auto written = results->finish(total_ms); !written) {
      return std::unexpected(written.error());
    }
  }
  if (csv) {
    if (auto written = csv->finish(); !written) return std::unexpected(written.error());
  }
  if (markdown) {
    if (auto written = markdown->finish(); !written) return std::unexpected(written.error());
  }
  fmt::print("totalMs={:.3f}\n", total_ms);
  kro_runtime::flush_standard_output();
  if (timeline) {
    if (auto put = timeline->publish(); !put) return std::unexpected(put.error());
  }
  if (results) {
    if (auto put = results->publish(); !put) return std::unexpected(put.error());
  }
  if (csv) {
    if (auto put = csv->publish(); !put) return std::unexpected(put.error());
  }
  if (markdown) {
    if (auto put = markdown->publish(); !put) return std::unexpected(put.error());
  }
  return {};
}

}  // namespace exchange_schedule_bench
