// Schedule validation: checks a finished phase against the snapshot problem it was scheduled
// from, independently of how the scheduler reached it.
//
// Last stage of a benchmark run: after `schedule_exchange_problem` (or the recipe cache) returns a
// `PhysicalExchangePhase`, this decodes every tile's program and confirms that programs,
// horizons, activities and snapshot describe the same hazard-free schedule. The first violation
// is returned as `Invariant` (or `Exchange` for decoding and partner-lookup failures).
//
//   if (auto ok = validate_exchange_schedule(tiles, problem, run); !ok) fail(ok.error());
#pragma once

#include <cstdint>

#include "kro_codegen/exchange/error.hpp"
#include "kro_codegen/exchange/physical_phase.hpp"
#include "kro_codegen/exchange/snapshot.hpp"

namespace kro_codegen::exchange {

LoweringResult<void> validate_exchange_schedule(std::uint16_t tile_count,
                                                const ExchangeScheduleProblem& problem,
                                                const PhysicalExchangePhase& phase);

}  // namespace kro_codegen::exchange
