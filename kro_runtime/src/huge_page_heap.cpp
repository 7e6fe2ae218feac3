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
// The allocator's bookkeeping in front of a block: a filler this much longer than the ranges it
// covers leaves the next block's header past them too.
constexpr std::size_t kAllocatorHeader = 2 * sizeof(std::size_t);
// Held for the life of the process.
void* volatile heap_filler = nullptr;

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
  const auto block_start = reinterpret_cast<std::uintptr_t>(block);
  std::free(block);
  mallopt(M_TOP_PAD, kDefaultTopPad);
  const auto after = reinterpret_cast<std::uintptr_t>(sbrk(0));
  const std::uintptr_t first = (before + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = after & ~(kHugePage - 1);
  if (before == static_cast<std::uintptr_t>(-1) || last <= first) return;
  // Refused (a kernel without transparent huge pages) is as good as not asked.
  (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  // The freed block went back to the top of the heap, which starts where the block did. Before the
  // range was marked, the allocator wrote its headers in front of the block and one block further
  // on; a 2 MiB range with a small page in it keeps small pages, and blocks carved from there would
  // touch up to 1,024 of them one by one. A block that is never touched (so it costs address space
  // only) covers those ranges, and the blocks after it start on a huge page.
  const std::uintptr_t clean =
      (block_start + kHugePage + kAllocatorHeader + kHugePage - 1) & ~(kHugePage - 1);
  if (block_start != 0 && clean < last) {
    heap_filler = std::malloc(clean - block_start + kAllocatorHeader);
  }
#endif
}

}  // namespace kro_runtime
