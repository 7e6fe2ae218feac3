// Chunked<T>: a sequence split into shared fixed-size chunks with copy on write.
//
// The phase program builder duplicates a tile's whole state for every trial placement and then
// keeps or drops the copy. Keeping the state in chunks of CHUNK elements behind reference-counted
// handles makes that duplication cost one handle per chunk; a copy that is then changed duplicates
// only the chunks it touches (an append touches only the last one). A chunk's storage grows with
// its contents, so a short sequence, and a copy of one, costs what it holds rather than a full
// chunk; the handles of the first two chunks live inside the container.
//
//   Chunked<std::uint32_t> words;
//   words.push(0x41800003);
//   Chunked<std::uint32_t> scratch = words;  // shares every chunk
//   scratch.push(0x43a00000);                // copies the last chunk; `words` is unchanged
//
// Invariants after every operation: every chunk but the last holds exactly CHUNK elements, the
// last holds 1 to CHUNK, and there are ceil(len / CHUNK) chunks (none when empty).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <ranges>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kro_runtime/panic.hpp"

namespace kro_exchange::chunked {

inline constexpr std::uint64_t CHUNK = 128;

template <class T>
class Chunked {
  // Elements are plain values: chunks copy them bit for bit.
  static_assert(std::is_trivially_copyable_v<T>);
  static_assert(alignof(T) <= 16);

  // One chunk: a reference count and room for `capacity` elements in a single allocation. The
  // room grows with the contents up to CHUNK, so a short sequence, or a copy of one, costs what it
  // holds rather than a full chunk.
  struct alignas(16) Chunk {
    std::uint32_t refs;
    std::uint32_t size;
    std::uint32_t capacity;

    T* data() { return reinterpret_cast<T*>(this + 1); }
    const T* data() const { return reinterpret_cast<const T*>(this + 1); }
  };
  static_assert(sizeof(Chunk) == 16);

  static constexpr unsigned kShift = 7;
  static constexpr std::uint64_t kMask = CHUNK - 1;
  static_assert((std::uint64_t{1} << kShift) == CHUNK);
  // Room of a chunk's first allocation: about 64 bytes of elements.
  static constexpr std::uint32_t kFirstCapacity =
      static_cast<std::uint32_t>(std::clamp<std::size_t>(64 / sizeof(T), 1, CHUNK));
  // Handles kept inside the container; longer sequences move their handles to the heap.
  static constexpr std::uint32_t kInlineHandles = 2;

 public:
  // Forward iterator over the elements in index order. Invalidated by any change.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using iterator_concept = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using reference = const T&;
    using pointer = const T*;

    const_iterator() = default;

    reference operator*() const { return *cur_; }
    pointer operator->() const { return cur_; }

    const_iterator& operator++() {
      if (++cur_ == cur_end_) {
        ++chunk_;
        enter_chunk();
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }

    // Element pointers are distinct across chunks and the end position holds none.
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.cur_ == b.cur_;
    }

   private:
    friend class Chunked;

    const_iterator(Chunk* const* chunk, Chunk* const* chunks_end)
        : chunk_(chunk), chunks_end_(chunks_end) {
      enter_chunk();
    }

    void enter_chunk() {
      if (chunk_ != chunks_end_) {
        cur_ = (*chunk_)->data();
        cur_end_ = cur_ + (*chunk_)->size;
      } else {
        cur_ = nullptr;
        cur_end_ = nullptr;
      }
    }

    const T* cur_ = nullptr;
    const T* cur_end_ = nullptr;
    Chunk* const* chunk_ = nullptr;
    Chunk* const* chunks_end_ = nullptr;
  };

  Chunked() = default;
  // Copies duplicate the handles only; no element is copied until one copy changes a chunk.
  Chunked(const Chunked& other) { assign_handles(other.handles(), other.count_, other.len_); }
  Chunked& operator=(const Chunked& other) {
    if (this != &other) {
      Chunked copy(other);
      swap(copy);
    }
    return *this;
  }
  Chunked(Chunked&& other) noexcept { swap(other); }
  Chunked& operator=(Chunked&& other) noexcept {
    if (this != &other) {
      Chunked taken(std::move(other));
      swap(taken);
    }
    return *this;
  }
  ~Chunked() {
    release_from(0);
    if (heap_capacity_ != 0) delete[] storage_.heap;
  }

  std::uint64_t len() const { return len_; }
  bool is_empty() const { return len_ == 0; }

  const T& operator[](std::uint64_t index) const {
    check_index(index);
    return handles()[index >> kShift]->data()[index & kMask];
  }

  const T& back() const {
    KRO_ASSERT(len_ != 0, "back of an empty chunked sequence");
    const Chunk* last = handles()[count_ - 1];
    return last->data()[last->size - 1];
  }

  const_iterator begin() const { return const_iterator(handles(), handles() + count_); }
  const_iterator end() const {
    Chunk* const* last = handles() + count_;
    return const_iterator(last, last);
  }
  std::ranges::subrange<const_iterator> iter() const { return {begin(), end()}; }

  void push(const T& value) {
    // `value` may be an element of this container that making the chunk unique moves.
    const T copy = value;
    if ((len_ & kMask) == 0) append_handle(fresh_chunk(kFirstCapacity));
    Chunk& last = unique_chunk(count_ - 1, 1);
    last.data()[last.size++] = copy;
    ++len_;
  }

  // Replaces the element at `index`; only its chunk is made this container's own.
  void set(std::uint64_t index, const T& value) {
    check_index(index);
    const T copy = value;
    unique_chunk(static_cast<std::uint32_t>(index >> kShift), 0).data()[index & kMask] = copy;
  }

  void extend(const std::array<std::uint32_t, 2>& pair) requires std::same_as<T, std::uint32_t> {
    push(pair[0]);
    push(pair[1]);
  }

  void truncate(std::uint64_t new_len) {
    KRO_ASSERT(new_len <= len_, "assertion failed: len <= self.len");
    const auto keep = static_cast<std::uint32_t>((new_len + kMask) >> kShift);
    if (count_ >= keep) release_from(keep);
    const std::uint64_t tail = new_len & kMask;
    if (tail != 0) {
      Chunk& last = unique_chunk(count_ - 1, 0);
      if (last.size > tail) last.size = static_cast<std::uint32_t>(tail);
    }
    len_ = new_len;
  }

  // A copy truncated to `new_len`: the same as copying and then truncating, but only the kept
  // handles are copied (resuming an encoding keeps a prefix of a long shared program).
  Chunked prefix(std::uint64_t new_len) const {
    KRO_ASSERT(new_len <= len_, "assertion failed: len <= self.len");
    Chunked out;
    const auto keep = static_cast<std::uint32_t>((new_len + kMask) >> kShift);
    out.assign_handles(handles(), keep,
                       std::min<std::uint64_t>(len_, std::uint64_t{keep} << kShift));
    out.truncate(new_len);
    return out;
  }

  void insert(std::uint64_t index, const T& value) {
    KRO_ASSERT(index <= len_, "assertion failed: index <= self.len");
    if (index == len_) {
      push(value);
      return;
    }
    // `value` may be an element of this container that the shifting below moves.
    T pending = value;
    auto c = static_cast<std::uint32_t>(index >> kShift);
    auto offset = static_cast<std::uint32_t>(index & kMask);
    for (;; ++c, offset = 0) {
      if (c == count_) {
        append_handle(fresh_chunk(kFirstCapacity));
        Chunk* last = handles()[c];
        last->data()[last->size++] = pending;
        break;
      }
      Chunk& chunk = unique_chunk(c, 1);
      T* d = chunk.data();
      if (chunk.size < CHUNK) {
        std::memmove(d + offset + 1, d + offset, (chunk.size - offset) * sizeof(T));
        d[offset] = pending;
        ++chunk.size;
        break;
      }
      // Full chunk: the last element is carried on to the next chunk.
      const T carry = d[CHUNK - 1];
      std::memmove(d + offset + 1, d + offset, (CHUNK - 1 - offset) * sizeof(T));
      d[offset] = pending;
      pending = carry;
    }
    ++len_;
  }

  void remove(std::uint64_t index) {
    KRO_ASSERT(index < len_, "assertion failed: index < self.len");
    const auto c = static_cast<std::uint32_t>(index >> kShift);
    {
      Chunk& chunk = unique_chunk(c, 0);
      T* d = chunk.data();
      const auto at = static_cast<std::uint32_t>(index & kMask);
      std::memmove(d + at, d + at + 1, (chunk.size - at - 1) * sizeof(T));
      --chunk.size;
    }
    for (std::uint32_t next = c + 1; next < count_; ++next) {
      Chunk& following = unique_chunk(next, 0);
      T* d = following.data();
      const T first = d[0];
      std::memmove(d, d + 1, (following.size - 1) * sizeof(T));
      --following.size;
      // Already unique, and a chunk before the last held CHUNK elements, so there is room.
      Chunk* before = handles()[next - 1];
      before->data()[before->size++] = first;
    }
    --len_;
    if ((len_ & kMask) == 0) release_from(count_ - 1);
  }

  // Copies of the elements start..end-1; empty when end is not above start.
  std::vector<T> range(std::uint64_t start, std::uint64_t end) const {
    std::vector<T> out;
    if (end <= start) return out;
    if (end > len_) check_index(std::max(start, len_));
    out.reserve(static_cast<std::size_t>(end - start));
    append_range(start, end, out);
    return out;
  }

  // Appends copies of the elements start..end-1 to `out`. Requires start <= end <= len.
  void append_range(std::uint64_t start, std::uint64_t end, std::vector<T>& out) const {
    std::uint64_t i = start;
    while (i < end) {
      const Chunk* chunk = handles()[i >> kShift];
      const std::uint64_t from = i & kMask;
      const std::uint64_t to = std::min<std::uint64_t>(chunk->size, from + (end - i));
      out.insert(out.end(), chunk->data() + from, chunk->data() + to);
      i += to - from;
    }
  }

  // The elements start..end-1 as one contiguous span when they lie in one chunk; empty otherwise
  // (and for an empty range). Requires start <= end <= len.
  std::span<const T> contiguous(std::uint64_t start, std::uint64_t end) const {
    if (end <= start || ((start >> kShift) != ((end - 1) >> kShift))) return {};
    const Chunk* chunk = handles()[start >> kShift];
    return {chunk->data() + (start & kMask), static_cast<std::size_t>(end - start)};
  }

  // First index whose element fails `pred`, given that `pred` holds on a prefix; len if it
  // holds everywhere.
  template <class Pred>
  std::uint64_t partition_point(Pred pred) const {
    Chunk* const* chunks = handles();
    // Whole chunks first (by their last element), then inside the chunk found.
    std::uint32_t lo = 0;
    std::uint32_t n = count_;
    while (n > 0) {
      const std::uint32_t half = n / 2;
      const Chunk* mid = chunks[lo + half];
      if (pred(static_cast<const T&>(mid->data()[mid->size - 1]))) {
        lo += half + 1;
        n -= half + 1;
      } else {
        n = half;
      }
    }
    if (lo == count_) return len_;
    const Chunk* chunk = chunks[lo];
    const T* first = chunk->data();
    const T* found =
        std::partition_point(first, first + chunk->size, [&pred](const T& v) { return pred(v); });
    return (std::uint64_t{lo} << kShift) + static_cast<std::uint64_t>(found - first);
  }

  friend bool operator==(const Chunked& a, const Chunked& b) requires std::equality_comparable<T> {
    return a.len_ == b.len_ && std::ranges::equal(a.iter(), b.iter());
  }

  // Chunk structure, for tests and benchmarks.
  std::size_t chunk_count() const { return count_; }
  std::size_t chunk_len(std::size_t chunk) const { return handle(chunk)->size; }
  std::size_t chunk_capacity(std::size_t chunk) const { return handle(chunk)->capacity; }
  long chunk_use_count(std::size_t chunk) const {
    return static_cast<long>(std::atomic_ref<std::uint32_t>(handle(chunk)->refs).load());
  }
  bool shares_chunk_with(const Chunked& other, std::size_t chunk) const {
    return chunk < count_ && chunk < other.count_ && handles()[chunk] == other.handles()[chunk];
  }

 private:
  // The plain allocation functions already align as a chunk needs on the usual targets, while
  // the aligned ones take the allocator's slower aligned path on every copy on write; they serve
  // only where the plain ones would not align enough.
  static constexpr bool kPlainAllocation = alignof(Chunk) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__;

  static Chunk* fresh_chunk(std::uint32_t capacity) {
    const std::size_t bytes = sizeof(Chunk) + std::size_t{capacity} * sizeof(T);
    void* block = nullptr;
    if constexpr (kPlainAllocation) {
      block = ::operator new(bytes);
    } else {
      block = ::operator new (bytes, std::align_val_t{alignof(Chunk)});
    }
    return ::new (block) Chunk{1, 0, capacity};
  }
  static void free_chunk(Chunk* chunk) {
    if constexpr (kPlainAllocation) {
      ::operator delete(static_cast<void*>(chunk));
    } else {
      ::operator delete (static_cast<void*>(chunk), std::align_val_t{alignof(Chunk)});
    }
  }
  static void retain(Chunk* chunk) {
    std::atomic_ref<std::uint32_t>(chunk->refs).fetch_add(1, std::memory_order_relaxed);
  }
  static void release(Chunk* chunk) {
    if (std::atomic_ref<std::uint32_t>(chunk->refs).fetch_sub(1, std::memory_order_acq_rel) == 1)
      free_chunk(chunk);
  }

  // Room for `needed` elements: at least the first allocation, a power of two, at most CHUNK.
  static std::uint32_t grown_capacity(std::uint32_t needed) {
    return std::min<std::uint32_t>(static_cast<std::uint32_t>(CHUNK),
                                   std::max(kFirstCapacity, std::bit_ceil(needed)));
  }

  // Copy on write: chunk `c` is changed in place only when no other container holds it. It is
  // then also given room for `extra` more elements (never beyond CHUNK). A copy gets room for
  // what it needs; a chunk of this container alone that outgrows its room gets four times the
  // room, so that a chunk filled one element at a time is reallocated only a few times.
  Chunk& unique_chunk(std::uint32_t c, std::uint32_t extra) {
    Chunk*& h = handles()[c];
    const std::uint32_t needed = std::min<std::uint32_t>(h->size + extra, CHUNK);
    const bool shared = std::atomic_ref<std::uint32_t>(h->refs).load(std::memory_order_acquire) > 1;
    if (shared || needed > h->capacity) {
      const std::uint32_t room =
          shared ? grown_capacity(needed)
                 : std::min<std::uint32_t>(CHUNK, std::max(needed, 4 * h->capacity));
      Chunk* copy = fresh_chunk(room);
      std::memcpy(static_cast<void*>(copy->data()), h->data(), std::size_t{h->size} * sizeof(T));
      copy->size = h->size;
      release(h);
      h = copy;
    }
    return *h;
  }

  Chunk* const* handles() const {
    return heap_capacity_ != 0 ? storage_.heap : storage_.inline_handles;
  }
  Chunk** handles() { return heap_capacity_ != 0 ? storage_.heap : storage_.inline_handles; }

  void append_handle(Chunk* chunk) {
    const std::uint32_t capacity = heap_capacity_ != 0 ? heap_capacity_ : kInlineHandles;
    if (count_ == capacity) {
      const std::uint32_t grown = 2 * capacity;
      Chunk** moved = new Chunk*[grown];
      std::copy_n(handles(), count_, moved);
      if (heap_capacity_ != 0) delete[] storage_.heap;
      storage_.heap = moved;
      heap_capacity_ = grown;
    }
    handles()[count_++] = chunk;
  }

  // Releases the handles from `first` on.
  void release_from(std::uint32_t first) {
    Chunk** chunks = handles();
    for (std::uint32_t c = first; c < count_; ++c) release(chunks[c]);
    count_ = std::min(count_, first);
  }

  // Requires an empty container.
  void assign_handles(Chunk* const* chunks, std::uint32_t count, std::uint64_t len) {
    if (count > kInlineHandles) {
      storage_.heap = new Chunk*[count];
      heap_capacity_ = count;
    }
    Chunk** mine = handles();
    for (std::uint32_t c = 0; c < count; ++c) {
      retain(chunks[c]);
      mine[c] = chunks[c];
    }
    count_ = count;
    len_ = len;
  }

  void swap(Chunked& other) noexcept {
    // The inline handles are values; the heap array moves with its pointer.
    std::swap(storage_, other.storage_);
    std::swap(heap_capacity_, other.heap_capacity_);
    std::swap(count_, other.count_);
    std::swap(len_, other.len_);
  }

  Chunk* handle(std::size_t chunk) const {
    KRO_ASSERT(chunk < count_, "chunk index out of bounds");
    return handles()[chunk];
  }

  void check_index(std::uint64_t index) const {
    KRO_ASSERT(index < len_,
               fmt::format("index out of bounds: the len is {} but the index is {}", len_, index));
  }

  // The handles: inline while there are at most kInlineHandles (heap_capacity_ 0), else a heap
  // array of heap_capacity_ entries.
  union Storage {
    Chunk* inline_handles[kInlineHandles];
    Chunk** heap;
  };
  Storage storage_{};
  std::uint32_t heap_capacity_ = 0;
  std::uint32_t count_ = 0;
  std::uint64_t len_ = 0;
};

}  // namespace kro_exchange::chunked

namespace kro_exchange {
using chunked::CHUNK;
using chunked::Chunked;
}  // namespace kro_exchange
