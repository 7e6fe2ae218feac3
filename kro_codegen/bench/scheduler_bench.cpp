// Scheduler benchmarks on generated 1472-tile phases: the greedy materialisation (the hot path,
// run at least once per phase), one replay of a given order, the ordering heuristics alone, and
// the whole optimisation with the split between its stages, on random-mixed phases and on the
// dense patterns (a large mixed phase, all-to-all, gather, broadcast).
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>

#include "kro_codegen/exchange/greedy.hpp"
#include "kro_codegen/exchange/materialize.hpp"
#include "kro_codegen/exchange/optimize.hpp"
#include "kro_codegen/exchange/order/critical_neighborhood.hpp"
#include "kro_codegen/exchange/order/matching_waves.hpp"
#include "kro_codegen/exchange/pending_transfer.hpp"
#include "kro_codegen/exchange/scheduling_problem.hpp"
#include "kro_codegen/exchange/workload.hpp"
#include "kro_runtime/parallel.hpp"

namespace {

using namespace kro_codegen::exchange;
namespace workload = kro_codegen::exchange::workload;

constexpr std::uint16_t kTiles = 1472;

// A generated phase with everything the scheduler derives before ordering.
struct Phase {
  std::vector<PendingTransfer> pending;
  ReceiveConfiguration config;
  kro_exchange::Topology topology;
  std::optional<SchedulingProblem> problem;

  explicit Phase(const workload::WorkloadParameters& parameters)
      : pending(*pending_from_problem(workload::generate(parameters), parameters.tile_count)),
        config(*receive_configuration(pending, parameters.tile_count)),
        topology(*phase_topology(parameters.tile_count)) {
    problem.emplace(pending, parameters.tile_count);
  }
};

workload::WorkloadParameters mixed(std::int64_t transfers) {
  return {.pattern = workload::Pattern::RandomMixed,
          .tile_count = kTiles,
          .transfer_count = static_cast<std::uint32_t>(transfers),
          .seed = 11};
}

// 32 x 46 grid of the whole card: 5,732 transfers.
workload::WorkloadParameters halo() {
  return {.pattern = workload::Pattern::Halo,
          .tile_count = kTiles,
          .grid_width = 32,
          .grid_height = 46,
          .seed = 11};
}

workload::WorkloadParameters pattern(workload::Pattern kind, std::uint16_t group,
                                     std::uint32_t transfers) {
  return {.pattern = kind,
          .tile_count = kTiles,
          .transfer_count = transfers,
          .group_size = group,
          .seed = 11};
}

workload::WorkloadParameters parameters_for(const benchmark::State& state) {
  return state.range(0) == 0 ? halo() : mixed(state.range(0));
}

void set_rate(benchmark::State& state, std::size_t transfers) {
  state.counters["transfers"] = static_cast<double>(transfers);
  state.counters["transfers_per_second"] =
      benchmark::Counter(static_cast<double>(transfers) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

// Greedy list scheduling with the deferred search; the builder is not finished.
void greedy(benchmark::State& state, const Phase& phase) {
  for (auto _ : state) {
    auto schedule = materialize_greedy_schedule_impl(phase.topology, *phase.problem,
                                                     phase.config.incoming_bases,
                                                     phase.config.receive_counts, false);
    if (!schedule) state.SkipWithError(schedule.error().display().c_str());
    benchmark::DoNotOptimize(schedule);
  }
  set_rate(state, phase.pending.size());
}

void BM_GreedyMaterialize(benchmark::State& state) { greedy(state, Phase(parameters_for(state))); }
BENCHMARK(BM_GreedyMaterialize)
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(16000)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond);

// Replaying the greedy order, including the builder's finish. An order whose programs do not
// encode on the fast path is replayed as the scheduler's retry and the recipe cache replay it,
// with incremental alignment validation (`incremental` 1).
void BM_MaterializeOrder(benchmark::State& state) {
  const Phase phase(parameters_for(state));
  const auto greedy =
      materialize_greedy_schedule_impl(phase.topology, *phase.problem, phase.config.incoming_bases,
                                       phase.config.receive_counts, false);
  const auto replay = [&](bool incremental) {
    return materialize_schedule_order(phase.topology, *phase.problem, phase.config.incoming_bases,
                                      phase.config.receive_counts, greedy->order, incremental);
  };
  const auto probe = replay(false);
  const bool incremental = !probe && is_alignment_failure(probe.error());
  for (auto _ : state) {
    auto schedule = replay(incremental);
    if (!schedule) state.SkipWithError(schedule.error().display().c_str());
    benchmark::DoNotOptimize(schedule);
  }
  set_rate(state, phase.pending.size());
  state.counters["incremental"] = incremental ? 1 : 0;
}
BENCHMARK(BM_MaterializeOrder)
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(16000)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond);

// The heuristics compute orders only; materialising them is the driver's work.
void BM_RepairOrder(benchmark::State& state) {
  const Phase phase(parameters_for(state));
  const auto greedy =
      materialize_greedy_schedule_impl(phase.topology, *phase.problem, phase.config.incoming_bases,
                                       phase.config.receive_counts, false);
  for (auto _ : state) {
    auto order = order::critical_neighborhood_order(*phase.problem, *greedy, false);
    benchmark::DoNotOptimize(order);
  }
  set_rate(state, phase.pending.size());
}
BENCHMARK(BM_RepairOrder)->Arg(1000)->Arg(4000)->Arg(16000)->Arg(0)->Unit(benchmark::kMillisecond);

// The repair's queue on the dense patterns, where most of its visits meet a stale key: the
// broader pass (`local` 0, which may stop at its visit budget) and the local one.
void BM_RepairOrderPhase(benchmark::State& state, const workload::WorkloadParameters& parameters) {
  const Phase phase(parameters);
  const auto greedy =
      materialize_greedy_schedule_impl(phase.topology, *phase.problem, phase.config.incoming_bases,
                                       phase.config.receive_counts, false);
  const bool local = state.range(0) != 0;
  for (auto _ : state) {
    auto order = order::critical_neighborhood_order(*phase.problem, *greedy, local);
    benchmark::DoNotOptimize(order);
  }
  set_rate(state, phase.pending.size());
}
BENCHMARK_CAPTURE(BM_RepairOrderPhase, gather, pattern(workload::Pattern::Gather, 0, 0))
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RepairOrderPhase, broadcast_100, pattern(workload::Pattern::Broadcast, 0, 100))
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RepairOrderPhase, all_to_all_128, pattern(workload::Pattern::AllToAll, 128, 0))
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

// The greedy's ready queue on the dense patterns: all-to-all's tiles send many times, so it
// runs the lazy heap; a gather's tiles send once each, so it runs the port heaps.
void BM_GreedyPhase(benchmark::State& state, const workload::WorkloadParameters& parameters) {
  greedy(state, Phase(parameters));
}
BENCHMARK_CAPTURE(BM_GreedyPhase, all_to_all_128, pattern(workload::Pattern::AllToAll, 128, 0))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GreedyPhase, gather, pattern(workload::Pattern::Gather, 0, 0))
    ->Unit(benchmark::kMillisecond);

void matching_waves(benchmark::State& state, const Phase& phase) {
  const auto greedy =
      materialize_greedy_schedule_impl(phase.topology, *phase.problem, phase.config.incoming_bases,
                                       phase.config.receive_counts, false);
  for (auto _ : state) {
    auto order = order::point_to_point_matching_wave_order(*phase.problem, *greedy);
    benchmark::DoNotOptimize(order);
  }
  set_rate(state, phase.pending.size());
}

void BM_MatchingWaveOrder(benchmark::State& state) {
  matching_waves(state, Phase(parameters_for(state)));
}
BENCHMARK(BM_MatchingWaveOrder)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_MatchingWavePhase(benchmark::State& state, const workload::WorkloadParameters& parameters) {
  matching_waves(state, Phase(parameters));
}
BENCHMARK_CAPTURE(BM_MatchingWavePhase, all_to_all_64, pattern(workload::Pattern::AllToAll, 64, 0))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MatchingWavePhase, all_to_all_128,
                  pattern(workload::Pattern::AllToAll, 128, 0))
    ->Unit(benchmark::kMillisecond);

// The run's split in milliseconds, and what each stage proposed and kept.
void set_split(benchmark::State& state, const OptimizationStatistics& stats) {
  const auto ms = [](std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e6; };
  state.counters["greedy_ms"] = ms(stats.greedy);
  state.counters["waves_order_ms"] = ms(stats.waves_order);
  state.counters["waves_mat_ms"] = ms(stats.waves_materialize);
  state.counters["repair_order_ms"] = ms(stats.repair_order);
  state.counters["repair_mat_ms"] = ms(stats.repair_materialize);
  state.counters["align_retry"] = stats.alignment_retry;
  state.counters["wave_tried"] = static_cast<double>(stats.wave_candidates);
  state.counters["wave_kept"] = static_cast<double>(stats.wave_accepted);
  state.counters["repair_orders"] = static_cast<double>(stats.repair_orders);
  state.counters["repair_local"] = static_cast<double>(stats.repair_local);
  state.counters["repair_tried"] = static_cast<double>(stats.repair_candidates);
  state.counters["repair_kept"] = static_cast<double>(stats.repair_accepted);
}

void optimize(benchmark::State& state, const Phase& phase) {
  OptimizationStatistics stats;
  for (auto _ : state) {
    stats = {};
    auto scheduled =
        optimize_pending_schedule(phase.topology, phase.pending, phase.config.incoming_bases,
                                  phase.config.receive_counts, kTiles, &stats);
    if (!scheduled) state.SkipWithError(scheduled.error().display().c_str());
    benchmark::DoNotOptimize(scheduled);
  }
  set_rate(state, phase.pending.size());
  set_split(state, stats);
}

// The whole optimisation of one phase.
void BM_OptimizePendingSchedule(benchmark::State& state) {
  optimize(state, Phase(parameters_for(state)));
}
BENCHMARK(BM_OptimizePendingSchedule)
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(10000)
    ->Arg(16000)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond);

// The whole optimisation of the phases whose cost grew fastest: a 64,000-transfer mixed phase
// (with the alignment retry), all-to-all among 128 tiles (16,256 transfers), a gather of every
// tile into tile 0 (1,471 transfers into one tile) and a broadcast of 100 buffers to 1,471
// tiles (147,100 destinations).
void BM_OptimizePhase(benchmark::State& state, const workload::WorkloadParameters& parameters) {
  optimize(state, Phase(parameters));
}
BENCHMARK_CAPTURE(BM_OptimizePhase, mixed_64000, mixed(64000))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OptimizePhase, all_to_all_128, pattern(workload::Pattern::AllToAll, 128, 0))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OptimizePhase, gather, pattern(workload::Pattern::Gather, 0, 0))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OptimizePhase, broadcast_100, pattern(workload::Pattern::Broadcast, 0, 100))
    ->Unit(benchmark::kMillisecond);

// The same phases with two threads (kro-tests --threads 2): real time is what shrinks.
void BM_OptimizePhaseTwoThreads(benchmark::State& state,
                                const workload::WorkloadParameters& parameters) {
  const Phase phase(parameters);
  kro_runtime::set_thread_count(2);
  optimize(state, phase);
  kro_runtime::set_thread_count(1);
}
BENCHMARK_CAPTURE(BM_OptimizePhaseTwoThreads, mixed_64000, mixed(64000))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_OptimizePhaseTwoThreads, all_to_all_128,
                  pattern(workload::Pattern::AllToAll, 128, 0))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_OptimizePhaseTwoThreads, gather, pattern(workload::Pattern::Gather, 0, 0))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_OptimizePhaseTwoThreads, broadcast_100,
                  pattern(workload::Pattern::Broadcast, 0, 100))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
