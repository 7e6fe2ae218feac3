// The report of a history (`kro-compare --history`), as text or as a Markdown document: the sets
// in order with their revisions and start times, the sets whose machine or settings differ from
// the set before (a change of machine is the most common false step), the change points worst
// first, the phases without one, the phases missing from some sets, how change points were found,
// and the failed check of --fail-on-change-point.
//
//   change points, worst first
//     phase    series                   from set       revisions  before  after   change  p
//     phase 3  horizonCycles            4 results/d4   c3 -> d4   373     380     +1.9%   exact
//     phase 3  scheduleCodegenMedianMs  7 results/g7   f6 -> g7   10.002  11.210  +12.1%  0.005
#pragma once

#include <string>

#include "history.hpp"

namespace kro_compare {

std::string render_history_text(const History& history);

std::string render_history_markdown(const History& history);

// "E-divisive means on the runs of each set, 199 permutations per test, alpha 0.05, seed 1; a
// timing change point counts when the segment medians differ by more than 5%; horizons,
// remaining gaps and fingerprints count every change"
std::string history_method(const History& history);

// "4 results/d4"
std::string set_label(const History& history, std::size_t set);

}  // namespace kro_compare
