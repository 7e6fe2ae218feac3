// kro-compare: compares two results documents of `kro-tests --json` phase by phase and, on
// request, fails a change that lengthens schedules, changes the generated programs or slows the
// scheduler down. Exit status: 0 when every requested check passes, 1 when one fails, 2 for
// argument errors and results files that cannot be read.
#include <fmt/format.h>

#include <cstdio>

#include "compare_arguments.hpp"
#include "comparison.hpp"
#include "comparison_table.hpp"
#include "corpus_run.hpp"
#include "results_file.hpp"

int main(int argc, char** argv) {
  using namespace kro_compare;
  const auto arguments = parse_compare_arguments(argc, argv);
  if (!arguments) return arguments.error();
  // Folders of results, or a report only the corpus comparison prints.
  if (wants_corpus_report(*arguments)) return run_corpus_comparison(*arguments);

  const auto base = read_results_file(arguments->base);
  if (!base) {
    fmt::print(stderr, "kro-compare: {}\n", base.error());
    return kUsageErrorStatus;
  }
  const auto fresh = read_results_file(arguments->fresh);
  if (!fresh) {
    fmt::print(stderr, "kro-compare: {}\n", fresh.error());
    return kUsageErrorStatus;
  }

  const Comparison comparison = compare(*base, *fresh, arguments->options);
  fmt::print("{}", render_comparison(comparison, arguments->base, *base, arguments->fresh, *fresh));
  std::fflush(stdout);
  return comparison.failures.empty() ? 0 : kCheckFailedStatus;
}
