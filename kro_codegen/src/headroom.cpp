// One incumbent, one best: the incumbent may walk along equal horizons, the best only ever gets
// strictly shorter, so the result never exceeds the scheduler's own horizon.
//
// A candidate differs from the incumbent only from some position on, so it is replayed from the
// incumbent's last checkpoint before that position instead of from scratch: the replay is the
// loop of `materialize_schedule_order` (same readiness, same `append`, same finish) resumed on a
// copy of the state it had there. The seed's replay lays a checkpoint in the middle of the
// order; a candidate that diverges far past the checkpoint it resumes from leaves one at the
// divergence with the incumbent (the state there is the incumbent's own), and keeps one of its
// own halfway to the end, so the checkpoints of a walk of incumbents settle where its moves
// happen. Most candidates are dropped, and the earlier they exceed the incumbent's horizon the
// less of them is replayed. A move that keeps every tile's order of transfers is not replayed:
// its schedule is the incumbent's. A move drawn again from the same incumbent order gives the same
// order, whose replay ends as it did the first time: only one that reached the walk's coin is
// replayed again, and only when the coin takes it. The best order is materialised once more from
// scratch at the end, and that schedule is the one reported. The seed's phase is finished before
// the search starts (it is the answer unless the search beats it), so that the search holds
// neither the seed's schedule nor any finished programs, and checkpoints hold no encodings: its
// memory stays within about twice a plain run's.
#include "kro_codegen/exchange/headroom.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "kro_codegen/exchange/finish.hpp"
#include "kro_codegen/exchange/materialize.hpp"
#include "kro_codegen/exchange/optimize.hpp"
#include "kro_codegen/exchange/scheduling_problem.hpp"

namespace kro_codegen::exchange {
namespace {

// A draw below `bound` (> 0). The modulo bias is irrelevant here; what matters is that the same
// seed gives the same draws everywhere, which the distributions do not promise.
std::size_t below(std::mt19937_64& random, std::size_t bound) {
  return static_cast<std::size_t>(random() % bound);
}

// The placement that held `x` up: the later-ending of its critical predecessor (whose rows bound
// its start on a tile) and its last-ending memory-reuse predecessor (which it may not start
// before). The placement records only the first; following it alone, a path leaves a transfer
// that waited for the memory it reads for one that ended long before it started.
std::optional<std::size_t> holder(const SchedulingProblem& problem,
                                  const MaterializedSchedule& schedule, std::size_t x) {
  const auto completion = [&](std::size_t t) {
    return schedule.placements[t] ? schedule.placements[t]->completion : 0;
  };
  std::optional<std::size_t> held =
      schedule.placements[x] ? schedule.placements[x]->critical_predecessor : std::nullopt;
  for (const std::size_t p : problem.predecessors[x]) {
    if (!held || completion(p) > completion(*held)) held = p;
  }
  return held;
}

// The transfers of the incumbent's critical path, last first: back from the transfer whose rows
// end last along what held each one up.
std::vector<std::size_t> critical_path(const SchedulingProblem& problem,
                                       const MaterializedSchedule& schedule, std::size_t n) {
  std::vector<std::uint32_t> ends(n, 0);
  for (const auto& tile : schedule.activities) {
    for (const ExchangeActivity& a : tile) {
      ends[a.transfer] = std::max(ends[a.transfer], a.memory_end);
    }
  }
  std::vector<std::size_t> path;
  if (n == 0) return path;
  std::size_t last = 0;
  for (std::size_t t = 1; t < n; ++t) {
    if (ends[t] > ends[last]) last = t;
  }
  std::optional<std::size_t> at = last;
  while (at && path.size() < n) {
    path.push_back(*at);
    at = holder(problem, schedule, *at);
  }
  return path;
}

// The state of `materialize_schedule_order` after a prefix of an order.
struct ReplayState {
  MaterializedSchedule schedule;
  std::vector<TileOccupancy> occupancy;
  std::vector<std::uint32_t> completions;
  // What was left of the incremental validation budget (none: all of it). A replay resumed here
  // gets this much, so that it fails where a materialisation of the whole order would.
  std::optional<std::uint64_t> budget_left;
};

struct PhaseContext {
  const kro_exchange::Topology& topology;
  const SchedulingProblem& problem;
  std::span<const std::uint32_t> bases;
  std::span<const std::size_t> counts;
  // As the scheduler built the seed: with incremental alignment validation when its fast path's
  // programs failed to encode.
  bool incremental_alignment = false;
};

struct Checkpoint {
  std::size_t placed = 0;  // the state after this many placements of the order
  std::shared_ptr<const ReplayState> state;
};

// A complete schedule of an order with some states on the way, ascending, the first after 0
// placements (shared with the schedules whose order has the same prefix).
struct Replayed {
  std::vector<std::size_t> order;
  std::vector<Checkpoint> checkpoints;
  ReplayState state;  // after the whole order
  MaterializedSchedule& schedule() { return state.schedule; }
};

// Fewer placements than this between a resumption and the end are not worth a checkpoint.
constexpr std::size_t kCheckpointDistance = 32;

// Placements between the checkpoints that the seed's replay lays and that candidates add to the
// incumbent: half the order. Each checkpoint holds a whole schedule wherever it differs from the
// incumbent's, so their number sets the search's memory. Denser ones (every sixteenth) spared
// large phases about a fifth of the replayed placements but took several times a plain run's
// memory; every quarter already took one phase past twice a plain run's.
std::size_t checkpoint_spacing(std::size_t n) { return std::max(kCheckpointDistance, n / 2); }

// Checkpoints an incumbent gathers at most, the one before the first placement included.
constexpr std::size_t kMaxCheckpoints = 3;

// Checkpoint states, recycled: most replays are dropped along with the checkpoint they kept, and
// assigning a state into a dropped one's storage costs no allocation. A recycled state is blanked
// at once, so that the pool keeps storage, not the chunks of schedules no one uses any more.
class StatePool {
 public:
  // `blank` is the state before the first placement.
  explicit StatePool(std::shared_ptr<const ReplayState> blank) : blank_(std::move(blank)) {}

  std::shared_ptr<const ReplayState> saved(const ReplayState& state) {
    std::shared_ptr<ReplayState> copy;
    if (free_.empty()) {
      copy = std::make_shared<ReplayState>(state);
    } else {
      copy = std::move(free_.back());
      free_.pop_back();
      *copy = state;
    }
    copy->budget_left = state.schedule.builder.validation_budget();
    // The tiles' cached encodings only make later encodings shorter; a replay resumed here
    // encodes each tile it touches from scratch once instead, and the checkpoint is far smaller.
    copy->schedule.builder.drop_encodings();
    return copy;
  }

  // Drops `checkpoints`, keeping the states no one else holds.
  void recycle(std::vector<Checkpoint>& checkpoints) {
    for (Checkpoint& checkpoint : checkpoints) {
      if (checkpoint.state.use_count() == 1) {
        // Made by `saved`, so not const in itself.
        auto state = std::const_pointer_cast<ReplayState>(std::move(checkpoint.state));
        *state = *blank_;
        free_.push_back(std::move(state));
      }
    }
    checkpoints.clear();
  }

 private:
  std::shared_ptr<const ReplayState> blank_;
  std::vector<std::shared_ptr<ReplayState>> free_;
};

// Replays `order` into `out` from the latest checkpoint of `base` at or before `first_change`,
// the first position where it differs from `base.order`. `out` is another object than `base`;
// its storage is reused, since most replays are dropped. Fails like `materialize_schedule_order`,
// except that the programs are not finished yet: `encodes` does that, for the schedules worth
// it. With `give_up_above`, a replay whose horizon already exceeds it stops there and gives
// false: tile horizons only grow as transfers are placed, so its schedule could not be accepted.
//
// Checkpoints: every `spacing` placements when `base` has a single one (the seed's replay);
// otherwise one at `first_change` when that is `spacing` or more past the resumption (the state
// there is also `base`'s, which keeps it), and one halfway between the change and the end.
LoweringResult<bool> replay(const PhaseContext& phase, StatePool& states, Replayed& base,
                            std::vector<std::size_t> order, std::size_t first_change,
                            std::optional<std::uint32_t> give_up_above, Replayed& out) {
  const auto transfers = phase.problem.transfers;
  const std::size_t n = order.size();
  const std::size_t spacing = checkpoint_spacing(n);
  std::size_t k = 0;
  while (k + 1 < base.checkpoints.size() && base.checkpoints[k + 1].placed <= first_change) ++k;
  const bool grid = base.checkpoints.size() == 1;
  out.order = std::move(order);
  states.recycle(out.checkpoints);
  out.checkpoints.assign(base.checkpoints.begin(),
                         base.checkpoints.begin() + static_cast<std::ptrdiff_t>(k + 1));
  const std::size_t resumed = out.checkpoints.back().placed;
  const bool mark_change = !grid && first_change < n && first_change - resumed >= spacing &&
                           base.checkpoints.size() < kMaxCheckpoints;
  const std::size_t diverged = std::max(resumed, first_change);
  const std::size_t keep_at =
      !grid && n - diverged >= kCheckpointDistance ? diverged + (n - diverged) / 2 : n;
  ReplayState& state = out.state;
  state = *out.checkpoints.back().state;
  if (phase.incremental_alignment) {
    // Copies share their budget; each replay gets its own, as much as was left at the checkpoint.
    state.schedule.builder =
        std::move(state.schedule.builder)
            .with_validation_budget(state.budget_left.value_or(
                materialization_validation_budget(phase.problem.tile_count, transfers)));
  }
  for (std::size_t at = resumed; at < n; ++at) {
    if (mark_change && at == first_change) {
      out.checkpoints.push_back({at, states.saved(state)});
      base.checkpoints.insert(base.checkpoints.begin() + static_cast<std::ptrdiff_t>(k + 1),
                              out.checkpoints.back());
    }
    const std::size_t o = out.order[at];
    std::uint32_t ready = 0;
    for (const std::size_t p : phase.problem.predecessors[o]) {
      ready = std::max(ready, state.completions[p]);
    }
    auto completion = state.schedule.append(phase.topology, transfers, phase.bases, phase.counts, o,
                                            ready, phase.incremental_alignment, state.occupancy);
    if (!completion) return std::unexpected(completion.error());
    state.completions[o] = *completion;
    // A completion is a cheap sign; the builder's own horizon is the test.
    if (give_up_above && *completion > *give_up_above &&
        state.schedule.builder.event_cycles() > *give_up_above) {
      return false;
    }
    const std::size_t placed = at + 1;
    if (placed < n && (grid ? placed % spacing == 0 : placed == keep_at)) {
      out.checkpoints.push_back({placed, states.saved(state)});
    }
  }
  state.schedule.event_cycles = state.schedule.builder.event_cycles();
  // A checkpoint's order may be older than the orders that resume from it (see `retimes`).
  state.schedule.order = out.order;
  return true;
}

// Whether the replayed schedule's programs encode, as `materialize_schedule_order` requires.
bool encodes(Replayed& replayed) {
  const bool ok = replayed.schedule().programs().has_value();
  // Only the answer is needed: the schedule reported is materialised again at the end, and no
  // replay resumes from a finished one, so the tiles' encodings that finishing cached go too.
  replayed.schedule().finished.reset();
  replayed.schedule().builder.drop_encodings();
  return ok;
}

// `order` with the transfer at position `from` moved to position `to`.
std::vector<std::size_t> moved(const std::vector<std::size_t>& order, std::size_t from,
                               std::size_t to) {
  std::vector<std::size_t> out = order;
  const std::size_t t = out[from];
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(from));
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(to), t);
  return out;
}

// The incumbent's order with the transfer at position `from` moved to position `to`.
struct Proposal {
  std::vector<std::size_t> order;
  std::size_t from = 0;
  std::size_t to = 0;

  // The positions whose transfer the move changes, first and last.
  std::size_t first_change() const { return std::min(from, to); }
  std::size_t last_change() const { return std::max(from, to); }
};

// Whether the move changes the order of the transfers on some tile. Placing a transfer reads
// and changes only its own tiles' state (and its predecessors' completions, which come before it
// in both orders), so a move that keeps every tile's sequence places every transfer exactly as
// the incumbent did: the candidate is the incumbent's schedule under another order.
bool retimes(const SchedulingProblem& problem, const std::vector<std::size_t>& order,
             const Proposal& proposal, std::vector<std::uint8_t>& marks) {
  const PendingTransfer& moved_transfer = problem.transfers[order[proposal.from]];
  moved_transfer.for_each_tile([&](std::uint16_t tile) { marks[tile] = 1; });
  bool shares = false;
  for (std::size_t p = proposal.first_change(); p <= proposal.last_change() && !shares; ++p) {
    if (p == proposal.from) continue;
    problem.transfers[order[p]].for_each_tile([&](std::uint16_t tile) { shares |= marks[tile]; });
  }
  moved_transfer.for_each_tile([&](std::uint16_t tile) { marks[tile] = 0; });
  return shares;
}

// One perturbation of the incumbent's order, or nothing when the drawn move cannot change it.
std::optional<Proposal> propose(const SchedulingProblem& problem,
                                const MaterializedSchedule& incumbent, std::mt19937_64& random) {
  const std::vector<std::size_t>& order = incumbent.order;
  const std::size_t n = order.size();
  const std::vector<std::size_t> path = critical_path(problem, incumbent, n);
  if (path.empty()) return std::nullopt;
  std::vector<std::size_t> position(n);
  for (std::size_t p = 0; p < n; ++p) position[order[p]] = p;

  const std::size_t x = path[below(random, path.size())];
  const std::size_t at = position[x];
  // The earliest position x may take: right after its last predecessor.
  std::size_t earliest = 0;
  for (const std::size_t p : problem.predecessors[x])
    earliest = std::max(earliest, position[p] + 1);
  const std::optional<std::size_t> blocker = holder(problem, incumbent, x);

  switch (below(random, 3)) {
    case 0: {  // x just before its critical predecessor
      if (!blocker || position[*blocker] >= at) return std::nullopt;
      const std::size_t to = std::max(earliest, position[*blocker]);
      if (to >= at) return std::nullopt;
      return Proposal{moved(order, at, to), at, to};
    }
    case 1: {  // x somewhere earlier: as often close by as anywhere
      if (earliest >= at) return std::nullopt;
      const std::size_t reach =
          below(random, 2) == 0 ? std::min<std::size_t>(at - earliest, 64) : at - earliest;
      const std::size_t to = at - 1 - below(random, reach);
      return Proposal{moved(order, at, to), at, to};
    }
    default: {  // the critical predecessor just after x
      if (!blocker || position[*blocker] >= at) return std::nullopt;
      const std::size_t from = position[*blocker];
      // It must stay before each of its successors.
      for (const std::size_t s : problem.successors[*blocker]) {
        if (position[s] <= at) return std::nullopt;
      }
      return Proposal{moved(order, from, at), from, at};
    }
  }
}

// How a candidate's evaluation ended, for a candidate drawn again from the same incumbent order:
// the replay is a function of the order, and the incumbent's horizon it is held against does not
// change while the incumbent's order stays.
enum class Outcome : std::uint8_t {
  Dropped,  // failed, ended later than the incumbent, or did not encode: no draw was made
  Coin,     // ended at the incumbent's horizon: the walk's coin decided
};

// A move: the position a transfer is taken from and the one it is put at.
using Move = std::pair<std::size_t, std::size_t>;

// Outcomes of the moves evaluated on the incumbent's current order.
class Outcomes {
 public:
  // The incumbent's order changed: earlier outcomes are about other orders.
  void incumbent_changed() { known_.clear(); }
  std::optional<Outcome> find(const Move& move) const {
    const auto it = known_.find(move);
    return it == known_.end() ? std::nullopt : std::optional<Outcome>(it->second);
  }
  void keep(const Move& move, Outcome outcome) { known_.insert_or_assign(move, outcome); }

 private:
  std::map<Move, Outcome> known_;
};

}  // namespace

LoweringResult<HeadroomAnalysis> analyze_headroom(std::uint16_t tile_count,
                                                  const ExchangeScheduleProblem& problem,
                                                  const HeadroomOptions& options) {
  auto prepared = prepare_phase(tile_count, problem);
  if (!prepared) return std::unexpected(prepared.error());
  const kro_exchange::Topology* topology = &prepared->topology;
  const std::vector<PendingTransfer>* pending = &prepared->pending;
  const ReceiveConfiguration* config = &prepared->config;
  auto scheduled = optimize_pending_schedule(*topology, *pending, config->incoming_bases,
                                             config->receive_counts, tile_count);
  if (!scheduled) return std::unexpected(scheduled.error());
  const SchedulingProblem scheduling(*pending, tile_count);
  auto bound =
      tight_lower_bound(*topology, scheduling, config->incoming_bases, config->receive_counts);
  if (!bound) return std::unexpected(bound.error());

  HeadroomAnalysis analysis;
  analysis.horizon = scheduled->schedule.event_cycles;
  analysis.bound = *bound;
  const std::size_t n = pending->size();
  PhaseContext phase{*topology, scheduling, config->incoming_bases, config->receive_counts};
  std::uint32_t best_horizon = analysis.horizon;
  std::optional<std::vector<std::size_t>> best_order;  // set once the search beats the seed

  // The seed replayed from scratch, which also gives its checkpoints; a seed that does not replay
  // leaves nothing to search from.
  const auto fresh = [&] {
    return Replayed{{},
                    {},
                    ReplayState{MaterializedSchedule(tile_count, *pending),
                                std::vector<TileOccupancy>(tile_count),
                                std::vector<std::uint32_t>(n, 0), std::nullopt}};
  };
  ScheduledPending result = std::move(*scheduled);
  // The seed's finished phase (or why it does not finish), made before the search so that its
  // schedule, far larger, need not be kept through it: the answer unless the search beats it.
  std::optional<LoweringResult<PhysicalExchangePhase>> seed_run;
  // The search's states go out of scope before the best order is materialised again, so that
  // the peak is the search's, not the search's and that schedule's together.
  {
    Replayed empty = fresh();
    empty.checkpoints.push_back({0, std::make_shared<ReplayState>(std::move(empty.state))});
    // The incumbent and the candidate under test, swapped when the candidate is taken.
    Replayed first = fresh();
    Replayed second = fresh();
    Replayed* incumbent = &first;
    Replayed* candidate = &second;
    // In the scheduler's own way, which reproduces its schedule.
    phase.incremental_alignment = result.incremental_alignment;
    StatePool states(empty.checkpoints.front().state);
    std::vector<std::uint8_t> marks(tile_count, 0);  // scratch of `retimes`
    Outcomes outcomes;
    auto seeded = replay(phase, states, empty, result.schedule.order, 0, std::nullopt, *incumbent);
    const bool searchable = seeded && encodes(*incumbent);
    if (searchable) {
      MaterializedSchedule schedule = std::move(result.schedule);
      result.schedule = MaterializedSchedule(0, {});
      ScheduledPending seed = result;  // what the best one's finishing needs too
      seed.schedule = std::move(schedule);
      seed_run =
          finish_exchange_run(tile_count, problem.phase, config->incoming_bases, std::move(seed));
    }
    std::mt19937_64 random(options.seed);
    // Draws that propose no change are not candidates; a cap keeps a phase whose moves are all
    // blocked from spinning.
    for (std::size_t draws = 0; searchable && analysis.candidates < options.candidates &&
                                best_horizon > bound->cycles && draws < 16 * options.candidates;
         ++draws) {
      auto proposal = propose(scheduling, incumbent->schedule(), random);
      if (!proposal) continue;
      ++analysis.candidates;
      const std::uint32_t incumbent_horizon = incumbent->schedule().event_cycles;
      if (!options.plain_replays && !retimes(scheduling, incumbent->order, *proposal, marks)) {
        ++analysis.unreplayed;
        // Its replay would end as the incumbent's, at the same horizon and with the same programs,
        // which encode: the same coin decides whether the walk takes it. The incumbent's states
        // before the move and after it are also this order's, apart from the order itself; those
        // within it are not.
        if (below(random, 2) == 0) {
          incumbent->order = std::move(proposal->order);
          incumbent->schedule().order = incumbent->order;
          std::erase_if(incumbent->checkpoints, [&](const Checkpoint& checkpoint) {
            return checkpoint.placed > proposal->first_change() &&
                   checkpoint.placed <= proposal->last_change();
          });
          outcomes.incumbent_changed();
        }
        continue;
      }
      const Move move{proposal->from, proposal->to};
      const std::optional<Outcome> known =
          options.plain_replays ? std::nullopt : outcomes.find(move);
      if (known) {
        ++analysis.repeated;
        // Dropped again, or held to the coin again: only a candidate the walk takes needs its
        // schedule.
        if (*known == Outcome::Dropped || below(random, 2) != 0) continue;
      }
      auto complete = options.plain_replays
                          ? replay(phase, states, empty, std::move(proposal->order), 0,
                                   incumbent_horizon, *candidate)
                          : replay(phase, states, *incumbent, std::move(proposal->order),
                                   proposal->first_change(), incumbent_horizon, *candidate);
      const auto dropped = [&] { outcomes.keep(move, Outcome::Dropped); };
      // An order that does not place is no schedule; one that ends later is no incumbent.
      if (!complete || !*complete) {
        dropped();
        continue;
      }
      const std::uint32_t horizon = candidate->schedule().event_cycles;
      // Only a schedule that may become the incumbent is finished; one that does not encode is
      // no schedule either.
      if (horizon > incumbent_horizon) {
        dropped();
        continue;
      }
      if (horizon < best_horizon) {
        if (!encodes(*candidate)) {
          dropped();
          continue;
        }
        best_horizon = horizon;
        ++analysis.improvements;
        best_order = candidate->order;
        std::swap(incumbent, candidate);
        outcomes.incumbent_changed();
      } else if (horizon == incumbent_horizon) {
        outcomes.keep(move, Outcome::Coin);
        // Half the equal ones walk on (a repeated one drew its coin above); only those are worth
        // finishing.
        if ((known || below(random, 2) == 0) && encodes(*candidate)) {
          std::swap(incumbent, candidate);
          outcomes.incumbent_changed();
        }
      } else {
        dropped();
      }
    }
  }
  analysis.best_horizon = best_horizon;
  if (seed_run && !best_order) {
    if (!*seed_run) return std::unexpected(seed_run->error());
    analysis.best = std::move(**seed_run);
    return analysis;
  }
  seed_run.reset();
  if (best_order) {
    // The reported schedule comes from the scheduler's own replay of the order.
    auto best = materialize_schedule_order(*topology, scheduling, config->incoming_bases,
                                           config->receive_counts, *best_order,
                                           phase.incremental_alignment);
    if (!best) return std::unexpected(best.error());
    if (best->event_cycles != best_horizon) {
      return std::unexpected(
          ExchangeLoweringError::invariant("headroom replay differs from the materialised order"));
    }
    result.schedule = std::move(*best);
  }

  auto finished =
      finish_exchange_run(tile_count, problem.phase, config->incoming_bases, std::move(result));
  if (!finished) return std::unexpected(finished.error());
  analysis.best = std::move(*finished);
  return analysis;
}

}  // namespace kro_codegen::exchange
