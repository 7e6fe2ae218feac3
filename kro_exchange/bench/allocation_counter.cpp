/*
 * Replaces the global allocation operators so that each call through them is counted before the
 * memory is taken from the C heap. The forms of operator new defined here meet in one helper,
 * which adds to two process-wide atomic totals that allocations() reads. The totals only grow,
 * since the delete operators do not touch them; a caller measures work by subtracting two
 * readings.
 */
#include "allocation_counter.hpp"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace kro_exchange::bench {
namespace {

// Constant initialization has the totals ready before any static constructor that allocates can
// run.
constinit std::atomic<std::uint64_t> g_calls{0};
constinit std::atomic<std::uint64_t> g_bytes{0};

void* counted_allocation(std::size_t size, std::size_t alignment) {
  g_calls.fetch_add(1, std::memory_order_relaxed);
  g_bytes.fetch_add(size, std::memory_order_relaxed);
  // malloc(0) may return null, which would be taken for exhaustion below. The byte total has
  // already been given the requested 0.
  if (size == 0) size = 1;
  // aligned_alloc gets a multiple of the alignment: 100 bytes at alignment 64 become 163 / 64 * 64
  // = 128.
  void* p = alignment <= alignof(std::max_align_t)
                ? std::malloc(size)
                : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

AllocationCount allocations() {
  return {g_calls.load(std::memory_order_relaxed), g_bytes.load(std::memory_order_relaxed)};
}

}  // namespace kro_exchange::bench

using kro_exchange::bench::counted_allocation;

void* operator new(std::size_t size) { return counted_allocation(size, 0); }
void* operator new[](std::size_t size) { return counted_allocation(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) {
  return counted_allocation(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return counted_allocation(size, static_cast<std::size_t>(a));
}
// Memory from malloc and aligned_alloc alike is released by free, so no delete form needs the size
// or alignment.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
