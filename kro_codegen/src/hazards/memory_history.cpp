// Each element keeps its intervals sorted by start with a running maximum of ends, so a query is
// one binary search: the last interval starting before the window's end carries the largest end
// of everything that could overlap it.
#include "kro_codegen/exchange/hazards/memory_history.hpp"

#include <algorithm>

namespace kro_codegen::exchange::hazards {
namespace {

// Raises `result` to the largest end among the list's intervals that overlap [start, end).
void widen_conflict(const std::vector<Interval>& list, std::uint32_t start, std::uint32_t end,
                    std::optional<std::uint32_t>& result) {
  // Last interval whose start is strictly below the window's end.
  const auto after =
      std::lower_bound(list.begin(), list.end(), end,
                       [](const Interval& i, std::uint32_t e) { return i.start < e; });
  if (after == list.begin()) return;
  const Interval& last = *(after - 1);
  if (last.max_end > start) result = std::max(result.value_or(0), last.max_end);
}

}  // namespace

void MemoryHistory::record(std::span<const ExchangeMemoryElement> elements, std::uint32_t start,
                           std::uint32_t end) {
  for (const ExchangeMemoryElement& element : elements) {
    std::vector<Interval>& list = intervals_[element];
    const auto at =
        std::upper_bound(list.begin(), list.end(), start,
                         [](std::uint32_t s, const Interval& i) { return s < i.start; });
    const std::size_t p = static_cast<std::size_t>(at - list.begin());
    list.insert(at, Interval{start, end, 0});
    std::uint32_t running = p > 0 ? list[p - 1].max_end : 0;
    for (std::size_t j = p; j < list.size(); ++j) {
      running = std::max(running, list[j].end);
      list[j].max_end = running;
    }
  }
}

std::optional<std::uint32_t> MemoryHistory::conflict_end(
    std::span<const ExchangeMemoryElement> elements, std::uint32_t start, std::uint32_t end) const {
  std::optional<std::uint32_t> result;
  if (intervals_.empty()) return result;
  for (const ExchangeMemoryElement& element : elements) {
    const auto found = intervals_.find(element);
    if (found != intervals_.end()) widen_conflict(found->second, start, end, result);
  }
  return result;
}

std::optional<std::uint32_t> MemoryHistory::conflict_end(const MemoryElementBounds& span,
                                                         std::uint32_t start,
                                                         std::uint32_t end) const {
  std::optional<std::uint32_t> result;
  for (auto it = intervals_.lower_bound(span.first);
       it != intervals_.end() && !(span.last < it->first); ++it) {
    widen_conflict(it->second, start, end, result);
  }
  return result;
}

}  // namespace kro_codegen::exchange::hazards
