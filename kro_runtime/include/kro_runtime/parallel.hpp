// Work that may run on several threads without changing what it computes. The process chooses
// a thread count once; with one thread (the default) every region runs inline on the caller, in
// index order, and no thread is ever started. Bodies write only to slots of their own indices,
// so every result is the same for every thread count.
//
//   kro_runtime::set_thread_count(arguments.threads);  // once, before any region
//   kro_runtime::parallel_for(tiles, 16, [&](std::size_t begin, std::size_t end) {
//     for (std::size_t t = begin; t < end; ++t) results[t] = check(t);
//   });
#pragma once

#include <cstddef>
#include <functional>

namespace kro_runtime {

// Threads the parallel regions may use; 0 asks for one per hardware thread. Call it from the
// main thread before the first region.
void set_thread_count(std::size_t threads);

// The count in effect (at least 1).
std::size_t thread_count();

// Threads of this machine, as the scheduler library counts them.
std::size_t hardware_threads();

// Calls `body(begin, end)` on disjoint ranges that cover [0, n): with several threads, ranges of
// `grain` indices from 0 on (the last may be shorter); with one thread, the single range [0, n). Ranges run in no fixed order, so a body emits no log events.
void parallel_for(std::size_t n, std::size_t grain,
                  const std::function<void(std::size_t, std::size_t)>& body);

// Runs both, perhaps at once, and returns when both have. Each starts with its thread's log
// events written as they come; a branch run ahead of its turn holds them itself
// (log::HeldEvents).
void parallel_invoke(const std::function<void()>& first, const std::function<void()>& second);

// The first failing index of [0, n), or n. `scan(begin, end)` checks its range in order and
// returns its first failing index, or `end`. With several threads, ranges wholly past a failure
// already found are skipped; the result is the same for every thread count.
std::size_t first_failure(std::size_t n, std::size_t grain,
                          const std::function<std::size_t(std::size_t, std::size_t)>& scan);

}  // namespace kro_runtime
