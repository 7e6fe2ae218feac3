// Each element keeps its intervals sorted by start with a running maximum of ends, so a query is
// one binary search: the last interval starting before the window's end carries the largest end
// of everything that could overlap it.
#include "kro_codegen/exchange/hazards/memory_history.hpp"

#include <algorithm>

namespace kro_codegen::exchange::hazards {
namespace {

// Raises `result` to the largest end among the list's intervals that overlap [start, end).
void widen_conflict(const kro_exchange::chunked::Chunked<Interval>& list, std::uint32_t start,
                    std::uint32_t end, std::optional<std::uint32_t>& result) {
  // Last interval whose start is strictly below the window's end.
  const std::uint64_t after =
      list.partition_point([end](const Interval& i) { return i.start < end; });
  if (after == 0) return;
  const Interval& last = list[after - 1];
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
    auto& list = found->intervals;
    // After the intervals with an equal start.
    const std::uint64_t p =
        list.partition_point([start](const Interval& i) { return i.start <= start; });
    const std::uint32_t before = p > 0 ? list[p - 1].max_end : 0;
    list.insert(p, Interval{start, end, std::max(before, end)});
    // The running maximum behind it rises to `end` until it already was at least that.
    for (std::uint64_t j = p + 1; j < list.len() && list[j].max_end < end; ++j) {
      Interval raised = list[j];
      raised.max_end = end;
      list.set(j, raised);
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

std::vector<Interval> MemoryHistory::intervals(const ExchangeMemoryElement& element) const {
  const auto found = first_at_or_after(lists_, element);
  if (found == lists_.end() || found->element != element) return {};
  return found->intervals.range(0, found->intervals.len());
}

}  // namespace kro_codegen::exchange::hazards
