// --relocate-by: the phase's problem with every source and destination address moved by the same
// number of bytes, so that recipe replay must cope with relocated rows.
//
//   auto moved = relocate_problem(problem, 4096);  // tiles, words and widths unchanged
#pragma once

#include <cstdint>
#include <expected>

#include "kro_codegen/exchange/snapshot.hpp"
#include "report/error_report.hpp"

namespace exchange_schedule_bench {

// A copy of `problem` with `offset` added to every source address and destination address, in
// transfer order, sources before destinations. Fails with "relocated address overflow" at the
// first address that would pass 0xFFFFFFFF.
std::expected<kro_codegen::exchange::ExchangeScheduleProblem, ErrorReport> relocate_problem(
    const kro_codegen::exchange::ExchangeScheduleProblem& problem, std::uint32_t offset);

}  // namespace exchange_schedule_bench
