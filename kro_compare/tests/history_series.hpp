// Synthetic histories for the tests: sets of one results file each, with one phase whose run times
// carry lognormal noise (as a machine's do) around a median that may step, and horizons that may
// step exactly.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "bootstrap.hpp"
#include "history.hpp"
#include "kro_runtime/splitmix64.hpp"

namespace history_test {

// A standard normal draw (Box-Muller).
inline double normal(kro_runtime::SplitMix64& random) {
  const double u1 = (static_cast<double>(random.next() >> 11) + 1) * 0x1p-53;
  const double u2 = static_cast<double>(random.next() >> 11) * 0x1p-53;
  return std::sqrt(-2 * std::log(u1)) * std::cos(2 * std::numbers::pi * u2);
}

// `count` runs around `median` ms with lognormal noise of `sigma`.
inline std::vector<double> noisy_runs(kro_runtime::SplitMix64& random, double median,
                                      std::size_t count, double sigma = 0.03) {
  std::vector<double> runs;
  for (std::size_t i = 0; i < count; ++i) runs.push_back(median * std::exp(sigma * normal(random)));
  return runs;
}

inline kro_compare::PhaseResult phase_of(std::uint32_t id, std::vector<double> runs,
                                         std::uint64_t horizon) {
  kro_compare::PhaseResult phase;
  phase.phase = id;
  phase.horizon_cycles = horizon;
  phase.row_fingerprint = "cdb12b74e51efc35";
  phase.schedule_codegen_median_ms = kro_compare::median_run(runs);
  phase.schedule_codegen_ms = std::move(runs);
  return phase;
}

// One set per entry of `phases`, each a results file of those phases, revision "r{index}".
inline std::vector<kro_compare::HistorySet> sets_of(
    std::vector<std::vector<kro_compare::PhaseResult>> phases) {
  std::vector<kro_compare::HistorySet> sets;
  for (std::size_t s = 0; s < phases.size(); ++s) {
    kro_compare::HistorySet& set = sets.emplace_back();
    set.path = "r" + std::to_string(s);
    kro_compare::ResultsFile results;
    results.environment.emplace();
    results.environment->cpu_model = "AMD EPYC 7B13";
    results.environment->source_revision = set.path;
    results.phases = std::move(phases[s]);
    set.files.push_back({"s.json", std::move(results)});
  }
  return sets;
}

}  // namespace history_test
