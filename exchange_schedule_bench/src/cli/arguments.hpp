// The command line of `kro-tests`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace exchange_schedule_bench {

struct Arguments {
  std::string snapshot;               // as the user wrote it
  std::vector<std::uint32_t> phases;  // in command-line order; empty selects every phase
  std::size_t warmup = 0;
  std::size_t iterations = 1;
  bool first_iteration_only = false;
  bool select_widths = false;
  bool replay_cache = false;
  std::uint32_t relocate_by = 0;
  std::optional<std::size_t> dump_tile;
  // Optional outputs: the schedule timeline (trace-event JSON) and the results as JSON.
  std::optional<std::string> timeline;
  std::optional<std::string> json;
  // --min-time: timed runs continue until their scheduling time reaches this many seconds.
  std::optional<double> min_time_seconds;
  // Optional exports of the results: CSV rows and a Markdown table.
  std::optional<std::string> csv;
  std::optional<std::string> markdown;
  // --headroom: candidate orders the headroom search may materialise per phase, and its seed.
  std::optional<std::size_t> headroom;
  std::uint64_t headroom_seed = 0;
  // --explain: after each phase's report line, the chain of transfers that sets its horizon.
  bool explain = false;
  // --threads: threads the parallel regions may use, as given (0 is one per hardware thread);
  // absent runs on the calling thread alone, as --threads 1 does.
  std::optional<std::size_t> threads;
};

// The version `--version` prints and the JSON outputs record.
inline constexpr const char* kProgramVersion = "0.1.0";

// The most --threads accepts: far above any machine's cores, far below what would exhaust one.
inline constexpr std::size_t kMaxThreads = 1024;

// Exit status of every argument error.
inline constexpr int kArgumentErrorStatus = 2;

// Parses the process arguments. For --help and --version, and for argument errors, the text is
// already printed (help and version on standard output, errors on standard error) and the result
// is the exit status: 0 or `kArgumentErrorStatus`.
std::expected<Arguments, int> parse_arguments(int argc, const char* const* argv);

}  // namespace exchange_schedule_bench
