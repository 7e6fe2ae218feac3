#include "generated_snapshot.hpp"

namespace kro_snapshot_gen {

std::uint64_t phase_seed(std::uint64_t seed, std::uint32_t phase) {
  // The SplitMix64 finaliser: a bijection that maps 0 to 0 and scatters neighbouring IDs, so
  // phases 0, 1, 2, ... do not start their streams one draw apart.
  std::uint64_t z = phase;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return seed ^ z ^ (z >> 31);
}

kro_codegen::exchange::LoweringResult<kro_codegen::exchange::ExchangeScheduleSnapshot>
generated_snapshot(const Arguments& arguments) {
  namespace workload = kro_codegen::exchange::workload;
  kro_codegen::exchange::ExchangeScheduleSnapshot snapshot{
      kro_codegen::exchange::kSnapshotSchemaVersion, arguments.workload.tile_count, {}};
  for (const std::uint32_t phase : arguments.phase_ids) {
    workload::WorkloadParameters parameters = arguments.workload;
    parameters.phase = phase;
    parameters.seed = phase_seed(arguments.seed, phase);
    snapshot.phases.push_back(workload::generate(parameters));
  }
  if (auto valid = snapshot.validate(); !valid) return std::unexpected(valid.error());
  return snapshot;
}

}  // namespace kro_snapshot_gen
