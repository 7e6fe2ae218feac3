// Each pattern walks its tiles in a fixed order and draws every choice (tiles, word counts,
// buffer gaps, transfer kinds) from one SplitMix64 stream seeded with the parameters' seed, so a
// problem depends on nothing but its parameters. Buffers come from a per-tile bump allocator
// with a separate region for sent and for received data.
#include "kro_codegen/exchange/workload.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <optional>
#include <span>
#include <vector>

#include "kro_codegen/exchange/memory_element.hpp"
#include "kro_exchange/error.hpp"
#include "kro_exchange/row_timing.hpp"
#include "kro_exchange/topology.hpp"
#include "kro_runtime/panic.hpp"
#include "kro_runtime/splitmix64.hpp"

namespace kro_codegen::exchange::workload {
namespace {

// Sent buffers and received buffers live in regions that share no memory element (0x60000 is an
// element boundary), and everything stays below 1 MiB, where send operands and receive pointers
// can still address it.
constexpr std::uint32_t kSendBase = 0x10000;
constexpr std::uint32_t kSendEnd = 0x60000;
constexpr std::uint32_t kReceiveBase = 0x60000;
constexpr std::uint32_t kReceiveEnd = 0x100000;
// Buffers start 8-aligned so that any of them can be sent or received as 64-bit items.
constexpr std::uint32_t kBufferAlignment = 8;
// Largest gap left before a buffer: gaps make addresses depend on the seed as real layouts do.
constexpr std::uint32_t kLargestGap = 7 * kBufferAlignment;

constexpr std::uint32_t kMaximumWords = kro_exchange::kMaximumExchangeWords;

// Seeded draws; the same on every platform (see kro_runtime::SplitMix64).
class Random : public kro_runtime::SplitMix64 {
 public:
  using SplitMix64::SplitMix64;

  std::uint32_t between(std::uint32_t low, std::uint32_t high) {
    return low + static_cast<std::uint32_t>(below(std::uint64_t{high} - low + 1));
  }

  bool percent(std::uint32_t chance) { return below(100) < chance; }
};

// Equally many transfers in every power-of-two band 1, 2..3, 4..7, ... up to `largest`: most
// transfers are small, a few are close to the largest payload.
std::uint32_t skewed_words(Random& random, std::uint32_t largest) {
  const auto top_band = static_cast<std::uint32_t>(std::bit_width(largest) - 1);
  const std::uint32_t low = std::uint32_t{1} << random.between(0, top_band);
  return random.between(low, std::min(2 * low - 1, largest));
}

// Paired item counts from 64 to 97 put a receiver's paired source teardown on the cycle of its
// format start or pointer for some receiver rows ("paired receive coincident controls"), which
// fails the whole phase; generated phases are meant to schedule, so they start at 196 words.
constexpr std::uint32_t kFewestSafePairedWords = 196;

// Even word counts of at least 196, spread over the bands 196..255, 256..511 up to 4096..4148.
std::uint32_t paired_words(Random& random) {
  const std::uint32_t low = std::uint32_t{1} << random.between(7, 12);
  return random.between(std::max(low, kFewestSafePairedWords),
                        std::min(2 * low - 1, kMaximumWords)) &
         ~std::uint32_t{1};
}

// The largest payload of which `count` buffers, each with its gap and rounding, fit one tile's
// smaller region (1 when even that does not fit).
std::uint32_t words_fitting(std::size_t count) {
  const std::size_t share = (kSendEnd - kSendBase) / std::max<std::size_t>(count, 1);
  const std::size_t overhead = kLargestGap + kBufferAlignment;
  const std::size_t words = share > overhead ? (share - overhead) / 4 : 1;
  return static_cast<std::uint32_t>(std::clamp<std::size_t>(words, 1, kMaximumWords));
}

// Whether a Repeat multicast from `source` with its own tile inserted at `at` among the
// destinations can be encoded: the rows of such a transfer can put one of the source tile's own
// receive controls on its send's first cycle or the one after, whatever the offset, and the
// encoder cannot issue a control there. Generated phases are meant to schedule.
bool loopback_encodable(std::uint16_t source,
                        const std::vector<ExchangeScheduleDestination>& destinations,
                        std::ptrdiff_t at, std::uint32_t words) {
  std::vector<std::uint16_t> tiles;
  for (const ExchangeScheduleDestination& d : destinations) tiles.push_back(d.tile);
  tiles.insert(tiles.begin() + at, source);
  const auto rows = kro_exchange::Topology::z310().multicast(source, tiles, words, 0);
  if (!rows) return false;
  const auto send = kro_exchange::sender_row_timing(rows->sender, 0);
  const auto receive =
      kro_exchange::receive_row_timing(rows->receivers[static_cast<std::size_t>(at)], 0);
  if (!send || !receive) return false;
  for (const kro_exchange::ReceiveEvent& event : receive->events) {
    if (event.cycle == send->payload_start || event.cycle == send->payload_start + 1) return false;
  }
  return true;
}

struct Buffer {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint32_t words = 0;
};

// Per-tile bump allocation in the send and receive regions. A region that cannot take the next
// buffer starts again at its base; later buffers then overlap earlier ones.
class TileMemory {
 public:
  TileMemory(std::uint16_t tile_count, Random& random)
      : random_(random),
        send_{kSendBase, kSendEnd, std::vector<std::uint32_t>(tile_count, kSendBase)},
        receive_{kReceiveBase, kReceiveEnd, std::vector<std::uint32_t>(tile_count, kReceiveBase)} {}

  std::uint32_t send_buffer(std::uint16_t tile, std::uint32_t words) {
    return place(send_, std::span(&tile, 1), words);
  }
  std::uint32_t receive_buffer(std::uint16_t tile, std::uint32_t words) {
    return place(receive_, std::span(&tile, 1), words);
  }
  // One address that is free on every tile of `tiles`, for data that lands at the same place on
  // all of them.
  std::uint32_t common_receive_buffer(std::span<const std::uint16_t> tiles, std::uint32_t words) {
    return place(receive_, tiles, words);
  }

 private:
  struct Region {
    std::uint32_t base;
    std::uint32_t end;
    std::vector<std::uint32_t> next;
  };

  std::uint32_t place(Region& region, std::span<const std::uint16_t> tiles, std::uint32_t words) {
    const std::uint32_t bytes =
        (4 * words + kBufferAlignment - 1) / kBufferAlignment * kBufferAlignment;
    std::uint32_t address = region.base;
    for (const std::uint16_t tile : tiles) address = std::max(address, region.next[tile]);
    address += kBufferAlignment * random_.between(0, kLargestGap / kBufferAlignment);
    if (address + bytes > region.end) address = region.base;
    for (const std::uint16_t tile : tiles) region.next[tile] = address + bytes;
    return address;
  }

  Random& random_;
  Region send_;
  Region receive_;
};

// Complete tile pairs inside the tile count, each listed once by its lower tile, and every
// tile's partner when it is inside.
struct TilePairs {
  std::vector<std::uint16_t> lower;
  std::vector<std::optional<std::uint16_t>> partner;
};

TilePairs tile_pairs(std::uint16_t tile_count) {
  const kro_exchange::Topology& card = kro_exchange::Topology::z310();
  TilePairs pairs;
  pairs.partner.resize(tile_count);
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    const auto partner = card.paired_logical(tile);
    if (!partner || *partner >= tile_count) continue;
    pairs.partner[tile] = *partner;
    if (tile < *partner) pairs.lower.push_back(tile);
  }
  return pairs;
}

// `count` distinct tiles below `tile_count`, none of them in `excluded`.
std::vector<std::uint16_t> pick_tiles(Random& random, std::size_t count, std::uint16_t tile_count,
                                      std::vector<std::uint16_t> excluded) {
  KRO_ASSERT(count + excluded.size() <= tile_count, "enough tiles to pick from");
  std::vector<std::uint16_t> picked;
  while (picked.size() < count) {
    const auto tile = static_cast<std::uint16_t>(random.below(tile_count));
    if (std::find(excluded.begin(), excluded.end(), tile) != excluded.end()) continue;
    excluded.push_back(tile);
    picked.push_back(tile);
  }
  return picked;
}

// `count` distinct pairs, given by their lower tile, other than the pair of `source`.
std::vector<std::uint16_t> pick_pairs(Random& random, std::size_t count, const TilePairs& pairs,
                                      std::uint16_t source) {
  const std::uint16_t own = std::min(source, *pairs.partner[source]);
  std::vector<std::uint16_t> picked;
  while (picked.size() < count) {
    const std::uint16_t lower = pairs.lower[random.below(pairs.lower.size())];
    if (lower == own || std::find(picked.begin(), picked.end(), lower) != picked.end()) continue;
    picked.push_back(lower);
  }
  return picked;
}

ExchangeScheduleTransfer transfer(std::uint16_t source, std::vector<std::uint32_t> addresses,
                                  std::vector<ExchangeScheduleDestination> destinations,
                                  std::uint32_t words,
                                  ExchangeItemWidth width = ExchangeItemWidth::Word32) {
  return {source, std::move(addresses), std::move(destinations), words, width};
}

std::uint16_t group_size(const WorkloadParameters& parameters) {
  return parameters.group_size == 0 ? parameters.tile_count : parameters.group_size;
}

// Word count of a regular pattern: the parameter when given, else a draw that lets `buffers`
// buffers share one tile's region without overlapping.
std::uint32_t pattern_words(const WorkloadParameters& parameters, Random& random,
                            std::size_t buffers) {
  return parameters.words != 0 ? parameters.words : skewed_words(random, words_fitting(buffers));
}

// ---- random mixed ------------------------------------------------------------------------------

// Shares of the transfer kinds, in percent of all transfers, cumulated in this order.
constexpr std::uint32_t kForwardShare = 6;     // send on what an earlier transfer delivered
constexpr std::uint32_t kOverwriteShare = 6;   // write over a buffer written or read before
constexpr std::uint32_t kRepeatShare = 10;     // 2-3 source addresses
constexpr std::uint32_t kPairedShare = 10;     // Paired64 (or pairable Word32) to 1-3 pairs
constexpr std::uint32_t kMulticastShare = 25;  // 2-8 destinations
// The rest is point-to-point. This share of the Repeat transfers also delivers to the source.
constexpr std::uint32_t kLoopbackChance = 30;

class MixedPhase {
 public:
  MixedPhase(const WorkloadParameters& parameters, Random& random)
      : tile_count_(parameters.tile_count),
        paired64_(parameters.paired64),
        loopback_(parameters.loopback),
        random_(random),
        memory_(tile_count_, random),
        pairs_(tile_pairs(tile_count_)) {}

  ExchangeScheduleTransfer next() {
    // A kind that the tile count or the history so far rules out becomes point-to-point.
    const auto roll = static_cast<std::uint32_t>(random_.below(100));
    std::uint32_t bound = kForwardShare;
    if (roll < bound) return received_.empty() ? point_to_point() : forward();
    if (roll < (bound += kOverwriteShare)) {
      return received_.empty() ? point_to_point() : overwrite();
    }
    if (roll < (bound += kRepeatShare)) return repeat();
    if (roll < (bound += kPairedShare)) {
      return pairs_.lower.size() >= 2 ? paired() : point_to_point();
    }
    if (roll < (bound += kMulticastShare)) {
      return tile_count_ >= 3 ? multicast() : point_to_point();
    }
    return point_to_point();
  }

 private:
  std::vector<ExchangeScheduleDestination> deliver(const std::vector<std::uint16_t>& tiles,
                                                   std::uint32_t words) {
    std::vector<ExchangeScheduleDestination> destinations;
    for (const std::uint16_t tile : tiles) {
      destinations.push_back({tile, memory_.receive_buffer(tile, words)});
      received_.push_back({tile, destinations.back().address, words});
    }
    return destinations;
  }

  std::uint32_t fresh_source(std::uint16_t tile, std::uint32_t words) {
    const std::uint32_t address = memory_.send_buffer(tile, words);
    sent_.push_back({tile, address, words});
    return address;
  }

  ExchangeScheduleTransfer point_to_point() {
    const auto tiles = pick_tiles(random_, 2, tile_count_, {});
    const std::uint32_t words = skewed_words(random_, kMaximumWords);
    return transfer(tiles[0], {fresh_source(tiles[0], words)}, deliver({tiles[1]}, words), words);
  }

  ExchangeScheduleTransfer multicast() {
    const auto source = static_cast<std::uint16_t>(random_.below(tile_count_));
    const std::uint32_t count = random_.between(2, std::min(8, tile_count_ - 1));
    const std::uint32_t words = skewed_words(random_, kMaximumWords);
    return transfer(source, {fresh_source(source, words)},
                    deliver(pick_tiles(random_, count, tile_count_, {source}), words), words);
  }

  // The earlier delivered buffer is read where it landed, so the new transfer depends on it.
  ExchangeScheduleTransfer forward() {
    const Buffer from = received_[random_.below(received_.size())];
    const std::uint32_t words = random_.between(1, from.words);
    const std::uint32_t count = random_.between(1, std::min(3, tile_count_ - 1));
    sent_.push_back({from.tile, from.address, words});
    return transfer(from.tile, {from.address},
                    deliver(pick_tiles(random_, count, tile_count_, {from.tile}), words), words);
  }

  // Writes into the start of an earlier buffer: after an earlier write (write after write) or
  // after an earlier read (write after read).
  ExchangeScheduleTransfer overwrite() {
    const std::vector<Buffer>& history = random_.percent(50) ? received_ : sent_;
    const Buffer target = history[random_.below(history.size())];
    const std::uint32_t words = random_.between(1, target.words);
    const auto source = pick_tiles(random_, 1, tile_count_, {target.tile})[0];
    received_.push_back({target.tile, target.address, words});
    return transfer(source, {fresh_source(source, words)}, {{target.tile, target.address}}, words);
  }

  ExchangeScheduleTransfer repeat() {
    const auto source = static_cast<std::uint16_t>(random_.below(tile_count_));
    const std::uint32_t words = skewed_words(random_, kMaximumWords);
    std::vector<std::uint32_t> addresses(random_.between(2, 3));
    for (std::uint32_t& address : addresses) address = fresh_source(source, words);
    const std::uint32_t count = random_.between(1, std::min(3, tile_count_ - 1));
    auto destinations = deliver(pick_tiles(random_, count, tile_count_, {source}), words);
    // A loopback needs another destination beside it: the rows of a transfer to its own source
    // tile alone cannot be built.
    const auto at = static_cast<std::ptrdiff_t>(random_.below(destinations.size() + 1));
    if (loopback_ && random_.percent(kLoopbackChance) &&
        loopback_encodable(source, destinations, at, words)) {
      const std::uint32_t address = memory_.receive_buffer(source, words);
      for (const std::uint32_t from : addresses) {
        KRO_ASSERT(!spans_share_effective_memory_element(from, words, address, words),
                   "send and receive regions share no memory element");
      }
      destinations.insert(destinations.begin() + at, {source, address});
      received_.push_back({source, address, words});
    }
    return transfer(source, std::move(addresses), std::move(destinations), words);
  }

  ExchangeScheduleTransfer paired() {
    const std::uint16_t lower = pairs_.lower[random_.below(pairs_.lower.size())];
    const std::uint16_t source = random_.percent(50) ? lower : *pairs_.partner[lower];
    const std::uint32_t words = paired_words(random_);
    const std::uint32_t count =
        random_.between(1, std::min<std::size_t>(3, pairs_.lower.size() - 1));
    std::vector<ExchangeScheduleDestination> destinations;
    for (const std::uint16_t first : pick_pairs(random_, count, pairs_, source)) {
      const std::uint16_t pair[] = {first, *pairs_.partner[first]};
      const std::uint32_t address = memory_.common_receive_buffer(pair, words);
      for (const std::uint16_t tile : pair) {
        destinations.push_back({tile, address});
        received_.push_back({tile, address, words});
      }
    }
    // Without Paired64 the same layout goes out as 32-bit items: width selection can still pair it.
    return transfer(source, {fresh_source(source, words)}, std::move(destinations), words,
                    paired64_ ? ExchangeItemWidth::Paired64 : ExchangeItemWidth::Word32);
  }

  int tile_count_;
  bool paired64_;
  bool loopback_;
  Random& random_;
  TileMemory memory_;
  TilePairs pairs_;
  std::vector<Buffer> received_;  // every buffer written so far
  std::vector<Buffer> sent_;      // every buffer read so far
};

ExchangeScheduleProblem random_mixed(const WorkloadParameters& parameters, Random& random) {
  MixedPhase phase(parameters, random);
  ExchangeScheduleProblem problem{parameters.phase, {}};
  for (std::uint32_t i = 0; i < parameters.transfer_count; ++i) {
    problem.transfers.push_back(phase.next());
  }
  return problem;
}

// ---- regular patterns --------------------------------------------------------------------------

ExchangeScheduleProblem halo(const WorkloadParameters& parameters, Random& random) {
  const int width = parameters.grid_width;
  const int height = parameters.grid_height;
  // West and east edges are columns of the tile's block, north and south edges rows: one word
  // count per axis.
  const std::uint32_t column_words = pattern_words(parameters, random, 4);
  const std::uint32_t row_words = pattern_words(parameters, random, 4);
  constexpr int kDx[] = {-1, 1, 0, 0};
  constexpr int kDy[] = {0, 0, -1, 1};
  constexpr int kOpposite[] = {1, 0, 3, 2};
  const auto neighbour = [&](int tile, int direction) -> std::optional<std::uint16_t> {
    const int x = tile % width + kDx[direction];
    const int y = tile / width + kDy[direction];
    if (x < 0 || x >= width || y < 0 || y >= height) return std::nullopt;
    return static_cast<std::uint16_t>(y * width + x);
  };

  // Each tile's edge buffers (sent) and ghost buffers (received), per direction.
  TileMemory memory(parameters.tile_count, random);
  const int tiles = width * height;
  std::vector<std::array<std::uint32_t, 4>> edge(tiles), ghost(tiles);
  for (int tile = 0; tile < tiles; ++tile) {
    for (int direction = 0; direction < 4; ++direction) {
      if (!neighbour(tile, direction)) continue;
      const std::uint32_t words = direction < 2 ? column_words : row_words;
      const auto t = static_cast<std::uint16_t>(tile);
      edge[tile][direction] = memory.send_buffer(t, words);
      ghost[tile][direction] = memory.receive_buffer(t, words);
    }
  }

  ExchangeScheduleProblem problem{parameters.phase, {}};
  for (int tile = 0; tile < tiles; ++tile) {
    for (int direction = 0; direction < 4; ++direction) {
      const auto to = neighbour(tile, direction);
      if (!to) continue;
      problem.transfers.push_back(transfer(
          static_cast<std::uint16_t>(tile), {edge[tile][direction]},
          {{*to, ghost[*to][kOpposite[direction]]}}, direction < 2 ? column_words : row_words));
    }
  }
  return problem;
}

ExchangeScheduleProblem all_to_all(const WorkloadParameters& parameters, Random& random) {
  const std::uint16_t k = group_size(parameters);
  TileMemory memory(parameters.tile_count, random);
  ExchangeScheduleProblem problem{parameters.phase, {}};
  problem.transfers.reserve(std::size_t{k} * (k - 1));
  for (std::uint16_t from = 0; from < k; ++from) {
    for (std::uint16_t to = 0; to < k; ++to) {
      if (to == from) continue;
      const std::uint32_t words = pattern_words(parameters, random, k - 1);
      problem.transfers.push_back(transfer(from, {memory.send_buffer(from, words)},
                                           {{to, memory.receive_buffer(to, words)}}, words));
    }
  }
  return problem;
}

ExchangeScheduleProblem broadcast(const WorkloadParameters& parameters, Random& random) {
  const std::uint16_t k = group_size(parameters);
  std::vector<std::uint16_t> receivers(k - 1);
  for (std::uint16_t i = 1; i < k; ++i) receivers[i - 1] = i;
  TileMemory memory(parameters.tile_count, random);
  ExchangeScheduleProblem problem{parameters.phase, {}};
  for (std::uint32_t i = 0; i < parameters.transfer_count; ++i) {
    const std::uint32_t words = pattern_words(parameters, random, parameters.transfer_count);
    const std::uint32_t address = memory.common_receive_buffer(receivers, words);
    std::vector<ExchangeScheduleDestination> destinations;
    destinations.reserve(receivers.size());
    for (const std::uint16_t tile : receivers) destinations.push_back({tile, address});
    problem.transfers.push_back(
        transfer(0, {memory.send_buffer(0, words)}, std::move(destinations), words));
  }
  return problem;
}

ExchangeScheduleProblem gather(const WorkloadParameters& parameters, Random& random) {
  const std::uint16_t k = group_size(parameters);
  TileMemory memory(parameters.tile_count, random);
  ExchangeScheduleProblem problem{parameters.phase, {}};
  for (std::uint16_t from = 1; from < k; ++from) {
    const std::uint32_t words = pattern_words(parameters, random, k - 1);
    problem.transfers.push_back(transfer(from, {memory.send_buffer(from, words)},
                                         {{0, memory.receive_buffer(0, words)}}, words));
  }
  return problem;
}

ExchangeScheduleProblem pair_friendly(const WorkloadParameters& parameters, Random& random) {
  const TilePairs pairs = tile_pairs(parameters.tile_count);
  TileMemory memory(parameters.tile_count, random);
  ExchangeScheduleProblem problem{parameters.phase, {}};
  for (std::uint32_t i = 0; i < parameters.transfer_count; ++i) {
    const std::uint16_t lower = pairs.lower[random.below(pairs.lower.size())];
    const std::uint16_t source = random.percent(50) ? lower : *pairs.partner[lower];
    const std::uint32_t words = paired_words(random);
    const std::uint32_t count = random.between(1, std::min<std::size_t>(4, pairs.lower.size() - 1));
    std::vector<ExchangeScheduleDestination> destinations;
    for (const std::uint16_t first : pick_pairs(random, count, pairs, source)) {
      const std::uint16_t pair[] = {first, *pairs.partner[first]};
      const std::uint32_t address = memory.common_receive_buffer(pair, words);
      destinations.push_back({pair[0], address});
      destinations.push_back({pair[1], address});
    }
    problem.transfers.push_back(
        transfer(source, {memory.send_buffer(source, words)}, std::move(destinations), words));
  }
  return problem;
}

}  // namespace

std::string_view pattern_name(Pattern pattern) {
  switch (pattern) {
    case Pattern::RandomMixed:
      return "random-mixed";
    case Pattern::Halo:
      return "halo";
    case Pattern::AllToAll:
      return "all-to-all";
    case Pattern::Broadcast:
      return "broadcast";
    case Pattern::Gather:
      return "gather";
    case Pattern::PairFriendly:
      return "pair-friendly";
  }
  return "unknown";
}

std::expected<void, std::string> check_parameters(const WorkloadParameters& parameters) {
  const auto fail = [](std::string text) { return std::unexpected(std::move(text)); };
  const std::uint16_t tiles = parameters.tile_count;
  if (tiles < 2 || tiles > kro_exchange::kZ310TileCount) {
    return fail(fmt::format("tile count {} is outside 2..{}", tiles, kro_exchange::kZ310TileCount));
  }
  if (parameters.words > kMaximumWords) {
    return fail(fmt::format("word count {} is above {}", parameters.words, kMaximumWords));
  }
  switch (parameters.pattern) {
    case Pattern::RandomMixed:
      return {};
    case Pattern::Halo: {
      const std::uint32_t grid = std::uint32_t{parameters.grid_width} * parameters.grid_height;
      if (grid < 2 || grid > tiles) {
        return fail(fmt::format("a {}x{} grid does not fit 2..{} tiles", parameters.grid_width,
                                parameters.grid_height, tiles));
      }
      return {};
    }
    case Pattern::AllToAll:
    case Pattern::Broadcast:
    case Pattern::Gather:
      if (group_size(parameters) < 2 || group_size(parameters) > tiles) {
        return fail(
            fmt::format("group of {} tiles is outside 2..{}", parameters.group_size, tiles));
      }
      if (parameters.pattern == Pattern::Broadcast && parameters.transfer_count == 0) {
        return fail("a broadcast needs at least one transfer");
      }
      return {};
    case Pattern::PairFriendly:
      if (tiles < 4) return fail("pair-friendly transfers need two tile pairs, so 4 tiles");
      return {};
  }
  return fail("unknown pattern");
}

ExchangeScheduleProblem generate(const WorkloadParameters& parameters) {
  KRO_ASSERT(check_parameters(parameters).has_value(), "workload parameters are checked first");
  Random random(parameters.seed);
  switch (parameters.pattern) {
    case Pattern::RandomMixed:
      return random_mixed(parameters, random);
    case Pattern::Halo:
      return halo(parameters, random);
    case Pattern::AllToAll:
      return all_to_all(parameters, random);
    case Pattern::Broadcast:
      return broadcast(parameters, random);
    case Pattern::Gather:
      return gather(parameters, random);
    case Pattern::PairFriendly:
      return pair_friendly(parameters, random);
  }
  kro_runtime::panic("unknown workload pattern");
}

LoweringResult<ExchangeScheduleSnapshot> generate_snapshot(const WorkloadParameters& parameters) {
  ExchangeScheduleSnapshot snapshot{
      kSnapshotSchemaVersion, parameters.tile_count, {generate(parameters)}};
  if (auto valid = snapshot.validate(); !valid) return std::unexpected(valid.error());
  return snapshot;
}

}  // namespace kro_codegen::exchange::workload
