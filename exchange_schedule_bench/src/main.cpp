// kro-tests: replays and validates production exchange scheduling on a snapshot, without KRO
// hardware. Exit status: 0 on success, 1 for a failure after argument parsing (standard output
// that cannot be written and memory that cannot be had included), 2 for argument errors.
#include <cstdio>
#include <string_view>

#include "cli/arguments.hpp"
#include "cli/startup.hpp"
#include "kro_runtime/huge_page_heap.hpp"
#include "kro_runtime/program_main.hpp"
#include "report/error_report.hpp"

namespace {

void print_error(const exchange_schedule_bench::ErrorReport& error) {
  const std::string text = error.render();
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace exchange_schedule_bench;
  kro_runtime::open_standard_descriptors();
  // So that the first timed run of a phase is not also the process's first touch of its memory.
  kro_runtime::back_heap_with_huge_pages();
  const auto report = [](std::string_view message, std::string_view cause) {
    print_error(ErrorReport::wrap(std::string(message), std::string(cause)));
  };
  return kro_runtime::run_program(
      [&] {
        const auto arguments = parse_arguments(argc, argv);
        if (!arguments) return arguments.error();
        if (auto finished = run_benchmark(*arguments); !finished) {
          // What was printed before the failure stays; a lost standard output is not reported
          // on top of the failure.
          std::fflush(stdout);
          print_error(finished.error());
          return 1;
        }
        return 0;
      },
      {.status = 1, .report = report});
}
