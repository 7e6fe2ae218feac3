// kro-snapshot-gen: writes synthetic exchange-schedule snapshots of a chosen pattern and size for
// kro-tests. The same arguments give the same bytes on every machine. Exit status: 0 on success,
// 1 when the snapshot cannot be written (or, which the generator rules out, does not validate) or
// memory runs out, 2 for argument errors, sizes the card cannot hold included.
#include <fmt/format.h>

#include <cstdio>
#include <string_view>

#include "arguments.hpp"
#include "generated_snapshot.hpp"
#include "kro_codegen/exchange/snapshot_writer.hpp"
#include "kro_runtime/atomic_file.hpp"
#include "kro_runtime/program_main.hpp"

namespace {

void print_error(std::string_view message, std::string_view cause) {
  fmt::print(stderr, "Error: {}\n\nCaused by:\n    {}\n", message, cause);
}

int fail(const std::string& message, const std::string& cause) {
  print_error(message, cause);
  return 1;
}

int run(int argc, char** argv) {
  using namespace kro_snapshot_gen;
  const auto arguments = parse_arguments(argc, argv);
  if (!arguments) return arguments.error();
  const auto snapshot = generated_snapshot(*arguments);
  if (!snapshot) return fail("generated snapshot does not validate", snapshot.error().display());
  const std::string text = kro_codegen::exchange::write_snapshot_json(*snapshot);
  if (arguments->output) {
    // Every failed step, the temporary file's creation included, is a failed write of the path.
    if (auto written = kro_runtime::write_file_atomically(*arguments->output, text); !written) {
      return fail(fmt::format("write {}", *arguments->output), written.error().os_error());
    }
    return 0;
  }
  // A failed write, here or at the final flush, is reported as "write standard output".
  fmt::print("{}", text);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return kro_runtime::run_program([&] { return run(argc, argv); },
                                  {.status = 1, .report = print_error});
}
