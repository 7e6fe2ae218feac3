/*
 * Gathers a run's figures as Markdown and writes them in one go at the end. `create` opens the
 * output and formats the title line at once, so of the settings only that text and the headroom
 * flag are kept. `add_phase` turns each phase into one finished row in memory; `finish` then
 * writes title, header and rows, and `publish` follows it. The headroom flag, fixed at creation,
 * decides the width of the header and of the rows alike, which keeps the two in step.
 */
#include "export/markdown_export.hpp"

#include <fmt/format.h>

#include "cli/arguments.hpp"
#include "export/output_file_error.hpp"
#include "kro_runtime/panic.hpp"
#include "report/lossy_utf8.hpp"
#include "report/spread_statistics.hpp"

namespace exchange_schedule_bench {
namespace {

// Fills the cell of a statistic that has no value, so that it cannot be mistaken for a measured
// zero.
constexpr const char* kNone = "–";

// The table's head; a --headroom run has three more columns after the last one.
std::string header(bool headroom) {
  // Fifteen columns; the alignment row below and the format string in `add_phase` must have as
  // many cells, in the same order.
  constexpr const char* kColumns =
      "| phase | transfers | horizonCycles | lowerBoundGapCycles | rowWords | rowFingerprint | "
      "runs | scheduleCodegenMedianMs | 95% CI | CV | outliers | validationMedianMs | 95% CI | "
      "CV | outliers |";
  // Numbers align right; only the fingerprint, a fixed-width hex text, aligns left.
  constexpr const char* kAlignment =
      "|---:|---:|---:|---:|---:|:---|---:|---:|---:|---:|---:|---:|---:|---:|---:|";
  if (!headroom) return fmt::format("{}\n{}\n", kColumns, kAlignment);
  // Both base lines end in "|", so the extra cells continue them directly and give eighteen
  // columns.
  return fmt::format(
      "{} bestHorizonCycles | tightLowerBoundCycles | remainingGapCycles |\n{}---:|---:|---:|\n",
      kColumns, kAlignment);
}

std::string interval(const SpreadStatistics& s) {
  if (!s.median_interval) return kNone;
  return fmt::format("{:.3f}–{:.3f}", s.median_interval->low, s.median_interval->high);
}

// The coefficient is stored as a ratio: 0.0213 becomes "2.1%".
std::string variation(const SpreadStatistics& s) {
  if (!s.coefficient_of_variation) return kNone;
  return fmt::format("{:.1f}%", *s.coefficient_of_variation * 100);
}

// The count is the same either way; the flag only adds the suffix, as in "3 (first run)".
std::string outliers(const SpreadStatistics& s) {
  return s.first_run_outlier ? fmt::format("{} (first run)", s.outliers)
                             : fmt::format("{}", s.outliers);
}

std::string title(const RunSettings& settings, const RunEnvironment& e) {
  // Each optional setting brings its own leading space, as in " minTimeSeconds=0.5", so an absent
  // one leaves no gap in the line.
  const std::string min_time = settings.min_time_seconds
                                   ? fmt::format(" minTimeSeconds={}", *settings.min_time_seconds)
                                   : "";
  const std::string headroom =
      settings.headroom_candidates
          ? fmt::format(" headroomCandidates={} headroomSeed={}", *settings.headroom_candidates,
                        settings.headroom_seed)
          : "";
  const std::string threads = settings.threads ? fmt::format(" threads={}", *settings.threads) : "";
  const std::string load =
      e.load_average ? fmt::format("load {:.2f}", (*e.load_average)[0]) : "load unknown";
  // The closing blank line ends the paragraph, so that the table after it starts as a block of its
  // own.
  return fmt::format(
      "**kro-tests {}** on `{}` (warmup={} iterations={}{} repeatAware={} selectWidths={} "
      "replayCache={} relocateBy={}{}{}), revision {}, {}, {} {}; {}, {} logical cores, Linux {}, "
      "{}; started {}\n\n",
      kProgramVersion, lossy_utf8(settings.snapshot), settings.warmup, settings.iterations,
      min_time, settings.repeat_aware, settings.select_widths, settings.replay_cache,
      settings.relocate_by, headroom, threads, e.source_revision, e.build_type, e.compiler,
      e.compiler_version, e.cpu_model, e.logical_cores, e.kernel_release, load, e.start_time_utc);
}

}  // namespace

std::expected<MarkdownExport, ErrorReport> MarkdownExport::create(std::string path,
                                                                  RunSettings settings,
                                                                  RunEnvironment environment) {
  // `false` turns compression off whatever the path's ending, unlike the JSON outputs.
  auto file = kro_runtime::OutputStream::create(path, false);
  if (!file) return std::unexpected(output_file_error(path, file.error()));
  // Presence counts, not the value: a budget of 0 candidates still gives the three extra columns.
  const bool headroom = settings.headroom_candidates.has_value();
  return MarkdownExport(std::move(*file), title(settings, environment), headroom);
}

void MarkdownExport::add_phase(const PhaseReport& r,
                               const std::vector<std::chrono::nanoseconds>& schedule_codegen,
                               const std::vector<std::chrono::nanoseconds>& validation,
                               const std::optional<HeadroomReport>& headroom) {
  // Interval, variation and outliers are computed here from the raw runs, while the two medians in
  // the row are taken from the report.
  const SpreadStatistics schedule = spread_statistics(schedule_codegen);
  const SpreadStatistics validated = spread_statistics(validation);
  std::string row = fmt::format(
      "| {} | {} | {} | {} | {} | `{:016x}` | {} | {:.3f} | {} | {} | {} | {:.3f} | {} | {} | {} "
      "|",
      r.phase, r.transfers, r.horizon, r.lower_bound_gap, r.row_words, r.row_fingerprint,
      schedule_codegen.size(), r.schedule_codegen.median_ms, interval(schedule),
      variation(schedule), outliers(schedule), r.validation_median_ms, interval(validated),
      variation(validated), outliers(validated));
  // The flag from `create` decides, so an analysis passed to a run without --headroom is ignored.
  // The dereferences below rely on the assertion.
  if (headroom_) {
    // Every phase of such a run has its analysis; a dash would only hide a lost one.
    KRO_ASSERT(headroom.has_value(),
               "Markdown row of a --headroom run without its headroom analysis");
    row += fmt::format(" {} | {} | {} |", headroom->best_horizon, headroom->tight_lower_bound,
                       headroom->remaining_gap);
  }
  rows_.push_back(row + "\n");
}

// With no phases added this gives a title and an empty table. The writes are not checked one by
// one; a failure is reported through `finish_output`.
std::expected<void, ErrorReport> MarkdownExport::finish() {
  file_.write(title_);
  file_.write(header(headroom_));
  for (const std::string& row : rows_) file_.write(row);
  return finish_output(file_);
}

std::expected<void, ErrorReport> MarkdownExport::publish() { return publish_output(file_); }

}  // namespace exchange_schedule_bench
