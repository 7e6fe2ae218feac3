// Durations as the program reports them: milliseconds in double precision.
#pragma once

#include <chrono>

namespace exchange_schedule_bench {

// (seconds + nanoseconds / 1e9) * 1000, the whole seconds and the nanoseconds taken apart first
// so that long durations keep their nanoseconds.
double milliseconds(std::chrono::nanoseconds elapsed);

}  // namespace exchange_schedule_bench
