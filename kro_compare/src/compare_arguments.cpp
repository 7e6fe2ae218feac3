/*
 * Builds the CompareArguments of one run from argv with CLI11. A first look through argv for
 * --history decides which positional arguments are registered and how options are tied to the
 * mode, so it has to come before the registrations. Numeric and choice options are read as text
 * into local strings that CLI11 holds by reference, checked by validators during the parse, and
 * converted only once the parse has succeeded. The conversions therefore dereference their results
 * without testing them. Whatever ends the parse early leaves as an exit status instead of
 * arguments.
 */
#include "compare_arguments.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

#include "kro_runtime/decimal_argument.hpp"
#include "kro_runtime/parse_exit.hpp"

namespace kro_compare {
namespace {

using kro_runtime::decimal;

// A number in the usual forms: 0.05, .05, 5e-2, 5E-2 (no hexadecimal, infinity or NaN).
std::optional<double> number(std::string_view text) {
  // std::from_chars would also take "inf" and "nan", so the characters are filtered first. The
  // filter alone does not make a number: "+0.5" passes it, but from_chars accepts a plus sign only
  // in the exponent and fails.
  if (text.empty() || text.find_first_not_of("0123456789.eE+-") != std::string_view::npos) {
    return std::nullopt;
  }
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that does not fit and still reports success: "0.05.1"
  // gives 0.05 with ".1" left over, so the end must be checked too. A value such as 1e999 comes
  // back as an out-of-range error.
  if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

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
  // The positional arguments are BASE and NEW, or with --history (before any "--") every SET.
  for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i) {
    // The positional arguments must be registered before CLI11 parses, yet which ones apply
    // depends on this flag, hence the scan by hand. After "--" the same text would be a positional
    // argument, so the scan stops there.
    if (std::string_view(argv[i]) == "--history") arguments.history = true;
  }
  // Stays empty unless the option is given, which is how the code after the parse tells "no limit"
  // from a limit of 0 percent.
  std::string slowdown;
  std::string alpha = "0.05";
  if (arguments.history) {
    app.add_option("SET", arguments.sets,
                   "With --history: a results file of one revision, or a folder of them")
        ->required()
        ->type_name("");
  } else {
    app.add_option("BASE", arguments.base,
                   "Results of the reference run (kro-tests --json), or a folder of them")
        ->required()
        ->type_name("");
    app.add_option("NEW", arguments.fresh,
                   "Results of the run to judge (kro-tests --json), or a folder of them")
        ->required()
        ->type_name("");
  }
  CLI::Option* history =
      app.add_flag("--history", arguments.history,
                   "Follow every phase over the SETs given as the positional arguments (results "
                   "files, or folders of them, one per revision) and report its change points, "
                   "found by E-divisive means with a permutation test at --alpha");
  // The scan has already settled the mode, so the dependency is added only where it can fail:
  // without --history, giving one of these options is a parse error.
  const auto history_only = [&](CLI::Option* option) {
    if (!arguments.history) option->needs(history);
    return option;
  };
  // The mirror case: under --history these options stay registered but are refused, so the user is
  // told of the conflict rather than of an unknown option.
  const auto not_history = [&](CLI::Option* option) {
    if (arguments.history) option->excludes(history);
    return option;
  };
  // The gates from here to --fail-on-slowdown judge one base against one new run. A history has
  // its own gate, --fail-on-change-point.
  not_history(app.add_flag("--fail-on-horizon-growth", arguments.options.fail_on_horizon_growth,
                           "Exit with status 1 when a phase's horizonCycles grows"));
  not_history(app.add_flag("--fail-on-fingerprint-change",
                           arguments.options.fail_on_fingerprint_change,
                           "Exit with status 1 when a phase's rowFingerprint changes"));
  not_history(
      app.add_option("--fail-on-slowdown", slowdown,
                     "Exit with status 1 when a phase's median schedule/codegen time grows by more "
                     "than PERCENT percent and the U test finds the new runs significantly slower")
          ->type_name("PERCENT")
          ->check(decimal_validator([](double v) { return v >= 0; }, "of at least 0")));
  std::string order = "time";
  history_only(app.add_option("--order", order,
                              "With --history: time orders the sets by their start time "
                              "(environment.startTimeUtc), given keeps the command line's order")
                   ->type_name("ORDER")
                   ->capture_default_str()
                   ->check(CLI::IsMember({"time", "given"})));
  std::string min_change = "5";
  history_only(
      app.add_option("--min-change", min_change,
                     "With --history: a timing change point counts only when the medians on its "
                     "two sides differ by more than PERCENT percent")
          ->type_name("PERCENT")
          ->capture_default_str()
          ->check(decimal_validator([](double v) { return v >= 0; }, "of at least 0")));
  history_only(app.add_option("--html", arguments.html,
                              "With --history: write the history as one self-contained HTML "
                              "page with a chart per phase into FILE")
                   ->type_name("FILE")
                   ->check([](const std::string& path) {
                     // CLI11 reads a non-empty return as the error message and an empty one as
                     // success. An empty path is refused because an empty `html` means that the
                     // option was not given.
                     return path.empty() ? std::string("expected a file path") : std::string();
                   }));
  history_only(app.add_flag("--fail-on-change-point", arguments.fail_on_change_point,
                            "With --history: exit with status 1 when the newest set starts a "
                            "slowdown of the median schedule/codegen time or a growth of "
                            "horizonCycles"));
  app.add_option("--alpha", alpha,
                 "Significance level of the U test (with --history, of the change points' "
                 "permutation test): a p value below it is significant")
      ->type_name("ALPHA")
      ->capture_default_str()
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            // Both ends are excluded: no p value is below 0, so nothing could be significant, and
            // at 1 nearly everything would be. An empty return accepts the text.
            const auto value = number(text);
            if (value && *value > 0 && *value < 1) return {};
            return fmt::format("expected a number between 0 and 1, got '{}'", text);
          },
          ""));
  std::string format = "text";
  app.add_option("--format", format,
                 "text, or markdown: the corpus report as a Markdown document (for a CI comment)")
      ->type_name("FORMAT")
      ->capture_default_str()
      ->check(CLI::IsMember({"text", "markdown"}));
  not_history(
      app.add_option(
             "--plot", arguments.plot,
             "Draw every phase's median-time ratio new/base with its 95% bootstrap interval "
             "into this SVG file (with gnuplot)")
          ->type_name("FILE.svg")
          ->check([](const std::string& path) {
            return path.empty() ? std::string("expected a file path") : std::string();
          }));
  // Kept as text, like the other numbers, so that the help shows the default as typed and the
  // validator sees the user's own characters before any conversion.
  std::string max_bytes = std::to_string(kDefaultMaxInputBytes);
  app.add_option("--max-input-bytes", max_bytes,
                 fmt::format("Refuse a results file whose text (after decompression) is longer "
                             "than BYTES, at most {}",
                             kMaxInputBytesLimit))
      ->type_name("BYTES")
      ->capture_default_str()
      ->check(kro_runtime::decimal_validator<std::uint64_t>(1, kMaxInputBytesLimit));
  std::string max_depth = std::to_string(kro_runtime::kDefaultJsonDepth);
  app.add_option("--max-depth", max_depth,
                 "Refuse a results file that nests arrays and objects deeper than LEVELS")
      ->type_name("LEVELS")
      ->capture_default_str()
      ->check(kro_runtime::decimal_validator<std::uint32_t>(1, kMaxDepthLimit));
  // Makes a repeated option an error instead of letting one of its values win unnoticed.
  // get_options lists what is registered so far, so this loop must follow the last add_option or
  // add_flag.
  for (CLI::Option* option : app.get_options()) {
    if (option->get_name() == "--help" || option->get_name() == "--version") continue;
    option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // CLI11 throws for --help and --version as well, with exit code 0. Its codes for real errors
    // are folded into one status, which keeps them apart from kCheckFailedStatus.
    const int status = kro_runtime::parse_exit(app, error);
    return std::unexpected(status == 0 ? 0 : kUsageErrorStatus);
  }
  // The validator has accepted this text, so the dereference holds. Left unset without the option,
  // the limit also switches the slowdown gate off.
  if (!slowdown.empty()) arguments.options.fail_on_slowdown_percent = *decimal<double>(slowdown);
  // Either the default "0.05" or text that the validator passed through the same `number`, so a
  // value is present.
  arguments.options.alpha = *number(alpha);
  // IsMember has limited the text to its listed choices, so comparing with one name is enough; the
  // same goes for `order` below.
  arguments.markdown = format == "markdown";
  arguments.order_given = order == "given";
  arguments.min_change_percent = *decimal<double>(min_change);
  arguments.limits.max_bytes = *decimal<std::uint64_t>(max_bytes);
  arguments.limits.max_depth = *decimal<std::uint32_t>(max_depth);
  return arguments;
}

}  // namespace kro_compare
