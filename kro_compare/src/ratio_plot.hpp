// `kro-compare --plot FILE.svg`: draws every compared phase's median-time ratio (new / base) with
// its 95% bootstrap interval, sorted from the fastest to the slowest, on a logarithmic axis, with
// the line of no change and the corpus' geometric mean with its interval. gnuplot (Debian's
// gnuplot-nox) draws it to its standard output, never given the path; kro-compare checks that the
// picture is whole and writes it like every other output file (kro_runtime/atomic_file.hpp), so a
// failed plot leaves FILE.svg as it was.
//
//   if (auto done = write_ratio_plot(corpus, "ratios.svg"); !done) report(done.error());
#pragma once

#include <expected>
#include <string>

#include "corpus_comparison.hpp"

namespace kro_compare {

// The gnuplot script that draws `corpus` as SVG on standard output.
std::string ratio_plot_script(const CorpusComparison& corpus);

// Runs gnuplot on the script. The error names the path and what went wrong.
std::expected<void, std::string> write_ratio_plot(const CorpusComparison& corpus,
                                                  const std::string& path);

}  // namespace kro_compare
