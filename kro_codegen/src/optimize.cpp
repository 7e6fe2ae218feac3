// The search keeps exactly one incumbent: a candidate order is materialised from the one shared
// problem and either replaces the incumbent (strictly shorter horizon) or is dropped at once, so
// ties always keep the earlier schedule and the repair loop ends.
#include "kro_codegen/exchange/optimize.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>

#include "kro_codegen/exchange/greedy.hpp"
#include "kro_codegen/exchange/materialize.hpp"
#include "kro_codegen/exchange/order/critical_neighborhood.hpp"
#include "kro_codegen/exchange/order/matching_waves.hpp"
#include "kro_codegen/exchange/scheduling_problem.hpp"
#include "kro_runtime/log.hpp"
#include "kro_runtime/log_events.hpp"
#include "kro_runtime/panic.hpp"
#include "kro_runtime/parallel.hpp"

namespace kro_codegen::exchange {
namespace {

// Work a run with several threads starts ahead of its turn, on another thread. It pays only where
// it is likely to be used: elsewhere it takes the other thread from the loops and slows the run
// down (random-mixed 4,000: about 15%).
struct AheadWork {
  bool retry = false;   // the alignment retry beside the fast greedy run
  bool repair = false;  // the repair's local order beside its broad one, its first beside waves
};

// A tile that sends or receives this many transfers makes the fast run fail to encode and the
// repair's broad pass run out of its budget, in the phases measured (gathers, all-to-alls,
// broadcasts of a hundred buffers); so does any phase of this many transfers for the fast run.
constexpr std::size_t kCrowdedTileTransfers = 100;
constexpr std::size_t kLargePhaseTransfers = 6000;

AheadWork plan_ahead_work(std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
  if (kro_runtime::thread_count() <= 1) return {};
  std::vector<std::size_t> load(tile_count, 0);
  for (const PendingTransfer& t : transfers) {
    t.for_each_tile([&](std::uint16_t tile) { ++load[tile]; });
  }
  const bool crowded = !load.empty() && std::ranges::max(load) >= kCrowdedTileTransfers;
  return {crowded || transfers.size() >= kLargePhaseTransfers, crowded};
}

// Whether the phase is balanced enough for matching waves: no tile sends or receives more than
// twice the average per active tile.
bool waves_worth_trying(std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
  const std::size_t n = transfers.size();
  if (n < 2) return false;
  for (const PendingTransfer& t : transfers) {
    if (t.destinations.size() != 1) return false;
  }
  std::vector<std::size_t> out(tile_count, 0);
  std::vector<std::size_t> in(tile_count, 0);
  for (const PendingTransfer& t : transfers) {
    ++out[t.source];
    ++in[t.destinations[0].tile];
  }
  std::size_t senders = 0;
  std::size_t receivers = 0;
  std::size_t d = 0;
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    senders += out[tile] > 0;
    receivers += in[tile] > 0;
    d = std::max({d, out[tile], in[tile]});
  }
  const std::size_t m = std::max<std::size_t>(1, std::min(senders, receivers));
  const std::size_t average = (n + m - 1) / m;
  return d <= 2 * average;
}

// The repair's next order from the incumbent: the broad pass, or the local one when the broad
// pass runs out of its budget. With several threads both start at once, since both only read the
// incumbent; the local one is abandoned as soon as the broad one has an order, and the log gets
// their events as if they had run one after the other.
std::optional<std::vector<std::size_t>> repair_order(const SchedulingProblem& problem,
                                                     const MaterializedSchedule& best,
                                                     OptimizationStatistics& stats, bool beside) {
  if (!beside) {
    auto order = order::critical_neighborhood_order(problem, best, /*local=*/false);
    ++stats.repair_orders;
    if (!order) {
      order = order::critical_neighborhood_order(problem, best, /*local=*/true);
      ++stats.repair_local;
    }
    return order;
  }
  std::optional<std::vector<std::size_t>> broad;
  std::optional<std::vector<std::size_t>> local;
  kro_runtime::log::HeldEvents broad_events;
  kro_runtime::log::HeldEvents local_events;
  std::atomic<bool> abandon{false};
  kro_runtime::parallel_invoke(
      [&] {
        broad_events.start();
        broad = order::critical_neighborhood_order(problem, best, /*local=*/false);
        broad_events.stop();
        if (broad) abandon = true;
      },
      [&] {
        local_events.start();
        local = order::critical_neighborhood_order(problem, best, /*local=*/true, &abandon);
        local_events.stop();
      });
  broad_events.write();
  ++stats.repair_orders;
  if (broad) return broad;
  local_events.write();
  ++stats.repair_local;
  return local;
}

}  // namespace

LoweringResult<kro_exchange::Topology> phase_topology(std::uint16_t tile_count) {
  std::vector<std::uint16_t> tile_map(tile_count);
  for (std::uint32_t i = 0; i < tile_count; ++i) tile_map[i] = kro_exchange::z310_physical(i);
  auto topology = kro_exchange::Topology::create(std::move(tile_map));
  if (!topology) return std::unexpected(ExchangeLoweringError(topology.error()));
  return std::move(*topology);
}

std::uint32_t endpoint_work_lower_bound(std::span<const PendingTransfer> transfers,
                                        std::uint16_t tile_count) {
  std::vector<std::uint64_t> send(tile_count, 0);
  std::vector<std::uint64_t> receive(tile_count, 0);
  for (const PendingTransfer& t : transfers) {
    const std::uint64_t k = t.item_count();
    send[t.source] += k;
    if (t.partner) send[*t.partner] += k;
    for (const PendingDestination& d : t.destinations) receive[d.tile] += k;
  }
  std::uint64_t bound = 0;
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    bound = std::max({bound, send[tile], receive[tile]});
  }
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(bound, std::numeric_limits<std::uint32_t>::max()));
}

LoweringResult<ScheduledPending> optimize_pending_schedule(
    const kro_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    std::span<const std::uint32_t> incoming_bases, std::span<const std::size_t> receive_counts,
    std::uint16_t tile_count, OptimizationStatistics* statistics) {
  const std::size_t n = transfers.size();
  const SchedulingProblem problem(transfers, tile_count);
  const AheadWork ahead_work = plan_ahead_work(transfers, tile_count);
  OptimizationStatistics unused;
  OptimizationStatistics& stats = statistics ? *statistics : unused;
  // The clock is read only when someone asks for the split.
  const auto now = [statistics] {
    return statistics ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  };
  auto mark = now();
  const auto lap = [&](std::chrono::nanoseconds& into) {
    const auto t = now();
    into += std::chrono::duration_cast<std::chrono::nanoseconds>(t - mark);
    mark = t;
  };

  // Greedy start, proven to encode; an alignment failure is retried once with incremental
  // alignment validation, which is slower and therefore timed.
  std::optional<LoweringResult<MaterializedSchedule>> greedy;
  std::optional<kro_exchange::Result<void>> encodes;
  // With several threads, a phase big enough that the fast run usually fails to encode has its
  // retry started beside it: the retry depends on nothing the fast run does, its log events wait
  // until the serial program would write them, and it is abandoned once the fast run encodes.
  std::optional<LoweringResult<MaterializedSchedule>> retried;
  kro_runtime::log::HeldEvents retry_events;
  std::chrono::nanoseconds retry_time{0};
  const auto retry = [&](const std::atomic<bool>* abandon) {
    const auto started = std::chrono::steady_clock::now();
    retried = materialize_greedy_schedule_impl(topology, problem, incoming_bases, receive_counts,
                                               /*incremental_alignment=*/true, abandon);
    retry_time = std::chrono::steady_clock::now() - started;
  };
  const auto fast = [&] {
    greedy = materialize_greedy_schedule_impl(topology, problem, incoming_bases, receive_counts,
                                              /*incremental_alignment=*/false);
    if (*greedy) {
      auto finished = (*greedy)->programs();
      encodes = finished ? kro_exchange::Result<void>{}
                         : kro_exchange::Result<void>(std::unexpected(finished.error()));
    }
  };
  if (ahead_work.retry) {
    std::atomic<bool> abandon{false};
    kro_runtime::parallel_invoke(
        [&] {
          fast();
          if (!*greedy || *encodes || !encodes->error().is_schedule(kAlignmentFailure)) {
            abandon = true;
          }
        },
        [&] {
          retry_events.start();
          retry(&abandon);
          retry_events.stop();
        });
  } else {
    fast();
  }
  // Whether `best` below was built that way; every later candidate is built on the fast path.
  bool incremental_alignment = false;
  if (!*greedy) return std::unexpected(greedy->error());
  if (!*encodes) {
    if (!encodes->error().is_schedule(kAlignmentFailure)) {
      return std::unexpected(ExchangeLoweringError(encodes->error()));
    }
    KRO_LOG_EVENT(kro_runtime::log_events::retrying_with_alignment_validation, n);
    if (retried) {
      retry_events.write();
    } else {
      retry(nullptr);
    }
    const auto elapsed = retry_time.count();
    const std::uint64_t elapsed_ms =
        static_cast<std::uint64_t>(elapsed / 1'000'000'000) * 1000 +
        static_cast<std::uint64_t>(elapsed % 1'000'000'000) / 1'000'000;
    KRO_LOG_EVENT(kro_runtime::log_events::finished_alignment_validation, n, elapsed_ms,
                  retried->has_value());
    if (!*retried) return std::unexpected(retried->error());
    greedy = std::move(retried);
    stats.alignment_retry = true;
    incremental_alignment = true;
  }
  lap(stats.greedy);
  MaterializedSchedule best = std::move(**greedy);
  const std::uint32_t initial_horizon = best.event_cycles;
  const std::uint32_t lower_bound = endpoint_work_lower_bound(transfers, tile_count);
  std::string_view strategy = kStrategyFullDuplex;

  // With several threads, the repair's first order is made from the greedy schedule beside the
  // waves, which only read it too; it is the order the repair starts from unless the waves win.
  std::optional<std::optional<std::vector<std::size_t>>> ahead;
  kro_runtime::log::HeldEvents ahead_events;
  OptimizationStatistics ahead_stats;
  if (waves_worth_trying(transfers, tile_count)) {
    std::optional<LoweringResult<MaterializedSchedule>> candidate;
    const auto waves = [&] {
      auto order = order::point_to_point_matching_wave_order(problem, best);
      lap(stats.waves_order);
      if (!order) return;
      ++stats.wave_candidates;
      candidate = materialize_schedule_order(topology, problem, incoming_bases, receive_counts,
                                             *order, false);
    };
    if (ahead_work.repair) {
      kro_runtime::parallel_invoke(waves, [&] {
        ahead_events.start();
        ahead = repair_order(problem, best, ahead_stats, ahead_work.repair);
        ahead_events.stop();
      });
    } else {
      waves();
    }
    if (candidate) {
      if (*candidate && (*candidate)->event_cycles < best.event_cycles) {
        best = std::move(**candidate);
        incremental_alignment = false;
        strategy = kStrategyMatchingWaves;
        ++stats.wave_accepted;
        ahead.reset();
      }
      lap(stats.waves_materialize);
    }
  }

  std::size_t improvements = 0;
  while (true) {
    std::optional<std::vector<std::size_t>> order;
    if (ahead) {
      ahead_events.write();
      stats.repair_orders += ahead_stats.repair_orders;
      stats.repair_local += ahead_stats.repair_local;
      order = std::move(*ahead);
      ahead.reset();
    } else {
      order = repair_order(problem, best, stats, ahead_work.repair);
    }
    KRO_ASSERT(order.has_value(), "local repair has no work limit");
    lap(stats.repair_order);
    if (*order == best.order) break;
    ++stats.repair_candidates;
    auto candidate = materialize_schedule_order(topology, problem, incoming_bases, receive_counts,
                                                *order, false);
    lap(stats.repair_materialize);
    if (!candidate || candidate->event_cycles >= best.event_cycles) break;
    best = std::move(*candidate);
    incremental_alignment = false;
    ++improvements;
    ++stats.repair_accepted;
    strategy = kStrategyCriticalNeighborhood;
  }

  return ScheduledPending{std::move(best), strategy,    improvements,
                          initial_horizon, lower_bound, incremental_alignment};
}

LoweringResult<OptimizedPending> optimize_owned_pending(const kro_exchange::Topology& topology,
                                                        std::vector<PendingTransfer> transfers,
                                                        std::uint16_t tile_count) {
  auto config = receive_configuration(transfers, tile_count);
  if (!config) return std::unexpected(config.error());
  auto scheduled = optimize_pending_schedule(topology, transfers, config->incoming_bases,
                                             config->receive_counts, tile_count);
  if (!scheduled) return std::unexpected(scheduled.error());
  return OptimizedPending{std::move(transfers), std::move(config->receive_counts),
                          std::move(config->incoming_bases), std::move(*scheduled)};
}

LoweringResult<PreparedPhase> prepare_phase(std::uint16_t tile_count,
                                            const ExchangeScheduleProblem& problem) {
  if (tile_count == 0 || tile_count > kro_exchange::kZ310TileCount) {
    return std::unexpected(ExchangeLoweringError::invalid_snapshot(
        fmt::format("tile count {} is outside the Z310 topology", tile_count)));
  }
  auto topology = phase_topology(tile_count);
  if (!topology) return std::unexpected(topology.error());
  auto pending = pending_from_problem(problem, tile_count);
  if (!pending) return std::unexpected(pending.error());
  auto config = receive_configuration(*pending, tile_count);
  if (!config) return std::unexpected(config.error());
  return PreparedPhase{std::move(*topology), std::move(*pending), std::move(*config)};
}

LoweringResult<PhysicalExchangePhase> schedule_exchange_problem(
    std::uint16_t tile_count, const ExchangeScheduleProblem& problem) {
  auto prepared = prepare_phase(tile_count, problem);
  if (!prepared) return std::unexpected(prepared.error());
  auto& [topology, pending, config] = *prepared;
  auto scheduled = optimize_pending_schedule(topology, pending, config.incoming_bases,
                                             config.receive_counts, tile_count);
  if (!scheduled) return std::unexpected(scheduled.error());
  return finish_exchange_run(tile_count, problem.phase, std::move(config.incoming_bases),
                             std::move(*scheduled));
}

}  // namespace kro_codegen::exchange
