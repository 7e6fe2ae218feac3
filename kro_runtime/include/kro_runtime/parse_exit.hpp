// The end of argument parsing: help, version or an argument error, printed the way the parser
// words them, but through stdio like everything else the programs print, so that a failed write
// of the help is noticed with its error (see standard_output.hpp).
//
//   } catch (const CLI::ParseError& error) {
//     const int status = kro_runtime::parse_exit(app, error);  // 0 for --help, else the parser's
#pragma once

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <sstream>

namespace kro_runtime {

inline int parse_exit(const CLI::App& app, const CLI::ParseError& error) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = app.exit(error, out, err);
  fmt::print(stdout, "{}", out.str());
  fmt::print(stderr, "{}", err.str());
  return status;
}

}  // namespace kro_runtime
