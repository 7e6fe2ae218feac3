// The error of an output file (--timeline, --json) that could not be made or written: "create
// {path}" when its temporary file cannot be made, "write {path}" for every later step, with the
// operating-system error as the cause.
//
//   auto file = kro_runtime::AtomicFile::create(path);
//   if (!file) return std::unexpected(output_file_error(path, file.error()));
#pragma once

#include <string_view>

#include <expected>
#include "report/error_report.hpp"

#include "kro_runtime/atomic_file.hpp"
#include "kro_runtime/output_stream.hpp"

namespace exchange_schedule_bench {

ErrorReport output_file_error(std::string_view path, const kro_runtime::AtomicFileError& error);

// `file.finish()` and `file.publish()`, a failure as `output_file_error`.
std::expected<void, ErrorReport> finish_output(kro_runtime::OutputStream& file);
std::expected<void, ErrorReport> publish_output(kro_runtime::OutputStream& file);

}  // namespace exchange_schedule_bench
