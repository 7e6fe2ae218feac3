// The end of argument parsing: help, version or an argument error, printed through stdio like
// everything else the programs print, so that a failed write of the help is noticed with its
// error (see standard_output.hpp). Help and version are the parser's own texts; argument errors
// are reworded where the parser's words leave the user guessing: an option given twice says so,
// an unknown option is named first with the nearest known one, an extra argument says which
// ones were already given. Whatever reaches the terminal from the command line is escaped.
//
//   } catch (const CLI::ParseError& error) {
//     const int status = kro_runtime::parse_exit(app, error);  // 0 for --help, else the parser's
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kro_runtime {

int parse_exit(const CLI::App& app, const CLI::ParseError& error);

// The program's own wording of `error`, or nothing where the parser's is kept.
std::optional<std::string> reworded_argument_error(const CLI::App& app,
                                                   const CLI::ParseError& error);

// The known name closest to `unknown` by edit distance, when one is close enough to be a slip.
std::optional<std::string> nearest_name(std::string_view unknown,
                                        const std::vector<std::string>& known);

}  // namespace kro_runtime
