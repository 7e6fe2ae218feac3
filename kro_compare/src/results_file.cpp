#include "results_file.hpp"

#include <fmt/format.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <set>

#include "kro_runtime/os_error.hpp"

namespace kro_compare {
namespace {

constexpr int kFormatVersion = 1;

// Typed access to the members of one object; the first failure is kept and reported.
class Fields {
 public:
  Fields(const rapidjson::Value& object, std::string place, std::string& error)
      : object_(object), place_(std::move(place)), error_(error) {}

  bool has(const char* name) const {
    return error_.empty() && object_.FindMember(name) != object_.MemberEnd();
  }

  const rapidjson::Value* member(const char* name, bool (rapidjson::Value::*is)() const,
                                 const char* what) {
    if (!error_.empty()) return nullptr;
    const auto found = object_.FindMember(name);
    if (found == object_.MemberEnd()) {
      error_ = fmt::format("missing field `{}{}`", place_, name);
      return nullptr;
    }
    if (!(found->value.*is)()) {
      error_ = fmt::format("field `{}{}` is not {}", place_, name, what);
      return nullptr;
    }
    return &found->value;
  }

  std::uint64_t count(const char* name) {
    const auto* v = member(name, &rapidjson::Value::IsUint64, "an unsigned integer");
    return v ? v->GetUint64() : 0;
  }
  double number(const char* name) {
    const auto* v = member(name, &rapidjson::Value::IsNumber, "a number");
    return v ? v->GetDouble() : 0;
  }
  bool flag(const char* name) {
    const auto* v = member(name, &rapidjson::Value::IsBool, "true or false");
    return v ? v->GetBool() : false;
  }
  std::string text(const char* name) {
    const auto* v = member(name, &rapidjson::Value::IsString, "a string");
    return v ? std::string(v->GetString(), v->GetStringLength()) : std::string();
  }
  std::vector<double> numbers(const char* name) {
    const auto* v = member(name, &rapidjson::Value::IsArray, "an array");
    std::vector<double> out;
    if (!v) return out;
    for (const auto& item : v->GetArray()) {
      if (!item.IsNumber()) {
        error_ = fmt::format("field `{}{}` holds a value that is not a number", place_, name);
        return {};
      }
      out.push_back(item.GetDouble());
    }
    return out;
  }

 private:
  const rapidjson::Value& object_;
  std::string place_;
  std::string& error_;
};

}  // namespace

std::expected<ResultsFile, std::string> parse_results(std::string_view text) {
  rapidjson::Document document;
  document.Parse(text.data(), text.size());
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
  results.version = top.text("version");
  results.snapshot = top.text("snapshot");
  results.warmup = top.count("warmup");
  results.iterations = top.count("iterations");
  results.repeat_aware = top.flag("repeatAware");
  results.select_widths = top.flag("selectWidths");
  results.replay_cache = top.flag("replayCache");
  results.relocate_by = top.count("relocateBy");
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
  if (!error.empty()) return std::unexpected(error);

  std::set<std::uint32_t> seen;
  for (rapidjson::SizeType i = 0; i < reports->Size(); ++i) {
    const std::string place = fmt::format("phaseReports[{}].", i);
    if (!(*reports)[i].IsObject()) {
      return std::unexpected(fmt::format("`phaseReports[{}]` is not an object", i));
    }
    Fields fields((*reports)[i], place, error);
    PhaseResult phase;
    const std::uint64_t id = fields.count("phase");
    phase.horizon_cycles = fields.count("horizonCycles");
    phase.lower_bound_gap_cycles = fields.count("lowerBoundGapCycles");
    phase.row_words = fields.count("rowWords");
    phase.row_fingerprint = fields.text("rowFingerprint");
    phase.schedule_codegen_median_ms = fields.number("scheduleCodegenMedianMs");
    phase.schedule_codegen_ms = fields.numbers("scheduleCodegenMs");
    if (fields.has("validationMedianMs") && fields.has("validationMs")) {
      phase.validation_median_ms = fields.number("validationMedianMs");
      phase.validation_ms = fields.numbers("validationMs");
    }
    if (!error.empty()) return std::unexpected(error);
    if ((*reports)[i].HasMember("headroom")) {
      const rapidjson::Value* object =
          fields.member("headroom", &rapidjson::Value::IsObject, "an object");
      if (object != nullptr) {
        Fields headroom(*object, place + "headroom.", error);
        phase.headroom = HeadroomResult{headroom.count("bestHorizonCycles"),
                                        headroom.count("tightLowerBoundCycles"),
                                        headroom.count("remainingGapCycles")};
      }
      if (!error.empty()) return std::unexpected(error);
    }
    if (id > UINT32_MAX) {
      return std::unexpected(fmt::format("field `{}phase` is not a phase ID", place));
    }
    if (phase.schedule_codegen_ms.empty()) {
      return std::unexpected(fmt::format("field `{}scheduleCodegenMs` is empty", place));
    }
    phase.phase = static_cast<std::uint32_t>(id);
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
