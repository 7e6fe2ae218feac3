// Placing a realistic mix of transfers on the whole Z310 card the way the scheduler materialises
// one candidate order: for every transfer the deferred search from its ready cycle, the timing at
// the offset found, a second search and timing when the first one moved the transfer, the append;
// then `finish`. The mix has point-to-point transfers, multicasts to 1 to 16 receivers and paired
// transfers to 1 to 8 receiver pairs, with word counts from 1 to 4148.
//
// Reported per placement: the rate, the heap bytes and allocations (the binary counts every
// operator new), and the time split between searching, timing, appending and finishing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <optional>
#include <random>

#include "allocation_counter.hpp"
#include "kro_exchange/phase_program_builder.hpp"

namespace kro_exchange {
namespace {

struct MixTransfer {
  std::uint16_t sender = 0;
  std::vector<std::uint16_t> partners;
  std::vector<std::uint16_t> receivers;
  TransferRows rows;
  std::uint32_t count = 0;
  // Share of the horizon so far at which the transfer becomes ready (0: at once).
  double ready_share = 0;
};

// Writes a destination address into a receiver row's pointer control, as the scheduler does:
// the first PIC control that sets a pointer, or the PIC half of a pointer-setting PicPair.
void patch_receiver_address(Row& row, std::uint32_t address) {
  for (std::size_t i = 0; i < row.size(); ++i) {
    const std::uint32_t w = row[i];
    if (w < 0xf0000000u) {
      if ((w & 0xfc040000u) == 0x60000000u) {
        row[i] = (w & 0x63f80000u) | (address / 4);
        return;
      }
      continue;
    }
    if ((w & 0x08000000u) == 0 && i + 1 < row.size()) {
      row[i + 1] = (row[i + 1] & 0xfffc0000u) | (address / 4);
      return;
    }
    ++i;
  }
}

std::uint32_t mix_word_count(std::mt19937& rng) {
  switch (rng() % 4) {
    case 0:
      return 1 + rng() % 16;
    case 1:
      return 1 + rng() % 128;
    case 2:
      return 1 + rng() % 1024;
    default:
      return 1 + rng() % 4148;
  }
}

std::vector<MixTransfer> make_mix(std::size_t n) {
  const Topology& card = Topology::z310();
  const auto tiles = static_cast<std::uint16_t>(card.len());
  std::mt19937 rng(7);
  // Each tile receives into consecutive addresses, so some receives continue the previous one.
  std::vector<std::uint32_t> next_address(tiles, 0);
  const auto take_address = [&](std::uint16_t tile, std::uint32_t bytes) {
    if (next_address[tile] + bytes > 0x40000) next_address[tile] = 0;
    const std::uint32_t a = next_address[tile];
    next_address[tile] = (a + bytes + 7) & ~7u;
    return a;
  };
  const auto other_tile = [&](std::uint16_t not_this) {
    while (true) {
      const auto t = static_cast<std::uint16_t>(rng() % tiles);
      if (t != not_this) return t;
    }
  };

  std::vector<MixTransfer> out;
  out.reserve(n);
  while (out.size() < n) {
    MixTransfer t;
    t.sender = static_cast<std::uint16_t>(rng() % tiles);
    t.ready_share = rng() % 3 == 0 ? static_cast<double>(rng() % 1000) / 1000.0 : 0.0;
    const std::uint32_t kind = rng() % 10;
    if (kind < 4) {
      // Point-to-point at the receiver's incoming base.
      const std::uint16_t r = other_tile(t.sender);
      t.count = mix_word_count(rng);
      auto exchange = card.point_to_point(t.sender, r, t.count);
      if (!exchange) continue;
      auto words = Topology::finalize_point_receiver(exchange->receiver, card.physical(t.sender));
      if (!words) continue;
      t.receivers = {r};
      t.rows = TransferRows{{to_row(*words)}, exchange->sender};
    } else if (kind < 8) {
      // Multicast, mostly to few receivers.
      const std::size_t fan_out = rng() % 2 == 0 ? 1 + rng() % 4 : 1 + rng() % 16;
      while (t.receivers.size() < fan_out) {
        const std::uint16_t r = other_tile(t.sender);
        if (std::find(t.receivers.begin(), t.receivers.end(), r) == t.receivers.end()) {
          t.receivers.push_back(r);
        }
      }
      t.count = mix_word_count(rng);
      auto rows = card.multicast(t.sender, t.receivers, t.count, 0);
      if (!rows) continue;
      for (std::size_t i = 0; i < t.receivers.size(); ++i) {
        patch_receiver_address(rows->receivers[i], take_address(t.receivers[i], 4 * t.count));
      }
      t.rows = std::move(*rows);
    } else {
      // Paired: 64-bit items sent with the sender's partner to complete receiver pairs.
      const std::uint16_t partner = t.sender ^ 1;
      const std::size_t pairs = 1 + rng() % 8;
      while (t.receivers.size() < 2 * pairs) {
        const auto r = static_cast<std::uint16_t>(rng() % tiles & ~1u);
        if (r == (t.sender & ~1u) ||
            std::find(t.receivers.begin(), t.receivers.end(), r) != t.receivers.end()) {
          continue;
        }
        t.receivers.push_back(r);
        t.receivers.push_back(static_cast<std::uint16_t>(r + 1));
      }
      t.count = std::clamp<std::uint32_t>(mix_word_count(rng) / 2, 64, 4148);
      auto rows = card.paired_multicast(t.sender, t.receivers, t.count);
      if (!rows) continue;
      for (std::size_t i = 0; i < t.receivers.size(); i += 2) {
        const std::uint32_t a = take_address(t.receivers[i], 8 * t.count);
        next_address[t.receivers[i + 1]] = next_address[t.receivers[i]];
        patch_receiver_address(rows->receivers[i], a);
        patch_receiver_address(rows->receivers[i + 1], a);
      }
      t.partners = {partner};
      t.rows = std::move(*rows);
    }
    out.push_back(std::move(t));
  }
  return out;
}

// The scheduler's placement of one transfer: search from the ready cycle, time it, search again
// from the offset found until the search stands still (the memory rules, which would move the
// offset further, are not part of the builder). Returns the offset, or nothing when the
// transfer cannot be placed.
template <class Timed>
std::optional<std::uint32_t> find_offset(const PhaseProgramBuilder& builder, const MixTransfer& t,
                                         std::uint32_t candidate, Timed& timed) {
  while (true) {
    const auto k = timed(0, [&] {
      return builder.earliest_transfer_offset_deferred(t.sender, t.partners, t.receivers, t.rows,
                                                       t.count, candidate);
    });
    if (!k) return std::nullopt;
    const auto timing = timed(
        1, [&] { return builder.transfer_timing_at(t.sender, t.receivers, t.rows, *k, t.count); });
    if (!timing) return std::nullopt;
    if (*k == candidate) return candidate;
    candidate = *k;
  }
}

std::uint32_t ready_cycle(const MixTransfer& t, std::uint32_t horizon) {
  return static_cast<std::uint32_t>(horizon * t.ready_share);
}

// Keeps the transfers whose deferred placement leaves every tile encodable, as the scheduler's
// alignment retry would; the others would make `finish` fail. A dropped transfer (rare) restarts
// the placement with the transfers kept so far.
std::vector<MixTransfer> encodable_mix(std::vector<MixTransfer> mix, std::size_t& dropped) {
  const auto tiles = static_cast<std::uint16_t>(Topology::z310().len());
  const auto untimed = [](std::size_t, auto&& f) { return f(); };
  std::vector<MixTransfer> kept;
  PhaseProgramBuilder builder(tiles);
  std::uint32_t horizon = 0;
  for (MixTransfer& t : mix) {
    const auto k = find_offset(builder, t, ready_cycle(t, horizon), untimed);
    const auto committed =
        k ? builder.append_transfer_at(t.sender, t.partners, t.receivers, t.rows, *k, t.count)
          : Result<PhaseTransferTiming>(std::unexpected(ExchangeError::duplicate_tile()));
    const auto encodes = [&builder](std::uint16_t tile) {
      return builder.tiles()[tile].encoded().has_value();
    };
    if (committed && encodes(t.sender) && std::ranges::all_of(t.receivers, encodes) &&
        std::ranges::all_of(t.partners, encodes)) {
      horizon = std::max(horizon, committed->horizon);
      kept.push_back(std::move(t));
      continue;
    }
    ++dropped;
    builder = PhaseProgramBuilder(tiles);
    horizon = 0;
    for (const MixTransfer& again : kept) {
      const auto offset = find_offset(builder, again, ready_cycle(again, horizon), untimed);
      horizon =
          std::max(horizon, builder
                                .append_transfer_at(again.sender, again.partners, again.receivers,
                                                    again.rows, *offset, again.count)
                                ->horizon);
    }
  }
  return kept;
}

// Splits a run's time between the kinds of calls with one clock read per call: each read closes
// the stretch since the previous one and charges it to the call that just returned, so the parts
// add up to the whole run. The time-stamp counter keeps the reads cheap next to the calls; the
// parts are scaled to the thread's CPU time over the measurement, as the benchmark's own time is,
// so that other work on a shared machine does not inflate them.
class SplitClock {
 public:
  static constexpr std::size_t kParts = 4;

  void start() {
    cpu_start_ = cpu_seconds();
    tick_start_ = ticks();
    last_ = tick_start_;
  }
  void charge(std::size_t part) {
    const std::uint64_t now = ticks();
    spent_[part] += now - last_;
    last_ = now;
  }
  void stop() {
    cpu_ += cpu_seconds() - cpu_start_;
    ticked_ += ticks() - tick_start_;
  }
  double seconds(std::size_t part) const {
    return ticked_ == 0 ? 0.0
                        : static_cast<double>(spent_[part]) * cpu_ / static_cast<double>(ticked_);
  }

 private:
  static std::uint64_t ticks() {
#if defined(__x86_64__)
    return __builtin_ia32_rdtsc();
#else
    return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
  }
  static double cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
  }

  std::array<std::uint64_t, kParts> spent_{};
  std::uint64_t last_ = 0;
  std::uint64_t tick_start_ = 0;
  std::uint64_t ticked_ = 0;
  double cpu_start_ = 0;
  double cpu_ = 0;
};

// One materialisation of the mix: every placement, then `finish`. Kept out of line so that a
// profiler can collect this part alone (callgrind --toggle-collect='*place_mix*').
template <class Timed>
[[gnu::noinline]] Result<PhasePrograms> place_mix(const std::vector<MixTransfer>& transfers,
                                                  Timed& timed) {
  PhaseProgramBuilder builder(static_cast<std::uint16_t>(Topology::z310().len()));
  std::uint32_t horizon = 0;
  for (const MixTransfer& t : transfers) {
    const auto k = find_offset(builder, t, ready_cycle(t, horizon), timed);
    if (!k) return schedule_error("a transfer of the mix cannot be placed");
    const auto committed = timed(2, [&] {
      return builder.append_transfer_at(t.sender, t.partners, t.receivers, t.rows, *k, t.count);
    });
    if (!committed) return std::unexpected(committed.error());
    horizon = std::max(horizon, committed->horizon);
  }
  return timed(3, [&] { return builder.finish(); });
}

void BM_PlaceRealisticMix(benchmark::State& state) {
  std::size_t dropped = 0;
  const auto transfers = encodable_mix(make_mix(static_cast<std::size_t>(state.range(0))), dropped);
  // Time spent searching, timing, appending and finishing.
  SplitClock clock;
  const auto timed = [&clock](std::size_t part, auto&& f) {
    auto result = f();
    clock.charge(part);
    return result;
  };
  std::uint64_t placements = 0;
  bench::AllocationCount allocated;

  for (auto _ : state) {
    const bench::AllocationCount before = bench::allocations();
    clock.start();
    const auto programs = place_mix(transfers, timed);
    clock.stop();
    if (!programs) {
      state.SkipWithError(programs.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(programs);
    const bench::AllocationCount used = bench::allocations() - before;
    allocated.calls += used.calls;
    allocated.bytes += used.bytes;
    placements += transfers.size();
  }

  const auto per_placement = [&](double total) {
    return placements == 0 ? 0.0 : total / static_cast<double>(placements);
  };
  state.SetItemsProcessed(static_cast<std::int64_t>(placements));
  state.counters["placements_per_second"] =
      benchmark::Counter(static_cast<double>(placements), benchmark::Counter::kIsRate);
  state.counters["heap_bytes_per_placement"] = per_placement(static_cast<double>(allocated.bytes));
  state.counters["allocations_per_placement"] = per_placement(static_cast<double>(allocated.calls));
  state.counters["search_us"] = per_placement(clock.seconds(0) * 1e6);
  state.counters["timing_us"] = per_placement(clock.seconds(1) * 1e6);
  state.counters["append_us"] = per_placement(clock.seconds(2) * 1e6);
  state.counters["finish_us"] = per_placement(clock.seconds(3) * 1e6);
  state.counters["transfers"] = static_cast<double>(transfers.size());
  state.counters["dropped"] = static_cast<double>(dropped);
}
BENCHMARK(BM_PlaceRealisticMix)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kro_exchange
