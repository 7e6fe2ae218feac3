// kro-compare's history mode (`--history SET...`): reads and orders the sets, analyses them, writes
// the page when asked, prints the report and returns the exit status: 0, 1 when
// --fail-on-change-point finds the newest set starting a slowdown or horizon growth, 2 for input
// that cannot be used.
#pragma once

#include "compare_arguments.hpp"

namespace kro_compare {

int run_history(const CompareArguments& arguments);

}  // namespace kro_compare
