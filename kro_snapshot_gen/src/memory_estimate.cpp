#include "memory_estimate.hpp"

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <string_view>

namespace kro_snapshot_gen {
namespace {

namespace workload = kro_codegen::exchange::workload;
using workload::Pattern;

// Peak resident bytes per transfer and per destination: the structures, the generator's record
// of buffers, and the snapshot text with the growth of its string. Measured peaks (million-
// transfer random-mixed and pair-friendly phases, all-to-all over 1472 tiles, a broadcast of 2000
// transfers to 1471 tiles) are 70-90% of this estimate.
constexpr std::uint64_t kBytesPerTransfer = 480;
constexpr std::uint64_t kBytesPerDestination = 80;
// A phase's own record and text (a million one-transfer phases peak at 653 bytes each).
constexpr std::uint64_t kBytesPerPhase = 256;
// The program itself, its tile tables and allocator.
constexpr std::uint64_t kFixedBytes = 16u << 20;

std::uint64_t saturating_multiply(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return a * b;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::uint64_t group(const workload::WorkloadParameters& parameters) {
  return parameters.group_size == 0 ? parameters.tile_count : parameters.group_size;
}

// The first number of a file that holds one ("max" and unreadable files give nothing).
std::optional<std::uint64_t> number_in(const char* path) {
  std::ifstream in(path);
  std::string text;
  if (!(in >> text)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> available_memory() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kibibytes = 0;
  std::string unit;
  while (in >> key >> kibibytes >> unit) {
    if (key == "MemAvailable:") return saturating_multiply(kibibytes, 1024);
  }
  return std::nullopt;
}

std::string bytes_text(std::uint64_t bytes) {
  const double value = static_cast<double>(bytes);
  if (value >= double(1ull << 40)) return fmt::format("{:.1f} TiB", value / double(1ull << 40));
  if (value >= double(1ull << 30)) return fmt::format("{:.1f} GiB", value / double(1ull << 30));
  return fmt::format("{:.0f} MiB", value / double(1ull << 20));
}

}  // namespace

std::optional<MemoryAtHand> memory_at_hand() {
  std::optional<MemoryAtHand> least;
  const auto consider = [&](std::optional<std::uint64_t> bytes, const char* source) {
    if (bytes && (!least || *bytes < least->bytes)) least = MemoryAtHand{*bytes, source};
  };
  consider(available_memory(), "available memory");
  // A container's own limit, less what it already uses.
  const auto cgroup_max = number_in("/sys/fs/cgroup/memory.max");
  const auto cgroup_used = number_in("/sys/fs/cgroup/memory.current");
  if (cgroup_max && cgroup_used) {
    consider(*cgroup_max - std::min(*cgroup_max, *cgroup_used), "the control group's memory limit");
  }
  for (const auto& [resource, source] : {std::pair{RLIMIT_AS, "the address-space limit"},
                                         std::pair{RLIMIT_DATA, "the data-size limit"}}) {
    rlimit limit{};
    if (::getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      consider(limit.rlim_cur, source);
    }
  }
  return least;
}

PhaseSize phase_size(const workload::WorkloadParameters& parameters) {
  const std::uint64_t k = group(parameters);
  const std::uint64_t transfers = parameters.transfer_count;
  const std::uint64_t width = parameters.grid_width;
  const std::uint64_t height = parameters.grid_height;
  switch (parameters.pattern) {
    case Pattern::RandomMixed:
      // A quarter multicasts to 2-8 tiles, a tenth to 1-3 pairs, the rest to one tile.
      return {transfers, transfers * 5 / 2};
    case Pattern::PairFriendly:
      return {transfers, transfers * 5};
    case Pattern::Broadcast:
      return {transfers, transfers * (k - 1)};
    case Pattern::Halo: {
      const std::uint64_t edges = 2 * (width - std::min<std::uint64_t>(width, 1)) * height +
                                  2 * width * (height - std::min<std::uint64_t>(height, 1));
      return {edges, edges};
    }
    case Pattern::AllToAll:
      return {k * (k - 1), k * (k - 1)};
    case Pattern::Gather:
      return {k - 1, k - 1};
  }
  return {};
}

std::uint64_t estimated_peak_bytes(const workload::WorkloadParameters& parameters,
                                   std::uint64_t phase_count) {
  const PhaseSize size = phase_size(parameters);
  const std::uint64_t phase = saturating_add(
      kBytesPerPhase, saturating_add(saturating_multiply(size.transfers, kBytesPerTransfer),
                                     saturating_multiply(size.destinations, kBytesPerDestination)));
  return saturating_add(saturating_multiply(phase, phase_count), kFixedBytes);
}

std::optional<std::string> memory_refusal(const workload::WorkloadParameters& parameters,
                                          std::uint64_t phase_count,
                                          const std::optional<MemoryAtHand>& at_hand) {
  if (!at_hand) return std::nullopt;
  const std::uint64_t needed = estimated_peak_bytes(parameters, phase_count);
  if (needed <= at_hand->bytes) return std::nullopt;
  const PhaseSize size = phase_size(parameters);
  return fmt::format(
      "{} phase{} of {} transfers to {} destinations would take about {} of memory to generate, "
      "more than the {} of {}: generate fewer transfers or phases (or several snapshots)",
      phase_count, phase_count == 1 ? "" : "s", size.transfers, size.destinations,
      bytes_text(needed), bytes_text(at_hand->bytes), at_hand->source);
}

}  // namespace kro_snapshot_gen
