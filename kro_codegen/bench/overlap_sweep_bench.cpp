// The memory-element and borrowed-transmit checks of validation on one busy tile: a tile of an
// all-to-all phase sends and receives once per other tile. Neither check finds a clash here, so
// each visits every window; both must grow as n log n, not as n squared.
#include <benchmark/benchmark.h>

#include <vector>

#include "kro_codegen/exchange/overlap_sweep.hpp"

namespace {

using namespace kro_codegen::exchange;

// Sends read lower memory and receives write upper memory, so no pair shares an element; each
// memory window reaches into the next two.
void BM_MemoryElementSweep(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  std::vector<MemoryWindow> sends;
  std::vector<MemoryWindow> receives;
  for (std::uint32_t i = 0; i < n; ++i) {
    sends.push_back({100 * i, 100 * i + 250, 0x4000 * (i % 32), 64});
    receives.push_back({100 * i + 50, 100 * i + 300, 0x80000 + 0x8000 * i, 64});
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(send_receive_share_memory_element(sends, receives));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_MemoryElementSweep)->RangeMultiplier(4)->Range(64, 16384)->Complexity();

// Every own send sits between two borrowed intervals of other transfers.
void BM_BorrowedTransmitSweep(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  std::vector<TransmitWindow> windows;
  for (std::uint32_t i = 0; i < n; ++i) {
    windows.push_back({100 * i, 100 * i + 50, 2 * i, true});
    windows.push_back({100 * i + 50, 100 * i + 100, 2 * i + 1, false});
  }
  for (auto _ : state) benchmark::DoNotOptimize(borrowed_transmit_overlaps(windows));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_BorrowedTransmitSweep)->RangeMultiplier(4)->Range(64, 16384)->Complexity();

}  // namespace
