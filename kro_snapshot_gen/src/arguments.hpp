// The command line of `kro-snapshot-gen`: which phases to generate and where to write them.
//
//   auto arguments = parse_arguments(argc, argv);  // help, version and errors already printed
//   if (!arguments) return arguments.error();      // 0 or `kArgumentErrorStatus`
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kro_codegen/exchange/workload.hpp"

namespace kro_snapshot_gen {

struct Arguments {
  // Pattern, tiles and the pattern's sizes; `phase` and `seed` are set per phase.
  kro_codegen::exchange::workload::WorkloadParameters workload;
  // In snapshot order, distinct.
  std::vector<std::uint32_t> phase_ids;
  std::uint64_t seed = 0;
  // Standard output when absent.
  std::optional<std::string> output;
};

inline constexpr int kArgumentErrorStatus = 2;

// Parses and checks the process arguments, including the sizes the card can hold. For --help,
// --version and argument errors the text is already printed (help and version on standard
// output, errors on standard error) and the result is the exit status.
std::expected<Arguments, int> parse_arguments(int argc, const char* const* argv);

}  // namespace kro_snapshot_gen
