// Options are read as text and checked by hand: numbers are plain decimal digits as in kro-tests,
// and every size the card cannot hold is refused here with the rule it breaks, so that workload
// generation only ever sees parameters it can turn into a valid snapshot.
#include "arguments.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <set>
#include <string_view>

#include "kro_exchange/error.hpp"
#include "kro_exchange/topology.hpp"
#include "kro_runtime/decimal_argument.hpp"
#include "kro_runtime/parse_exit.hpp"
#include "memory_estimate.hpp"

namespace kro_snapshot_gen {
namespace {

namespace workload = kro_codegen::exchange::workload;
using kro_runtime::decimal;
using kro_runtime::decimal_validator;
using workload::Pattern;

constexpr const char* kDescription =
    "Write a synthetic exchange-schedule snapshot of a chosen pattern and size for kro-tests";
constexpr const char* kVersion = "0.1.0";

// The order here is the order in the help and in error messages. A pattern left out of this table
// cannot be chosen, since `pattern_named` searches nothing else.
constexpr Pattern kPatterns[] = {Pattern::RandomMixed, Pattern::Halo,   Pattern::AllToAll,
                                 Pattern::Broadcast,   Pattern::Gather, Pattern::PairFriendly};

std::string pattern_list() {
  std::vector<std::string_view> names;
  for (const Pattern pattern : kPatterns) names.push_back(workload::pattern_name(pattern));
  return fmt::format("{}", fmt::join(names, ", "));
}

std::optional<Pattern> pattern_named(std::string_view name) {
  for (const Pattern pattern : kPatterns) {
    if (workload::pattern_name(pattern) == name) return pattern;
  }
  return {};
}

// "WIDTHxHEIGHT", both decimal.
std::optional<std::pair<std::uint32_t, std::uint32_t>> grid(std::string_view text) {
  // Cuts at the first 'x', so a second one ends up in the height text and has to pass as decimal
  // there. Zero is not refused here; the cell count in `parse_arguments` does that.
  const std::size_t x = text.find('x');
  if (x == std::string_view::npos) return {};
  const auto width = decimal<std::uint32_t>(text.substr(0, x));
  const auto height = decimal<std::uint32_t>(text.substr(x + 1));
  if (!width || !height) return {};
  return std::pair{*width, *height};
}

// Flags take no value; the parser itself would read "--no-loopback=true" as the bare flag.
void refuse_flag_values(int argc, const char* const* argv) {
  // A new flag has to be added here as well as with `add_flag`, or its "--flag=value" form goes
  // unrefused.
  static constexpr std::string_view kFlags[] = {"--no-paired64", "--no-loopback", "--help",
                                                "--version"};
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    const std::size_t equals = argument.find('=');
    // Only the text before the first '=' is compared, so "--output=a=b" is looked up as "--output"
    // and passes.
    if (!argument.starts_with("--") || equals == std::string_view::npos) continue;
    const std::string_view name = argument.substr(0, equals);
    if (std::find(std::begin(kFlags), std::end(kFlags), name) != std::end(kFlags)) {
      throw CLI::ArgumentMismatch(fmt::format("{} takes no value, got '{}'", name, argument));
    }
  }
}

// A ValidationError is a CLI::ParseError, so a call inside the try block of `parse_arguments` ends
// in its catch, on the same path as the parser's own errors.
[[noreturn]] void refuse(std::string message) { throw CLI::ValidationError(std::move(message)); }

// Which pattern reads which option: one a pattern ignores is refused rather than silently
// dropped.
struct PatternOption {
  // Must be spelled as in `add_option` or `add_flag`, because the name is used to look the option
  // up in the app.
  const char* name;
  // An initializer_list does not own its elements. These last because the table below is
  // initialised in place at namespace scope; a list assigned later from a temporary would dangle.
  std::initializer_list<Pattern> patterns;
  // Applies only to the patterns listed: --transfers is required for Broadcast but refused for
  // Halo.
  bool required;
};

const PatternOption kPatternOptions[] = {
    {"--transfers", {Pattern::RandomMixed, Pattern::Broadcast, Pattern::PairFriendly}, true},
    {"--grid", {Pattern::Halo}, true},
    {"--group", {Pattern::AllToAll, Pattern::Broadcast, Pattern::Gather}, false},
    {"--words", {Pattern::Halo, Pattern::AllToAll, Pattern::Broadcast, Pattern::Gather}, false},
    {"--no-paired64", {Pattern::RandomMixed}, false},
    {"--no-loopback", {Pattern::RandomMixed}, false},
};

bool reads(const PatternOption& option, Pattern pattern) {
  return std::find(option.patterns.begin(), option.patterns.end(), pattern) !=
         option.patterns.end();
}

void refuse_ignored_options(const CLI::App& app, Pattern pattern) {
  for (const PatternOption& option : kPatternOptions) {
    // The count is of occurrences on the command line, so a default value never makes an option
    // look given. With --grid 4x4 and the default random-mixed pattern, the option is refused and
    // Halo's name is listed as its only reader.
    if (app.count(option.name) == 0 || reads(option, pattern)) continue;
    std::vector<std::string_view> readers;
    for (const Pattern reader : option.patterns) readers.push_back(workload::pattern_name(reader));
    refuse(fmt::format("{} does not apply to --pattern {} (only to {})", option.name,
                       workload::pattern_name(pattern), fmt::join(readers, ", ")));
  }
}

// After the range checks: a value out of range is the first thing to mend, whatever is missing.
void refuse_missing_options(const CLI::App& app, Pattern pattern) {
  for (const PatternOption& option : kPatternOptions) {
    if (option.required && reads(option, pattern) && app.count(option.name) == 0) {
      refuse(fmt::format("--pattern {} needs {}", workload::pattern_name(pattern), option.name));
    }
  }
}

// Last of the checks (every rule above is a plainer thing to mend than the size), and before
// anything as large as the phase list is made.
void refuse_beyond_memory(const workload::WorkloadParameters& parameters, std::uint64_t phases) {
  // `memory_refusal` gives a message only when the estimate is refused; that message becomes the
  // argument error.
  if (auto refused = memory_refusal(parameters, phases, memory_at_hand())) refuse(*refused);
}

}  // namespace

// Declares the options, parses them into text, then converts and checks them in a fixed order, so
// the first broken rule is the one reported. The result is either complete arguments or the status
// the program should end with, and that status is 0 for help and version.
std::expected<Arguments, int> parse_arguments(int argc, const char* const* argv) {
  CLI::App app{kDescription, "kro-snapshot-gen"};
  app.set_version_flag("-V,--version", fmt::format("kro-snapshot-gen {}", kVersion));

  // The options write into these variables, so they have to outlive `app.parse`. Those without a
  // default stay empty when the option is absent, and the checks below use that to leave the
  // matching parameter at its own default.
  std::string pattern = "random-mixed";
  std::string tiles = "1472";
  std::string transfers;
  std::string grid_text;
  std::string group;
  std::string words;
  std::string phases = "1";
  std::string first_phase = "0";
  std::vector<std::string> phase_ids;
  std::string seed = "0";
  bool no_paired64 = false;
  bool no_loopback = false;
  std::string output;

  app.add_option("--pattern", pattern, "Transfer pattern: " + pattern_list())
      ->type_name("PATTERN")
      ->capture_default_str()
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            // For a CLI validator an empty string means accepted; anything else is the error text.
            if (pattern_named(text)) return {};
            return fmt::format("unknown pattern '{}', expected one of {}", text, pattern_list());
          },
          ""));
  app.add_option("--tiles", tiles, "Tile count of the snapshot (2..1472)")
      ->type_name("TILES")
      ->capture_default_str()
      ->check(decimal_validator<std::uint32_t>());
  app.add_option("--transfers", transfers,
                 "Transfers per phase (random-mixed, broadcast, pair-friendly)")
      ->type_name("TRANSFERS")
      ->check(decimal_validator<std::uint32_t>());
  app.add_option("--grid", grid_text, "Halo tile grid, tile y * W + x (halo)")
      ->type_name("WxH")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            if (grid(text)) return {};
            return fmt::format("expected WIDTHxHEIGHT in decimal, got '{}'", text);
          },
          ""));
  app.add_option("--group", group,
                 "Tiles 0..K-1 taking part (all-to-all, broadcast, gather); default all tiles")
      ->type_name("K")
      ->check(decimal_validator<std::uint32_t>());
  app.add_option("--words", words,
                 "Words of every transfer (halo, all-to-all, broadcast, gather); default drawn "
                 "from the seed")
      ->type_name("WORDS")
      ->check(decimal_validator<std::uint32_t>());
  // This pointer and the next are kept because --phase-id, declared after them, excludes both
  // options.
  CLI::Option* phases_option =
      app.add_option("--phases", phases, "Number of phases, with IDs FIRST_PHASE upwards")
          ->type_name("PHASES")
          ->capture_default_str()
          ->check(decimal_validator<std::uint32_t>());
  CLI::Option* first_option = app.add_option("--first-phase", first_phase, "ID of the first phase")
                                  ->type_name("FIRST_PHASE")
                                  ->capture_default_str()
                                  ->check(decimal_validator<std::uint32_t>());
  // Each occurrence takes exactly one value and all are kept in order: "--phase-id 7 --phase-id 3"
  // gives 7, 3. Without the limit on extra arguments, one occurrence could take several values.
  app.add_option("--phase-id", phase_ids,
                 "Phase IDs in snapshot order, one per occurrence (instead of --phases and "
                 "--first-phase)")
      ->type_name("ID")
      ->expected(1)
      ->allow_extra_args(false)
      ->take_all()
      ->check(decimal_validator<std::uint32_t>())
      ->excludes(phases_option)
      ->excludes(first_option);
  app.add_option("--seed", seed,
                 "Seed of the generator; each phase draws from a seed derived from it and the "
                 "phase ID")
      ->type_name("SEED")
      ->capture_default_str()
      ->check(decimal_validator<std::uint64_t>());
  app.add_flag("--no-paired64", no_paired64,
               "random-mixed: send the paired share as Word32 multicasts that --select-widths "
               "can pair (an ordinary-transfer capture)");
  app.add_flag("--no-loopback", no_loopback,
               "random-mixed: no Repeat transfer delivers to its own source tile, so "
               "--first-iteration-only can run the snapshot");
  app.add_option("--output", output,
                 "File to write, replaced atomically; standard output if absent")
      ->type_name("PATH");

  // Runs after the last option is declared, so that every option is covered. Giving one twice is
  // then an error instead of one value silently winning; --phase-id is left out because it is
  // meant to repeat.
  for (CLI::Option* option : app.get_options()) {
    const std::string& name = option->get_name();
    if (name == "--phase-id" || name == "--help" || name == "--version") continue;
    option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  }

  Arguments arguments;
  try {
    // Has to come before `app.parse`, which would accept the value and lose it. It works on the
    // raw arguments, and inside the try so that its exception is reported like the others.
    refuse_flag_values(argc, argv);
    app.parse(argc, argv);

    workload::WorkloadParameters& parameters = arguments.workload;
    // The dereference holds because the text is either the default or has passed the validator,
    // which uses the same lookup. The conversions with `decimal` and `grid` below rest on their
    // validators in the same way.
    parameters.pattern = *pattern_named(pattern);
    refuse_ignored_options(app, parameters.pattern);

    const std::uint32_t tile_count = *decimal<std::uint32_t>(tiles);
    // Compared at 32 bits, before the cast to 16: 65538 would otherwise become 2 and pass. The
    // grid and group checks below use this count as their upper limit, so it is settled first.
    if (tile_count < 2 || tile_count > kro_exchange::kZ310TileCount) {
      refuse(
          fmt::format("--tiles {} is outside 2..{}: the Z310 card has {} tiles and a transfer "
                      "needs two",
                      tile_count, kro_exchange::kZ310TileCount, kro_exchange::kZ310TileCount));
    }
    parameters.tile_count = static_cast<std::uint16_t>(tile_count);
    if (!transfers.empty()) {
      parameters.transfer_count = *decimal<std::uint32_t>(transfers);
      if (parameters.transfer_count == 0) refuse("--transfers must be at least 1");
    }
    if (!grid_text.empty()) {
      const auto [width, height] = *grid(grid_text);
      // The product needs 64 bits: 2147483649x2 makes 4294967298, which would wrap to 2 in 32 bits
      // and pass both checks.
      const std::uint64_t cells = std::uint64_t{width} * height;
      if (cells < 2) refuse(fmt::format("--grid {} has fewer than 2 tiles", grid_text));
      if (cells > tile_count) {
        refuse(fmt::format("--grid {} needs {} tiles, more than the {} of --tiles", grid_text,
                           cells, tile_count));
      }
      // The casts lose nothing: at least 2 cells means neither side is zero, so neither side
      // exceeds the cell count, which is at most the tile count.
      parameters.grid_width = static_cast<std::uint16_t>(width);
      parameters.grid_height = static_cast<std::uint16_t>(height);
    }
    if (!group.empty()) {
      const std::uint32_t k = *decimal<std::uint32_t>(group);
      if (k < 2 || k > tile_count) {
        refuse(fmt::format("--group {} is outside 2..{}, the tiles of --tiles", k, tile_count));
      }
      parameters.group_size = static_cast<std::uint16_t>(k);
    }
    if (!words.empty()) {
      parameters.words = *decimal<std::uint32_t>(words);
      if (parameters.words < 1 || parameters.words > kro_exchange::kMaximumExchangeWords) {
        refuse(fmt::format("--words {} is outside 1..{}: one transfer carries at most {} words",
                           parameters.words, kro_exchange::kMaximumExchangeWords,
                           kro_exchange::kMaximumExchangeWords));
      }
    }
    refuse_missing_options(app, parameters.pattern);
    // The options are negative and the parameters positive, hence the inversion. Patterns other
    // than random-mixed have already refused both flags, so they get true here.
    parameters.paired64 = !no_paired64;
    parameters.loopback = !no_loopback;
    // Whatever the checks above leave to the generator itself (pair-friendly needs two pairs).
    if (auto usable = workload::check_parameters(parameters); !usable) refuse(usable.error());

    // The two ways to name phases cannot mix, since the parser refuses --phase-id beside --phases
    // or --first-phase. Without --phase-id, the IDs are a run counted from the first.
    if (phase_ids.empty()) {
      const std::uint32_t count = *decimal<std::uint32_t>(phases);
      const std::uint32_t first = *decimal<std::uint32_t>(first_phase);
      // Zero has to go first, because `count - 1` below would wrap to the largest value.
      if (count == 0) refuse("--phases must be at least 1");
      // Compares without adding, as the sum could wrap. From 4294967295, one phase passes (0 > 0
      // is false) and two are refused (1 > 0).
      if (count - 1 > std::numeric_limits<std::uint32_t>::max() - first) {
        refuse(fmt::format("--first-phase {} with --phases {} goes beyond phase ID {}", first,
                           count, std::numeric_limits<std::uint32_t>::max()));
      }
      // Comes before the loop, which stores one ID per phase and could run to billions of entries.
      refuse_beyond_memory(parameters, count);
      for (std::uint32_t i = 0; i < count; ++i) arguments.phase_ids.push_back(first + i);
    } else {
      std::set<std::uint32_t> seen;
      for (const std::string& text : phase_ids) {
        const std::uint32_t id = *decimal<std::uint32_t>(text);
        // The set only detects repeats; the IDs go into the result in the order given, not sorted.
        if (!seen.insert(id).second) {
          refuse(
              fmt::format("--phase-id {} is given twice: phase IDs are unique in a snapshot", id));
        }
        arguments.phase_ids.push_back(id);
      }
      refuse_beyond_memory(parameters, arguments.phase_ids.size());
    }
    arguments.seed = *decimal<std::uint64_t>(seed);
    // The count tells an absent option, which leaves the output unset, from one given with an
    // empty name, which is refused.
    if (app.count("--output") > 0) {
      if (output.empty()) refuse("--output needs a file name");
      arguments.output = output;
    }
  } catch (const CLI::ParseError& error) {
    // Help and version requests also arrive here, because CLI11 throws them as parse errors whose
    // exit status is 0.
    const int status = kro_runtime::parse_exit(app, error);
    // Every non-zero status from the parser is replaced by the program's single argument error
    // status. Callers must read an unexpected 0 as a finished run, not as a failure.
    return std::unexpected(status == 0 ? 0 : kArgumentErrorStatus);
  }
  return arguments;
}

}  // namespace kro_snapshot_gen
