/*
 * Builds a CSV table with one row per phase, holding the rows as text in memory until the run is
 * over. `create` opens the output stream and fixes which optional columns exist, `add_phase`
 * formats a row, `finish` writes the header and rows, and `publish` puts the finished file in
 * place. Header and rows are built by separate code that must agree on column order: report
 * figures, scheduling spread, validation spread, headroom, threads. Both consult the same two
 * settings, so the column count stays equal across the file.
 */
#include "export/csv_export.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <variant>

#include "export/output_file_error.hpp"
#include "kro_runtime/panic.hpp"
#include "report/spread_fields.hpp"
#include "report/spread_statistics.hpp"

namespace exchange_schedule_bench {
namespace {

// The report line's keys in line order, then the run count.
constexpr const char* kReportKeys[] = {"phase",
                                       "transfers",
                                       "destinations",
                                       "initialHorizonCycles",
                                       "horizonCycles",
                                       "endpointLowerBoundCycles",
                                       "lowerBoundGapCycles",
                                       "neighborhoodImprovements",
                                       "rowWords",
                                       "maximumRowWords",
                                       "scheduleCodegenMinMs",
                                       "scheduleCodegenMedianMs",
                                       "scheduleCodegenP95Ms",
                                       "scheduleCodegenMaxMs",
                                       "validationMedianMs",
                                       "reused",
                                       "rowFingerprint",
                                       "invariants",
                                       "timedRuns"};

// The headroom line's keys that the report line does not have, in line order.
constexpr const char* kHeadroomKeys[] = {"bestHorizonCycles",  "tightLowerBoundCycles",
                                         "remainingGapCycles", "candidates",
                                         "improvements",       "searchMs",
                                         "bestFingerprint"};

// Spread fields of a one-run series only for their names, which do not depend on the values.
std::string header_row(bool headroom, bool threads) {
  // These 19 keys pair by position with the 19 cells that start a row in `add_phase`; a key added
  // to one list needs its cell at the same place in the other.
  std::vector<std::string> keys(std::begin(kReportKeys), std::end(kReportKeys));
  const SpreadStatistics any = spread_statistics(std::vector<double>{0});
  // The prefixes must be in the order in which `add_phase` appends its two spreads, scheduling
  // first.
  for (const char* prefix : {"scheduleCodegen", "validation"}) {
    for (const SpreadField& field : spread_fields(prefix, any)) keys.push_back(field.key);
  }
  if (headroom) keys.insert(keys.end(), std::begin(kHeadroomKeys), std::end(kHeadroomKeys));
  if (threads) keys.push_back("threads");
  return fmt::format("{}\n", fmt::join(keys, ","));
}

// Turns a spread figure into cell text. An absent figure still yields a cell, an empty one, so the
// columns after it do not shift.
std::string cell(const decltype(SpreadField::value)& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // The choice is made at compile time for each alternative, so Absent never has to be
        // formattable.
        if constexpr (std::is_same_v<T, Absent>) {
          return "";
        } else {
          return fmt::format("{}", v);
        }
      },
      value);
}

}  // namespace

std::expected<CsvExport, ErrorReport> CsvExport::create(std::string path, bool headroom,
                                                        std::optional<std::size_t> threads) {
  const bool gzip = kro_runtime::gzip_path(path);
  // The path is not moved into the call because the error below still names it.
  auto file = kro_runtime::OutputStream::create(path, gzip);
  if (!file) return std::unexpected(output_file_error(path, file.error()));
  return CsvExport(std::move(*file), headroom, threads);
}

void CsvExport::add_phase(const PhaseReport& r,
                          const std::vector<std::chrono::nanoseconds>& schedule_codegen,
                          const std::vector<std::chrono::nanoseconds>& validation,
                          const std::optional<HeadroomReport>& headroom) {
  // Numbers use plain "{}", which for a double gives the shortest text that reads back as the same
  // value, so nothing is rounded. The fingerprint is padded to 16 hex digits: 0xab becomes
  // 00000000000000ab.
  std::vector<std::string> cells = {
      fmt::format("{}", r.phase),
      fmt::format("{}", r.transfers),
      fmt::format("{}", r.destinations),
      fmt::format("{}", r.initial_horizon),
      fmt::format("{}", r.horizon),
      fmt::format("{}", r.endpoint_lower_bound),
      fmt::format("{}", r.lower_bound_gap),
      fmt::format("{}", r.neighborhood_improvements),
      fmt::format("{}", r.row_words),
      fmt::format("{}", r.maximum_row_words),
      fmt::format("{}", r.schedule_codegen.minimum_ms),
      fmt::format("{}", r.schedule_codegen.median_ms),
      fmt::format("{}", r.schedule_codegen.p95_ms),
      fmt::format("{}", r.schedule_codegen.maximum_ms),
      fmt::format("{}", r.validation_median_ms),
      fmt::format("{}", r.reused),
      fmt::format("{:016x}", r.row_fingerprint),
      "PASS",
      fmt::format("{}", schedule_codegen.size()),
  };
  // The statistics are computed from this phase's full list of durations, and the field order
  // comes from `spread_fields`, the same function that names the columns in `header_row`.
  for (const SpreadField& field :
       spread_fields("scheduleCodegen", spread_statistics(schedule_codegen))) {
    cells.push_back(cell(field.value));
  }
  for (const SpreadField& field : spread_fields("validation", spread_statistics(validation))) {
    cells.push_back(cell(field.value));
  }
  // The setting from `create` decides, not the argument: an analysis passed to an export created
  // without headroom is left out, which keeps the row as wide as the header.
  if (headroom_) {
    // Every phase of such a run has its analysis; empty cells would only hide a lost one.
    KRO_ASSERT(headroom.has_value(), "CSV row of a --headroom run without its headroom analysis");
    const HeadroomReport& h = *headroom;
    // These seven texts follow the order of `kHeadroomKeys`. The loop takes each by value because
    // the elements of an initializer list are const and could not be moved from directly.
    for (std::string text :
         {fmt::format("{}", h.best_horizon), fmt::format("{}", h.tight_lower_bound),
          fmt::format("{}", h.remaining_gap), fmt::format("{}", h.candidates),
          fmt::format("{}", h.improvements), fmt::format("{}", h.search_ms),
          fmt::format("{:016x}", h.best_fingerprint)}) {
      cells.push_back(std::move(text));
    }
  }
  // Appended last to match `header_row`, with the same count on every row.
  if (threads_) cells.push_back(fmt::format("{}", *threads_));
  rows_.push_back(fmt::format("{}\n", fmt::join(cells, ",")));
}

std::expected<void, ErrorReport> CsvExport::finish() {
  // Nothing is written to the stream before this point, so a run that fails during its phases has
  // produced no rows. Calling `finish` twice would write the header and rows again. The individual
  // writes return nothing that is checked here; the outcome reported is that of `finish_output`.
  file_.write(header_row(headroom_, threads_.has_value()));
  for (const std::string& row : rows_) file_.write(row);
  return finish_output(file_);
}

std::expected<void, ErrorReport> CsvExport::publish() { return publish_output(file_); }

}  // namespace exchange_schedule_bench
