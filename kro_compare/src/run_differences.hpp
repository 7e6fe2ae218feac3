// What makes two results unlike although their phases still compare: settings of the run
// (snapshot, warmup, iterations, options, headroom budget) and the machine and build it ran on.
// The two-file and corpus comparisons name them, and so does a history between neighbouring sets.
//
//   for (const std::string& d : environment_differences(base, fresh)) ...  // cpuModel "A" -> "B"
#pragma once

#include <string>
#include <vector>

#include "results_file.hpp"

namespace kro_compare {

// Settings that differ, as "name base -> new": "iterations 5 -> 20".
std::vector<std::string> setting_differences(const ResultsFile& base, const ResultsFile& fresh);

// Where the runs were measured, when both record it and the CPU model, build type or (unless
// left out) source revision differ: "cpuModel \"A\" -> \"B\"" and the like. A history leaves the
// revision out: that it changes is the point of one.
std::vector<std::string> environment_differences(const ResultsFile& base, const ResultsFile& fresh,
                                                 bool with_revision = true);

}  // namespace kro_compare
