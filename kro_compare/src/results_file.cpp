#include "results_file.hpp"

#include <fmt/format.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>

#include "kro_runtime/os_error.hpp"

namespace kro_compare {
namespace {

constexpr int kFormatVersion = 1;
constexpr std::uint64_t kMaxCycles = std::numeric_limits<std::uint32_t>::max();
// The card's tile count: snapshots with more tiles do not validate, so no run reports them.
constexpr std::uint64_t kMaxTiles = 1472;

// Position of the p-th percentile in an ascending list of `count` values, as the report line
// takes it: clamp(ceil(count * p / 100), 1, count) - 1.
std::size_t percentile_index(std::size_t count, std::size_t percent) {
  const std::size_t rank = count / 100 * percent + ((count % 100) * percent + 99) / 100;
  return std::clamp<std::size_t>(rank, 1, count) - 1;
}

// Typed access to the members of one object; the first failure is kept and reported.
class Fields {
 public:
  Fields(const rapidjson::Value& object, std::string place, std::string& error)
      : object_(object), place_(std::move(place)), error_(error) {}

  bool has(const char* field) const {
    return error_.empty() && object_.FindMember(field) != object_.MemberEnd();
  }

  std::string name(const char* field) const { return fmt::format("`{}{}`", place_, field); }

  // Records `problem` about `field` unless an earlier problem is recorded already.
  void fail(const char* field, std::string_view problem) {
    if (error_.empty()) error_ = fmt::format("field {} {}", name(field), problem);
  }

  const rapidjson::Value* member(const char* field, bool (rapidjson::Value::*is)() const,
                                 const char* what) {
    if (!error_.empty()) return nullptr;
    const auto found = object_.FindMember(field);
    if (found == object_.MemberEnd()) {
      error_ = fmt::format("missing field {}", name(field));
      return nullptr;
    }
    if (!(found->value.*is)()) {
      fail(field, fmt::format("is not {}", what));
      return nullptr;
    }
    return &found->value;
  }

  std::uint64_t count(const char* field, std::uint64_t maximum = UINT64_MAX) {
    const auto* v = member(field, &rapidjson::Value::IsUint64, "an unsigned integer");
    if (!v) return 0;
    if (v->GetUint64() > maximum) fail(field, fmt::format("is above {}", maximum));
    return v->GetUint64();
  }
  std::uint64_t cycles(const char* field) { return count(field, kMaxCycles); }
  double milliseconds(const char* field) {
    const auto* v = member(field, &rapidjson::Value::IsNumber, "a number");
    if (!v) return 0;
    if (!(v->GetDouble() >= 0)) fail(field, "is negative");
    return v->GetDouble();
  }
  bool flag(const char* field) {
    const auto* v = member(field, &rapidjson::Value::IsBool, "true or false");
    return v ? v->GetBool() : false;
  }
  std::string text(const char* field) {
    const auto* v = member(field, &rapidjson::Value::IsString, "a string");
    return v ? std::string(v->GetString(), v->GetStringLength()) : std::string();
  }
  void exactly(const char* field, std::string_view expected) {
    const std::string value = text(field);
    if (error_.empty() && value != expected) fail(field, fmt::format("is not \"{}\"", expected));
  }
  // A list of run times: not empty, every one a number of at least 0.
  std::vector<double> runs(const char* field) {
    const auto* v = member(field, &rapidjson::Value::IsArray, "an array");
    std::vector<double> out;
    if (!v) return out;
    for (const auto& item : v->GetArray()) {
      if (!item.IsNumber()) {
        fail(field, "holds a value that is not a number");
        return {};
      }
      if (!(item.GetDouble() >= 0)) {
        fail(field, "holds a negative number");
        return {};
      }
      out.push_back(item.GetDouble());
    }
    if (out.empty()) fail(field, "is empty");
    return out;
  }
  // `value` of `field` must be the `percent`-th percentile of `runs` (of `runs_field`).
  void percentile_of(const char* field, double value, const std::vector<double>& runs,
                     const char* runs_field, std::size_t percent, const char* what) {
    if (!error_.empty() || runs.empty()) return;
    std::vector<double> sorted = runs;
    std::ranges::sort(sorted);
    const double expected = sorted[percentile_index(sorted.size(), percent)];
    if (value != expected) {
      fail(field,
           fmt::format("is {}, but the {} of {} is {}", value, what, name(runs_field), expected));
    }
  }

  const std::string& place() const { return place_; }

 private:
  const rapidjson::Value& object_;
  std::string place_;
  std::string& error_;
};

PhaseResult read_phase(Fields& fields, std::string& error) {
  PhaseResult phase;
  const std::uint64_t id = fields.count("phase");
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
  fields.exactly("invariants", "PASS");
  phase.schedule_codegen_ms = fields.runs("scheduleCodegenMs");
  // Hand-made documents may leave out the validation times; kro-tests always writes both fields.
  if (fields.has("validationMedianMs") || fields.has("validationMs")) {
    phase.validation_median_ms = fields.milliseconds("validationMedianMs");
    phase.validation_ms = fields.runs("validationMs");
  }
  if (fields.has("headroom")) {
    const rapidjson::Value* object =
        fields.member("headroom", &rapidjson::Value::IsObject, "an object");
    if (object != nullptr) {
      Fields headroom(*object, fields.place() + "headroom.", error);
      phase.headroom = HeadroomResult{headroom.cycles("bestHorizonCycles"),
                                      headroom.cycles("tightLowerBoundCycles"),
                                      headroom.cycles("remainingGapCycles")};
    }
  }
  if (!error.empty()) return phase;

  // The relations the report line's figures keep.
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  if (phase.row_fingerprint.size() != 16 || !std::ranges::all_of(phase.row_fingerprint, hex)) {
    fields.fail("rowFingerprint", "is not 16 lower-case hex digits");
  }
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
  fields.percentile_of("scheduleCodegenMinMs", phase.schedule_codegen_min_ms, runs,
                       "scheduleCodegenMs", 0, "minimum");
  fields.percentile_of("scheduleCodegenMedianMs", phase.schedule_codegen_median_ms, runs,
                       "scheduleCodegenMs", 50, "median");
  fields.percentile_of("scheduleCodegenP95Ms", phase.schedule_codegen_p95_ms, runs,
                       "scheduleCodegenMs", 95, "95th percentile");
  fields.percentile_of("scheduleCodegenMaxMs", phase.schedule_codegen_max_ms, runs,
                       "scheduleCodegenMs", 100, "maximum");
  if (!phase.validation_median_ms) return phase;
  fields.percentile_of("validationMedianMs", *phase.validation_median_ms, phase.validation_ms,
                       "validationMs", 50, "median");
  if (error.empty() && phase.validation_ms.size() != runs.size()) {
    fields.fail("validationMs", fmt::format("holds {} runs, but `scheduleCodegenMs` holds {}",
                                            phase.validation_ms.size(), runs.size()));
  }
  return phase;
}

}  // namespace

std::expected<ResultsFile, std::string> parse_results(std::string_view text) {
  rapidjson::Document document;
  // Iterative: a deeply nested document is refused or read without deep recursion. Full
  // precision: the default conversion of a 17-digit number may be a unit in the last place off,
  // and a time then prints rounded the other way than the report line printed it.
  document.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag>(text.data(),
                                                                                      text.size());
  if (document.HasParseError()) {
    return std::unexpected(fmt::format("not a JSON document: {} (at byte {})",
                                       rapidjson::GetParseError_En(document.GetParseError()),
                                       document.GetErrorOffset()));
  }
  if (!document.IsObject()) return std::unexpected(std::string("not a JSON object"));

  std::string error;
  Fields top(document, "", error);
  const std::uint64_t format = top.count("formatVersion");
  if (error.empty() && format != kFormatVersion) {
    return std::unexpected(fmt::format("unsupported formatVersion {} (this kro-compare reads {})",
                                       format, kFormatVersion));
  }
  ResultsFile results;
  top.exactly("tool", "kro-tests");
  results.version = top.text("version");
  results.snapshot = top.text("snapshot");
  results.tiles = top.count("tiles", kMaxTiles);
  if (error.empty() && results.tiles == 0) top.fail("tiles", "is 0");
  const std::uint64_t phase_count = top.count("phases");
  results.warmup = top.count("warmup");
  results.iterations = top.count("iterations");
  if (error.empty() && results.iterations == 0) top.fail("iterations", "is 0");
  results.repeat_aware = top.flag("repeatAware");
  results.select_widths = top.flag("selectWidths");
  results.replay_cache = top.flag("replayCache");
  results.relocate_by = top.count("relocateBy", UINT32_MAX);
  // Written together; one without the other is a damaged file, not a run without the analysis.
  if (top.has("headroomCandidates") || top.has("headroomSeed")) {
    results.headroom_settings =
        HeadroomSettings{top.count("headroomCandidates"), top.count("headroomSeed")};
    if (error.empty() && results.headroom_settings->candidates == 0)
      top.fail("headroomCandidates", "is 0");
  }
  if (top.has("environment")) {
    const rapidjson::Value* object =
        top.member("environment", &rapidjson::Value::IsObject, "an object");
    if (object != nullptr) {
      Fields environment(*object, "environment.", error);
      results.environment =
          ResultsEnvironment{environment.text("cpuModel"), environment.text("buildType"),
                             environment.text("sourceRevision")};
    }
  }
  const rapidjson::Value* reports =
      top.member("phaseReports", &rapidjson::Value::IsArray, "an array");
  results.total_ms = top.milliseconds("totalMs");
  if (!error.empty()) return std::unexpected(error);
  if (phase_count != reports->Size()) {
    return std::unexpected(fmt::format("field `phases` is {}, but `phaseReports` holds {}",
                                       phase_count, reports->Size()));
  }

  std::set<std::uint32_t> seen;
  for (rapidjson::SizeType i = 0; i < reports->Size(); ++i) {
    if (!(*reports)[i].IsObject()) {
      return std::unexpected(fmt::format("`phaseReports[{}]` is not an object", i));
    }
    Fields fields((*reports)[i], fmt::format("phaseReports[{}].", i), error);
    PhaseResult phase = read_phase(fields, error);
    if (!error.empty()) return std::unexpected(error);
    if (!seen.insert(phase.phase).second) {
      return std::unexpected(fmt::format("phase {} appears twice", phase.phase));
    }
    results.phases.push_back(std::move(phase));
  }
  return results;
}

std::expected<ResultsFile, std::string> read_results_file(const std::string& path) {
  const auto cannot_read = [&](const std::string& reason) {
    return std::unexpected(fmt::format("{}: cannot read: {}", path, reason));
  };
  // zlib reads a gzip stream and passes any other file through unchanged.
  errno = 0;
  gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr) {
    return cannot_read(errno != 0 ? kro_runtime::os_error_text(errno) : "out of memory");
  }
  std::string text;
  char buffer[1 << 16];
  int n = 0;
  while ((n = gzread(file, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  int status = Z_OK;
  // A stream cut short is Z_BUF_ERROR; anything but a clean end is an error.
  std::string message = gzerror(file, &status);
  // zlib puts the path in front, which the caller's message already starts with.
  if (message.starts_with(path + ": ")) message.erase(0, path.size() + 2);
  const int os_error = status == Z_ERRNO ? errno : 0;
  gzclose(file);
  if (status == Z_ERRNO) return cannot_read(kro_runtime::os_error_text(os_error));
  if (status != Z_OK) return cannot_read(fmt::format("gzip: {}", message));
  auto results = parse_results(text);
  if (!results) return std::unexpected(fmt::format("{}: {}", path, results.error()));
  return results;
}

}  // namespace kro_compare
