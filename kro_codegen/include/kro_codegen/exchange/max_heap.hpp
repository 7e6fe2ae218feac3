// A max-heap over a vector whose top can be changed in place: binary, or with `Arity` children
// per entry.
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

template <class T, std::size_t Arity = 2>
class MaxHeap {
  static_assert(Arity >= 2);

 public:
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  T& top() { return entries_.front(); }
  const T& top() const { return entries_.front(); }
  // For changing every entry at once; `rebuild` restores the heap after.
  std::vector<T>& entries() { return entries_; }

  void push(const T& entry) {
    entries_.push_back(entry);
    if constexpr (Arity == 2) {
      std::push_heap(entries_.begin(), entries_.end());
    } else {
      std::size_t i = entries_.size() - 1;
      T moving = std::move(entries_.back());
      while (i > 0) {
        const std::size_t parent = (i - 1) / Arity;
        if (!(entries_[parent] < moving)) break;
        entries_[i] = std::move(entries_[parent]);
        i = parent;
      }
      entries_[i] = std::move(moving);
    }
  }
  T pop() {
    if constexpr (Arity == 2) {
      std::pop_heap(entries_.begin(), entries_.end());
      T top = std::move(entries_.back());
      entries_.pop_back();
      return top;
    } else {
      T top = std::move(entries_.front());
      T last = std::move(entries_.back());
      entries_.pop_back();
      if (!entries_.empty()) {
        entries_.front() = std::move(last);
        sift_down(0);
      }
      return top;
    }
  }
  // Puts `entry` in the top's place: the hole left by the top moves down along the larger
  // children to a leaf, Arity - 1 comparisons a level, and `entry` rises from there. For a key that
  // sinks far (the repair's refreshed tops, behind every other stale key) this costs about half
  // the comparisons of sifting it down from the root.
  void replace_top(const T& entry) {
    std::size_t i = 0;
    while (true) {
      const std::size_t best = largest_child(i);
      if (best == kNone) break;
      entries_[i] = std::move(entries_[best]);
      i = best;
    }
    while (i > 0) {
      const std::size_t parent = (i - 1) / Arity;
      if (!(entries_[parent] < entry)) break;
      entries_[i] = std::move(entries_[parent]);
      i = parent;
    }
    entries_[i] = entry;
  }
  // The top was changed through `top()`: moves it down from the root, Arity comparisons a level,
  // stopping where it belongs. Cheaper than `replace_top` for a key that moves only a little (the
  // greedy's refreshed tops mostly stay near the top of a large queue, whose deep levels are
  // then never read).
  void sift_down_top() { sift_down(0); }
  void rebuild() {
    if constexpr (Arity == 2) {
      std::make_heap(entries_.begin(), entries_.end());
    } else {
      for (std::size_t i = entries_.size() / Arity + 1; i-- > 0;) {
        if (i < entries_.size()) sift_down(i);
      }
    }
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // The largest child of entry `i`, or kNone at a leaf.
  std::size_t largest_child(std::size_t i) const {
    const std::size_t n = entries_.size();
    const std::size_t first = Arity * i + 1;
    if (first >= n) return kNone;
    std::size_t best = first;
    const std::size_t end = std::min(n, first + Arity);
    for (std::size_t c = first + 1; c < end; ++c) {
      if (entries_[best] < entries_[c]) best = c;
    }
    return best;
  }

  // Moves entry `i` down from there, stopping where it belongs.
  void sift_down(std::size_t i) {
    T entry = std::move(entries_[i]);
    while (true) {
      const std::size_t best = largest_child(i);
      if (best == kNone || !(entry < entries_[best])) break;
      entries_[i] = std::move(entries_[best]);
      i = best;
    }
    entries_[i] = std::move(entry);
  }

  std::vector<T> entries_;
};

}  // namespace kro_codegen::exchange
