#include "ratio_plot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "kro_runtime/atomic_file.hpp"
#include "kro_runtime/filter_process.hpp"
#include "kro_runtime/printable.hpp"

namespace kro_compare {
namespace {

// A gnuplot string in single quotes, where only the quote itself needs doubling.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Labels are read from a data block in double quotes, which gnuplot cannot escape: a double quote
// in a name becomes a single one, and control characters a blank.
std::string label(const std::string& name, std::uint32_t phase) {
  std::string text = fmt::format("{}:{}", name, phase);
  for (char& c : text) {
    if (c == '"') c = '\'';
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return text;
}

// Names on the axis only while they can still be read.
constexpr std::size_t kMostLabels = 60;

}  // namespace

std::string ratio_plot_script(const CorpusComparison& corpus) {
  std::vector<const CorpusPhase*> phases;
  for (const CorpusPhase& entry : corpus.phases) {
    if (entry.ratio) phases.push_back(&entry);
  }
  std::ranges::stable_sort(phases, [](const CorpusPhase* x, const CorpusPhase* y) {
    return x->ratio->estimate < y->ratio->estimate;
  });

  std::string script;
  auto out = std::back_inserter(script);
  const std::size_t n = phases.size();
  const std::size_t width = std::clamp<std::size_t>(300 + 14 * n, 640, 1600);
  fmt::format_to(
      out, "set terminal svg size {},540 dynamic noenhanced font 'sans,11' background '#ffffff'\n",
      width);
  // No output file: the picture goes to gnuplot's standard output, so that no path is ever part
  // of the script and the file is written by kro-compare itself.
  script += "$ratios << EOD\n";
  for (std::size_t i = 0; i < n; ++i) {
    const CorpusPhase& entry = *phases[i];
    const FilePairComparison& pair = corpus.files[entry.file];
    fmt::format_to(out, "{} {:.9g} {:.9g} {:.9g} \"{}\"\n", i, entry.ratio->estimate,
                   entry.ratio->low, entry.ratio->high,
                   label(pair.name, pair.comparison.phases[entry.phase].phase));
  }
  script += "EOD\n";
  fmt::format_to(out, "set title {}\n",
                 quoted(fmt::format("scheduleCodegenMedianMs new/base per phase ({} phases), "
                                    "95% bootstrap intervals",
                                    n)));
  script +=
      "set logscale y 2\n"
      "set ylabel 'median time ratio new/base'\n"
      "set grid ytics\n"
      "set key below horizontal\n"
      "set xtics rotate by -60\n";
  fmt::format_to(out, "set xrange [-1:{}]\n", n);
  if (n > kMostLabels) script += "set xtics format ''\nset xlabel 'phases, fastest to slowest'\n";
  std::string plots =
      "'$ratios' using 1:2:3:4 with yerrorbars pointtype 7 pointsize 0.6 linecolor rgb '#1f77b4' "
      "title 'phase'";
  if (n <= kMostLabels)
    plots +=
        ", '' using 1:2:xticlabels(5) with points pointtype 7 pointsize 0.6 linecolor rgb "
        "'#1f77b4' notitle";
  plots += ", 1 with lines dashtype 2 linecolor rgb '#555555' title 'no change'";
  if (const auto& mean = corpus.summary.geometric_mean) {
    plots += fmt::format(
        ", {0:.9g} with lines linewidth 2 linecolor rgb '#d62728' title 'geometric mean {0:.3f} "
        "(95% CI {1:.3f}..{2:.3f})', {1:.9g} with lines dashtype 3 linecolor rgb '#d62728' "
        "notitle, {2:.9g} with lines dashtype 3 linecolor rgb '#d62728' notitle",
        mean->estimate, mean->low, mean->high);
  }
  if (n == 0)
    script +=
        "set label 'no phase has a ratio' at graph 0.5, graph 0.5 center\nset yrange [0.5:2]\n";
  fmt::format_to(out, "plot {}\n", plots);
  script += "unset output\n";
  return script;
}

std::expected<kro_runtime::AtomicFile, std::string> draw_ratio_plot(const CorpusComparison& corpus,
                                                                    const std::string& path) {
  const auto fail = [&](std::string why) -> std::expected<kro_runtime::AtomicFile, std::string> {
    return std::unexpected(fmt::format("{}: {}", kro_runtime::printable(path), why));
  };
  // Created first, so that a path that cannot be written is refused before gnuplot runs, with
  // the operating system's reason; written and renamed only once the picture is complete.
  auto file = kro_runtime::AtomicFile::create(path);
  if (!file) return fail("cannot write: " + file.error().os_error());
  const auto svg = kro_runtime::run_filter({"gnuplot"}, ratio_plot_script(corpus));
  if (!svg) {
    if (svg.error().not_found) return fail("cannot run gnuplot (install Debian's gnuplot-nox)");
    return fail("cannot run gnuplot: " + svg.error().what);
  }
  // gnuplot ends with status 0 after many failures, so the picture itself must be whole.
  const std::string_view picture = svg->output;
  std::string_view ending = picture;
  while (!ending.empty() && (ending.back() == '\n' || ending.back() == ' '))
    ending.remove_suffix(1);
  const bool whole = picture.find("<svg") != std::string_view::npos && ending.ends_with("</svg>");
  if (svg->status != 0 || !whole) {
    return fail(svg->status != 0
                    ? fmt::format("gnuplot failed (exit status {})", svg->status)
                    : fmt::format("gnuplot drew no whole picture ({} bytes, exit status 0)",
                                  picture.size()));
  }
  file->write(picture);
  if (auto done = file->finish(); !done) {
    return fail(fmt::format("cannot write: {}", done.error().os_error()));
  }
  return std::move(*file);
}

std::expected<void, std::string> publish_ratio_plot(kro_runtime::AtomicFile& plot) {
  if (auto done = plot.publish(); !done) {
    return std::unexpected(fmt::format("{}: cannot write: {}", kro_runtime::printable(plot.path()),
                                       done.error().os_error()));
  }
  return {};
}

}  // namespace kro_compare
