// `kro-compare --plot FILE.svg`: draws every compared phase's median-time ratio (new / base) with
// its 95% bootstrap interval, sorted from the fastest to the slowest, on a logarithmic axis, with
// the line of no change and the corpus' geometric mean with its interval. gnuplot (Debian's
// gnuplot-nox) draws it to its standard output, never given the path; kro-compare checks that the
// picture is whole and writes it like every other output file (kro_runtime/atomic_file.hpp), so a
// failed plot leaves FILE.svg as it was.
//
//   auto plot = draw_ratio_plot(corpus, "ratios.svg");   // complete, not yet at its path
//   if (!plot) report(plot.error());
//   ... the report written ...
//   if (auto done = publish_ratio_plot(*plot); !done) report(done.error());
#pragma once

#include <expected>
#include <string>

#include "corpus_comparison.hpp"
#include "kro_runtime/atomic_file.hpp"

namespace kro_compare {

// The gnuplot script that draws `corpus` as SVG on standard output.
std::string ratio_plot_script(const CorpusComparison& corpus);

// Runs gnuplot on the script and writes the picture into the file for `path`, finished but not
// yet at its path. The error names the path and what went wrong.
std::expected<kro_runtime::AtomicFile, std::string> draw_ratio_plot(const CorpusComparison& corpus,
                                                                    const std::string& path);

// Puts the finished picture at its path.
std::expected<void, std::string> publish_ratio_plot(kro_runtime::AtomicFile& plot);

}  // namespace kro_compare
