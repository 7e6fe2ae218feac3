/*
 * Holds the run's phases in memory and writes them as one indented JSON document when the run
 * ends. `add_phase` opens a record, and the headroom and chain calls after it fill in that last
 * record, so they must come before the next phase is added. `finish` walks the records once,
 * through small helpers that each write a key with its value and so keep number and text formats
 * uniform. `publish` comes after a successful `finish`.
 */
#include "export/results_json.hpp"

#include <fmt/format.h>
#include <rapidjson/prettywriter.h>

#include <type_traits>
#include <variant>

#include "cli/arguments.hpp"
#include "export/output_file_error.hpp"
#include "report/lossy_utf8.hpp"
#include "report/spread_fields.hpp"
#include "run/milliseconds.hpp"

namespace exchange_schedule_bench {
namespace {

using JsonWriter = rapidjson::PrettyWriter<kro_runtime::OutputStream>;

// The length is passed explicitly, so a zero byte inside the value is escaped and does not cut the
// text short.
void text(JsonWriter& w, const char* key, const std::string& value) {
  w.Key(key);
  w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

void count(JsonWriter& w, const char* key, std::uint64_t value) {
  w.Key(key);
  w.Uint64(value);
}

void flag(JsonWriter& w, const char* key, bool value) {
  w.Key(key);
  w.Bool(value);
}

// The shortest text that reads back as the same double (RapidJSON's own conversion may add
// digits, as in 28.365420999999999).
void number(JsonWriter& w, double value) {
  // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308, so
  // 32 bytes hold it without a terminator. The text goes into the document as it stands, which is
  // why `value` must be finite: JSON has no form for the others.
  char text[32];
  const auto end = fmt::format_to_n(text, sizeof text, "{}", value).out;
  w.RawValue(text, static_cast<std::size_t>(end - text), rapidjson::kNumberType);
}

void figure(JsonWriter& w, const char* key, double value) {
  w.Key(key);
  number(w, value);
}

void figures(JsonWriter& w, const char* key, const std::vector<double>& values) {
  w.Key(key);
  w.StartArray();
  for (const double value : values) number(w, value);
  w.EndArray();
}

// The keys are built from `prefix` by `spread_fields`, so the schedule and validation figures
// share this one loop. A statistic without a value is written as null and keeps its key.
void spread(JsonWriter& w, const char* prefix, const SpreadStatistics& statistics) {
  for (const SpreadField& field : spread_fields(prefix, statistics)) {
    w.Key(field.key.c_str());
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          // The type is chosen at compile time. `bool` needs its own branch before the last one,
          // which would write a flag as 0 or 1; whatever else the variant holds goes out as an
          // unsigned integer.
          if constexpr (std::is_same_v<T, Absent>)
            w.Null();
          else if constexpr (std::is_same_v<T, double>)
            number(w, v);
          else if constexpr (std::is_same_v<T, bool>)
            w.Bool(v);
          else
            w.Uint64(v);
        },
        field.value);
  }
}

// Texts read from the machine pass through `lossy_utf8`, since they may hold bytes that are not
// UTF-8 and JSON text must be. The build's own fields are written unchanged.
void environment(JsonWriter& w, const RunEnvironment& e) {
  w.Key("environment");
  w.StartObject();
  text(w, "hostName", lossy_utf8(e.host_name));
  text(w, "cpuModel", lossy_utf8(e.cpu_model));
  count(w, "logicalCores", e.logical_cores);
  text(w, "kernelRelease", lossy_utf8(e.kernel_release));
  text(w, "compiler", e.compiler);
  text(w, "compilerVersion", e.compiler_version);
  text(w, "buildType", e.build_type);
  text(w, "sourceRevision", e.source_revision);
  text(w, "startTimeUtc", e.start_time_utc);
  // The key is present even without a load figure, with null as its value.
  w.Key("loadAverage");
  if (e.load_average) {
    w.StartArray();
    for (const double load : *e.load_average) number(w, load);
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
}

// Keeps order and length: entry k stays run k, and `finish` takes the number of timed runs from
// the length.
std::vector<double> to_milliseconds(const std::vector<std::chrono::nanoseconds>& durations) {
  std::vector<double> out;
  out.reserve(durations.size());
  for (const auto duration : durations) out.push_back(milliseconds(duration));
  return out;
}

// The --explain chain: one object per step, under the keys of its line.
void critical_array(JsonWriter& w, std::uint32_t phase, const CriticalChain& chain) {
  w.Key("critical");
  w.StartArray();
  // The phase is repeated in each object, so that a step can be read on its own, and `k` counts
  // from 0 at the start of the chain.
  for (std::size_t k = 0; k < chain.size(); ++k) {
    const kro_codegen::exchange::CriticalStep& step = chain[k];
    w.StartObject();
    count(w, "phase", phase);
    count(w, "step", k);
    count(w, "transfer", step.transfer);
    count(w, "source", step.source);
    count(w, "destinations", step.destinations);
    count(w, "startCycle", step.start_cycle);
    count(w, "endCycle", step.end_cycle);
    w.Key("heldBy");
    if (step.held_by)
      w.Uint64(*step.held_by);
    else
      w.Null();
    text(w, "reason", std::string(kro_codegen::exchange::hold_reason_name(step.reason)));
    count(w, "waitCycles", step.wait_cycles);
    w.EndObject();
  }
  w.EndArray();
}

// The --headroom figures under the keys of the headroom line.
void headroom_object(JsonWriter& w, const HeadroomReport& h,
                     const std::optional<CriticalChain>& best_chain) {
  w.Key("headroom");
  w.StartObject();
  count(w, "horizonCycles", h.horizon);
  count(w, "bestHorizonCycles", h.best_horizon);
  count(w, "tightLowerBoundCycles", h.tight_lower_bound);
  count(w, "endpointLowerBoundCycles", h.endpoint_lower_bound);
  count(w, "remainingGapCycles", h.remaining_gap);
  count(w, "candidates", h.candidates);
  count(w, "improvements", h.improvements);
  figure(w, "searchMs", h.search_ms);
  // Sixteen hex digits with leading zeros, as a string, for the same reason as `rowFingerprint`.
  text(w, "bestFingerprint", fmt::format("{:016x}", h.best_fingerprint));
  text(w, "invariants", "PASS");
  // Nested inside the headroom object, so its "critical" key does not clash with the one of the
  // phase report around it.
  if (best_chain) critical_array(w, h.phase, *best_chain);
  w.EndObject();
}

}  // namespace

// Applies to the phase added last; before the first `add_phase` the call does nothing, and a
// second call for the same phase replaces the first.
void ResultsJson::add_headroom(const HeadroomReport& headroom) {
  if (!phases_.empty()) phases_.back().headroom = headroom;
}

void ResultsJson::add_critical(const CriticalChain& chain) {
  if (!phases_.empty()) phases_.back().critical = chain;
}

// This chain is written inside the headroom object only, so it appears just for a phase that also
// got `add_headroom`.
void ResultsJson::add_best_critical(const CriticalChain& chain) {
  if (!phases_.empty()) phases_.back().critical_best = chain;
}

std::expected<ResultsJson, ErrorReport> ResultsJson::create(std::string path, RunSettings settings,
                                                            RunEnvironment environment) {
  // The ending of the path alone chooses compression; the document is the same either way.
  const bool gzip = kro_runtime::gzip_path(path);
  auto file = kro_runtime::OutputStream::create(path, gzip);
  if (!file) return std::unexpected(output_file_error(path, file.error()));
  return ResultsJson(std::move(*file), std::move(settings), std::move(environment));
}

void ResultsJson::add_phase(const PhaseReport& report,
                            const std::vector<std::chrono::nanoseconds>& schedule_codegen,
                            const std::vector<std::chrono::nanoseconds>& validation) {
  // The spread is computed from the original nanoseconds, not from the converted milliseconds. The
  // three empty values are headroom, critical and critical_best, in the order of the struct, and
  // are filled by the later calls.
  phases_.push_back({report, to_milliseconds(schedule_codegen), to_milliseconds(validation),
                     spread_statistics(schedule_codegen), spread_statistics(validation),
                     std::nullopt, std::nullopt, std::nullopt});
}

// Nothing is written before this call, and it writes a complete document, so it is meant to run
// once.
std::expected<void, ErrorReport> ResultsJson::finish(double total_ms) {
  JsonWriter w(file_);
  w.SetIndent(' ', 2);
  // Keeps the elements of an array on one line: a list of 200 timings would otherwise take 200
  // lines.
  w.SetFormatOptions(rapidjson::kFormatSingleLineArray);
  w.StartObject();
  count(w, "formatVersion", kResultsFormatVersion);
  text(w, "tool", "kro-tests");
  text(w, "version", kProgramVersion);
  text(w, "snapshot", lossy_utf8(settings_.snapshot));
  count(w, "tiles", settings_.tiles);
  count(w, "phases", settings_.phases);
  count(w, "warmup", settings_.warmup);
  count(w, "iterations", settings_.iterations);
  flag(w, "repeatAware", settings_.repeat_aware);
  flag(w, "selectWidths", settings_.select_widths);
  flag(w, "replayCache", settings_.replay_cache);
  count(w, "relocateBy", settings_.relocate_by);
  // Present as null when not set, whereas the headroom and thread keys below are left out
  // altogether.
  w.Key("minTimeSeconds");
  if (settings_.min_time_seconds)
    number(w, *settings_.min_time_seconds);
  else
    w.Null();
  if (settings_.headroom_candidates) {
    count(w, "headroomCandidates", *settings_.headroom_candidates);
    count(w, "headroomSeed", settings_.headroom_seed);
  }
  if (settings_.threads) count(w, "threads", *settings_.threads);
  environment(w, environment_);
  w.Key("phaseReports");
  w.StartArray();
  for (const Phase& phase : phases_) {
    const PhaseReport& r = phase.report;
    w.StartObject();
    count(w, "phase", r.phase);
    count(w, "transfers", r.transfers);
    count(w, "destinations", r.destinations);
    count(w, "initialHorizonCycles", r.initial_horizon);
    count(w, "horizonCycles", r.horizon);
    count(w, "endpointLowerBoundCycles", r.endpoint_lower_bound);
    count(w, "lowerBoundGapCycles", r.lower_bound_gap);
    count(w, "neighborhoodImprovements", r.neighborhood_improvements);
    count(w, "rowWords", r.row_words);
    count(w, "maximumRowWords", r.maximum_row_words);
    figure(w, "scheduleCodegenMinMs", r.schedule_codegen.minimum_ms);
    figure(w, "scheduleCodegenMedianMs", r.schedule_codegen.median_ms);
    figure(w, "scheduleCodegenP95Ms", r.schedule_codegen.p95_ms);
    figure(w, "scheduleCodegenMaxMs", r.schedule_codegen.maximum_ms);
    figure(w, "validationMedianMs", r.validation_median_ms);
    flag(w, "reused", r.reused);
    // A string: 64-bit integers do not survive every JSON reader.
    text(w, "rowFingerprint", fmt::format("{:016x}", r.row_fingerprint));
    text(w, "invariants", "PASS");
    figures(w, "scheduleCodegenMs", phase.schedule_codegen_ms);
    figures(w, "validationMs", phase.validation_ms);
    // Counted from the recorded runs and not copied from `iterations`, so it matches the length of
    // the lists above.
    count(w, "timedRuns", phase.schedule_codegen_ms.size());
    spread(w, "scheduleCodegen", phase.schedule_codegen_spread);
    spread(w, "validation", phase.validation_spread);
    if (phase.critical) critical_array(w, r.phase, *phase.critical);
    if (phase.headroom) headroom_object(w, *phase.headroom, phase.critical_best);
    w.EndObject();
  }
  w.EndArray();
  figure(w, "totalMs", total_ms);
  w.EndObject();
  // The document is closed by now, so the final newline goes straight to the stream, and it must
  // do so before the stream is finished.
  file_.Put('\n');
  return finish_output(file_);
}

std::expected<void, ErrorReport> ResultsJson::publish() { return publish_output(file_); }

}  // namespace exchange_schedule_bench
