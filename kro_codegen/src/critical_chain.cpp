// The chain is read off the finished schedule: every constraint of a transfer is an offset it
// asks for, computed from the activities placed before the transfer on its tiles, and the
// recorded search says which kind of constraint the transfer ended on. Nothing here runs while
// the scheduler runs; the scheduler's placements only carry the four offsets of their search.
#include "kro_codegen/exchange/critical_chain.hpp"

#include <algorithm>
#include <functional>
#include <queue>
#include <span>

#include "kro_codegen/exchange/optimize.hpp"
#include "kro_codegen/exchange/pending_transfer.hpp"

namespace kro_codegen::exchange {
namespace {

// A constraint of one transfer: the offset it asks for and, for drawing, the two activities.
struct Constraint {
  std::int64_t required = 0;
  std::size_t holder = 0;
  HoldReason reason = HoldReason::Start;
  ActivityRef holder_activity;
  ActivityRef held_activity;
};

// The position of `transfer`'s activity of `kind` on a tile, or none.
std::optional<std::size_t> position_of(std::span<const ExchangeActivity> activities,
                                       std::size_t transfer, ExchangeActivityKind kind) {
  for (std::size_t i = 0; i < activities.size(); ++i) {
    if (activities[i].transfer == transfer && activities[i].kind == kind) return i;
  }
  return std::nullopt;
}

bool share_element(std::span<const ExchangeMemoryElement> a,
                   std::span<const ExchangeMemoryElement> b) {
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (*i < *j) {
      ++i;
    } else if (*j < *i) {
      ++j;
    } else {
      return true;
    }
  }
  return false;
}

class ChainBuilder {
 public:
  ChainBuilder(const SchedulingProblem& problem, const MaterializedSchedule& schedule)
      : problem_(problem), schedule_(schedule) {}

  CriticalStep step(std::size_t x) const {
    const PendingTransfer& t = problem_.transfers[x];
    const TransferPlacement& placed = *schedule_.placements[x];
    const PlacementSearch& search = schedule_.searches[x];
    const std::int64_t offset = search.offset;

    CriticalStep step;
    step.transfer = x;
    step.source = t.source;
    step.destinations = t.destinations.size();
    step.start_cycle = placed.start;
    step.end_cycle = placed.completion;

    std::vector<Constraint> sides = side_constraints(x, offset);
    std::vector<Constraint> predecessors;
    for (const std::size_t p : problem_.predecessors[x]) {
      const TransferPlacement& before = *schedule_.placements[p];
      predecessors.push_back({before.completion,
                              p,
                              HoldReason::Dependency,
                              last_ending_activity(p),
                              {t.source, ExchangeActivityKind::Send}});
    }

    // The holder among the constraints; the others bound how long it held.
    std::optional<Constraint> holder;
    const Constraint* own = nullptr;
    if (search.offset > search.builder_offset) {
      holder = memory_holder(x, search.offset - search.builder_offset);
      if (!holder) step.reason = HoldReason::Memory;
    } else if (search.offset > search.moved_from) {
      own = largest(sides);
      if (own != nullptr) {
        holder = *own;
      } else {
        step.reason = HoldReason::Port;  // a control the tile could not take; no holder known
      }
    } else if (search.ready > 0) {
      own = largest(predecessors);
      if (own != nullptr) holder = *own;
    }
    if (!holder) return step;

    std::int64_t others = 0;
    for (const auto* list : {&sides, &predecessors}) {
      for (const Constraint& c : *list) {
        if (&c != own) others = std::max(others, c.required);
      }
    }
    step.held_by = holder->holder;
    step.reason = holder->reason;
    step.wait_cycles = static_cast<std::uint32_t>(std::max<std::int64_t>(0, offset - others));
    step.holder_activity = holder->holder_activity;
    step.held_activity = holder->held_activity;
    return step;
  }

 private:
  std::span<const ExchangeActivity> on(std::uint16_t tile) const {
    return schedule_.activities[tile];
  }

  // The first constraint asking for the largest offset.
  static const Constraint* largest(const std::vector<Constraint>& constraints) {
    const Constraint* best = nullptr;
    for (const Constraint& c : constraints) {
      if (best == nullptr || c.required > best->required) best = &c;
    }
    return best;
  }

  // The tile sides of x and what last occupied each before it, in the order ties are broken.
  std::vector<Constraint> side_constraints(std::size_t x, std::int64_t offset) const {
    const PendingTransfer& t = problem_.transfers[x];
    std::vector<Constraint> sides;
    const auto send_at = position_of(on(t.source), x, ExchangeActivityKind::Send);
    if (!send_at) return sides;
    const std::int64_t start = on(t.source)[*send_at].start;
    // The offset at which x's slice on a tile starting at `slice_start` begins where `end` is.
    const auto follows = [&](std::int64_t slice_start, std::int64_t end) {
      return offset - (slice_start - end);
    };
    // The latest-ending earlier slice of `kind` on `tile` that ends by `slice_start`.
    const auto latest_before = [&](std::uint16_t tile, std::size_t before,
                                   ExchangeActivityKind kind,
                                   std::int64_t slice_start) -> std::optional<std::size_t> {
      std::optional<std::size_t> latest;
      const auto activities = on(tile);
      for (std::size_t i = 0; i < before; ++i) {
        const ExchangeActivity& a = activities[i];
        if (a.kind != kind || a.end > slice_start) continue;
        if (!latest || a.end >= activities[*latest].end) latest = i;
      }
      return latest;
    };

    const ActivityRef own_send{t.source, ExchangeActivityKind::Send};
    for (const auto& [kind, reason] :
         {std::pair{ExchangeActivityKind::Send, HoldReason::Port},
          std::pair{ExchangeActivityKind::PartnerBusy, HoldReason::Lent}}) {
      if (const auto i = latest_before(t.source, *send_at, kind, start)) {
        const ExchangeActivity& a = on(t.source)[*i];
        sides.push_back({follows(start, a.end), a.transfer, reason, {t.source, kind}, own_send});
      }
    }
    if (t.partner) {
      const std::uint16_t partner = *t.partner;
      const ActivityRef borrowed{partner, ExchangeActivityKind::PartnerBusy};
      if (const auto at = position_of(on(partner), x, ExchangeActivityKind::PartnerBusy)) {
        // The builder holds a paired send's offset at or after the partner's last payload end.
        std::optional<std::size_t> last;
        for (std::size_t i = 0; i < *at; ++i) {
          const ExchangeActivity& a = on(partner)[i];
          if (a.kind == ExchangeActivityKind::Send && (!last || a.end >= on(partner)[*last].end))
            last = i;
        }
        if (last) {
          const ExchangeActivity& a = on(partner)[*last];
          sides.push_back({a.end,
                           a.transfer,
                           HoldReason::Port,
                           {partner, ExchangeActivityKind::Send},
                           borrowed});
        }
        if (const auto i = latest_before(partner, *at, ExchangeActivityKind::PartnerBusy, start)) {
          const ExchangeActivity& a = on(partner)[*i];
          sides.push_back({follows(start, a.end),
                           a.transfer,
                           HoldReason::Lent,
                           {partner, ExchangeActivityKind::PartnerBusy},
                           borrowed});
        }
      }
    }
    for (const PendingDestination& d : t.destinations) {
      const auto at = position_of(on(d.tile), x, ExchangeActivityKind::Receive);
      if (!at) continue;
      const std::int64_t pointer = on(d.tile)[*at].start;
      // The stream's previous receive: the one the builder's incoming state describes.
      for (std::size_t i = *at; i-- > 0;) {
        const ExchangeActivity& a = on(d.tile)[i];
        if (a.kind != ExchangeActivityKind::Receive) continue;
        if (a.end <= pointer) {
          const ActivityRef stream{d.tile, ExchangeActivityKind::Receive};
          sides.push_back(
              {follows(pointer, a.end), a.transfer, HoldReason::Receive, stream, stream});
        }
        break;
      }
    }
    return sides;
  }

  // The hazard that moved x by `delay` last: a window on one of its tiles, placed before it,
  // that ends where x's window starts, shares an element with it and overlapped it before the
  // delay. The send window first, then the destinations in order; the latest placed on a tile.
  std::optional<Constraint> memory_holder(std::size_t x, std::int64_t delay) const {
    const PendingTransfer& t = problem_.transfers[x];
    const auto find =
        [&](std::uint16_t tile, ExchangeActivityKind own_kind, ExchangeActivityKind other_kind,
            std::span<const ExchangeMemoryElement> elements,
            const std::function<std::vector<ExchangeMemoryElement>(const ExchangeActivity&)>&
                other_elements) -> std::optional<Constraint> {
      const auto activities = on(tile);
      const auto at = position_of(activities, x, own_kind);
      if (!at) return std::nullopt;
      const ExchangeActivity& own = activities[*at];
      const std::int64_t tested_end = std::int64_t{own.memory_end} - delay;
      for (std::size_t i = *at; i-- > 0;) {
        const ExchangeActivity& a = activities[i];
        if (a.kind != other_kind || a.memory_end != own.start || a.start >= tested_end) continue;
        if (!share_element(elements, other_elements(a))) continue;
        return Constraint{std::int64_t{schedule_.searches[x].offset}, a.transfer,
                          HoldReason::Memory, ActivityRef{tile, other_kind},
                          ActivityRef{tile, own_kind}};
      }
      return std::nullopt;
    };
    // The elements a receive writes on its tile; those a send reads are its transfer's.
    const auto written = [](const ExchangeActivity& a) {
      return span_memory_elements(a.address, a.words);
    };
    const auto read = [&](const ExchangeActivity& a) {
      return problem_.transfers[a.transfer].source_elements;
    };
    if (auto held = find(t.source, ExchangeActivityKind::Send, ExchangeActivityKind::Receive,
                         t.source_elements, written)) {
      return held;
    }
    for (const PendingDestination& d : t.destinations) {
      const auto elements = span_memory_elements(d.address, t.words);
      if (auto held = find(d.tile, ExchangeActivityKind::Receive, ExchangeActivityKind::Send,
                           elements, read)) {
        return held;
      }
    }
    return std::nullopt;
  }

  // The activity of `transfer` that ends at its completion: the send, else the first receive.
  ActivityRef last_ending_activity(std::size_t transfer) const {
    const PendingTransfer& t = problem_.transfers[transfer];
    const std::uint32_t completion = schedule_.placements[transfer]->completion;
    for (const ExchangeActivity& a : on(t.source)) {
      if (a.transfer == transfer && a.kind == ExchangeActivityKind::Send && a.end == completion)
        return {t.source, ExchangeActivityKind::Send};
    }
    for (const PendingDestination& d : t.destinations) {
      for (const ExchangeActivity& a : on(d.tile)) {
        if (a.transfer == transfer && a.kind == ExchangeActivityKind::Receive &&
            a.end == completion)
          return {d.tile, ExchangeActivityKind::Receive};
      }
    }
    return {t.source, ExchangeActivityKind::Send};
  }

  const SchedulingProblem& problem_;
  const MaterializedSchedule& schedule_;
};

// An order that keeps every tile's order of activities and every dependency, the lowest index
// first whenever several may go next; shorter than the transfers when the two disagree.
std::vector<std::size_t> replay_order(const SchedulingProblem& problem,
                                      const PhysicalExchangePhase& run) {
  const std::size_t n = problem.transfers.size();
  std::vector<std::vector<std::size_t>> next(n);
  std::vector<std::size_t> waiting(n, 0);
  for (std::size_t t = 0; t < n; ++t) {
    for (const std::size_t p : problem.predecessors[t]) {
      next[p].push_back(t);
      ++waiting[t];
    }
  }
  for (const auto& activities : run.activities) {
    std::optional<std::size_t> previous;
    for (const ExchangeActivity& a : activities) {
      if (a.transfer >= n) return {};
      if (previous && *previous != a.transfer) {
        next[*previous].push_back(a.transfer);
        ++waiting[a.transfer];
      }
      previous = a.transfer;
    }
  }
  std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> ready;
  for (std::size_t t = 0; t < n; ++t) {
    if (waiting[t] == 0) ready.push(t);
  }
  std::vector<std::size_t> order;
  order.reserve(n);
  while (!ready.empty()) {
    const std::size_t t = ready.top();
    ready.pop();
    order.push_back(t);
    for (const std::size_t s : next[t]) {
      if (--waiting[s] == 0) ready.push(s);
    }
  }
  return order;
}

// The schedule of `order` with its searches recorded, placed as `materialize_schedule_order`
// places it (its programs are not finished: only the placements matter here).
LoweringResult<MaterializedSchedule> recorded_replay(const PreparedPhase& phase,
                                                     const SchedulingProblem& problem,
                                                     std::span<const std::size_t> order,
                                                     bool incremental_alignment) {
  const std::size_t n = problem.transfers.size();
  MaterializedSchedule schedule(problem.tile_count, problem.transfers);
  schedule.searches.resize(n);
  std::vector<TileOccupancy> occupancy(problem.tile_count);
  std::vector<std::uint32_t> completions(n, 0);
  for (const std::size_t o : order) {
    std::uint32_t ready = 0;
    for (const std::size_t p : problem.predecessors[o]) ready = std::max(ready, completions[p]);
    auto completion =
        schedule.append(phase.topology, problem.transfers, phase.config.incoming_bases,
                        phase.config.receive_counts, o, ready, incremental_alignment, occupancy);
    if (!completion) return std::unexpected(completion.error());
    completions[o] = *completion;
  }
  schedule.event_cycles = schedule.builder.event_cycles();
  return schedule;
}

}  // namespace

std::string_view hold_reason_name(HoldReason reason) {
  switch (reason) {
    case HoldReason::Port:
      return "port";
    case HoldReason::Receive:
      return "receive";
    case HoldReason::Memory:
      return "memory";
    case HoldReason::Lent:
      return "lent";
    case HoldReason::Dependency:
      return "dependency";
    case HoldReason::Start:
      break;
  }
  return "start";
}

std::vector<CriticalStep> critical_chain(const SchedulingProblem& problem,
                                         const MaterializedSchedule& schedule) {
  const std::size_t n = problem.transfers.size();
  std::optional<std::size_t> last;
  for (std::size_t t = 0; t < n; ++t) {
    const auto& placement = schedule.placements[t];
    if (!placement) continue;
    if (!last || placement->completion >= schedule.placements[*last]->completion) last = t;
  }
  std::vector<CriticalStep> chain;
  if (!last || schedule.searches.size() != n) return chain;
  const ChainBuilder builder(problem, schedule);
  // Every holder was placed before the transfer it held, so the walk ends.
  for (std::optional<std::size_t> at = last; at && schedule.placements[*at];) {
    chain.push_back(builder.step(*at));
    at = chain.back().held_by;
  }
  return chain;
}

LoweringResult<std::vector<CriticalStep>> explain_exchange_run(
    std::uint16_t tile_count, const ExchangeScheduleProblem& problem,
    const PhysicalExchangePhase& run) {
  auto prepared = prepare_phase(tile_count, problem);
  if (!prepared) return std::unexpected(prepared.error());
  const SchedulingProblem scheduling(prepared->pending, tile_count);
  const auto differs = [] {
    return std::unexpected(
        ExchangeLoweringError::invariant("the explained schedule differs from the run"));
  };
  if (run.activities.size() != tile_count) return differs();
  const std::vector<std::size_t> order = replay_order(scheduling, run);
  if (order.size() != scheduling.transfers.size()) return differs();
  // The run's schedule was placed with or without incremental alignment validation; only the
  // replay that gives its activities explains it.
  for (const bool incremental_alignment : {false, true}) {
    auto schedule = recorded_replay(*prepared, scheduling, order, incremental_alignment);
    if (schedule && schedule->activities == run.activities) {
      return critical_chain(scheduling, *schedule);
    }
  }
  return differs();
}

}  // namespace kro_codegen::exchange
