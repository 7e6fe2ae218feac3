#include "kro_runtime/standard_output.hpp"

#include <cerrno>
#include <cstdio>
#include <iostream>

namespace kro_runtime {

StandardOutputError::StandardOutputError(int error_number)
    : std::runtime_error("write standard output"), error_number_(error_number) {}

void flush_standard_output() {
  // iostreams hand their text to stdout, so its flush comes first and sees the errno of a
  // failure; a flush of std::cout afterwards has nothing left that could fail.
  errno = 0;
  if (std::fflush(stdout) != 0) throw StandardOutputError(errno != 0 ? errno : EIO);
  std::cout.flush();
  // An earlier write that failed inside a full buffer leaves only the stream's error flag, not
  // its errno.
  if (std::ferror(stdout) || std::cout.fail()) throw StandardOutputError(EIO);
}

}  // namespace kro_runtime
