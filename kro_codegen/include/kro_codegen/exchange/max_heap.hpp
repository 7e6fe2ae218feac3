// A binary max-heap over a vector whose top can be changed in place.
//
// The schedulers' queues refresh a stale top and move it down instead of popping it and pushing
// it back: one sift instead of two, from the root or from a leaf, whichever suits the queue. Their
// entries are all distinct, so every max-heap pops them in the same order, and the layout of this
// one decides nothing.
//
//   MaxHeap<int> heap;
//   heap.push(3);
//   heap.push(5);
//   heap.replace_top(1);  // 5 becomes 1 and moves down
//   heap.pop();           // 3
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace kro_codegen::exchange {

template <class T>
class MaxHeap {
 public:
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  T& top() { return entries_.front(); }
  const T& top() const { return entries_.front(); }
  // For changing every entry at once; `rebuild` restores the heap after.
  std::vector<T>& entries() { return entries_; }

  void push(const T& entry) {
    entries_.push_back(entry);
    std::push_heap(entries_.begin(), entries_.end());
  }
  T pop() {
    std::pop_heap(entries_.begin(), entries_.end());
    T top = std::move(entries_.back());
    entries_.pop_back();
    return top;
  }
  // Puts `entry` in the top's place: the hole left by the top moves down along the larger
  // children to a leaf, one comparison a level, and `entry` rises from there. For a key that
  // sinks far (the repair's refreshed tops, behind every other stale key) this costs about half
  // the comparisons of sifting it down from the root.
  void replace_top(const T& entry) {
    const std::size_t n = entries_.size();
    std::size_t i = 0;
    while (true) {
      const std::size_t l = 2 * i + 1;
      if (l >= n) break;
      const std::size_t best = l + 1 < n && entries_[l] < entries_[l + 1] ? l + 1 : l;
      entries_[i] = std::move(entries_[best]);
      i = best;
    }
    while (i > 0) {
      const std::size_t parent = (i - 1) / 2;
      if (!(entries_[parent] < entry)) break;
      entries_[i] = std::move(entries_[parent]);
      i = parent;
    }
    entries_[i] = entry;
  }
  // The top was changed through `top()`: moves it down from the root, two comparisons a level,
  // stopping where it belongs. Cheaper than `replace_top` for a key that moves only a little (the
  // greedy's refreshed tops mostly stay near the top of a large queue, whose deep levels are
  // then never read).
  void sift_down_top() {
    const std::size_t n = entries_.size();
    T entry = std::move(entries_.front());
    std::size_t i = 0;
    while (true) {
      const std::size_t l = 2 * i + 1;
      if (l >= n) break;
      const std::size_t best = l + 1 < n && entries_[l] < entries_[l + 1] ? l + 1 : l;
      if (!(entry < entries_[best])) break;
      entries_[i] = std::move(entries_[best]);
      i = best;
    }
    entries_[i] = std::move(entry);
  }
  void rebuild() { std::make_heap(entries_.begin(), entries_.end()); }

 private:
  std::vector<T> entries_;
};

}  // namespace kro_codegen::exchange
