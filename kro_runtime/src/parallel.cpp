#include "kro_runtime/parallel.hpp"

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <memory>

namespace kro_runtime {
namespace {

std::size_t threads = 1;
// Made only for more than one thread, so a one-thread process never starts the scheduler.
std::unique_ptr<tbb::task_arena>& arena() {
  static std::unique_ptr<tbb::task_arena> instance;
  return instance;
}
// The scheduler's own limit follows the count asked for, also above the machine's threads
// (where it would otherwise cap the workers and say so on standard error).
std::unique_ptr<tbb::global_control>& limit() {
  static std::unique_ptr<tbb::global_control> instance;
  return instance;
}

}  // namespace

void set_thread_count(std::size_t count) {
  threads = count == 0 ? hardware_threads() : count;
  arena().reset();
  limit().reset();
  if (threads > 1) {
    limit() = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                    threads);
    arena() = std::make_unique<tbb::task_arena>(static_cast<int>(threads));
  }
}

std::size_t thread_count() { return threads; }

std::size_t hardware_threads() {
  return static_cast<std::size_t>(std::max(1, tbb::info::default_concurrency()));
}

void parallel_for(std::size_t n, std::size_t grain,
                  const std::function<void(std::size_t, std::size_t)>& body) {
  if (n == 0) return;
  if (threads <= 1 || n <= grain) {
    body(0, n);
    return;
  }
  // Isolated: a thread waiting for this loop runs only this loop's ranges, never unrelated work
  // whose thread-local state (held log events, scratch lists) would then be its own.
  arena()->execute([&] {
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(
          tbb::blocked_range<std::size_t>(0, n, std::max<std::size_t>(grain, 1)),
          [&](const tbb::blocked_range<std::size_t>& range) { body(range.begin(), range.end()); },
          tbb::simple_partitioner());
    });
  });
}

void parallel_invoke(const std::function<void()>& first, const std::function<void()>& second) {
  if (threads <= 1) {
    first();
    second();
    return;
  }
  arena()->execute(
      [&] { tbb::this_task_arena::isolate([&] { tbb::parallel_invoke(first, second); }); });
}

std::size_t first_failure(std::size_t n, std::size_t grain,
                          const std::function<std::size_t(std::size_t, std::size_t)>& scan) {
  if (threads <= 1 || n <= grain) return n == 0 ? 0 : scan(0, n);
  std::atomic<std::size_t> lowest{n};
  parallel_for(n, grain, [&](std::size_t begin, std::size_t end) {
    if (begin >= lowest.load(std::memory_order_relaxed)) return;
    const std::size_t failed = scan(begin, end);
    if (failed == end) return;
    std::size_t seen = lowest.load(std::memory_order_relaxed);
    while (failed < seen && !lowest.compare_exchange_weak(seen, failed)) {
    }
  });
  return lowest.load();
}

}  // namespace kro_runtime
