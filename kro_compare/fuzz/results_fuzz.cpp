// Fuzz target for the results reader of kro-compare.
//
// Any input must either be refused with a reason or read into results that keep the documented
// rules (distinct phases, run lists that are not empty and hold no negative time, 16-digit
// fingerprints, summaries that are the percentiles of their runs, run counts that match the
// iterations, headroom figures that agree), and accepted results written back as a document
// (every field the reader takes) must read into equal values.
#include <fmt/format.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "results_file.hpp"

namespace {

using kro_compare::PhaseResult;
using kro_compare::ResultsFile;
using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// Aborting is what makes the fuzzer record the input as a failure. Callers rely on this not
// returning, since they go on to use values the failed check was guarding.
[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "results fuzz property broken: %s\n", what);
  std::abort();
}

void key(Writer& w, const char* name) { w.Key(name); }
void text(Writer& w, const char* name, const std::string& value) {
  key(w, name);
  // The length is passed explicitly, so a string containing a zero byte is written whole instead
  // of being cut there.
  w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}
void count(Writer& w, const char* name, std::uint64_t value) {
  key(w, name);
  w.Uint64(value);
}
void flag(Writer& w, const char* name, bool value) {
  key(w, name);
  w.Bool(value);
}
// The shortest text that reads back as the same double, as kro-tests writes it.
void number(Writer& w, double value) {
  const std::string digits = fmt::format("{}", value);
  // RawValue copies the digits without checking them. The value must be finite, because an
  // infinity or NaN would be formatted as a word that JSON does not allow as a number.
  w.RawValue(digits.data(), digits.size(), rapidjson::kNumberType);
}
void figure(Writer& w, const char* name, double value) {
  key(w, name);
  number(w, value);
}
void figures(Writer& w, const char* name, const std::vector<double>& values) {
  key(w, name);
  w.StartArray();
  for (const double value : values) number(w, value);
  w.EndArray();
}

// Rebuilds a document from parsed results so that it can be read again. A compared field left out
// here would make the round trip fail for any value other than the reader's default, so additions
// to the results need a line here as well.
std::string written(const ResultsFile& r) {
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.StartObject();
  count(w, "formatVersion", 1);
  text(w, "tool", "kro-tests");
  text(w, "version", r.version);
  text(w, "snapshot", r.snapshot);
  count(w, "tiles", r.tiles);
  // Counts that merely describe a list are taken from its size, here and for timedRuns, so they
  // cannot disagree with the entries written.
  count(w, "phases", r.phases.size());
  count(w, "warmup", r.warmup);
  count(w, "iterations", r.iterations);
  flag(w, "repeatAware", r.repeat_aware);
  flag(w, "selectWidths", r.select_widths);
  flag(w, "replayCache", r.replay_cache);
  count(w, "relocateBy", r.relocate_by);
  key(w, "minTimeSeconds");
  // An unset minimum time is written as an explicit null, unlike the other optional values, whose
  // keys are left out.
  if (r.min_time_seconds) {
    number(w, *r.min_time_seconds);
  } else {
    w.Null();
  }
  if (r.headroom_settings) {
    count(w, "headroomCandidates", r.headroom_settings->candidates);
    count(w, "headroomSeed", r.headroom_settings->seed);
  }
  // Absent means one thread, as kro-tests writes it.
  if (r.threads != 1) count(w, "threads", r.threads);
  if (r.environment) {
    key(w, "environment");
    w.StartObject();
    text(w, "cpuModel", r.environment->cpu_model);
    text(w, "buildType", r.environment->build_type);
    text(w, "sourceRevision", r.environment->source_revision);
    // An empty start time stands for an absent one, so the key is omitted rather than written with
    // an empty string.
    if (!r.environment->start_time_utc.empty()) {
      text(w, "startTimeUtc", r.environment->start_time_utc);
    }
    if (const auto& load = r.environment->load_average) {
      key(w, "loadAverage");
      w.StartArray();
      for (const double value : *load) number(w, value);
      w.EndArray();
    }
    w.EndObject();
  }
  key(w, "phaseReports");
  w.StartArray();
  for (const PhaseResult& p : r.phases) {
    w.StartObject();
    count(w, "phase", p.phase);
    count(w, "transfers", p.transfers);
    count(w, "destinations", p.destinations);
    count(w, "initialHorizonCycles", p.initial_horizon_cycles);
    count(w, "horizonCycles", p.horizon_cycles);
    count(w, "endpointLowerBoundCycles", p.endpoint_lower_bound_cycles);
    count(w, "lowerBoundGapCycles", p.lower_bound_gap_cycles);
    count(w, "neighborhoodImprovements", p.neighborhood_improvements);
    count(w, "rowWords", p.row_words);
    count(w, "maximumRowWords", p.maximum_row_words);
    figure(w, "scheduleCodegenMinMs", p.schedule_codegen_min_ms);
    figure(w, "scheduleCodegenMedianMs", p.schedule_codegen_median_ms);
    figure(w, "scheduleCodegenP95Ms", p.schedule_codegen_p95_ms);
    figure(w, "scheduleCodegenMaxMs", p.schedule_codegen_max_ms);
    if (p.validation_median_ms) figure(w, "validationMedianMs", *p.validation_median_ms);
    flag(w, "reused", p.reused);
    text(w, "rowFingerprint", p.row_fingerprint);
    text(w, "invariants", "PASS");
    figures(w, "scheduleCodegenMs", p.schedule_codegen_ms);
    // The median decides whether the run list is written too, so both appear or neither does. A
    // list accepted without a median would be lost here and show up in the comparison afterwards.
    if (p.validation_median_ms) figures(w, "validationMs", p.validation_ms);
    count(w, "timedRuns", p.schedule_codegen_ms.size());
    if (p.headroom) {
      key(w, "headroom");
      w.StartObject();
      count(w, "bestHorizonCycles", p.headroom->best_horizon_cycles);
      count(w, "tightLowerBoundCycles", p.headroom->tight_lower_bound_cycles);
      count(w, "remainingGapCycles", p.headroom->remaining_gap_cycles);
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndArray();
  figure(w, "totalMs", r.total_ms);
  w.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

// Checks the accepted results directly, since a round trip alone would not notice a bad value that
// is accepted twice. The order matters: the empty-list check has to come before minmax, which
// needs at least one element.
void check_rules(const ResultsFile& r) {
  std::set<std::uint32_t> phases;
  for (const PhaseResult& p : r.phases) {
    if (!phases.insert(p.phase).second) broken("repeated phase accepted");
    if (p.schedule_codegen_ms.empty()) broken("empty run list accepted");
    if (p.validation_median_ms && p.validation_ms.size() != p.schedule_codegen_ms.size()) {
      broken("run lists differ");
    }
    for (const auto* runs : {&p.schedule_codegen_ms, &p.validation_ms}) {
      // Negating v >= 0 also catches NaN, for which every ordered comparison is false; v < 0 would
      // let it through. An empty validation list passes.
      if (std::ranges::any_of(*runs, [](double v) { return !(v >= 0); })) {
        broken("negative run time accepted");
      }
    }
    if (p.row_fingerprint.size() != 16 ||
        p.row_fingerprint.find_first_not_of("0123456789abcdef") != std::string::npos) {
      broken("malformed fingerprint accepted");
    }
    // More runs than iterations are allowed; only fewer are an error.
    if (p.schedule_codegen_ms.size() < r.iterations) broken("fewer runs than iterations accepted");
    // The figures must satisfy tight bound <= best <= horizon, for example 80, 90 and 100 with a
    // remaining gap of 10. The subtraction comes last, so it is evaluated only once the bound is
    // known not to exceed the best value and cannot wrap.
    if (p.headroom &&
        (p.headroom->best_horizon_cycles > p.horizon_cycles ||
         p.headroom->tight_lower_bound_cycles > p.headroom->best_horizon_cycles ||
         p.headroom->remaining_gap_cycles !=
             p.headroom->best_horizon_cycles - p.headroom->tight_lower_bound_cycles)) {
      broken("contradicting headroom figures accepted");
    }
    const auto [low, high] = std::ranges::minmax(p.schedule_codegen_ms);
    // Exact comparison of doubles is right here, because the minimum and maximum are elements of
    // the list and not computed values. The median is only required to lie between them.
    if (p.schedule_codegen_min_ms != low || p.schedule_codegen_max_ms != high ||
        p.schedule_codegen_median_ms < low || p.schedule_codegen_median_ms > high) {
      broken("summary outside the runs accepted");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input is not zero-terminated, so the view's size is its only limit.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto results = kro_compare::parse_results(text);
  if (!results) {
    // Refusal is a normal outcome for arbitrary bytes; it counts as a failure only when no reason
    // is given.
    if (results.error().empty()) broken("refused without a reason");
    return 0;
  }
  check_rules(*results);
  // The rules are checked before this second reading, so a broken rule is reported as such and not
  // as a round-trip difference.
  const auto again = kro_compare::parse_results(written(*results));
  if (!again) broken("written results do not read");
  if (*again != *results) broken("written results read differently");
  return 0;
}
