// The text kro-compare prints: the two runs, the settings and environment that differ, one table
// per phase present on both sides, the phases present on one side only, and the failed checks.
//
//   phase 3
//     field                                base               new  change
//     horizonCycles                         373               380  +7 (+1.9%)
//     lowerBoundGapCycles                   303               310  +7 (+2.3%)
//     rowWords                               47                47  0
//     rowFingerprint           cdb12b74e51efc35  0786222c4e1917c5  changed
//     scheduleCodegenMedianMs             1.234             1.100  -10.9%  faster (p=0.00794,
//                                                                   exact U test, 5 vs 5 runs)
//     validationMedianMs                  0.210             0.208  -1.0%  no significant change
//                                                                   (p=0.548, ...)
#pragma once

#include <string>

#include "comparison.hpp"
#include "results_file.hpp"

namespace kro_compare {

std::string render_comparison(const Comparison& comparison, const std::string& base_path,
                              const ResultsFile& base, const std::string& new_path,
                              const ResultsFile& fresh);

// A time or ratio with three decimals, as the report line prints times; beyond 10^15, where
// that would be a column of hundreds of digits, in scientific notation ("1.000e+308").
std::string figure_text(double value);

// A relative change in percent with one decimal and its sign ("+12.5%"); from 10^15 percent on,
// in scientific notation ("+1.000e+300%").
std::string percent_text(double percent);

// The verdict column of the speed row, such as "slower (p=0.0079, exact U test, 5 vs 5 runs)".
std::string speed_verdict_text(const SpeedComparison& speed);

}  // namespace kro_compare
