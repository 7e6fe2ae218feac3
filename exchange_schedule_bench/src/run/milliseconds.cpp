/*
 * Converts a nanosecond count by way of whole seconds and a remainder.
 */
#include "run/milliseconds.hpp"

namespace exchange_schedule_bench {

double milliseconds(std::chrono::nanoseconds elapsed) {
  const auto nanoseconds = elapsed.count();
  // 1'500'000'000 ns splits into 1 s and 500'000'000 ns, giving (1 + 0.5) * 1000 = 1500 ms.
  const auto seconds = nanoseconds / 1'000'000'000;
  const auto fraction = nanoseconds % 1'000'000'000;
  return (static_cast<double>(seconds) + static_cast<double>(fraction) / 1e9) * 1000.0;
}

}  // namespace exchange_schedule_bench
