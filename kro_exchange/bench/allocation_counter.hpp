// Heap allocations of the benchmark binary: the global operator new is replaced by one that counts
// calls and requested bytes, so a benchmark can report what a piece of work allocates.
//
//   const AllocationCount before = allocations();
//   work();
//   const AllocationCount spent = allocations() - before;
#pragma once

#include <cstdint>

namespace kro_exchange::bench {

struct AllocationCount {
  std::uint64_t calls = 0;
  std::uint64_t bytes = 0;

  friend AllocationCount operator-(const AllocationCount& a, const AllocationCount& b) {
    return {a.calls - b.calls, a.bytes - b.bytes};
  }
};

// Allocations since the program started.
AllocationCount allocations();

}  // namespace kro_exchange::bench
