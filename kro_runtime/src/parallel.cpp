#include "kro_runtime/parallel.hpp"

#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "kro_runtime/log.hpp"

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

// Under the race detector: the scheduler library is not built for it, so the detector cannot
// see the library hand a task to another thread and would report every task's first reads. The
// same regions then run on plain threads, whose start and join it sees: what it checks is the
// project's own code, with the same ranges running at once.
#if defined(__SANITIZE_THREAD__)
constexpr bool kPlainThreads = true;
#else
constexpr bool kPlainThreads = false;
#endif

void chunks_on_plain_threads(std::size_t chunks, const std::function<void(std::size_t)>& chunk) {
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    const log::UnheldEvents unheld;
    for (std::size_t c; (c = next.fetch_add(1)) < chunks;) chunk(c);
  };
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < std::min(threads, chunks); ++t) helpers.emplace_back(work);
  work();
  for (std::thread& helper : helpers) helper.join();
}

}  // namespace

void set_thread_count(std::size_t count) {
  threads = count == 0 ? hardware_threads() : count;
  arena().reset();
  limit().reset();
  if (threads > 1 && !kPlainThreads) {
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
  grain = std::max<std::size_t>(grain, 1);
  if (threads <= 1 || n <= grain) {
    body(0, n);
    return;
  }
  const std::size_t chunks = (n + grain - 1) / grain;
  const auto chunk = [&](std::size_t c) {
    const log::UnheldEvents unheld;
    body(c * grain, std::min(n, (c + 1) * grain));
  };
  if (kPlainThreads) {
    chunks_on_plain_threads(chunks, chunk);
    return;
  }
  // Isolated: a thread waiting for this loop runs only this loop's ranges, so the loop is not
  // held up by a long branch it took up meanwhile.
  arena()->execute([&] {
    tbb::this_task_arena::isolate(
        [&] { tbb::parallel_for(std::size_t{0}, chunks, chunk, tbb::simple_partitioner()); });
  });
}

void parallel_invoke(const std::function<void()>& first, const std::function<void()>& second) {
  if (threads <= 1) {
    first();
    second();
    return;
  }
  // Either branch may be taken up by a thread that holds events for other work, so each runs
  // unheld.
  const auto unheld_first = [&] {
    const log::UnheldEvents unheld;
    first();
  };
  const auto unheld_second = [&] {
    const log::UnheldEvents unheld;
    second();
  };
  if (kPlainThreads) {
    std::thread other(unheld_second);
    unheld_first();
    other.join();
    return;
  }
  // Not isolated: a thread done with its branch helps the other branch's loops.
  arena()->execute([&] { tbb::parallel_invoke(unheld_first, unheld_second); });
}

std::size_t first_failure(std::size_t n, std::size_t grain,
                          const std::function<std::size_t(std::size_t, std::size_t)>& scan) {
  grain = std::max<std::size_t>(grain, 1);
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
