/*
 * Turns a failed step of an output file into the error report shown to the user, and wraps
 * finishing and publishing so that the exporters report failures alike.
 */
#include "export/output_file_error.hpp"

#include <fmt/format.h>

namespace exchange_schedule_bench {

ErrorReport output_file_error(std::string_view path, const kro_runtime::AtomicFileError& error) {
  // True for each step after creation, when the temporary file already exists and the verb is
  // "write".
  const bool created = error.step != kro_runtime::AtomicFileError::Step::Create;
  return ErrorReport::wrap(fmt::format("{} {}", created ? "write" : "create", path),
                           error.os_error());
}

// The path in the message comes from the stream itself, so callers need not keep it.
std::expected<void, ErrorReport> finish_output(kro_runtime::OutputStream& file) {
  if (auto done = file.finish(); !done) {
    return std::unexpected(output_file_error(file.path(), done.error()));
  }
  return {};
}

std::expected<void, ErrorReport> publish_output(kro_runtime::OutputStream& file) {
  if (auto done = file.publish(); !done) {
    return std::unexpected(output_file_error(file.path(), done.error()));
  }
  return {};
}

}  // namespace exchange_schedule_bench
