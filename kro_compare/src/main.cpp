// kro-compare: compares two results documents of `kro-tests --json` phase by phase and, on
// request, fails a change that lengthens schedules, changes the generated programs or slows the
// scheduler down; with --history, follows every phase over many sets of results and reports its
// change points. Exit status: 0 when every requested check passes, 1 when one fails (a requested
// check with no phase to compare included), 2 for argument errors, results files that cannot be
// read or are not valid results, standard output that cannot be written and memory that cannot be
// had.
#include <fmt/format.h>

#include <string_view>

#include "compare_arguments.hpp"
#include "comparison.hpp"
#include "comparison_table.hpp"
#include "corpus_run.hpp"
#include "history_run.hpp"
#include "kro_runtime/program_main.hpp"
#include "results_file.hpp"

namespace {

void print_error(std::string_view message, std::string_view cause) {
  fmt::print(stderr, "kro-compare: {}: {}\n", message, cause);
}

int run(int argc, char** argv) {
  using namespace kro_compare;
  const auto arguments = parse_compare_arguments(argc, argv);
  if (!arguments) return arguments.error();
  if (arguments->history) return run_history(*arguments);
  // Folders of results, or a report only the corpus comparison prints.
  if (wants_corpus_report(*arguments)) return run_corpus_comparison(*arguments);

  const auto base = read_results_file(arguments->base, arguments->limits);
  if (!base) {
    fmt::print(stderr, "kro-compare: {}\n", base.error());
    return kUsageErrorStatus;
  }
  const auto fresh = read_results_file(arguments->fresh, arguments->limits);
  if (!fresh) {
    fmt::print(stderr, "kro-compare: {}\n", fresh.error());
    return kUsageErrorStatus;
  }

  const Comparison comparison = compare(*base, *fresh, arguments->options);
  fmt::print("{}", render_comparison(comparison, arguments->base, *base, arguments->fresh, *fresh));
  return comparison.failures.empty() ? 0 : kCheckFailedStatus;
}

}  // namespace

int main(int argc, char** argv) {
  return kro_runtime::run_program(
      [&] { return run(argc, argv); },
      {.status = kro_compare::kUsageErrorStatus, .report = print_error});
}
