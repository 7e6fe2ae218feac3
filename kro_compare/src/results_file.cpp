/*
 * Turns a JSON results document into a ResultsFile and refuses it, with a message, when a field is
 * missing, has the wrong type or disagrees with another. parse_results and read_results_file
 * differ in where the text comes from; both hand the parsed tree to read_document, which reads the
 * top-level fields and then calls read_phase for the entries of phaseReports. The Fields objects
 * of one document share one error string: the first failure stays in it and later reads return
 * zeros or empty values. The string must therefore be checked before the values are relied on.
 */
#include "results_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>

#include "kro_runtime/input_bytes.hpp"
#include "kro_runtime/json_number.hpp"
#include "kro_runtime/json_tree.hpp"
#include "kro_runtime/printable.hpp"
#include "utc_time.hpp"

namespace kro_compare {
namespace {

constexpr int kFormatVersion = 1;
// Cycle counts are held to 32 bits but kept in 64, and a larger one is refused rather than cut.
constexpr std::uint64_t kMaxCycles = std::numeric_limits<std::uint32_t>::max();
// The card's tile count: snapshots with more tiles do not validate, so no run reports them.
constexpr std::uint64_t kMaxTiles = 1472;
// kro-tests accepts at most this many --threads.
constexpr std::uint64_t kMaxThreads = 1024;

// Position of the p-th percentile in an ascending list of `count` values, as the report line
// takes it: clamp(ceil(count * p / 100), 1, count) - 1.
std::size_t percentile_index(std::size_t count, std::size_t percent) {
  // Taking whole hundreds and the remainder apart gives the same ceiling without the product count
  // * percent, which could overflow. For 250 values and percent 95 the rank is 2 * 95 + (50 * 95 +
  // 99) / 100 = 190 + 48 = 238, so the index is 237. Percent 0 gives rank 0, which the clamp
  // raises to 1, the smallest value. `count` must be at least 1, as clamp needs its lower bound
  // not to exceed the upper.
  const std::size_t rank = count / 100 * percent + ((count % 100) * percent + 99) / 100;
  return std::clamp<std::size_t>(rank, 1, count) - 1;
}

using kro_runtime::JsonTree;
using Value = JsonTree::Value;

// Typed access to the members of one object; the first failure is kept and reported.
class Fields {
 public:
  // `error` is held by reference and must outlive this object. `place` is the prefix put before
  // field names in messages, with its trailing dot, such as "environment.".
  Fields(Value object, std::string place, std::string& error)
      : object_(object), place_(std::move(place)), error_(error) {}

  // False once a failure is recorded, so callers skip optional parts of a document that is already
  // refused.
  bool has(const char* field) const { return error_.empty() && object_.find(field).has_value(); }

  std::string name(const char* field) const { return fmt::format("`{}{}`", place_, field); }

  // Records `problem` about `field` unless an earlier problem is recorded already.
  void fail(const char* field, std::string_view problem) {
    if (error_.empty()) error_ = fmt::format("field {} {}", name(field), problem);
  }

  // The typed readers below get their value through here, which is what makes a field required: an
  // absent one is an error, with a message different from that for a wrong type. `is` is the type
  // test to apply, and `what` completes the sentence "is not ...".
  std::optional<Value> member(const char* field, bool (Value::*is)() const, const char* what) {
    if (!error_.empty()) return std::nullopt;
    const auto found = object_.find(field);
    if (!found) {
      error_ = fmt::format("missing field {}", name(field));
      return std::nullopt;
    }
    if (!((*found).*is)()) {
      fail(field, fmt::format("is not {}", what));
      return std::nullopt;
    }
    return found;
  }

  std::uint64_t count(const char* field, std::uint64_t maximum = UINT64_MAX) {
    const auto v = member(field, &Value::is_number, "an unsigned integer");
    if (!v) return 0;
    // The type test lets through any JSON number, such as -1 or 1.5; json_unsigned is what turns
    // those away.
    const auto value = kro_runtime::json_unsigned(v->text());
    if (!value) {
      fail(field, "is not an unsigned integer");
      return 0;
    }
    // A value above the maximum is recorded as a failure but still returned, so callers must go by
    // the error string and not by the result.
    if (*value > maximum) fail(field, fmt::format("is above {}", maximum));
    return *value;
  }
  std::uint64_t cycles(const char* field) { return count(field, kMaxCycles); }
  double milliseconds(const char* field) {
    const auto v = member(field, &Value::is_number, "a number");
    if (!v) return 0;
    return time(field, *v, "is");
  }
  // --min-time: a number of seconds, or null for a run without it.
  std::optional<double> seconds_or_null(const char* field) {
    if (!error_.empty()) return std::nullopt;
    // Null is looked for first because member would refuse it as not being a number. An absent
    // field is not taken for null: it falls through to member and is reported as missing.
    const auto found = object_.find(field);
    if (found && found->is_null()) return std::nullopt;
    const auto v = member(field, &Value::is_number, "a number or null");
    if (!v) return std::nullopt;
    return time(field, *v, "is");
  }
  bool flag(const char* field) {
    const auto v = member(field, &Value::is_bool, "true or false");
    return v ? v->kind() == JsonTree::Kind::True : false;
  }
  std::string text(const char* field) {
    // An empty string passes; a caller that needs a certain form checks it afterwards, as
    // read_phase does for the fingerprint.
    const auto v = member(field, &Value::is_string, "a string");
    return v ? std::string(v->text()) : std::string();
  }
  void exactly(const char* field, std::string_view expected) {
    const std::string value = text(field);
    if (error_.empty() && value != expected) fail(field, fmt::format("is not \"{}\"", expected));
  }
  // A list of run times: not empty, every one a number of at least 0.
  std::vector<double> runs(const char* field) {
    const auto v = member(field, &Value::is_array, "an array");
    std::vector<double> out;
    if (!v) return out;
    out.reserve(v->size());
    for (const Value& item : v->elements()) {
      if (!item.is_number()) {
        fail(field, "holds a value that is not a number");
        // A failure gives back an empty list and not the part read so far, and percentile_of then
        // has nothing to compare.
        return {};
      }
      out.push_back(time(field, item, "holds"));
      if (!error_.empty()) return {};
    }
    if (out.empty()) fail(field, "is empty");
    return out;
  }
  // `value` of `field` must be the `percent`-th percentile of `runs` (of `runs_field`).
  void percentile_of(const char* field, double value, const std::vector<double>& runs,
                     const char* runs_field, std::size_t percent, const char* what) {
    // An empty list has no percentile, and percentile_index must not be called with a count of 0.
    if (!error_.empty() || runs.empty()) return;
    std::vector<double> sorted = runs;
    std::ranges::sort(sorted);
    const double expected = sorted[percentile_index(sorted.size(), percent)];
    // Exact equality works because the expected figure is one of the runs and not a mean of two,
    // and both numbers went through the same conversion. For runs 4, 1, 3, 2 the median is at
    // index 1 of the sorted list: 2, not 2.5.
    if (value != expected) {
      fail(field,
           fmt::format("is {}, but the {} of {} is {}", value, what, name(runs_field), expected));
    }
  }

  std::optional<Value> object(const char* field) {
    return member(field, &Value::is_object, "an object");
  }
  const std::string& place() const { return place_; }

 private:
  // A time in milliseconds or seconds: exact, finite and not negative (a negative zero is 0).
  double time(const char* field, const Value& v, const char* verb) {
    const auto value = kro_runtime::json_double(v.text());
    if (!value) {
      fail(field, fmt::format("{} a number beyond the range of a double", verb));
      return 0;
    }
    if (*value < 0) {
      fail(field, std::string_view(verb) == "is" ? "is negative" : "holds a negative number");
      return 0;
    }
    // A negative zero passes the test above, as it is not below 0; adding 0.0 makes it a plain
    // zero and leaves other values as they are.
    return *value + 0.0;
  }

  Value object_;
  std::string place_;
  // Shared with the other Fields of the same document, so a failure in a nested object also stops
  // the reads of the outer one.
  std::string& error_;
};

// The headroom search starts from the reported schedule and keeps a bound below every schedule:
// best <= horizon, bound <= best, and what remains is their difference.
void check_headroom(Fields& fields, const HeadroomResult& h, std::uint64_t horizon) {
  // The order of the tests matters: the last one subtracts unsigned numbers, which is sound once
  // the bound is known not to exceed the best horizon. With a horizon of 120, a best of 110 and a
  // bound of 100, the remaining gap must be 10.
  if (h.best_horizon_cycles > horizon) {
    fields.fail("bestHorizonCycles", fmt::format("is {}, above the phase's horizonCycles ({})",
                                                 h.best_horizon_cycles, horizon));
  } else if (h.tight_lower_bound_cycles > h.best_horizon_cycles) {
    fields.fail("tightLowerBoundCycles",
                fmt::format("is {}, above bestHorizonCycles ({})", h.tight_lower_bound_cycles,
                            h.best_horizon_cycles));
  } else if (h.remaining_gap_cycles != h.best_horizon_cycles - h.tight_lower_bound_cycles) {
    fields.fail(
        "remainingGapCycles",
        fmt::format("is {}, but bestHorizonCycles - tightLowerBoundCycles is {}",
                    h.remaining_gap_cycles, h.best_horizon_cycles - h.tight_lower_bound_cycles));
  }
}

// `error` must be the string that `fields` writes to, as it is also given to the nested headroom
// fields and decides the early return. The phase handed back is meaningful while that string is
// empty; the caller checks it.
PhaseResult read_phase(Fields& fields, std::string& error) {
  PhaseResult phase;
  const std::uint64_t id = fields.count("phase");
  // Tested on the 64-bit value, since the cast below would turn 4294967296 into phase 0.
  if (id > UINT32_MAX) fields.fail("phase", "is not a phase ID");
  phase.phase = static_cast<std::uint32_t>(id);
  phase.transfers = fields.count("transfers");
  phase.destinations = fields.count("destinations");
  phase.initial_horizon_cycles = fields.cycles("initialHorizonCycles");
  phase.horizon_cycles = fields.cycles("horizonCycles");
  phase.endpoint_lower_bound_cycles = fields.cycles("endpointLowerBoundCycles");
  phase.lower_bound_gap_cycles = fields.cycles("lowerBoundGapCycles");
  phase.neighborhood_improvements = fields.count("neighborhoodImprovements");
  phase.row_words = fields.count("rowWords");
  phase.maximum_row_words = fields.count("maximumRowWords");
  phase.schedule_codegen_min_ms = fields.milliseconds("scheduleCodegenMinMs");
  phase.schedule_codegen_median_ms = fields.milliseconds("scheduleCodegenMedianMs");
  phase.schedule_codegen_p95_ms = fields.milliseconds("scheduleCodegenP95Ms");
  phase.schedule_codegen_max_ms = fields.milliseconds("scheduleCodegenMaxMs");
  phase.reused = fields.flag("reused");
  phase.row_fingerprint = fields.text("rowFingerprint");
  // Any other value refuses the whole document, so a phase whose invariants are not recorded as
  // PASS does not reach a comparison.
  fields.exactly("invariants", "PASS");
  phase.schedule_codegen_ms = fields.runs("scheduleCodegenMs");
  // Hand-made documents may leave out the validation times; kro-tests always writes both fields.
  if (fields.has("validationMedianMs") || fields.has("validationMs")) {
    // Either field being present makes both required, because these readers refuse a missing one.
    phase.validation_median_ms = fields.milliseconds("validationMedianMs");
    phase.validation_ms = fields.runs("validationMs");
  }
  if (fields.has("headroom")) {
    if (const auto object = fields.object("headroom")) {
      Fields headroom(*object, fields.place() + "headroom.", error);
      // A braced list is evaluated from left to right, so when several of these fields are bad the
      // message names the first one listed.
      phase.headroom = HeadroomResult{headroom.cycles("bestHorizonCycles"),
                                      headroom.cycles("tightLowerBoundCycles"),
                                      headroom.cycles("remainingGapCycles")};
      check_headroom(headroom, *phase.headroom, phase.horizon_cycles);
    }
  }
  const std::uint64_t timed_runs = fields.count("timedRuns");
  // After a failure some figures are zeros that stand for nothing, so the relations between them
  // are not looked at.
  if (!error.empty()) return phase;

  // The relations the report line's figures keep.
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  if (phase.row_fingerprint.size() != 16 || !std::ranges::all_of(phase.row_fingerprint, hex)) {
    fields.fail("rowFingerprint", "is not 16 lower-case hex digits");
  }
  // A lower bound above the horizon counts as a gap of 0, where a plain unsigned subtraction would
  // wrap round. With a horizon of 500, a bound of 480 gives 20 and a bound of 510 gives 0.
  const std::uint64_t gap = phase.horizon_cycles > phase.endpoint_lower_bound_cycles
                                ? phase.horizon_cycles - phase.endpoint_lower_bound_cycles
                                : 0;
  if (phase.lower_bound_gap_cycles != gap) {
    fields.fail("lowerBoundGapCycles",
                fmt::format("is {}, but horizonCycles - endpointLowerBoundCycles is {}",
                            phase.lower_bound_gap_cycles, gap));
  }
  if (phase.maximum_row_words > phase.row_words) {
    fields.fail("maximumRowWords", fmt::format("is {}, more than rowWords ({})",
                                               phase.maximum_row_words, phase.row_words));
  }
  const auto& runs = phase.schedule_codegen_ms;
  // The stated number of runs must match the list, which shows up a document whose list was
  // shortened or extended.
  if (timed_runs != runs.size()) {
    fields.fail("timedRuns", fmt::format("is {}, but `{}scheduleCodegenMs` holds {} runs",
                                         timed_runs, fields.place(), runs.size()));
  }
  // The summary figures are worked out again from the runs. Percent 0 and 100 pick the first and
  // last of the sorted list, so one helper also covers the minimum and maximum.
  fields.percentile_of("scheduleCodegenMinMs", phase.schedule_codegen_min_ms, runs,
                       "scheduleCodegenMs", 0, "minimum");
  fields.percentile_of("scheduleCodegenMedianMs", phase.schedule_codegen_median_ms, runs,
                       "scheduleCodegenMs", 50, "median");
  fields.percentile_of("scheduleCodegenP95Ms", phase.schedule_codegen_p95_ms, runs,
                       "scheduleCodegenMs", 95, "95th percentile");
  fields.percentile_of("scheduleCodegenMaxMs", phase.schedule_codegen_max_ms, runs,
                       "scheduleCodegenMs", 100, "maximum");
  // The median is set whenever either validation field was present, so an empty one means the
  // document has neither and the phase is complete.
  if (!phase.validation_median_ms) return phase;
  fields.percentile_of("validationMedianMs", *phase.validation_median_ms, phase.validation_ms,
                       "validationMs", 50, "median");
  // There must be one validation time per timed run.
  if (error.empty() && phase.validation_ms.size() != runs.size()) {
    fields.fail("validationMs", fmt::format("holds {} runs, but `scheduleCodegenMs` holds {}",
                                            phase.validation_ms.size(), runs.size()));
  }
  return phase;
}

// `startTimeUtc` and `loadAverage` in the form kro-tests writes them; anything else there is left
// out rather than refused, as documents with other values there always read.
void read_run_time(Value object, ResultsEnvironment& environment) {
  if (const auto start = object.find("startTimeUtc"); start && start->is_string()) {
    // The text is kept only if utc_seconds can read it; otherwise the environment keeps its
    // default start time.
    if (utc_seconds(start->text())) environment.start_time_utc = std::string(start->text());
  }
  const auto load = object.find("loadAverage");
  if (!load || !load->is_array() || load->size() != 3) return;
  std::array<double, 3> values{};
  const std::vector<Value> items = load->elements();
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!items[i].is_number()) return;
    const auto value = kro_runtime::json_double(items[i].text());
    // Written as a negated comparison so that a NaN would be turned away along with negative
    // numbers.
    if (!value || !(*value >= 0)) return;
    values[i] = *value + 0.0;
  }
  // Assigned after all three numbers have passed, so a bad one leaves no partly filled load
  // average.
  environment.load_average = values;
}

}  // namespace

namespace {

std::expected<ResultsFile, std::string> read_document(const JsonTree& document) {
  // Fields looks members up by name, so the root has to be known to be an object first.
  if (!document.root().is_object()) return std::unexpected(std::string("not a JSON object"));

  std::string error;
  Fields top(document.root(), "", error);
  const std::uint64_t format = top.count("formatVersion");
  // Checked before the other fields, so that a document of another format is refused for its
  // version and not for a field that format may lack. A missing or malformed formatVersion does
  // not return here; it is already in `error` and is reported further down.
  if (error.empty() && format != kFormatVersion) {
    return std::unexpected(fmt::format("unsupported formatVersion {} (this kro-compare reads {})",
                                       format, kFormatVersion));
  }
  ResultsFile results;
  top.exactly("tool", "kro-tests");
  results.version = top.text("version");
  results.snapshot = top.text("snapshot");
  results.tiles = top.count("tiles", kMaxTiles);
  // A count of 0 is also what a failed read returns, so the error string is consulted before the
  // zero is blamed on the document.
  if (error.empty() && results.tiles == 0) top.fail("tiles", "is 0");
  const std::uint64_t phase_count = top.count("phases");
  results.warmup = top.count("warmup");
  results.iterations = top.count("iterations");
  if (error.empty() && results.iterations == 0) top.fail("iterations", "is 0");
  results.repeat_aware = top.flag("repeatAware");
  results.select_widths = top.flag("selectWidths");
  results.replay_cache = top.flag("replayCache");
  results.relocate_by = top.count("relocateBy", UINT32_MAX);
  results.min_time_seconds = top.seconds_or_null("minTimeSeconds");
  // Written together; one without the other is a damaged file, not a run without the analysis.
  if (top.has("headroomCandidates") || top.has("headroomSeed")) {
    results.headroom_settings =
        HeadroomSettings{top.count("headroomCandidates"), top.count("headroomSeed")};
    if (error.empty() && results.headroom_settings->candidates == 0)
      top.fail("headroomCandidates", "is 0");
  }
  if (top.has("threads")) {
    // When present the value must lie between 1 and 1024; when absent, `threads` keeps its
    // default.
    results.threads = top.count("threads", kMaxThreads);
    if (error.empty() && results.threads == 0) top.fail("threads", "is 0");
  }
  if (top.has("environment")) {
    if (const auto object = top.object("environment")) {
      Fields environment(*object, "environment.", error);
      results.environment.emplace();
      results.environment->cpu_model = environment.text("cpuModel");
      results.environment->build_type = environment.text("buildType");
      results.environment->source_revision = environment.text("sourceRevision");
      read_run_time(*object, *results.environment);
    }
  }
  // Empty when anything before it failed, so `reports` must not be dereferenced until the error
  // check below has passed.
  const auto reports = top.member("phaseReports", &Value::is_array, "an array");
  results.total_ms = top.milliseconds("totalMs");
  if (!error.empty()) return std::unexpected(error);
  // The stated number of phases guards against a list that lost or gained entries.
  if (phase_count != reports->size()) {
    return std::unexpected(fmt::format("field `phases` is {}, but `phaseReports` holds {}",
                                       phase_count, reports->size()));
  }

  std::set<std::uint32_t> seen;
  const std::vector<Value> entries = reports->elements();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].is_object()) {
      return std::unexpected(fmt::format("`phaseReports[{}]` is not an object", i));
    }
    // `error` is empty at this point, as a failure in an earlier entry has already returned. The
    // index in the place leads to names such as `phaseReports[2].phase`.
    Fields fields(entries[i], fmt::format("phaseReports[{}].", i), error);
    PhaseResult phase = read_phase(fields, error);
    if (!error.empty()) return std::unexpected(error);
    // A run makes `iterations` timed runs, more only to fill --min-time.
    const std::size_t runs = phase.schedule_codegen_ms.size();
    // With `iterations` 10 and no minTimeSeconds exactly 10 runs pass; with minTimeSeconds 10 or
    // 25 pass, and 9 fail either way.
    if (runs < results.iterations || (!results.min_time_seconds && runs != results.iterations)) {
      return std::unexpected(
          fmt::format("field `iterations` is {}, but `phaseReports[{}].scheduleCodegenMs` holds {} "
                      "runs{}",
                      results.iterations, i, runs,
                      results.min_time_seconds ? "" : " (and the run had no minTimeSeconds)"));
    }
    // insert reports false for an ID already in the set. Phase IDs are unique in the results, so a
    // phase can be found by its ID without ambiguity.
    if (!seen.insert(phase.phase).second) {
      return std::unexpected(fmt::format("phase {} appears twice", phase.phase));
    }
    results.phases.push_back(std::move(phase));
  }
  return results;
}

}  // namespace

std::expected<ResultsFile, std::string> parse_results(std::string_view text,
                                                      const ResultsLimits& limits) {
  // Here max_bytes bounds the memory the parsed values take; this function does not compare the
  // length of `text` with it. Its errors carry no path, as there is none to name.
  const auto document = kro_runtime::parse_json(
      text, {.max_depth = limits.max_depth, .max_memory = limits.max_bytes});
  if (!document) return std::unexpected(document.error());
  return read_document(*document);
}

std::expected<ResultsFile, std::string> read_results_file(const std::string& path,
                                                          const ResultsLimits& limits) {
  const auto cannot_read = [&](const std::string& reason) {
    return std::unexpected(
        fmt::format("{}: cannot read: {}", kro_runtime::printable(path), reason));
  };
  // The same max_bytes limits two things in turn: the bytes taken from the input and the memory of
  // the tree built from them.
  auto input = kro_runtime::InputBytes::open(path, {.max_bytes = limits.max_bytes});
  if (!input) return cannot_read(input.error());
  const auto document = kro_runtime::read_json(
      *input, {.max_depth = limits.max_depth, .max_memory = limits.max_bytes});
  // The input's own errors are looked at before the parser's, because input that stops short can
  // also look like broken JSON, and the message should give the cause. The size limit comes first
  // of all, to add the option that raises it.
  if (input->exceeded_limit()) {
    return cannot_read(
        fmt::format("{}, the most it reads (raise it with --max-input-bytes)", input->error()));
  }
  if (!input->error().empty()) return cannot_read(input->error());
  if (!document) {
    std::string reason = document.error();
    // These prefixes have to match the wording of the JSON reader's messages. If that wording
    // changes, the error is still reported but without the hint about the option.
    if (reason.starts_with("nesting deeper")) reason += " (raise the limit with --max-depth)";
    if (reason.starts_with("its values take")) {
      reason = "cannot read: " + reason + ", the most it holds (raise it with --max-input-bytes)";
    }
    return std::unexpected(fmt::format("{}: {}", kro_runtime::printable(path), reason));
  }
  auto results = read_document(*document);
  if (!results) {
    // read_document knows nothing of files, so the path is put in front of its message here.
    return std::unexpected(fmt::format("{}: {}", kro_runtime::printable(path), results.error()));
  }
  return results;
}

}  // namespace kro_compare
