// The heap reserved at start-up is marked for huge pages, and allocation goes on as before.
#include "kro_runtime/huge_page_heap.hpp"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

// The VmFlags of every [heap] mapping of this process.
std::vector<std::string> heap_flags() {
  std::ifstream maps("/proc/self/smaps");
  std::vector<std::string> flags;
  bool in_heap = false;
  for (std::string line; std::getline(maps, line);) {
    if (line.find(" [heap]") != std::string::npos) {
      in_heap = true;
    } else if (in_heap && line.rfind("VmFlags:", 0) == 0) {
      flags.push_back(line);
      in_heap = false;
    } else if (!line.empty() && line.find(':') > line.find('-')) {
      in_heap = false;  // another mapping's header line
    }
  }
  return flags;
}

// AnonHugePages of the mapping that holds `p`, in KiB.
std::uint64_t huge_kib_at(const void* p) {
  const auto address = reinterpret_cast<std::uintptr_t>(p);
  std::ifstream maps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(maps, line);) {
    std::uintptr_t from = 0;
    std::uintptr_t to = 0;
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " ", &from, &to) == 2 &&
        line.find(':') > line.find('-')) {
      inside = from <= address && address < to;
    } else if (inside && line.rfind("AnonHugePages:", 0) == 0) {
      return std::strtoull(line.c_str() + 14, nullptr, 10);
    }
  }
  return 0;
}

// Huge pages the kernel could not find at a fault, so far; such a block fell back to small pages
// for want of memory, which says nothing of the heap.
std::uint64_t thp_fallbacks() {
  std::ifstream stat("/proc/vmstat");
  for (std::string line; std::getline(stat, line);) {
    if (line.rfind("thp_fault_fallback ", 0) == 0)
      return std::strtoull(line.c_str() + 19, nullptr, 10);
  }
  return 0;
}

TEST(HugePageHeap, MarksTheReservedHeapAndAllocationGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's allocator keeps no heap of its own to mark";
#endif
  if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled")) {
    GTEST_SKIP() << "this kernel has no transparent huge pages";
  }
  kro_runtime::back_heap_with_huge_pages();
  bool marked = false;
  for (const std::string& flags : heap_flags())
    marked = marked || flags.find(" hg") != std::string::npos;
  EXPECT_TRUE(marked) << "no [heap] mapping is marked for huge pages";

  // The next block from the top of the heap lands on a huge page: nothing the allocator wrote
  // before the heap was marked left small pages where it is carved.
  const std::uint64_t fallbacks = thp_fallbacks();
  auto next = std::make_unique<char[]>(64 * 1024);
  next[0] = 1;
  if (thp_fallbacks() == fallbacks) {
    EXPECT_GT(huge_kib_at(next.get()), 0u) << "the first block after the reserve is on small pages";
  }

  // Blocks of several sizes, the large ones from the heap now, still work and come back.
  std::vector<std::unique_ptr<char[]>> blocks;
  for (std::size_t size : {16u, 4096u, 1u << 20, 8u << 20}) {
    blocks.emplace_back(new char[size]);
    blocks.back()[size - 1] = 1;
  }
}

}  // namespace
