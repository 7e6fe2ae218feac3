// Memory hazard tracking: per tile and memory element, the time windows in which exchange sends
// read the element and exchange receives write it.
//
// Materialisation (materialize.hpp) asks `conflict_end` while it searches for a placement time
// (a send window against the tile's receive windows and the other way round) and `record`s the
// windows of every committed placement. Overlap is strict on both sides: windows that merely
// touch do not conflict.
//
//   MemoryHistory writes;
//   writes.record(elements, 10, 20);
//   writes.conflict_end(elements, 19, 30);  // 20
//   writes.conflict_end(elements, 20, 30);  // none
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kro_codegen/exchange/memory_element.hpp"
#include "kro_exchange/chunked.hpp"

namespace kro_codegen::exchange::hazards {

struct Interval {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  // Largest `end` of this interval and every interval before it in its list.
  std::uint32_t max_end = 0;

  friend bool operator==(const Interval&, const Interval&) = default;
};

class MemoryHistory {
 public:
  // Inserts [start, end) into the list of every element, after intervals with an equal start.
  void record(std::span<const ExchangeMemoryElement> elements, std::uint32_t start,
              std::uint32_t end);
  // The largest end among recorded intervals overlapping [start, end) on any of the elements.
  std::optional<std::uint32_t> conflict_end(std::span<const ExchangeMemoryElement> elements,
                                            std::uint32_t start, std::uint32_t end) const;
  // The same for every element of one span, given by its first and last element: a span's
  // elements are a contiguous run, so only the recorded ones in that run are visited.
  std::optional<std::uint32_t> conflict_end(const MemoryElementBounds& span, std::uint32_t start,
                                            std::uint32_t end) const;

  // The intervals recorded on `element`, in list order (empty when none).
  std::vector<Interval> intervals(const ExchangeMemoryElement& element) const;
  // Whether nothing was recorded on any element.
  bool empty() const { return lists_.empty(); }
  // How many elements have been recorded on.
  std::size_t element_count() const { return lists_.size(); }

 private:
  // The lists are shared chunks: the headroom search copies whole schedules, and a copy then
  // costs a reference per list instead of a list per element.
  struct ElementIntervals {
    ExchangeMemoryElement element;
    kro_exchange::chunked::Chunked<Interval> intervals;
  };
  // One entry per element that was recorded on, sorted by element: a tile touches few elements,
  // and a sorted array searches them without chasing tree nodes.
  std::vector<ElementIntervals> lists_;
};

struct TileMemorySchedule {
  MemoryHistory reads;   // send windows, against the sender's source elements
  MemoryHistory writes;  // receive windows, against each destination span's elements
};

}  // namespace kro_codegen::exchange::hazards
