#include "kro_runtime/huge_page_heap.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace kro_runtime {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kHugePage = 2 * kMiB;
// Reserved address space only: a page costs memory once it is touched.
constexpr std::size_t kReserve = 64 * kMiB;
// The allocator's largest threshold for blocks of their own mapping on 64-bit systems.
constexpr int kMappedBlocksFrom = 32 * 1024 * 1024;
// The allocator's default growth step, restored once the heap is reserved, so that a process
// under an address-space limit grows as it always did.
constexpr int kDefaultTopPad = 128 * 1024;

}  // namespace

void back_heap_with_huge_pages() {
#if defined(__GLIBC__) && defined(MADV_HUGEPAGE)
  mallopt(M_MMAP_THRESHOLD, kMappedBlocksFrom);
  // The heap, once grown, stays: the next run uses the same warm pages.
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kReserve));
  const auto before = reinterpret_cast<std::uintptr_t>(sbrk(0));
  mallopt(M_TOP_PAD, static_cast<int>(kReserve));
  // One block makes the heap grow by itself and the pad; freed, it leaves the room to the
  // allocator.
  // (Through a volatile pointer: a compiler may drop an allocation that is freed unused.)
  void* volatile block = std::malloc(kHugePage);
  std::free(block);
  mallopt(M_TOP_PAD, kDefaultTopPad);
  const auto after = reinterpret_cast<std::uintptr_t>(sbrk(0));
  const std::uintptr_t first = (before + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = after & ~(kHugePage - 1);
  if (before == static_cast<std::uintptr_t>(-1) || last <= first) return;
  // Refused (a kernel without transparent huge pages) is as good as not asked.
  (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

}  // namespace kro_runtime
