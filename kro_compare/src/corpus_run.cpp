#include "corpus_run.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "corpus_comparison.hpp"
#include "corpus_report.hpp"
#include "kro_runtime/os_error.hpp"
#include "kro_runtime/output_paths.hpp"
#include "kro_runtime/printable.hpp"
#include "ratio_plot.hpp"

namespace kro_compare {
namespace {

bool is_folder(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::is_directory(path, ignored);
}

int input_error(const std::string& message) {
  fmt::print(stderr, "kro-compare: {}\n", message);
  return kUsageErrorStatus;
}

// --plot may not replace an input: BASE, NEW, or any file of an input folder; nor add a results
// file to an input folder.
std::optional<kro_runtime::PathClash> plot_clash(const CompareArguments& arguments) {
  std::vector<kro_runtime::NamedPath> inputs = {{"BASE", arguments.base}, {"NEW", arguments.fresh}};
  for (const auto& [side, folder] :
       {std::pair{"BASE", arguments.base}, std::pair{"NEW", arguments.fresh}}) {
    if (!is_folder(folder)) continue;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
      inputs.push_back(
          {fmt::format("{} file {}", side, it->path().filename().string()), it->path().string()});
    }
  }
  const kro_runtime::NamedPath outputs[] = {{"--plot", arguments.plot}};
  if (auto clash = kro_runtime::output_path_clash(inputs, outputs)) return clash;
  // Nor add a file that the next comparison of the folder would read as results.
  const std::filesystem::path plot(arguments.plot);
  const std::string name = plot.filename().string();
  if (!name.ends_with(".json") && !name.ends_with(".json.gz")) return std::nullopt;
  std::error_code error;
  const std::filesystem::path parent = plot.has_parent_path() ? plot.parent_path() : ".";
  for (const auto& [side, folder] :
       {std::pair{"BASE", arguments.base}, std::pair{"NEW", arguments.fresh}}) {
    if (is_folder(folder) && std::filesystem::equivalent(parent, folder, error)) {
      return kro_runtime::PathClash{
          "--plot", fmt::format("{} is named like results, in the {} folder, whose next "
                                "comparison would read it",
                                name, side)};
    }
  }
  return std::nullopt;
}

}  // namespace

bool wants_corpus_report(const CompareArguments& arguments) {
  return is_folder(arguments.base) || is_folder(arguments.fresh) || arguments.markdown ||
         !arguments.plot.empty();
}

int run_corpus_comparison(const CompareArguments& arguments) {
  if (!arguments.plot.empty()) {
    if (const auto clash = plot_clash(arguments)) {
      return input_error(
          fmt::format("{}: {}", clash->output, kro_runtime::printable(clash->problem)));
    }
  }
  std::vector<NamedResults> base;
  std::vector<NamedResults> fresh;
  const bool folders = is_folder(arguments.base);
  if (folders != is_folder(arguments.fresh)) {
    // A path that cannot be read is the thing to mend, not the kinds of the two.
    const std::string& other = folders ? arguments.fresh : arguments.base;
    if (auto unread = read_results_file(other, arguments.limits); !unread) {
      return input_error(unread.error());
    }
    return input_error(
        fmt::format("{}: {} is a folder and the other is not: compare two files "
                    "or two folders",
                    kro_runtime::printable(folders ? arguments.fresh : arguments.base),
                    kro_runtime::printable(folders ? arguments.base : arguments.fresh)));
  }
  if (folders) {
    auto read_base = read_results_folder(arguments.base, arguments.limits);
    if (!read_base) return input_error(read_base.error());
    auto read_new = read_results_folder(arguments.fresh, arguments.limits);
    if (!read_new) return input_error(read_new.error());
    base = std::move(*read_base);
    fresh = std::move(*read_new);
  } else {
    auto read_base = read_results_file(arguments.base, arguments.limits);
    if (!read_base) return input_error(read_base.error());
    auto read_new = read_results_file(arguments.fresh, arguments.limits);
    if (!read_new) return input_error(read_new.error());
    // Two files are one pair, whatever their names.
    const std::string name = std::filesystem::path(arguments.base).filename();
    base.push_back({name, std::move(*read_base)});
    fresh.push_back({name, std::move(*read_new)});
  }

  const CorpusComparison corpus =
      compare_corpus(std::move(base), std::move(fresh), arguments.options);
  // The plot is drawn first (an error then comes before any report) and put at its path only
  // after the report went out, so that a failed run replaces nothing.
  std::optional<kro_runtime::AtomicFile> plot;
  if (!arguments.plot.empty() && corpus.summary.phases_compared == 0) {
    // An empty axis says nothing: the file is left as it was.
    fmt::print(stderr, "kro-compare: no phase was compared, so no plot is drawn\n");
  } else if (!arguments.plot.empty()) {
    auto drawn = draw_ratio_plot(corpus, arguments.plot);
    if (!drawn) return input_error(drawn.error());
    plot.emplace(std::move(*drawn));
  }
  const std::string report = arguments.markdown
                                 ? render_corpus_markdown(corpus, arguments.base, arguments.fresh)
                                 : render_corpus_text(corpus, arguments.base, arguments.fresh);
  std::fwrite(report.data(), 1, report.size(), stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    return input_error("write standard output: " + kro_runtime::os_error_text(errno));
  }
  if (plot) {
    if (auto published = publish_ratio_plot(*plot); !published) {
      return input_error(published.error());
    }
  }
  return corpus.failures.empty() ? 0 : kCheckFailedStatus;
}

}  // namespace kro_compare
