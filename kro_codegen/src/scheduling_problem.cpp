// Dependencies come from a per-tile sweep over address segments: every access visits only the
// segments between its own start and end boundaries, and each segment remembers its last writer
// and the readers since. That orders read-after-write, write-after-write and write-after-read on
// every byte and nothing else.
#include "kro_codegen/exchange/scheduling_problem.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "kro_runtime/panic.hpp"

namespace kro_codegen::exchange {
namespace {

// One transfer's access to the half-open byte range [start, end) on a tile.
struct TransferAccess {
  std::size_t transfer;
  std::uint64_t start;
  std::uint64_t end;
  bool write;
};

// What a later access to a segment must wait for: the last writer, and the transfers that have
// read since that write.
struct AccessFrontier {
  std::optional<std::size_t> writer;
  std::vector<std::size_t> readers;
};

// Finds the position of a value that must already be in the sorted list; a missing value trips the
// assertion instead of yielding a neighbour's index.
std::size_t boundary_index(const std::vector<std::uint64_t>& boundaries, std::uint64_t value,
                           const char* message) {
  const auto it = std::lower_bound(boundaries.begin(), boundaries.end(), value);
  KRO_ASSERT(it != boundaries.end() && *it == value, message);
  return static_cast<std::size_t>(it - boundaries.begin());
}

}  // namespace

// Builds the dependency lists and the per-tile work. Source and destination tiles index the
// per-tile vectors directly, so they must be below the tile count.
SchedulingProblem::SchedulingProblem(std::span<const PendingTransfer> transfers_in,
                                     std::uint16_t tile_count_in)
    : predecessors(transfers_in.size()),
      successors(transfers_in.size()),
      tile_work(tile_count_in, 0),
      transfers(transfers_in),
      tile_count(tile_count_in) {
  // 1. Accesses per tile in transfer order; within a transfer, reads before writes.
  std::vector<std::vector<TransferAccess>> accesses(tile_count);
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const PendingTransfer& t = transfers[i];
    // Widened before multiplying, so neither the byte count nor the end address wraps at 32 bits.
    const std::uint64_t bytes = 4 * std::uint64_t{t.words};
    for (const std::uint32_t address : t.source_addresses) {
      accesses[t.source].push_back({i, address, address + bytes, false});
    }
    for (const PendingDestination& d : t.destinations) {
      accesses[d.tile].push_back({i, d.address, d.address + bytes, true});
    }
  }

  // 2-4. Segment sweep per tile; (earlier, later) pairs collected and ordered.
  std::vector<std::pair<std::size_t, std::size_t>> edges;
  std::vector<std::uint64_t> boundaries;
  std::vector<AccessFrontier> segments;
  for (const auto& tile_accesses : accesses) {
    if (tile_accesses.empty()) continue;
    boundaries.clear();
    for (const TransferAccess& a : tile_accesses) {
      boundaries.push_back(a.start);
      boundaries.push_back(a.end);
    }
    std::sort(boundaries.begin(), boundaries.end());
    boundaries.erase(std::unique(boundaries.begin(), boundaries.end()), boundaries.end());
    // Neighbouring boundaries enclose one segment each. Accesses [0, 8) and [4, 12) give
    // boundaries 0, 4, 8, 12 and three segments; the first access covers segments 0 and 1, the
    // second 1 and 2, so they meet only in segment 1. An access of zero words covers none.
    segments.assign(boundaries.size() > 0 ? boundaries.size() - 1 : 0, AccessFrontier{});

    for (const TransferAccess& a : tile_accesses) {
      const std::size_t first = boundary_index(boundaries, a.start, "access start is a boundary");
      const std::size_t last = boundary_index(boundaries, a.end, "access end is a boundary");
      for (std::size_t s = first; s < last; ++s) {
        AccessFrontier& segment = segments[s];
        // Reads and writes both wait for the last writer. A transfer touching the same bytes twice
        // must not depend on itself.
        if (segment.writer && *segment.writer != a.transfer) {
          edges.emplace_back(*segment.writer, a.transfer);
        }
        if (a.write) {
          for (const std::size_t reader : segment.readers) {
            if (reader != a.transfer) edges.emplace_back(reader, a.transfer);
          }
          // Later accesses reach these readers through the new writer, so direct edges to them are
          // no longer needed.
          segment.readers.clear();
          // Accesses arrive grouped by transfer, so looking at the last reader is enough to avoid
          // repeats.
          segment.writer = a.transfer;
        } else if (segment.readers.empty() || segment.readers.back() != a.transfer) {
          segment.readers.push_back(a.transfer);
        }
      }
    }
  }
  // A sorted, deduplicated list walks like the ordered set of pairs.
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  // Edges run from a lower to a higher transfer index, so the graph has no cycles, and the sorted
  // order leaves each predecessor and successor list ascending.
  for (const auto& [earlier, later] : edges) {
    predecessors[later].push_back(earlier);
    successors[earlier].push_back(later);
  }

  // 5. Endpoint work.
  for (const PendingTransfer& t : transfers) {
    // Each tile the transfer visits is charged its full item count, not a share of it.
    const std::uint64_t items = t.item_count();
    t.for_each_tile([&](std::uint16_t tile) { tile_work[tile] += items; });
  }
}

// Counts receives per tile and picks incoming base addresses.
LoweringResult<ReceiveConfiguration> receive_configuration(
    std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
  ReceiveConfiguration config{std::vector<std::size_t>(tile_count, 0),
                              std::vector<std::uint32_t>(tile_count, 0)};
  for (const PendingTransfer& t : transfers) {
    for (const PendingDestination& d : t.destinations) {
      if (d.tile >= tile_count) {
        return std::unexpected(ExchangeLoweringError::invalid_destination());
      }
      ++config.receive_counts[d.tile];
    }
  }
  // Needs a second pass because the counts must be final. A tile gets a base only when its sole
  // receive comes from a transfer with one destination: one such receive at address 256 gives base
  // 256, while a second receive on that tile leaves the base at 0.
  for (const PendingTransfer& t : transfers) {
    if (t.destinations.size() != 1) continue;
    const PendingDestination& d = t.destinations.front();
    if (config.receive_counts[d.tile] == 1) config.incoming_bases[d.tile] = d.address;
  }
  return config;
}

}  // namespace kro_codegen::exchange
