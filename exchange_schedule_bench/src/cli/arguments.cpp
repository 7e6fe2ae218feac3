/*
 * Turns the process arguments into a checked Arguments value, or into an exit status when the run
 * should stop. The options are declared on a CLI11 parser bound to local strings and flags, the
 * raw arguments are screened for flags given a value, and then the parser runs with its
 * validators. Output paths are compared with the snapshot and each other before anything is
 * converted. Errors from all three steps are CLI::ParseError exceptions that meet in one handler,
 * and numbers are converted only after that handler has been passed, so conversion relies on the
 * validators having run.
 */
#include "cli/arguments.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

#include "kro_runtime/decimal_argument.hpp"
#include "kro_runtime/output_paths.hpp"
#include "kro_runtime/parse_exit.hpp"

namespace exchange_schedule_bench {
namespace {

using kro_runtime::decimal;
using kro_runtime::decimal_validator;

constexpr const char* kDescription =
    "Replay and validate production exchange scheduling without KRO hardware";

// Flags take no value. The parser itself would read "--select-widths=true", "--replay-cache="
// and similar forms as the bare flag, so they are refused before it sees them. Arguments after
// "--" are positional and are left alone.
void refuse_flag_values(int argc, const char* const* argv) {
  // Names are matched exactly, so a new flag needs its own entry here to have its value forms
  // refused.
  static constexpr std::string_view kFlags[] = {"--first-iteration-only",
                                                "--select-widths",
                                                "--replay-cache",
                                                "--explain",
                                                "--help",
                                                "--version"};
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--") return;
    // The split is at the first '=', so "--explain=1" gives position 9 and the name "--explain",
    // which is listed and refused. "--json=a=b" gives "--json", which is not listed and goes on to
    // the parser untouched.
    const std::size_t equals = argument.find('=');
    if (!argument.starts_with("--") || equals == std::string_view::npos) continue;
    const std::string_view name = argument.substr(0, equals);
    if (std::find(std::begin(kFlags), std::end(kFlags), name) != std::end(kFlags)) {
      // This is a CLI::ParseError, so parse_arguments handles it exactly like an error raised by
      // the parser itself.
      throw CLI::ArgumentMismatch(fmt::format("{} takes no value, got '{}'", name, argument));
    }
  }
}

}  // namespace

std::expected<Arguments, int> parse_arguments(int argc, const char* const* argv) {
  CLI::App app{kDescription, "kro-tests"};
  app.set_version_flag("-V,--version", fmt::format("kro-tests {}", kProgramVersion));

  // Numeric options are bound to text, so `decimal` alone decides which spellings count as
  // numbers. The parser writes into these variables by reference, and `capture_default_str` reads
  // their current values for the help text, so defaults must be set before the options are
  // declared. A default is converted at the end like a typed value and must therefore be valid
  // decimal text.
  std::string snapshot;
  std::vector<std::string> phases;
  std::string warmup = "0";
  std::string iterations = "1";
  bool first_iteration_only = false;
  bool select_widths = false;
  bool replay_cache = false;
  std::string relocate_by = "0";
  std::string dump_tile;
  std::string timeline;
  std::string json;
  std::string min_time;
  std::string csv;
  std::string markdown;
  std::string headroom;
  std::string headroom_seed = "0";
  bool explain = false;
  std::string threads;

  app.add_option("SNAPSHOT", snapshot,
                 "JSON snapshot written by kro-trivial-test --export-exchange-schedule")
      ->required()
      ->type_name("");
  // Each occurrence takes exactly one value and appends it; values are never split at commas.
  app.add_option("--phase", phases, "Restrict the benchmark to these physical exchange phase IDs")
      ->type_name("PHASES")
      ->expected(1)
      ->allow_extra_args(false)
      ->take_all()
      ->check(decimal_validator<std::uint32_t>());
  app.add_option("--warmup", warmup, "Untimed scheduler/codegen runs before measurement")
      ->type_name("WARMUP")
      ->capture_default_str()
      ->check(decimal_validator<std::size_t>());
  // 0 passes the parser and is refused at start-up (status 1), so the range a bad value is told
  // about is the one that runs.
  app.add_option("--iterations", iterations, "Timed scheduler/codegen runs per selected phase")
      ->type_name("ITERATIONS")
      ->capture_default_str()
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            // A CLI11 validator accepts by returning an empty string and refuses by returning the
            // message. "0" is a valid size and gets through, while "abc" is told the range
            // starting at 1.
            if (decimal<std::size_t>(text)) return {};
            return fmt::format("expected a decimal integer in 1..={}, got '{}'",
                               std::numeric_limits<std::size_t>::max(), text);
          },
          ""));
  CLI::Option* first = app.add_flag(
      "--first-iteration-only", first_iteration_only,
      "Ignore sender addresses after the first Repeat iteration. This reproduces the "
      "unsafe scheduler behavior used before Repeat-aware memory-element hazard checking");
  CLI::Option* select =
      app.add_flag("--select-widths", select_widths,
                   "Include the production comparison of ordinary and paired transfers");
  // The requirements form a chain: --relocate-by needs --replay-cache, which in turn needs
  // --select-widths. Giving only the first is an argument error, not a silently ignored setting.
  CLI::Option* replay =
      app.add_flag("--replay-cache", replay_cache,
                   "Populate the production recipe cache before timing, then measure replay")
          ->needs(select);
  // `needs` looks at explicit occurrences only, so the default of --relocate-by requires nothing.
  app.add_option("--relocate-by", relocate_by,
                 "Relocate every source/destination by this many bytes after cache warmup")
      ->type_name("RELOCATE_BY")
      ->capture_default_str()
      ->check(decimal_validator<std::uint32_t>())
      ->needs(replay);
  app.add_option("--dump-tile", dump_tile,
                 "Decode the generated exchange program for this logical tile")
      ->type_name("DUMP_TILE")
      ->check(decimal_validator<std::size_t>());
  // One validator serves the four output options, so an empty path is refused while parsing and
  // not when the file is created.
  const CLI::Validator file_path(
      [](std::string& text) -> std::string { return text.empty() ? "expected a file path" : ""; },
      "");
  // The option pointers are kept because `count()` later tells whether the user gave the option,
  // which decides if the matching optional field is filled.
  CLI::Option* timeline_option =
      app.add_option("--timeline", timeline,
                     "Write the schedule of each phase's first timed run to this file as Chrome "
                     "trace-event JSON (Perfetto UI, chrome://tracing)")
          ->type_name("PATH")
          ->check(file_path);
  CLI::Option* json_option =
      app.add_option("--json", json,
                     "Write the settings, report figures and every timed run's milliseconds to "
                     "this file as one JSON document")
          ->type_name("PATH")
          ->check(file_path);
  // Only a lower limit applies, so 0 is accepted. A NaN would fail the comparison, since every
  // ordered comparison with NaN is false.
  CLI::Option* min_time_option =
      app.add_option("--min-time", min_time,
                     "Keep making timed runs until their scheduling time adds up to at least "
                     "SECONDS (and at least ITERATIONS runs)")
          ->type_name("SECONDS")
          ->check(decimal_validator([](double seconds) { return seconds >= 0; }, "of at least 0"));
  CLI::Option* csv_option =
      app.add_option("--csv", csv,
                     "Write one row per phase with the report figures and the spread of the "
                     "runs to this file as CSV")
          ->type_name("PATH")
          ->check(file_path);
  CLI::Option* markdown_option =
      app.add_option("--markdown", markdown,
                     "Write the phases' figures to this file as a Markdown table")
          ->type_name("PATH")
          ->check(file_path);

  // The range starts at 1, so a search is switched off by leaving the option out, not by passing
  // 0.
  CLI::Option* headroom_option =
      app.add_option("--headroom", headroom,
                     "After each phase's report line, search up to CANDIDATES more orders from "
                     "its schedule and report how far it is from a tight lower bound")
          ->type_name("CANDIDATES")
          ->check(decimal_validator<std::size_t>(1, std::numeric_limits<std::size_t>::max()));
  app.add_option("--headroom-seed", headroom_seed, "Seed of the --headroom search")
      ->type_name("N")
      ->capture_default_str()
      ->check(decimal_validator<std::uint64_t>())
      ->needs(headroom_option);
  CLI::Option* explain_option =
      app.add_flag("--explain", explain,
                   "After each phase's report line, print the chain of transfers that sets its "
                   "horizon and what held each one up");

  // 0 is a real value here, unlike for --headroom, so "not given" has to be told apart by
  // `count()` and not by the number.
  CLI::Option* threads_option =
      app.add_option("--threads", threads,
                     "Threads for the work that can run in parallel (0: one per hardware "
                     "thread); every output but the timings is the same for every count")
          ->type_name("N")
          ->check(decimal_validator<std::size_t>(0, kMaxThreads));

  // Every argument but --phase may appear once; flags take no value.
  for (CLI::Option* option : app.get_options()) {
    // --phase must keep the take_all policy set above, or a second --phase would be refused.
    // --help and --version keep the policy the library gave them, so repeating them is not made an
    // error here.
    if (option->get_name() == "--phase" || option->get_name() == "--help" ||
        option->get_name() == "--version") {
      continue;
    }
    option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  }
  // This makes the parser refuse a flag value other than the flag's own, while
  // `refuse_flag_values` covers the forms it would still take as the bare flag.
  for (CLI::Option* flag : {first, select, replay, explain_option}) flag->disable_flag_override();

  try {
    // Running first means that "--explain=1 --help" reports the bad flag and does not print the
    // help.
    refuse_flag_values(argc, argv);
    app.parse(argc, argv);
    // An output must not replace the snapshot or another output, however the path is spelt.
    std::vector<kro_runtime::NamedPath> outputs;
    // Only outputs that were given take part, as the variable of an absent option holds no path to
    // compare.
    if (timeline_option->count() > 0) outputs.push_back({"--timeline", timeline});
    if (json_option->count() > 0) outputs.push_back({"--json", json});
    if (csv_option->count() > 0) outputs.push_back({"--csv", csv});
    if (markdown_option->count() > 0) outputs.push_back({"--markdown", markdown});
    const kro_runtime::NamedPath inputs[] = {{"the snapshot", snapshot}};
    if (const auto clash = kro_runtime::output_path_clash(inputs, outputs)) {
      // Thrown inside the try block so that a path clash is printed and ends with the same status
      // as a parse error.
      throw CLI::ValidationError(clash->output, clash->problem);
    }
  } catch (const CLI::ParseError& error) {
    // CLI11 also reports --help and --version by throwing, and these come back as status 0. Any
    // other status is folded into `kArgumentErrorStatus`, so callers see just 0 or 2.
    const int status = kro_runtime::parse_exit(app, error);
    return std::unexpected(status == 0 ? 0 : kArgumentErrorStatus);
  }

  // The dereferences below hold because each text is either a default or has passed a validator
  // for the same type. Changing the type in one place means changing it in the other, or an empty
  // optional could be dereferenced.
  Arguments arguments;
  arguments.snapshot = std::move(snapshot);
  // Order and duplicates are kept as typed; `select_phases` is what refuses a repeated ID.
  for (const std::string& phase : phases)
    arguments.phases.push_back(*decimal<std::uint32_t>(phase));
  arguments.warmup = *decimal<std::size_t>(warmup);
  arguments.iterations = *decimal<std::size_t>(iterations);
  arguments.first_iteration_only = first_iteration_only;
  arguments.select_widths = select_widths;
  arguments.replay_cache = replay_cache;
  arguments.relocate_by = *decimal<std::uint32_t>(relocate_by);
  // No option pointer is kept for --dump-tile, so empty text stands for "not given".
  if (!dump_tile.empty()) arguments.dump_tile = *decimal<std::size_t>(dump_tile);
  // Paths can be moved out from here on because the clash check, their last reader, has finished.
  if (timeline_option->count() > 0) arguments.timeline = std::move(timeline);
  if (json_option->count() > 0) arguments.json = std::move(json);
  if (min_time_option->count() > 0) arguments.min_time_seconds = *decimal<double>(min_time);
  if (csv_option->count() > 0) arguments.csv = std::move(csv);
  if (markdown_option->count() > 0) arguments.markdown = std::move(markdown);
  if (headroom_option->count() > 0) arguments.headroom = *decimal<std::size_t>(headroom);
  arguments.headroom_seed = *decimal<std::uint64_t>(headroom_seed);
  arguments.explain = explain;
  // "--threads 0" stores an engaged optional holding 0, while leaving the option out stores
  // nothing; `run_benchmark` sets a thread count only in the first case.
  if (threads_option->count() > 0) arguments.threads = *decimal<std::size_t>(threads);
  return arguments;
}

}  // namespace exchange_schedule_bench
