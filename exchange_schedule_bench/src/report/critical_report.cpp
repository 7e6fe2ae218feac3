/*
 * Gets the critical chain of a finished run from the scheduler library and renders such a chain as
 * key=value text lines. The chain returned by the first function is the input of the second, and
 * no state is shared between them.
 */
#include "report/critical_report.hpp"

#include <fmt/format.h>

#include <iterator>

namespace exchange_schedule_bench {

std::expected<CriticalChain, ErrorReport> explain_phase(
    std::uint16_t tile_count, const kro_codegen::exchange::ExchangeScheduleProblem& problem,
    const kro_codegen::exchange::PhysicalExchangePhase& run) {
  auto chain = kro_codegen::exchange::explain_exchange_run(tile_count, problem, run);
  // Only the display text of the scheduler's error is kept, as a message without causes.
  if (!chain) return std::unexpected(ErrorReport(chain.error().display()));
  // Moves the vector out of the local result, so the steps are not copied.
  return std::move(*chain);
}

std::string critical_lines(std::string_view label, std::uint32_t phase,
                           const CriticalChain& chain) {
  std::string text;
  // The index doubles as the printed step number, so lines keep chain order; an empty chain gives
  // an empty string.
  for (std::size_t k = 0; k < chain.size(); ++k) {
    const kro_codegen::exchange::CriticalStep& step = chain[k];
    fmt::format_to(std::back_inserter(text),
                   "{} phase={} step={} transfer={} source={} destinations={} startCycle={} "
                   "endCycle={} heldBy={} reason={} waitCycles={}\n",
                   label, phase, k, step.transfer, step.source, step.destinations, step.start_cycle,
                   step.end_cycle,
                   step.held_by ? fmt::to_string(*step.held_by) : std::string("none"),
                   kro_codegen::exchange::hold_reason_name(step.reason), step.wait_cycles);
  }
  return text;
}

}  // namespace exchange_schedule_bench
