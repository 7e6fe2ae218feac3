/*
 * Drives a templated heap and a std::multiset through the same random operations, once per arity
 * of 2, 3 and 4. The multiset is the reference: its last element is the largest key, so sizes and
 * tops are compared after each step. Fixed seeds make a failing run repeatable.
 */
#include "kro_codegen/exchange/max_heap.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <random>
#include <set>

namespace {

using kro_codegen::exchange::MaxHeap;

// Random pushes, pops, top replacements (better and worse keys), top edits and whole-queue
// rewrites against an ordered multiset: the heap's top is always the largest key held.
template <std::size_t Arity>
void expect_top_is_always_the_largest_key_held() {
  for (const std::uint64_t seed : {1u, 2u, 3u, 4u}) {
    std::mt19937_64 random(seed);
    MaxHeap<std::uint32_t, Arity> heap;
    std::multiset<std::uint32_t> reference;
    // Few distinct values, so that ties are common.
    const auto value = [&] { return static_cast<std::uint32_t>(random() % 64); };
    for (int step = 0; step < 20000; ++step) {
      const std::uint64_t op = random() % 10;
      // An empty heap is forced to push, so the branches below can read or remove a top.
      if (heap.empty() || op < 4) {
        const std::uint32_t v = value();
        heap.push(v);
        reference.insert(v);
      } else if (op < 6) {
        EXPECT_EQ(heap.pop(), *reference.rbegin());
        // Erasing through an iterator removes one copy; erasing by value would drop every tied
        // key.
        reference.erase(std::prev(reference.end()));
      } else if (op < 8) {
        const std::uint32_t v = value();
        heap.replace_top(v);
        reference.erase(std::prev(reference.end()));
        reference.insert(v);
      } else if (op < 9) {
        const std::uint32_t v = value();
        reference.erase(std::prev(reference.end()));
        reference.insert(v);
        // Writing through top() may break the heap order, so sift_down_top() has to follow before
        // the next read.
        heap.top() = v;
        heap.sift_down_top();
      } else if (step % 50 == 0) {
        reference.clear();
        for (std::uint32_t& entry : heap.entries()) {
          entry = value();
          reference.insert(entry);
        }
        heap.rebuild();
      }
      ASSERT_EQ(heap.size(), reference.size());
      if (!heap.empty()) {
        ASSERT_EQ(heap.top(), *reference.rbegin()) << "seed " << seed;
      }
    }
  }
}

TEST(MaxHeap, TopIsAlwaysTheLargestKeyHeld) {
  SCOPED_TRACE("two children");
  expect_top_is_always_the_largest_key_held<2>();
  SCOPED_TRACE("three children");
  expect_top_is_always_the_largest_key_held<3>();
  SCOPED_TRACE("four children");
  expect_top_is_always_the_largest_key_held<4>();
}

}  // namespace
