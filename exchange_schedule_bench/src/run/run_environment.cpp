/*
 * Gathers the machine, build and moment of a run from /proc/cpuinfo, system calls and compiler
 * macros. Readers that can fail fall back to "unknown", 0 cores or an absent load average, so
 * capturing reports no error to the caller.
 */
#include "run/run_environment.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string_view>

#include "run/source_revision.hpp"

#ifndef KRO_BUILD_TYPE
#define KRO_BUILD_TYPE ""
#endif

namespace exchange_schedule_bench {
namespace {

std::string cpu_model() {
  // x86 and most ARM kernels name the model in "model name"; others do not name it at all.
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    // The first entry with a non-blank model wins; the entries of further processors are not read.
    if (!line.starts_with("model name")) continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const auto start = line.find_first_not_of(" \t", colon + 1);
    if (start != std::string::npos) return line.substr(start);
  }
  return "unknown";
}

std::string host_name() {
  char name[256] = {};
  // The array starts zeroed and its last byte is withheld from the call, so the name ends in a
  // null even when it is cut short.
  if (::gethostname(name, sizeof name - 1) != 0) return "unknown";
  return name;
}

std::string kernel_release() {
  utsname system{};
  if (::uname(&system) != 0) return "unknown";
  return system.release;
}

std::string build_type() {
  std::string type = std::string_view(KRO_BUILD_TYPE).empty() ? "none" : KRO_BUILD_TYPE;
#if defined(__SANITIZE_ADDRESS__)
  type += "+sanitize";
#endif
  return type;
}

std::string utc_now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", utc);
}

}  // namespace

RunEnvironment capture_run_environment() {
  RunEnvironment environment;
  environment.start_time_utc = utc_now();
  std::array<double, 3> load{};
  // getloadavg returns how many samples it got; fewer than three, or -1, leaves the field absent.
  if (::getloadavg(load.data(), 3) == 3) environment.load_average = load;
  environment.host_name = host_name();
  environment.cpu_model = cpu_model();
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure, which the cast would turn into a huge count.
  environment.logical_cores = cores > 0 ? static_cast<unsigned>(cores) : 0;
  environment.kernel_release = kernel_release();
#if defined(__clang__)
  // Clang defines __GNUC__ too, so its branch must come before the g++ one.
  environment.compiler = "clang++";
  environment.compiler_version =
      fmt::format("{}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  environment.compiler = "g++";
  environment.compiler_version =
      fmt::format("{}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  environment.compiler = "unknown";
  environment.compiler_version = "unknown";
#endif
  environment.build_type = build_type();
  environment.source_revision = source_revision();
  return environment;
}

}  // namespace exchange_schedule_bench
