// The sweep visits windows in order of their start. Every window with a positive length stays in
// an active set until the sweep reaches its end; a window that starts at cycle p is checked
// against every window active at p, which is exactly the set of earlier-starting windows it
// overlaps. Windows starting at the same cycle overlap each other only when both have a positive
// length, so an empty window is checked before that cycle's other windows join the set, and the
// others after. Each check asks the active set whether it holds a partner for the window; the
// partner relation is symmetric and never relates a window to itself.
#include "kro_codegen/exchange/overlap_sweep.hpp"

#include <algorithm>
#include <functional>
#include <queue>
#include <tuple>
#include <utility>
#include <vector>

#include "kro_codegen/exchange/memory_element.hpp"
#include "kro_runtime/panic.hpp"

namespace kro_codegen::exchange {
namespace {

struct SweepWindow {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t id = 0;  // the active set's name for the window
};

// `Active` provides insert(id), erase(id) and bool partners(id) const.
template <class Active>
bool sweep_finds_partners(std::vector<SweepWindow> windows, Active& active) {
  std::ranges::sort(windows, [](const SweepWindow& a, const SweepWindow& b) {
    return std::tie(a.start, a.end, a.id) < std::tie(b.start, b.end, b.id);
  });
  using Expiry = std::pair<std::uint32_t, std::uint32_t>;  // end, id
  std::priority_queue<Expiry, std::vector<Expiry>, std::greater<>> expiring;
  for (std::size_t first = 0; first < windows.size();) {
    const std::uint32_t cycle = windows[first].start;
    std::size_t last = first;
    while (last < windows.size() && windows[last].start == cycle) ++last;
    while (!expiring.empty() && expiring.top().first <= cycle) {
      active.erase(expiring.top().second);
      expiring.pop();
    }
    for (std::size_t i = first; i < last; ++i) {
      if (windows[i].end == cycle && active.partners(windows[i].id)) return true;
    }
    for (std::size_t i = first; i < last; ++i) {
      if (windows[i].end == cycle) continue;
      active.insert(windows[i].id);
      expiring.emplace(windows[i].end, windows[i].id);
    }
    for (std::size_t i = first; i < last; ++i) {
      if (windows[i].end != cycle && active.partners(windows[i].id)) return true;
    }
    first = last;
  }
  return false;
}

// How many active ranges cover each key of 0..size-1: range add, range maximum.
class RangeCover {
 public:
  explicit RangeCover(std::size_t size) : size_(size), added_(4 * size), most_(4 * size) {}

  void add(std::size_t first, std::size_t last, int delta) {
    add(1, 0, size_ - 1, first, last, delta);
  }
  // Whether some key of [first, last] is covered.
  bool covered(std::size_t first, std::size_t last) const {
    return most(1, 0, size_ - 1, first, last) > 0;
  }

 private:
  void add(std::size_t node, std::size_t lo, std::size_t hi, std::size_t first, std::size_t last,
           int delta) {
    if (last < lo || hi < first) return;
    if (first <= lo && hi <= last) {
      added_[node] += delta;
      most_[node] += delta;
      return;
    }
    const std::size_t mid = lo + (hi - lo) / 2;
    add(2 * node, lo, mid, first, last, delta);
    add(2 * node + 1, mid + 1, hi, first, last, delta);
    most_[node] = added_[node] + std::max(most_[2 * node], most_[2 * node + 1]);
  }
  // Counts are never negative, so a part outside the query may count as 0.
  int most(std::size_t node, std::size_t lo, std::size_t hi, std::size_t first,
           std::size_t last) const {
    if (last < lo || hi < first) return 0;
    if (first <= lo && hi <= last) return most_[node];
    const std::size_t mid = lo + (hi - lo) / 2;
    return added_[node] + std::max(most(2 * node, lo, mid, first, last),
                                   most(2 * node + 1, mid + 1, hi, first, last));
  }

  std::size_t size_;
  std::vector<int> added_;
  std::vector<int> most_;
};

// Element order as one number: every lower element before every upper one.
std::uint64_t element_key(const ExchangeMemoryElement& element) {
  return element.upper ? std::uint64_t{kUpperMemoryBase >> 14} + element.index : element.index;
}

struct ElementRange {
  std::size_t first = 0;
  std::size_t last = 0;
  bool receive = false;
};

// Sends and receives kept apart: a window's partners are the active windows of the other side
// whose element range meets its own.
class ActiveElements {
 public:
  ActiveElements(std::vector<ElementRange> ranges, std::size_t keys)
      : ranges_(std::move(ranges)), sends_(keys), receives_(keys) {}

  void insert(std::uint32_t id) { change(id, 1); }
  void erase(std::uint32_t id) { change(id, -1); }
  bool partners(std::uint32_t id) const {
    const ElementRange& range = ranges_[id];
    return (range.receive ? sends_ : receives_).covered(range.first, range.last);
  }

 private:
  void change(std::uint32_t id, int delta) {
    const ElementRange& range = ranges_[id];
    (range.receive ? receives_ : sends_).add(range.first, range.last, delta);
  }

  std::vector<ElementRange> ranges_;
  RangeCover sends_;
  RangeCover receives_;
};

// Transmit windows by transfer: a borrowed window's partners are the active windows of other
// transfers; an own send's partners are the active borrowed windows of other transfers.
class ActiveTransmits {
 public:
  ActiveTransmits(std::vector<std::size_t> transfer_of, std::vector<bool> borrowed,
                  std::size_t transfers)
      : transfer_of_(std::move(transfer_of)),
        borrowed_(std::move(borrowed)),
        all_(transfers),
        borrowed_by_transfer_(transfers) {}

  void insert(std::uint32_t id) { change(id, 1); }
  void erase(std::uint32_t id) { change(id, -1); }
  bool partners(std::uint32_t id) const {
    const std::size_t transfer = transfer_of_[id];
    if (borrowed_[id]) return all_total_ > all_[transfer];
    return borrowed_total_ > borrowed_by_transfer_[transfer];
  }

 private:
  void change(std::uint32_t id, int delta) {
    const std::size_t transfer = transfer_of_[id];
    all_total_ += delta;
    all_[transfer] += delta;
    if (borrowed_[id]) {
      borrowed_total_ += delta;
      borrowed_by_transfer_[transfer] += delta;
    }
  }

  std::vector<std::size_t> transfer_of_;
  std::vector<bool> borrowed_;
  std::vector<int> all_;
  std::vector<int> borrowed_by_transfer_;
  int all_total_ = 0;
  int borrowed_total_ = 0;
};

}  // namespace

bool send_receive_share_memory_element(std::span<const MemoryWindow> sends,
                                       std::span<const MemoryWindow> receives) {
  std::vector<SweepWindow> windows;
  std::vector<ElementRange> ranges;
  std::vector<std::uint64_t> keys;
  const auto collect = [&](std::span<const MemoryWindow> side, bool receive) {
    for (const MemoryWindow& window : side) {
      KRO_ASSERT(window.start <= window.end, "overlap sweep windows do not end before they start");
      // A span without bytes has no element and never clashes.
      const auto bounds = span_memory_element_bounds(window.address, window.words);
      if (!bounds) continue;
      windows.push_back({window.start, window.end, static_cast<std::uint32_t>(windows.size())});
      ranges.push_back({element_key(bounds->first), element_key(bounds->last), receive});
      keys.push_back(element_key(bounds->first));
      keys.push_back(element_key(bounds->last));
    }
  };
  collect(sends, false);
  collect(receives, true);
  if (windows.empty()) return false;
  // Only the order of range ends matters for whether two ranges meet, so the keys are renumbered
  // densely to keep the cover small.
  std::ranges::sort(keys);
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  const auto dense = [&](std::size_t key) {
    return static_cast<std::size_t>(std::ranges::lower_bound(keys, key) - keys.begin());
  };
  for (ElementRange& range : ranges) {
    range.first = dense(range.first);
    range.last = dense(range.last);
  }
  ActiveElements active(std::move(ranges), keys.size());
  return sweep_finds_partners(std::move(windows), active);
}

bool borrowed_transmit_overlaps(std::span<const TransmitWindow> windows) {
  std::vector<std::uint32_t> transfers;
  for (const TransmitWindow& window : windows) transfers.push_back(window.transfer);
  std::ranges::sort(transfers);
  transfers.erase(std::unique(transfers.begin(), transfers.end()), transfers.end());

  std::vector<SweepWindow> sweep;
  std::vector<std::size_t> transfer_of;
  std::vector<bool> borrowed;
  for (const TransmitWindow& window : windows) {
    KRO_ASSERT(window.start <= window.end, "overlap sweep windows do not end before they start");
    sweep.push_back({window.start, window.end, static_cast<std::uint32_t>(sweep.size())});
    transfer_of.push_back(static_cast<std::size_t>(
        std::ranges::lower_bound(transfers, window.transfer) - transfers.begin()));
    borrowed.push_back(window.borrowed);
  }
  ActiveTransmits active(std::move(transfer_of), std::move(borrowed), transfers.size());
  return sweep_finds_partners(std::move(sweep), active);
}

}  // namespace kro_codegen::exchange
