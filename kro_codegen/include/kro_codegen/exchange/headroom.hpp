// Headroom: how much shorter a phase could be. A deeper, budgeted search for a shorter order,
// seeded with the scheduler's own final schedule, reported against the tight lower bound
// (tight_lower_bound.hpp): the best horizon found minus that bound is what is left to win at most.
//
// The search is an iterated local search over transfer orders. Each step takes the incumbent's
// critical path (the chain of `critical_predecessor` links back from the transfer whose rows end
// last), picks one transfer on it and proposes a new order by one of three moves: place it just
// before its critical predecessor, place it at an earlier position drawn at random, or place the
// critical predecessor just after it. Moves never break a memory-reuse dependency (the order stays
// a topological permutation). The order is materialised exactly like the scheduler's candidates
// (`materialize_schedule_order`; with incremental alignment validation when the phase's own
// schedule needs it, as the recipe cache replays such orders), so every schedule it finds is one
// the scheduler could emit; a strictly shorter one becomes the incumbent, an equally long one does
// so on a coin toss (a walk along plateaus, which long critical paths have many of), a longer one
// is dropped. The search stops after `candidates` orders or once it reaches the bound. All random
// draws come from one 64-bit Mersenne Twister seeded with the seed, used without the standard
// library's distributions, so a seed and a budget give the same search on every host.
//
//   auto headroom = analyze_headroom(tile_count, problem, {.candidates = 200, .seed = 0});
//   fmt::print("{} of {} left\n", headroom->best_horizon - headroom->bound.cycles,
//              headroom->horizon);
#pragma once

#include <cstddef>
#include <cstdint>

#include "kro_codegen/exchange/error.hpp"
#include "kro_codegen/exchange/physical_phase.hpp"
#include "kro_codegen/exchange/snapshot.hpp"
#include "kro_codegen/exchange/tight_lower_bound.hpp"

namespace kro_codegen::exchange {

struct HeadroomOptions {
  std::size_t candidates = 0;  // candidate orders materialised at most
  std::uint64_t seed = 0;
  // Every candidate replayed from the empty schedule, none resumed from a checkpoint or known
  // without a replay: the plain search, which the fast one must agree with in every result.
  bool plain_replays = false;
};

struct HeadroomAnalysis {
  std::uint32_t horizon = 0;       // the seed schedule's: the scheduler's final horizon
  std::uint32_t best_horizon = 0;  // the shortest schedule found, the seed's included
  TightLowerBound bound;
  std::size_t candidates = 0;    // orders materialised
  std::size_t improvements = 0;  // strictly shorter incumbents accepted
  // Candidates whose move kept the order of the transfers on every tile: their schedule is the
  // incumbent's, known without a replay (none with `plain_replays`).
  std::size_t unreplayed = 0;
  // Candidates proposed again from the same incumbent order: their outcome is known from the
  // first time, so only those the walk may take are replayed again (none with `plain_replays`).
  std::size_t repeated = 0;
  PhysicalExchangePhase best;  // the best schedule, finished like the scheduler's
};

// Schedules the phase as `schedule_exchange_problem` does, then searches from its result. Fails
// with the scheduler's error when the phase cannot be scheduled.
LoweringResult<HeadroomAnalysis> analyze_headroom(std::uint16_t tile_count,
                                                  const ExchangeScheduleProblem& problem,
                                                  const HeadroomOptions& options);

}  // namespace kro_codegen::exchange
