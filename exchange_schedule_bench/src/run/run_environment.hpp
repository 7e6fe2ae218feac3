// Where and with what a run was measured, recorded in the results so that numbers from different
// machines, builds or revisions are not compared as if they were alike.
//
//   const RunEnvironment environment = capture_run_environment();   // at start-up
//   environment.cpu_model;   // "AMD EPYC 7B13", from /proc/cpuinfo
#pragma once

#include <array>
#include <optional>
#include <string>

namespace exchange_schedule_bench {

struct RunEnvironment {
  std::string host_name;
  std::string cpu_model;  // "unknown" when the system does not name it
  unsigned logical_cores = 0;
  std::string kernel_release;
  std::string compiler;          // "g++", "clang++"
  std::string compiler_version;  // "12.2.0"
  std::string build_type;        // CMake's build type, "+sanitize" with the sanitizers
  std::string source_revision;   // see source_revision.hpp
  std::string start_time_utc;    // "2026-12-12T23:04:05Z"
  // The system's load averages over 1, 5 and 15 minutes; absent when they cannot be read.
  std::optional<std::array<double, 3>> load_average;
};

// Reads everything now: the start time and load average are those of this moment.
RunEnvironment capture_run_environment();

}  // namespace exchange_schedule_bench
