// A lower bound of the horizon that holds for every schedule the scheduler can emit for a phase:
// every order `materialize_schedule_order` accepts, with or without incremental alignment
// validation, and with it the greedy, wave, repair and recipe-cache schedules, which are such
// orders. It is the largest of the bounds below and never below the
// endpoint bound (`endpoint_work_lower_bound`, optimize.hpp).
//
// Why they hold. A transfer's rows do not depend on the order: which rows it gets (point-to-
// point, multicast or paired) is fixed by the phase's receive configuration, and the addresses
// patched into them change no duration. The builder places the rows at one offset K >= 0, and
// every cycle the scheduler reads off a placement is K plus a constant of the rows: the sender's
// payload start and end and row horizon, each receiver's source, source end, pointer, payload end
// and window horizon (the window's horizon is the largest of its ends and K plus the row length,
// whatever the tile received before). The constants are read here from the same row timing
// functions the builder uses, at offset 0. Everything else the builder and the hazard tracker
// check (controls that may not share a cycle, memory hazards, instruction alignment) only ever
// moves an offset later, so leaving it out keeps the bounds below every schedule.
//
// - Transfer span: the tiles a transfer touches end no earlier than K + the longest of its row
//   horizons, and K >= 0.
// - Reuse chain: a transfer is placed no earlier than the largest completion (latest payload end
//   of sender and receivers) of its memory-reuse predecessors, so along any chain of the
//   dependency graph the offsets grow by at least each transfer's shortest completion; the last
//   one still needs its span (or its own successors' chain) after its offset.
// - Send side of a tile: its own payloads never overlap each other, nor the windows it lends its
//   transmitter to its pair tile's paired sends ([payload start, row horizon) of that send). Each
//   such job starts no earlier than its chain head (earliest offset + its start constant) and
//   leaves at least its chain tail after its end, so the tile is a single machine with release
//   and delivery times; the preemptive Jackson schedule of those jobs is a lower bound of any
//   schedule of them (and the largest of the "earliest head + work + shortest tail" bounds over
//   every subset of the jobs).
// - Receive side of a tile: each receive starts its source selection no earlier than the end of
//   the source of the receive placed on the tile before it, and its pointer no earlier than that
//   one's payload end, so the receives follow each other in time and both streams are single
//   machines like the send side: items only, but with the fixed lead of the receiver row before
//   the first one and the tail after the last.
// The head/tail figures come from the reuse chain, so a tile whose transfers wait on a long chain
// gets a later head. Nothing here looks at the order the scheduler chose.
//
//   auto bound = tight_lower_bound(topology, problem, bases, counts);
//   if (bound) fmt::print("{} >= {}\n", bound->cycles, bound->endpoint);
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kro_codegen/exchange/error.hpp"
#include "kro_codegen/exchange/scheduling_problem.hpp"
#include "kro_exchange/topology.hpp"

namespace kro_codegen::exchange {

struct TightLowerBound {
  std::uint32_t cycles = 0;         // the largest of the bounds below
  std::uint32_t endpoint = 0;       // endpoint_work_lower_bound
  std::uint32_t transfer_span = 0;  // the longest single transfer
  std::uint32_t reuse_chain = 0;    // the longest memory-reuse chain
  std::uint32_t send_side = 0;      // the busiest transmitter, heads and tails included
  std::uint32_t receive_side = 0;   // the busiest receiver, heads and tails included

  friend bool operator==(const TightLowerBound&, const TightLowerBound&) = default;
};

// Fails only where every materialisation of the phase fails too: a transfer whose rows cannot be
// assembled or timed.
LoweringResult<TightLowerBound> tight_lower_bound(const kro_exchange::Topology& topology,
                                                  const SchedulingProblem& problem,
                                                  std::span<const std::uint32_t> incoming_bases,
                                                  std::span<const std::size_t> receive_counts);

}  // namespace kro_codegen::exchange
