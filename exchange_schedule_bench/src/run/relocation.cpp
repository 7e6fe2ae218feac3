/*
 * Shifts the addresses in a copy of the problem, so the caller's problem stays as it was and a
 * failure returns no half-moved copy.
 */
#include "run/relocation.hpp"

#include <limits>

namespace exchange_schedule_bench {
namespace {

bool relocate(std::uint32_t& address, std::uint32_t offset) {
  // Subtracting from the maximum keeps the test itself from wrapping: with offset 16 the highest
  // address accepted is 0xFFFFFFEF, which becomes 0xFFFFFFFF.
  if (address > std::numeric_limits<std::uint32_t>::max() - offset) return false;
  address += offset;
  return true;
}

}  // namespace

std::expected<kro_codegen::exchange::ExchangeScheduleProblem, ErrorReport> relocate_problem(
    const kro_codegen::exchange::ExchangeScheduleProblem& problem, std::uint32_t offset) {
  kro_codegen::exchange::ExchangeScheduleProblem moved = problem;
  const auto overflow = [] { return std::unexpected(ErrorReport("relocated address overflow")); };
  for (auto& transfer : moved.transfers) {
    for (std::uint32_t& address : transfer.source_addresses) {
      if (!relocate(address, offset)) return overflow();
    }
    for (auto& destination : transfer.destinations) {
      if (!relocate(destination.address, offset)) return overflow();
    }
  }
  return moved;
}

}  // namespace exchange_schedule_bench
