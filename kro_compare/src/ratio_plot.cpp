#include "ratio_plot.hpp"

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "kro_runtime/os_error.hpp"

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

std::string ratio_plot_script(const CorpusComparison& corpus, const std::string& output) {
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
  fmt::format_to(out, "set output {}\n", quoted(output));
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
  script += "set output\n";
  return script;
}

std::expected<void, std::string> write_ratio_plot(const CorpusComparison& corpus,
                                                  const std::string& path) {
  const std::string temporary = fmt::format("{}.{}.tmp", path, ::getpid());
  const std::string script = ratio_plot_script(corpus, temporary);
  const auto fail = [&](std::string why) -> std::expected<void, std::string> {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return std::unexpected(fmt::format("{}: {}", path, why));
  };

  // The file is created here first, so that a path that cannot be written gets the operating
  // system's reason, and gnuplot never falls back to writing the picture to standard output
  // (which goes nowhere anyway).
  std::FILE* probe = std::fopen(temporary.c_str(), "wx");
  if (probe == nullptr) return fail("cannot write: " + kro_runtime::os_error_text(errno));
  std::fclose(probe);

  // A gnuplot that stops early must not take kro-compare down with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  std::FILE* gnuplot = ::popen("exec gnuplot >/dev/null", "w");
  if (gnuplot == nullptr) return fail("cannot run gnuplot: " + kro_runtime::os_error_text(errno));
  const bool written = std::fwrite(script.data(), 1, script.size(), gnuplot) == script.size();
  const int status = ::pclose(gnuplot);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) {
    return fail("cannot run gnuplot (install Debian's gnuplot-nox)");
  }
  std::error_code size_error;
  const auto size = std::filesystem::file_size(temporary, size_error);
  if (!written || WEXITSTATUS(status) != 0 || size_error || size == 0) {
    return fail(fmt::format("gnuplot failed (exit status {})", WEXITSTATUS(status)));
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    return fail("cannot write: " + kro_runtime::os_error_text(errno));
  }
  return {};
}

}  // namespace kro_compare
