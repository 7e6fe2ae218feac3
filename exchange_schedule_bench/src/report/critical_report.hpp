// --explain: the critical chain of a phase (kro_codegen/exchange/critical_chain.hpp) as lines
// after its report line, last step first:
//
//   critical phase=0 step=0 transfer=211 source=12 destinations=3 startCycle=9120
//   endCycle=10275 heldBy=87 reason=port waitCycles=310          (one line)
//
// With --headroom the best schedule's chain follows the headroom line as `critical-best` lines
// of the same form. heldBy is `none` for the step nothing held (reason=start), which ends the
// chain.
//
//   auto chain = explain_phase(tile_count, effective, run);
//   fmt::print("{}", critical_lines(kCriticalLabel, phase, *chain));
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kro_codegen/exchange/critical_chain.hpp"
#include "kro_codegen/exchange/physical_phase.hpp"
#include "kro_codegen/exchange/snapshot.hpp"
#include "report/error_report.hpp"

namespace exchange_schedule_bench {

// The first word of the lines of a phase's own schedule and of the --headroom best one.
inline constexpr std::string_view kCriticalLabel = "critical";
inline constexpr std::string_view kCriticalBestLabel = "critical-best";

using CriticalChain = std::vector<kro_codegen::exchange::CriticalStep>;

// The chain of `run`, a validated run of `problem` (the phase's effective problem); the
// scheduler's error when it cannot be replayed.
std::expected<CriticalChain, ErrorReport> explain_phase(
    std::uint16_t tile_count, const kro_codegen::exchange::ExchangeScheduleProblem& problem,
    const kro_codegen::exchange::PhysicalExchangePhase& run);

// One line per step, in chain order, each ending in a newline.
std::string critical_lines(std::string_view label, std::uint32_t phase, const CriticalChain& chain);

}  // namespace exchange_schedule_bench
