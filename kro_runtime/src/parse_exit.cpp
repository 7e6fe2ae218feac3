#include "kro_runtime/parse_exit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <regex>
#include <sstream>

#include "kro_runtime/printable.hpp"

namespace kro_runtime {
namespace {

std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  std::iota(row.begin(), row.end(), std::size_t{0});
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1] ? 1 : 0)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The long spellings of the program's options ("--json", ...), for suggestions: a letter or two
// is too little to guess from, so short options are neither suggested nor given suggestions.
std::vector<std::string> long_option_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_positional()) continue;
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
  }
  return names;
}

std::string unknown_option(const CLI::App& app, std::string_view argument) {
  const std::string_view name = argument.substr(0, argument.find('='));
  std::string message = fmt::format("unknown option {}", printable(name));
  if (!name.starts_with("--") || name.size() < 4) return message;
  if (const auto nearest = nearest_name(name, long_option_names(app))) {
    message += fmt::format(" (did you mean {}?)", *nearest);
  }
  return message;
}

std::string unexpected_argument(const CLI::App& app, std::string_view argument) {
  std::vector<std::string> positionals;
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_positional()) positionals.push_back(option->get_name());
  }
  if (positionals.empty()) {
    return fmt::format("unexpected argument '{}': the program takes no file name",
                       printable(argument));
  }
  return fmt::format("unexpected argument '{}': {} {} already given", printable(argument),
                     fmt::join(positionals, " and "), positionals.size() == 1 ? "is" : "are");
}

// The parser's error of the same kind and exit code with the program's words.
struct RewordedError : CLI::ParseError {
  RewordedError(const CLI::ParseError& error, std::string message)
      : CLI::ParseError(error.get_name(), std::move(message), error.get_exit_code()) {}
};

}  // namespace

std::optional<std::string> nearest_name(std::string_view unknown,
                                        const std::vector<std::string>& known) {
  std::optional<std::string> best;
  std::size_t best_distance = 0;
  for (const std::string& name : known) {
    // A prefix of a known name is the commonest slip (--iter for --iterations).
    if (name == unknown) continue;
    const std::size_t distance =
        unknown.size() >= 3 && name.starts_with(unknown) ? 1 : edit_distance(unknown, name);
    if (!best || distance < best_distance) {
      best = name;
      best_distance = distance;
    }
  }
  // Beyond a third of the name the "suggestion" would be a guess.
  if (!best || best_distance == 0 || best_distance > std::max<std::size_t>(2, unknown.size() / 3)) {
    return std::nullopt;
  }
  return best;
}

std::optional<std::string> reworded_argument_error(const CLI::App& app,
                                                   const CLI::ParseError& error) {
  const std::string what = error.what();
  // Kinds are told apart by type: the parser names some errors after the program.
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
    // The multi-option policy's words for an option given more than once.
    static const std::regex kAtMost(R"(^(\S+): At Most 1 required but received (\d+)$)");
    // And for an option given without its value ("--plot" last, "--json=").
    static const std::regex kMissing(R"(^(\S+): \d+ required (\S*) ?missing$)");
    std::smatch match;
    if (std::regex_match(what, match, kAtMost)) {
      return fmt::format("{} is given {} times; it may be given once", match[1].str(),
                         match[2].str());
    }
    if (std::regex_match(what, match, kMissing)) {
      return match[2].length() == 0 ? fmt::format("{} needs a value", match[1].str())
                                    : fmt::format("{} needs a value: {} {}", match[1].str(),
                                                  match[1].str(), match[2].str());
    }
    return std::nullopt;
  }
  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    // The parser keeps the "--" that ends the options among the leftovers; what follows it is
    // never an option, whatever it looks like.
    std::vector<std::string> extras = app.remaining();
    const auto marker = std::find(extras.begin(), extras.end(), "--");
    // An unknown option explains the arguments after it (its value), so it comes first.
    for (auto it = extras.begin(); it != marker; ++it) {
      if (it->size() > 1 && it->starts_with('-')) return unknown_option(app, *it);
    }
    extras.erase(std::remove(extras.begin(), extras.end(), "--"), extras.end());
    if (extras.empty()) return std::nullopt;
    return unexpected_argument(app, extras.front());
  }
  return std::nullopt;
}

int parse_exit(const CLI::App& app, const CLI::ParseError& error) {
  std::ostringstream out;
  std::ostringstream err;
  int status = 0;
  if (const auto message = reworded_argument_error(app, error)) {
    status = app.exit(RewordedError(error, *message), out, err);
  } else {
    status = app.exit(error, out, err);
  }
  fmt::print(stdout, "{}", out.str());
  fmt::print(stderr, "{}", err.str());
  return status;
}

}  // namespace kro_runtime
