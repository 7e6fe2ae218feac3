// The top of each program: runs its body, makes sure that what it printed on standard output
// arrived, and turns what must not end a program with an abort into its ordinary error: a lost
// standard output ("write standard output") and memory that cannot be had ("out of memory").
// Each program words and prints the error its own way and ends with its error status.
//
//   int main(int argc, char** argv) {
//     return kro_runtime::run_program([&] { return run(argc, argv); },
//                                     {.status = 1, .report = print_error});
//   }
#pragma once

#include <functional>
#include <string_view>

namespace kro_runtime {

struct ProgramFailure {
  int status = 1;  // exit status of an error
  // Prints an error: what failed and its cause ("write standard output", "No space left on
  // device (os error 28)").
  void (*report)(std::string_view message, std::string_view cause) = nullptr;
};

// Makes sure descriptors 0, 1 and 2 are open (a closed one is opened on /dev/null, read-only),
// so that no file the program creates takes the number of a closed standard stream and receives
// its text. `run_program` calls it first; a program that opens files before, calls it before.
void open_standard_descriptors();

// Runs `body` (after `open_standard_descriptors`) and returns its exit status. Standard output is
// flushed at the end; a failed write, then or earlier, is reported and gives `failure.status`
// unless the body already failed with it (the first error wins). An allocation failure or a size
// beyond what a container can hold, thrown anywhere in the body, is reported as "out of memory"
// with `failure.status`.
int run_program(const std::function<int()>& body, const ProgramFailure& failure);

}  // namespace kro_runtime
