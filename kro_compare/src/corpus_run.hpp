// kro-compare's corpus mode: two folders of results, or two files when --format markdown or
// --plot asks for the corpus report (a corpus of that one pair, matched whatever the names).
// Reads both sides, compares, draws the plot when asked, prints the report and returns the exit
// status.
#pragma once

#include "compare_arguments.hpp"

namespace kro_compare {

// Whether these arguments take the corpus mode rather than the two-file comparison.
bool wants_corpus_report(const CompareArguments& arguments);

int run_corpus_comparison(const CompareArguments& arguments);

}  // namespace kro_compare
