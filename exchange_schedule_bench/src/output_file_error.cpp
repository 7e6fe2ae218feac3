/*
 * Turns a failed step of writing an output file into a report with the path in its message and the
 * system error as cause.
 */
#include "output_file_error.hpp"

#include <fmt/format.h>

namespace exchange_schedule_bench {

ErrorReport output_file_error(std::string_view path, const kro_runtime::AtomicFileError& error) {
  const bool created = error.step != kro_runtime::AtomicFileError::Step::Create;
  return ErrorReport::wrap(fmt::format("{} {}", created ? "write" : "create", path),
                           error.os_error());
}

}  // namespace exchange_schedule_bench
