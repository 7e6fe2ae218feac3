// The report of a corpus comparison, as text or as a Markdown document for a CI comment: the two
// folders, files and settings that do not match, the summary, the worst slowdowns and the largest
// horizon growths, every phase's table (the one a two-file comparison prints, worst phase
// first), the phases on one side only and the failed checks.
//
//   summary
//     phases compared                12
//     phases only in base            1
//     horizons grown                 2, +37 cycles in total
//     ...
//     median time ratio (new/base)   1.012, 95% CI 0.981..1.046 (geometric mean over 12 phases,
//                                    10000 bootstrap resamples, seed 1)
#pragma once

#include <string>

#include "corpus_comparison.hpp"

namespace kro_compare {

// Up to this many phases are listed as the worst slowdowns and as the largest horizon growths.
inline constexpr std::size_t kWorstListed = 10;

std::string render_corpus_text(const CorpusComparison& corpus, const std::string& base_path,
                               const std::string& new_path);

std::string render_corpus_markdown(const CorpusComparison& corpus, const std::string& base_path,
                                   const std::string& new_path);

}  // namespace kro_compare
