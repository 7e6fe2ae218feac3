// The two pairwise overlap checks of schedule validation, done by a sweep over time instead of
// by comparing every pair, so that a tile with thousands of activities stays cheap to check.
//
// Both answer only whether some offending pair exists: validation reports one message per tile
// for each check, whichever pair it is, so which pair is found first does not matter.
//
// Two windows [a.start, a.end) and [b.start, b.end) overlap when a.start < b.end and
// b.start < a.end, exactly as written; an empty window therefore overlaps a window that strictly
// contains its cycle, but not one that merely starts or ends there.
//
//   std::vector<MemoryWindow> sends{{100, 110, 0x10000, 8}};
//   std::vector<MemoryWindow> receives{{30, 104, 0x10400, 128}};
//   send_receive_share_memory_element(sends, receives);  // true: overlap in 100..104, element 4
#pragma once

#include <cstdint>
#include <span>

namespace kro_codegen::exchange {

// A memory window of one activity together with the byte span it reads or writes.
struct MemoryWindow {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t address = 0;
  std::uint32_t words = 0;
};

// True when some send window and some receive window overlap and their spans share an effective
// memory element (`spans_share_effective_memory_element`). Windows need start <= end.
// O((sends + receives) log(sends + receives)).
bool send_receive_share_memory_element(std::span<const MemoryWindow> sends,
                                       std::span<const MemoryWindow> receives);

// A bus window of a tile's transmitter: its own send, or (`borrowed`) the pair tile's paired send.
struct TransmitWindow {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t transfer = 0;
  bool borrowed = false;
};

// True when some borrowed window overlaps another window, borrowed or not, of a different
// transfer. Windows need start <= end. O(n log n).
bool borrowed_transmit_overlaps(std::span<const TransmitWindow> windows);

}  // namespace kro_codegen::exchange
