// Fuzz target for the whole scheduling pipeline.
//
// The input bytes choose a small, structurally valid phase (2 to 64 tiles, a few dozen transfers)
// biased towards the boundaries that matter: overlapping memory elements, loopback, paired tile
// pairs, word counts near row and payload limits, Repeat source lists. What snapshot validation
// refuses is skipped. Whatever passes must either schedule and then validate, or fail with an
// error value; scheduling it twice must give the same result; and the recipe cache path (width
// selection, then a replay) must keep the same promises. A crash, a hang, a stop on an internal
// assertion or a broken property is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "kro_codegen/exchange/optimize.hpp"
#include "kro_codegen/exchange/reuse/schedule_cache.hpp"
#include "kro_codegen/exchange/snapshot.hpp"
#include "kro_codegen/exchange/validate.hpp"
#include "kro_exchange/topology.hpp"

namespace {

using namespace kro_codegen::exchange;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "pipeline fuzz property broken: %s\n", what);
  std::abort();
}

// Hands out the input's bytes; zeros once they run out, so every input builds some phase.
class Bytes {
 public:
  explicit Bytes(std::span<const std::uint8_t> data) : data_(data) {}

  std::uint8_t byte() { return at_ < data_.size() ? data_[at_++] : 0; }
  std::uint32_t below(std::uint32_t bound) {
    const std::uint32_t value = std::uint32_t{byte()} | std::uint32_t{byte()} << 8;
    return bound == 0 ? 0 : value % bound;
  }
  template <class T, std::size_t N>
  T pick(const T (&choices)[N]) {
    return choices[byte() % N];
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t at_ = 0;
};

// Word counts around the limits of rows, Explicit sends, paired forms and the payload maximum.
constexpr std::uint32_t kWords[] = {1,   2,   3,   8,   51,  52,  53,  63,   64,   65,   97,
                                    127, 128, 129, 130, 186, 194, 196, 4095, 4096, 4147, 4148};
// Addresses at and around 16 KiB / 32 KiB element boundaries and the end of tile memory.
constexpr std::uint32_t kAddresses[] = {0x0,     0x3ff8,  0x4000,  0x10000, 0x10008, 0x7fff8,
                                        0x80000, 0x87ff8, 0x88000, 0xf0000, 0xffff8, 0xfff00};

// Mostly a payload that fits below 1 MiB (receiver rows address no further); sometimes one
// that runs past it.
std::uint32_t address(Bytes& bytes, std::uint32_t alignment, std::uint32_t words) {
  std::uint32_t at = bytes.pick(kAddresses) + 8 * bytes.below(64);
  const std::uint32_t end = at + 4 * words;
  if (bytes.byte() % 8 != 0 && end > 0x100000) at = at > end - 0x100000 ? at - (end - 0x100000) : 0;
  return at & ~(alignment - 1);
}

ExchangeScheduleSnapshot phase_from(Bytes& bytes) {
  ExchangeScheduleSnapshot snapshot;
  snapshot.schema_version = kSnapshotSchemaVersion;
  snapshot.tile_count = static_cast<std::uint16_t>(2 + bytes.byte() % 63);
  const std::uint16_t tiles = snapshot.tile_count;
  const kro_exchange::Topology& card = kro_exchange::Topology::z310();
  ExchangeScheduleProblem problem;
  problem.phase = bytes.byte();
  const std::uint32_t count = bytes.byte() % 40;
  for (std::uint32_t i = 0; i < count; ++i) {
    ExchangeScheduleTransfer t;
    const std::uint8_t kind = bytes.byte();
    t.source = static_cast<std::uint16_t>(bytes.below(tiles));
    t.words = bytes.byte() % 4 == 0 ? 1 + bytes.below(4148) : bytes.pick(kWords);
    const bool paired = kind % 5 == 0;
    if (paired) {
      t.width = ExchangeItemWidth::Paired64;
      t.words = (t.words < 128 ? 128 : t.words) & ~1u;
    }
    const std::uint32_t alignment = paired ? 8 : 4;
    const std::uint32_t iterations = 1 + (kind / 5) % 3;
    for (std::uint32_t k = 0; k < iterations; ++k)
      t.source_addresses.push_back(address(bytes, alignment, t.words));

    // Distinct destination tiles; the source tile only where a loopback can be valid (an
    // ordinary Repeat transfer), so that few phases are refused before they reach the scheduler.
    const auto taken = [&](std::uint16_t tile) {
      for (const ExchangeScheduleDestination& d : t.destinations) {
        if (d.tile == tile) return true;
      }
      return false;
    };
    const bool loopback = !paired && iterations > 1 && kind % 7 == 0;
    const std::uint32_t wanted = 1 + bytes.byte() % 4;
    for (std::uint32_t k = 0; k < wanted; ++k) {
      auto tile = static_cast<std::uint16_t>(bytes.below(tiles));
      if (loopback && k == 0) tile = t.source;
      if (taken(tile) || (tile == t.source && !(loopback && k == 0))) continue;
      const std::uint32_t at = address(bytes, alignment, t.words);
      if (!paired) {
        t.destinations.push_back({tile, at});
        continue;
      }
      // Paired transfers deliver to complete tile pairs (not the source's own) at one address.
      const auto partner = card.paired_logical(tile);
      const auto own = card.paired_logical(t.source);
      if (!partner || *partner >= tiles || *partner == t.source || (own && tile == *own) ||
          taken(*partner)) {
        continue;
      }
      t.destinations.push_back({tile, at});
      t.destinations.push_back({*partner, at});
    }
    if (t.destinations.empty()) {  // no complete pair found: an ordinary transfer instead
      t.width = ExchangeItemWidth::Word32;
      t.destinations.push_back(
          {static_cast<std::uint16_t>((t.source + 1) % tiles), address(bytes, alignment, t.words)});
    }
    problem.transfers.push_back(std::move(t));
  }
  snapshot.phases.push_back(std::move(problem));
  return snapshot;
}

void check_run(std::uint16_t tiles, const ExchangeScheduleProblem& problem,
               const LoweringResult<PhysicalExchangePhase>& run) {
  if (!run) return;
  if (!validate_exchange_schedule(tiles, problem, *run))
    broken("a scheduled phase does not validate");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes bytes({data, size});
  const ExchangeScheduleSnapshot snapshot = phase_from(bytes);
  if (!snapshot.validate()) return 0;
  const std::uint16_t tiles = snapshot.tile_count;
  const ExchangeScheduleProblem& problem = snapshot.phases.front();

  const auto first = schedule_exchange_problem(tiles, problem);
  check_run(tiles, problem, first);
  const auto second = schedule_exchange_problem(tiles, problem);
  if (first.has_value() != second.has_value()) broken("success differs between identical runs");
  if (first ? *first != *second : first.error() != second.error()) {
    broken("identical runs give different results");
  }

  // Width selection, then a replay of the recipe it stored.
  reuse::ExchangeScheduleCache cache;
  for (int round = 0; round < 2; ++round) {
    const auto cached = cache.schedule_problem(tiles, problem);
    if (!cached) continue;
    check_run(tiles, cached->first, cached->second);
    if (cached->first.transfers.size() != problem.transfers.size()) {
      broken("the effective problem lost transfers");
    }
  }
  return 0;
}
