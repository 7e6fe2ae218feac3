// The progress line of a long phase on a terminal: "phase 3: timed run 7 of 20, 4.2 s", rewritten
// in place on standard error while the phase runs and erased before its report line or any other
// output of the phase.
//
// Nothing is written unless the line is enabled (standard error is a terminal and log lines are
// not being written between the runs) and the phase has been running for a second; updates come
// between runs, outside the timed regions, and at most ten times a second.
//
//   ProgressLine progress(stderr, ProgressLine::wanted(), phase, Clock::now());
//   progress.update("timed run", k, iterations, Clock::now());   // before each run
//   // "phase 3: timed run 7, 4.2 s" when the count is not known in advance
//   progress.clear();                                             // before printing
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

namespace exchange_schedule_bench {

class ProgressLine {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::milliseconds kQuietPeriod{1000};
  static constexpr std::chrono::milliseconds kUpdateInterval{100};

  // Whether this process should show progress: standard error is a terminal, and no log
  // subscriber writes to standard output between runs (which would tear the line apart).
  static bool wanted();

  ProgressLine(std::FILE* out, bool enabled, std::uint32_t phase, Clock::time_point start)
      : out_(out), enabled_(enabled), phase_(phase), start_(start) {}
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  // A phase that ends early (a failure) leaves no line behind either.
  ~ProgressLine() { clear(); }

  // Shows run `k` of `n` of the `stage` ("warm-up run", "timed run") about to start; without `n`
  // (a --min-time budget) just run `k`.
  void update(std::string_view stage, std::size_t k, std::optional<std::size_t> n,
              Clock::time_point now);

  // Erases the line, if one is shown.
  void clear();

 private:
  std::FILE* out_;
  bool enabled_;
  std::uint32_t phase_;
  Clock::time_point start_;
  Clock::time_point last_update_{};
  std::size_t shown_width_ = 0;  // 0: no line on the terminal
};

}  // namespace exchange_schedule_bench
