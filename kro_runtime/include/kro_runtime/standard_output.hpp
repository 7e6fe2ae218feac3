// Standard output of the three programs, and noticing that it was lost.
//
// The programs print through stdio (fmt::print, which throws std::system_error when a write it
// hands to the system fails, and the log subscriber) and through iostreams (the argument parser's
// help). `flush_standard_output` hands both buffers to the system and throws when that fails or
// when an earlier write failed unnoticed, so a report that did not arrive is never a success.
// `run_program` (program_main.hpp) catches it at the top of each program.
//
//   fmt::print("snapshot={} ...\n", ...);
//   kro_runtime::flush_standard_output();  // throws StandardOutputError on /dev/full
#pragma once

#include <stdexcept>

namespace kro_runtime {

class StandardOutputError : public std::runtime_error {
 public:
  explicit StandardOutputError(int error_number);
  int error_number() const { return error_number_; }

 private:
  int error_number_;
};

// Flushes std::cout and stdout; throws StandardOutputError with the errno of the failed write.
// SIGPIPE keeps its default, so a reader that goes away (`| head -n 1`) ends the program quietly.
void flush_standard_output();

}  // namespace kro_runtime
