// The snapshot `kro-snapshot-gen` writes: one generated phase per phase ID, each from its own
// seed, checked by the same validation that kro-tests runs before it schedules anything.
//
//   auto snapshot = generated_snapshot(arguments);  // arguments from parse_arguments
//   if (snapshot) text = write_snapshot_json(*snapshot);
#pragma once

#include <cstdint>

#include "arguments.hpp"
#include "kro_codegen/exchange/error.hpp"
#include "kro_codegen/exchange/snapshot.hpp"

namespace kro_snapshot_gen {

// The seed of the phase with ID `phase`: `seed` itself for phase 0, so a one-phase snapshot
// holds the generator's problem for `seed`; a phase's content depends on its ID, not on the
// other phases beside it.
std::uint64_t phase_seed(std::uint64_t seed, std::uint32_t phase);

// The validated snapshot, or the rule it breaks.
kro_codegen::exchange::LoweringResult<kro_codegen::exchange::ExchangeScheduleSnapshot>
generated_snapshot(const Arguments& arguments);

}  // namespace kro_snapshot_gen
