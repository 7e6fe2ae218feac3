// Synthetic exchange phases for benchmarks and tests: one `ExchangeScheduleProblem` from a
// pattern, its size and a seed.
//
// The same parameters give the same problem on every machine: the generator draws from its own
// integer PRNG and never from the standard library's distributions or floating point. Every
// problem passes `ExchangeScheduleSnapshot::validate`, and beyond that keeps to what the
// scheduler's rows need: addresses below 1 MiB, loopback only beside another destination and
// only where the source's own receive controls stay off its send's first cycles, `Paired64` only
// from a tile whose pair is inside the tile count to complete destination pairs, with at least
// 196 words (fewer can make two paired receive controls coincide).
//
// Memory layout of every tile: buffers that are sent from lie in [0x10000, 0x60000), buffers
// that are received into in [0x60000, 0x100000), so the two never share a memory element and
// most transfers are independent. A region that fills up starts again at its base, which makes
// the buffers after that overlap earlier ones.
//
//   namespace workload = kro_codegen::exchange::workload;
//   auto problem = workload::generate({.pattern = workload::Pattern::Halo, .tile_count = 1472,
//                                      .grid_width = 32, .grid_height = 46, .seed = 7});
//   auto snapshot = workload::generate_snapshot({.tile_count = 1472, .transfer_count = 2000});
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kro_codegen/exchange/error.hpp"
#include "kro_codegen/exchange/snapshot.hpp"

namespace kro_codegen::exchange::workload {

enum class Pattern : std::uint8_t {
  // Point-to-point, multicast, Paired64 and Repeat transfers between random tiles, with some
  // memory reuse: forwarding what a tile received, overwriting a received or sent buffer, and
  // Repeat loopback beside another destination (`paired64` and `loopback` can rule out those two).
  RandomMixed,
  // Every tile of a `grid_width` x `grid_height` grid (tile y * width + x) sends one buffer to
  // each of its up to four neighbours (west, east, north, south; no wrap-around).
  Halo,
  // Each of tiles 0..group_size-1 sends its own buffer to each other one: k * (k - 1) transfers.
  AllToAll,
  // Tile 0 multicasts `transfer_count` buffers to tiles 1..group_size-1, at one address on all.
  Broadcast,
  // Tiles 1..group_size-1 each send one buffer to tile 0, packed side by side there.
  Gather,
  // `Word32` multicasts to complete destination pairs at one 8-aligned address per pair, with
  // even word counts of at least 128 and 8-aligned sources whose pair is inside the tile count:
  // every transfer has a paired alternative for width selection.
  PairFriendly,
};

// "random-mixed", "halo", "all-to-all", "broadcast", "gather", "pair-friendly".
std::string_view pattern_name(Pattern pattern);

struct WorkloadParameters {
  Pattern pattern = Pattern::RandomMixed;
  std::uint16_t tile_count = 1472;
  // RandomMixed, PairFriendly and Broadcast: number of transfers.
  std::uint32_t transfer_count = 0;
  // Halo: the grid; width * height must not exceed `tile_count`.
  std::uint16_t grid_width = 0;
  std::uint16_t grid_height = 0;
  // AllToAll, Broadcast and Gather: the k tiles 0..k-1 taking part; 0 means all tiles.
  std::uint16_t group_size = 0;
  // Halo, AllToAll, Broadcast and Gather: words of every transfer; 0 draws them from the seed.
  std::uint32_t words = 0;
  std::uint32_t phase = 0;
  std::uint64_t seed = 0;
  // RandomMixed: false makes the Paired64 share Word32 multicasts of the pair-friendly shape, so
  // the phase is an ordinary-transfer capture whose pairable transfers width selection can pair.
  bool paired64 = true;
  // RandomMixed: false leaves out Repeat loopback, which a phase cut down to its first Repeat
  // iteration could not keep (a loopback needs several source addresses).
  bool loopback = true;
};

// Why `parameters` cannot make a problem (too few tiles, a grid or group larger than the tile
// count, a word count outside 1..4148, ...), or nothing when they can.
[[nodiscard]] std::expected<void, std::string> check_parameters(
    const WorkloadParameters& parameters);

// The phase's problem. `check_parameters` must accept `parameters`; the program stops otherwise.
[[nodiscard]] ExchangeScheduleProblem generate(const WorkloadParameters& parameters);

// The problem as the single phase of a schema-3 snapshot with `tile_count` tiles, after
// `ExchangeScheduleSnapshot::validate` accepted it; its error otherwise.
[[nodiscard]] LoweringResult<ExchangeScheduleSnapshot> generate_snapshot(
    const WorkloadParameters& parameters);

}  // namespace kro_codegen::exchange::workload
