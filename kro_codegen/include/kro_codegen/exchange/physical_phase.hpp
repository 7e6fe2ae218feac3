// The scheduler's result for one exchange phase: every tile's encoded program with the activity
// records that say what the tile does when, ready for the benchmark to compare, validate, print
// and dump.
//
// Made by `finish_exchange_run` (finish.hpp) at the end of the phase's road; read by
// `validate_exchange_schedule` (validate.hpp) and the benchmark driver.
//
//   const PhysicalExchangePhase& run = *schedule_exchange_problem(tiles, problem);
//   for (const ExchangeActivity& a : run.activities[5]) fmt::print("{}\n",
//   activity_kind_name(a.kind));
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kro_codegen::exchange {

enum class ExchangeActivityKind : std::uint8_t {
  Send = 0,         // the tile sends the transfer
  Receive = 1,      // the tile receives it
  PartnerBusy = 2,  // the tile's transmitter is borrowed by its pair tile's paired send
};

// "Send", "Receive" or "PartnerBusy".
std::string_view activity_kind_name(ExchangeActivityKind kind);

// One interval during which a tile serves one transfer.
struct ExchangeActivity {
  std::uint32_t transfer = 0;
  // Payload start (Send, PartnerBusy) or receive pointer (Receive).
  std::uint32_t start = 0;
  // When the tile's send or receive side is free again.
  std::uint32_t end = 0;
  // Last cycle of the transfer's row on the tile: [start, memory_end) is its memory window.
  std::uint32_t memory_end = 0;
  // First source address (Send, PartnerBusy) or destination address (Receive).
  std::uint32_t address = 0;
  std::uint32_t words = 0;
  std::uint16_t destinations = 0;
  ExchangeActivityKind kind = ExchangeActivityKind::Send;
  bool paired = false;

  friend bool operator==(const ExchangeActivity&, const ExchangeActivity&) = default;
};

// A patch for a later Repeat iteration; a standalone phase never has any.
struct ExchangeRowPatch {
  std::vector<std::uint32_t> words;
  std::uint32_t value = 0;

  friend bool operator==(const ExchangeRowPatch&, const ExchangeRowPatch&) = default;
};

// The one-word program of a tile that takes no part in the phase: a lone Return.
inline constexpr std::uint32_t kIdleTileProgramWord = 0x43a00000;

// Per-tile lists are indexed by logical tile and have exactly tile-count entries.
struct PhysicalExchangePhase {
  std::vector<bool> active;
  std::vector<std::vector<std::uint32_t>> programs;
  std::vector<std::uint32_t> incoming_bases;
  std::vector<std::uint32_t> tile_horizons;
  std::vector<std::vector<ExchangeActivity>> activities;
  std::vector<std::vector<ExchangeRowPatch>> repeat_patches;
  std::uint32_t phase = 0;
  std::uint32_t horizon = 0;
  std::size_t neighborhood_improvements = 0;
  std::uint32_t initial_horizon = 0;
  std::uint32_t endpoint_lower_bound = 0;
  bool reused = false;

  friend bool operator==(const PhysicalExchangePhase&, const PhysicalExchangePhase&) = default;
};

// Whether two runs produced the same schedule: every field but the statistics
// (`neighborhood_improvements`, `initial_horizon`, `endpoint_lower_bound`, `reused`).
bool same_schedule(const PhysicalExchangePhase& a, const PhysicalExchangePhase& b);

}  // namespace kro_codegen::exchange
