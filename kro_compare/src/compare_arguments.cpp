#include "compare_arguments.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "kro_runtime/decimal_argument.hpp"

namespace kro_compare {
namespace {

using kro_runtime::decimal;
using kro_runtime::decimal_validator;

}  // namespace

std::expected<CompareArguments, int> parse_compare_arguments(int argc, const char* const* argv) {
  CLI::App app{
      "Compare two kro-tests --json results phase by phase: schedule horizon, lower-bound gap, "
      "program size and fingerprint, and the median schedule/codegen and validation times with a "
      "Mann-Whitney U test on the per-run times. Two folders of results are compared file by file "
      "(matched by name), with a summary over the corpus",
      "kro-compare"};
  app.set_version_flag("-V,--version", "kro-compare 0.1.0");

  CompareArguments arguments;
  std::string slowdown;
  std::string alpha = "0.05";
  app.add_option("BASE", arguments.base,
                 "Results of the reference run (kro-tests --json), or a folder of them")
      ->required()
      ->type_name("");
  app.add_option("NEW", arguments.fresh,
                 "Results of the run to judge (kro-tests --json), or a folder of them")
      ->required()
      ->type_name("");
  app.add_flag("--fail-on-horizon-growth", arguments.options.fail_on_horizon_growth,
               "Exit with status 1 when a phase's horizonCycles grows");
  app.add_flag("--fail-on-fingerprint-change", arguments.options.fail_on_fingerprint_change,
               "Exit with status 1 when a phase's rowFingerprint changes");
  app.add_option("--fail-on-slowdown", slowdown,
                 "Exit with status 1 when a phase's median schedule/codegen time grows by more "
                 "than PERCENT percent and the U test finds the new runs significantly slower")
      ->type_name("PERCENT")
      ->check(decimal_validator([](double v) { return v >= 0; }, "of at least 0"));
  app.add_option("--alpha", alpha,
                 "Significance level of the U test: a p value below it is significant")
      ->type_name("ALPHA")
      ->capture_default_str()
      ->check(decimal_validator([](double v) { return v > 0 && v < 1; }, "between 0 and 1"));
  std::string format = "text";
  app.add_option("--format", format,
                 "text, or markdown: the corpus report as a Markdown document (for a CI comment)")
      ->type_name("FORMAT")
      ->capture_default_str()
      ->check(CLI::IsMember({"text", "markdown"}));
  app.add_option("--plot", arguments.plot,
                 "Draw every phase's median-time ratio new/base with its 95% bootstrap interval "
                 "into this SVG file (with gnuplot)")
      ->type_name("FILE.svg")
      ->check([](const std::string& path) {
        return path.empty() ? std::string("--plot needs a file name") : std::string();
      });
  for (CLI::Option* option : app.get_options()) {
    if (option->get_name() == "--help" || option->get_name() == "--version") continue;
    option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int status = app.exit(error);
    return std::unexpected(status == 0 ? 0 : kUsageErrorStatus);
  }
  if (!slowdown.empty()) arguments.options.fail_on_slowdown_percent = *decimal<double>(slowdown);
  arguments.options.alpha = *decimal<double>(alpha);
  arguments.markdown = format == "markdown";
  return arguments;
}

}  // namespace kro_compare
