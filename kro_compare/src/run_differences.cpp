/*
 * Both functions build their lists through one helper that writes an entry only for unequal
 * values, so an empty list means no difference was noted, and entries keep the order of the calls.
 * Values that may be absent are turned into text first, so that a missing one can be compared with
 * and shown beside a present one.
 */
#include "run_differences.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kro_runtime/printable.hpp"

namespace kro_compare {
namespace {

// Both sides must have the same type T, which is why optional settings are brought to strings
// before the call.
template <class T>
void note_difference(std::vector<std::string>& out, const char* name, const T& base,
                     const T& fresh) {
  if (base != fresh) out.push_back(fmt::format("{} {} -> {}", name, base, fresh));
}

}  // namespace

std::vector<std::string> setting_differences(const ResultsFile& base, const ResultsFile& fresh) {
  std::vector<std::string> out;
  note_difference(out, "snapshot", kro_runtime::printable(base.snapshot),
                  kro_runtime::printable(fresh.snapshot));
  note_difference(out, "warmup", base.warmup, fresh.warmup);
  note_difference(out, "iterations", base.iterations, fresh.iterations);
  note_difference(out, "repeatAware", base.repeat_aware, fresh.repeat_aware);
  note_difference(out, "selectWidths", base.select_widths, fresh.select_widths);
  note_difference(out, "replayCache", base.replay_cache, fresh.replay_cache);
  note_difference(out, "relocateBy", base.relocate_by, fresh.relocate_by);
  // Text stands in for the optional: a run without the setting against one of 0.5 gives
  // "minTimeSeconds none -> 0.5". fmt writes the shortest text that reads back as the same double,
  // so unequal times never turn into equal strings.
  const auto min_time = [](const ResultsFile& r) {
    return r.min_time_seconds ? fmt::format("{}", *r.min_time_seconds) : std::string("none");
  };
  note_difference(out, "minTimeSeconds", min_time(base), min_time(fresh));
  // Timings of different thread counts answer a different question, though nothing else differs.
  note_difference(out, "threads", base.threads, fresh.threads);
  // Headroom figures of different budgets or seeds are different questions. "none" marks a run
  // without the analysis, "unrecorded" one with it from a kro-tests that did not record them.
  const auto headroom = [](const ResultsFile& r, std::uint64_t HeadroomSettings::*field) {
    if (r.headroom_settings) return fmt::format("{}", *r.headroom_settings.*field);
    const bool analysed =
        std::ranges::any_of(r.phases, [](const PhaseResult& p) { return p.headroom.has_value(); });
    return std::string(analysed ? "unrecorded" : "none");
  };
  // One side with recorded settings is enough: candidates of 1000 against a run without the
  // analysis give "headroomCandidates 1000 -> none". When neither side records them there are no
  // numbers to set against each other, and no entry is made even if just one side's phases hold
  // headroom figures.
  if (base.headroom_settings || fresh.headroom_settings) {
    note_difference(out, "headroomCandidates", headroom(base, &HeadroomSettings::candidates),
                    headroom(fresh, &HeadroomSettings::candidates));
    note_difference(out, "headroomSeed", headroom(base, &HeadroomSettings::seed),
                    headroom(fresh, &HeadroomSettings::seed));
  }
  return out;
}

std::vector<std::string> environment_differences(const ResultsFile& base, const ResultsFile& fresh,
                                                 bool with_revision) {
  std::vector<std::string> out;
  // An empty list therefore also stands for "cannot tell"; a caller that must know the difference
  // has to look at the two environments itself.
  if (!base.environment || !fresh.environment) return out;
  const ResultsEnvironment& b = *base.environment;
  const ResultsEnvironment& f = *fresh.environment;
  const auto quoted = [](const std::string& text) {
    return fmt::format("\"{}\"", kro_runtime::printable(text));
  };
  using kro_runtime::printable;
  note_difference(out, "cpuModel", quoted(b.cpu_model), quoted(f.cpu_model));
  note_difference(out, "buildType", printable(b.build_type), printable(f.build_type));
  if (with_revision) {
    note_difference(out, "sourceRevision", printable(b.source_revision),
                    printable(f.source_revision));
  }
  return out;
}

}  // namespace kro_compare
