// --dump-tile: one tile's activity records and its decoded program, printed after the first timed
// run of every selected phase, before the phase's report line.
//
//   auto text = tile_dump(3, 0, run);
//   // phase=3 logicalTile=0 transfer=0 Send cycles=140..156 memoryEnd=156 address=0x100 words=16
//   // phase=3 logicalTile=0
//   // word+0 cycles=0..47 IncomingControl(IncomingControl { stream: Xpic, value: 192 })
//   // ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "kro_codegen/exchange/physical_phase.hpp"
#include "report/error_report.hpp"

namespace exchange_schedule_bench {

// The dump text of `tile` in the run of phase `phase`: one line per activity, in list order,
// then "phase={} logicalTile={}", the rendered program and an empty line. Fails with "logical tile
// {tile} is out of range" when the run has no program or no activity list for the tile, and with
// the decoder's message when the program does not decode.
std::expected<std::string, ErrorReport> tile_dump(
    std::uint32_t phase, std::size_t tile, const kro_codegen::exchange::PhysicalExchangePhase& run);

}  // namespace exchange_schedule_bench
