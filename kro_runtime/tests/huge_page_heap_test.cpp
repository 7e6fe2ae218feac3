// The heap reserved at start-up is marked for huge pages, and allocation goes on as before.
#include "kro_runtime/huge_page_heap.hpp"

#include <gtest/gtest.h>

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

  // Blocks of several sizes, the large ones from the heap now, still work and come back.
  std::vector<std::unique_ptr<char[]>> blocks;
  for (std::size_t size : {16u, 4096u, 1u << 20, 8u << 20}) {
    blocks.emplace_back(new char[size]);
    blocks.back()[size - 1] = 1;
  }
}

}  // namespace
