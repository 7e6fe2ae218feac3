// How much memory a generated snapshot takes, told before generating it: the whole snapshot and
// its text are held at once, so a count far beyond the machine would otherwise grow until the
// kernel kills something, perhaps another process.
//
//   if (auto refused = memory_refusal(parameters, phases, memory_at_hand())) ...  // too big
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kro_codegen/exchange/workload.hpp"

namespace kro_snapshot_gen {

// The most this process can take: the smaller of the machine's available memory and the
// address-space and data-size limits, each when it can be read; nothing when none can.
struct MemoryAtHand {
  std::uint64_t bytes = 0;
  std::string source;  // "available memory", "the address-space limit", ...
};
std::optional<MemoryAtHand> memory_at_hand();

// Transfers and destinations of one phase of `parameters`.
struct PhaseSize {
  std::uint64_t transfers = 0;
  std::uint64_t destinations = 0;
};
PhaseSize phase_size(const kro_codegen::exchange::workload::WorkloadParameters& parameters);

// The peak bytes of generating and writing `phase_count` phases of `parameters`, from measured
// per-transfer and per-destination costs (structures and text).
std::uint64_t estimated_peak_bytes(
    const kro_codegen::exchange::workload::WorkloadParameters& parameters,
    std::uint64_t phase_count);

// Why the snapshot cannot be generated with `at_hand`, or nothing when it fits (or nothing is
// known of the memory at hand).
std::optional<std::string> memory_refusal(
    const kro_codegen::exchange::workload::WorkloadParameters& parameters,
    std::uint64_t phase_count, const std::optional<MemoryAtHand>& at_hand);

}  // namespace kro_snapshot_gen
