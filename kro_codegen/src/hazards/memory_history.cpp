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

template <class Lists>
auto first_at_or_after(Lists& lists, const ExchangeMemoryElement& element) {
  return std::lower_bound(
      lists.begin(), lists.end(), element,
      [](const auto& entry, const ExchangeMemoryElement& e) { return entry.element < e; });
}

}  // namespace

void MemoryHistory::record(std::span<const ExchangeMemoryElement> elements, std::uint32_t start,
                           std::uint32_t end) {
  for (const ExchangeMemoryElement& element : elements) {
    auto found = first_at_or_after(lists_, element);
    if (found == lists_.end() || found->element != element) {
      found = lists_.insert(found, ElementIntervals{element, {}});
    }
    std::vector<Interval>& list = found->intervals;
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
  if (lists_.empty()) return result;
  for (const ExchangeMemoryElement& element : elements) {
    const auto found = first_at_or_after(lists_, element);
    if (found != lists_.end() && found->element == element) {
      widen_conflict(found->intervals, start, end, result);
    }
  }
  return result;
}

std::optional<std::uint32_t> MemoryHistory::conflict_end(const MemoryElementBounds& span,
                                                         std::uint32_t start,
                                                         std::uint32_t end) const {
  std::optional<std::uint32_t> result;
  for (auto it = first_at_or_after(lists_, span.first);
       it != lists_.end() && !(span.last < it->element); ++it) {
    widen_conflict(it->intervals, start, end, result);
  }
  return result;
}

const std::vector<Interval>& MemoryHistory::intervals(const ExchangeMemoryElement& element) const {
  static const std::vector<Interval> kNone;
  const auto found = first_at_or_after(lists_, element);
  return found != lists_.end() && found->element == element ? found->intervals : kNone;
}

}  // namespace kro_codegen::exchange::hazards
