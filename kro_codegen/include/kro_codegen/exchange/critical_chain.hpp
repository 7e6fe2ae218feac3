// The critical chain of a finished schedule: the transfers that set its horizon, last first, and
// for each what held it up and for how long. It answers why a phase is as long as it is (the
// benchmark's `--explain`), where the critical path of the ordering heuristics (order/) only
// follows the binding tile.
//
// Road: `explain_exchange_run` takes a finished run (a `PhysicalExchangePhase`), replays its
// schedule with the placement searches recorded (materialize.hpp, `MaterializedSchedule::searches`)
// and checks that the replay is the run; `critical_chain` then walks back from the transfer that
// completes last. A tile's activities are in placement order and placing a transfer reads and
// changes only its own tiles, so any order that keeps every tile's order and every memory-reuse
// dependency replays the same schedule; the replay takes the one that always places the lowest
// transfer index it may.
//
// What held transfer x. Each of x's constraints asks for a smallest row offset:
// - a memory-reuse predecessor p: its completion (`dependency`);
// - each tile side x uses, through the transfer that last occupied it before x: on the source's
//   transmitter an earlier send of the tile (`port`) or a window it lent to its pair tile's paired
//   send (`lent`), each the offset at which x's payload starts where that one ended; for a paired
//   x, its partner's last send (`port`, the offset equal to that send's end, as the builder asks)
//   and the windows the partner lent before (`lent`); on each destination the receive stream's
//   previous receive (`receive`), the offset at which x's receive pointer comes where that
//   receive's payload ended;
// - a send window and a receive window of x that would share a memory element (`memory`): the
//   offset at which x's window starts where the other ended.
// The placement search moved the offset up from `ready` step by step; its last step says which
// kind of constraint x ended on. No step: the dependency that set `ready`, or `start` when
// `ready` is 0 (heldBy none, and the chain ends). A hazard delay in the last step: `memory`,
// held by the latest-placed transfer whose window on the shared tile ends where x's window starts
// and that collided with it before the delay. Otherwise the builder moved it: held by the tile side
// whose constraint asks for the largest offset (ties: the source's transmitter, its lent windows,
// the partner's send, the partner's lent windows, then the destinations in order).
//
// waitCycles is how much earlier x could have started without its holder, as far as its other
// constraints above tell: its offset minus the largest offset any other of them asks for (0 at
// least, cycle 0 included). It is exact when a single other constraint binds next, and an upper
// bound when removing the holder would expose one no placement recorded (an earlier gap filled
// by a later transfer, a hazard the window did not meet, a control that may not coincide).
//
//   auto chain = explain_exchange_run(tile_count, problem, run);
//   for (const CriticalStep& step : *chain) fmt::print("{} ", step.transfer);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kro_codegen/exchange/error.hpp"
#include "kro_codegen/exchange/materialize.hpp"
#include "kro_codegen/exchange/physical_phase.hpp"
#include "kro_codegen/exchange/scheduling_problem.hpp"
#include "kro_codegen/exchange/snapshot.hpp"

namespace kro_codegen::exchange {

enum class HoldReason : std::uint8_t {
  Port,        // a transmitter x needs was busy with a send
  Receive,     // a destination's receive stream was busy
  Memory,      // a send and a receive would have shared a memory element
  Lent,        // a transmitter x needs was lent to the pair tile's paired send
  Dependency,  // a memory-reuse predecessor completed late
  Start,       // nothing: x starts at the phase's first possible offset
};

// "port", "receive", "memory", "lent", "dependency" or "start".
std::string_view hold_reason_name(HoldReason reason);

// One slice of the schedule: a transfer's activity on a tile.
struct ActivityRef {
  std::uint16_t tile = 0;
  ExchangeActivityKind kind = ExchangeActivityKind::Send;

  friend bool operator==(const ActivityRef&, const ActivityRef&) = default;
};

struct CriticalStep {
  std::size_t transfer = 0;
  std::uint16_t source = 0;
  std::size_t destinations = 0;
  std::uint32_t start_cycle = 0;  // the sender's payload start
  std::uint32_t end_cycle = 0;    // the completion: the latest payload end of the transfer
  std::optional<std::size_t> held_by;
  HoldReason reason = HoldReason::Start;
  std::uint32_t wait_cycles = 0;
  // Where the hold happened, to draw it: the holder's activity and this transfer's, on the tile
  // they share (for a dependency, the holder's last-ending activity and this transfer's send).
  // Meaningful only with `held_by`.
  ActivityRef holder_activity;
  ActivityRef held_activity;

  friend bool operator==(const CriticalStep&, const CriticalStep&) = default;
};

// The chain of a complete schedule whose searches were recorded, last first: from the transfer
// with the latest completion (ties: the highest index, as the neighbourhood repair picks it)
// back along what held each step. Empty for a phase without transfers.
std::vector<CriticalStep> critical_chain(const SchedulingProblem& problem,
                                         const MaterializedSchedule& schedule);

// Replays the schedule of `run` (a finished run of `problem`) with its searches recorded and
// returns its chain. Fails with the scheduler's error when the phase cannot be prepared, and with
// an invariant error when the replay differs from the run (the run is not this problem's).
LoweringResult<std::vector<CriticalStep>> explain_exchange_run(
    std::uint16_t tile_count, const ExchangeScheduleProblem& problem,
    const PhysicalExchangePhase& run);

}  // namespace kro_codegen::exchange
