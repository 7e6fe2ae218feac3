/*
 * Builds the text dump of one tile from a run, activity records first and decoded program second,
 * in one buffer that is returned only when every step has succeeded.
 */
#include "report/tile_dump.hpp"

#include <fmt/format.h>

#include <iterator>
#include <optional>

#include "kro_exchange/diagnostic.hpp"

namespace exchange_schedule_bench {

std::expected<std::string, ErrorReport> tile_dump(
    std::uint32_t phase, std::size_t tile,
    const kro_codegen::exchange::PhysicalExchangePhase& run) {
  // Both lists are indexed by tile below, so each needs its own bound check. Tiles count from 0:
  // with 4 programs, tile 4 is refused.
  if (tile >= run.programs.size() || tile >= run.activities.size()) {
    return std::unexpected(ErrorReport(fmt::format("logical tile {} is out of range", tile)));
  }
  fmt::memory_buffer out;
  for (const auto& activity : run.activities[tile]) {
    fmt::format_to(std::back_inserter(out),
                   "phase={} logicalTile={} transfer={} {} cycles={}..{} memoryEnd={} "
                   "address=0x{:x} words={}\n",
                   phase, tile, activity.transfer,
                   kro_codegen::exchange::activity_kind_name(activity.kind), activity.start,
                   activity.end, activity.memory_end, activity.address, activity.words);
  }
  const auto decoded =
      kro_exchange::diagnostic::diagnose_plan_program(run.programs[tile], std::nullopt);
  // A decoding error discards the activity lines already formatted, so the caller gets either the
  // whole dump or just the error.
  if (!decoded) return std::unexpected(ErrorReport(decoded.error().display()));
  fmt::format_to(std::back_inserter(out), "phase={} logicalTile={}\n{}\n", phase, tile,
                 decoded->render());
  return fmt::to_string(out);
}

}  // namespace exchange_schedule_bench
