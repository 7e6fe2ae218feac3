// Placing a phase's transfers on the whole Z310 card with the deferred search, then finishing
// (encoding and checking every tile). Time should grow close to linearly with the transfers.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "kro_exchange/phase_program_builder.hpp"

namespace kro_exchange {
namespace {

struct Transfer {
  std::uint16_t sender;
  std::vector<std::uint16_t> receivers;
  // Holds one receiver row per entry of `receivers`, in the same order, next to the sender's row.
  TransferRows rows;
  std::uint32_t count;
};

std::vector<Transfer> make_transfers(std::size_t n) {
  const Topology& card = Topology::z310();
  const auto tiles = static_cast<std::uint32_t>(card.len());
  // The fixed seed gives each benchmark the same transfers for a given n, so their times can be
  // compared between runs.
  std::mt19937 rng(42);
  std::vector<Transfer> out;
  out.reserve(n);
  // A draw the topology rejects is dropped and drawn anew, so the result has exactly n transfers.
  while (out.size() < n) {
    Transfer t;
    t.sender = static_cast<std::uint16_t>(rng() % tiles);
    // About a quarter of the transfers draw their count from 1 to 2000 words, the others from 1 to
    // 200.
    t.count = 1 + (rng() % 4 == 0 ? rng() % 2000 : rng() % 200);
    if (rng() % 3 == 0) {
      while (t.receivers.size() < 3) {
        const auto r = static_cast<std::uint16_t>(rng() % tiles);
        // Receivers have to differ from the sender and from one another; a clash just draws again
        // until there are three.
        if (r != t.sender &&
            std::find(t.receivers.begin(), t.receivers.end(), r) == t.receivers.end()) {
          t.receivers.push_back(r);
        }
      }
      auto rows = card.multicast(t.sender, t.receivers, t.count, 0);
      if (!rows) continue;
      t.rows = std::move(*rows);
    } else {
      const auto r = static_cast<std::uint16_t>(rng() % tiles);
      if (r == t.sender) continue;
      auto exchange = card.point_to_point(t.sender, r, t.count);
      if (!exchange) continue;
      // The receiver's words are completed with the physical number of the sending tile, so they
      // fit this sender only.
      auto words = Topology::finalize_point_receiver(exchange->receiver, card.physical(t.sender));
      if (!words) continue;
      t.receivers = {r};
      t.rows = TransferRows{{to_row(*words)}, exchange->sender};
    }
    out.push_back(std::move(t));
  }
  return out;
}

void BM_PlaceDeferredAndFinish(benchmark::State& state) {
  const auto transfers = make_transfers(static_cast<std::size_t>(state.range(0)));
  const auto tiles = static_cast<std::uint16_t>(Topology::z310().len());
  for (auto _ : state) {
    // A new builder for each iteration starts from empty tiles; a kept one would make later
    // iterations search ever fuller ones.
    PhaseProgramBuilder builder(tiles);
    for (const Transfer& t : transfers) {
      auto k =
          builder.earliest_transfer_offset_deferred(t.sender, {}, t.receivers, t.rows, t.count, 0);
      // A transfer without an offset is passed over, yet the rates below still count it, as they
      // use the requested number.
      if (!k) continue;
      auto timing = builder.append_transfer_at(t.sender, {}, t.receivers, t.rows, *k, t.count);
      benchmark::DoNotOptimize(timing);
    }
    // The deferred search leaves the encoding and checking of the tiles to this call, so it
    // belongs inside the timed loop.
    auto programs = builder.finish();
    if (!programs) state.SkipWithError(programs.error().display().c_str());
    benchmark::DoNotOptimize(programs);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  // This kind of counter is multiplied by the iterations before it is divided by the time, so it
  // takes the transfers of one iteration.
  state.counters["transfers_per_second"] = benchmark::Counter(
      static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PlaceDeferredAndFinish)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(5000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);

// Places the same transfers with the search that is not deferred. The loop does not call finish(),
// so its time covers searching and appending alone.
void BM_PlaceValidated(benchmark::State& state) {
  const auto transfers = make_transfers(static_cast<std::size_t>(state.range(0)));
  const auto tiles = static_cast<std::uint16_t>(Topology::z310().len());
  for (auto _ : state) {
    PhaseProgramBuilder builder(tiles);
    for (const Transfer& t : transfers) {
      auto k = builder.earliest_transfer_offset(t.sender, {}, t.receivers, t.rows, t.count, 0);
      if (!k) continue;
      auto timing = builder.append_transfer_at(t.sender, {}, t.receivers, t.rows, *k, t.count);
      benchmark::DoNotOptimize(timing);
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PlaceValidated)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Both results are dereferenced directly, so the pair and count must be ones the topology accepts.
TransferRows point_rows(std::uint16_t sender, std::uint16_t receiver, std::uint32_t count) {
  const Topology& card = Topology::z310();
  auto exchange = card.point_to_point(sender, receiver, count);
  auto words = Topology::finalize_point_receiver(exchange->receiver, card.physical(sender));
  return TransferRows{{to_row(*words)}, exchange->sender};
}

// The search for a send on a tile already sending `range(0)` times, its payloads a few cycles
// apart, so that the first gap wide enough for a longer payload is past all of them; its receiver
// receives nothing else. Two lower bounds in turn, so that no search repeats the one before.
void BM_SearchLoadedSender(benchmark::State& state) {
  const auto rows_on_tile = static_cast<std::uint16_t>(state.range(0));
  const auto tiles = static_cast<std::uint16_t>(Topology::z310().len());
  constexpr std::uint32_t kWords = 40;
  PhaseProgramBuilder builder(tiles);
  std::uint32_t bound = 0;
  // Tile 0 is the sender, so receivers start at 1 and each tile gets a single payload; only the
  // sender fills up.
  for (std::uint16_t r = 1; r <= rows_on_tile; ++r) {
    const TransferRows rows = point_rows(0, r, kWords);
    const std::vector<std::uint16_t> receivers{r};
    auto k = builder.earliest_transfer_offset_deferred(0, {}, receivers, rows, kWords, bound);
    if (!k || !builder.append_transfer_at(0, {}, receivers, rows, *k, kWords)) {
      state.SkipWithError("could not load the tile");
      return;
    }
    // The next search starts 8 cycles after the words of this payload: an offset of 0 gives a
    // bound of 0 + 40 + 8 = 48. The small gaps left cannot take the 80 words searched for below.
    bound = *k + kWords + 8;
  }
  // The first tile after those used above, so the receiver puts no limit of its own on the search.
  const auto receiver = static_cast<std::uint16_t>(rows_on_tile + 1);
  const std::vector<std::uint16_t> receivers{receiver};
  const TransferRows rows = point_rows(0, receiver, 2 * kWords);
  std::uint32_t from = 0;
  // Nothing is appended in the loop, so the load on the sender stays the same for each search.
  for (auto _ : state) {
    auto k = builder.earliest_transfer_offset_deferred(0, {}, receivers, rows, 2 * kWords, from);
    benchmark::DoNotOptimize(k);
    // Switches the lower bound between 0 and 1.
    from ^= 1;
  }
}
BENCHMARK(BM_SearchLoadedSender)->Arg(16)->Arg(128)->Arg(1024);

}  // namespace
}  // namespace kro_exchange
