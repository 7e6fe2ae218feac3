// The error of an output file (--timeline, --json) that could not be made or written: "create
// {path}" when its temporary file cannot be made, "write {path}" for every later step, with the
// operating-system error as the cause.
//
//   auto file = kro_runtime::AtomicFile::create(path);
//   if (!file) return std::unexpected(output_file_error(path, file.error()));
#pragma once

#include <string_view>

#include "error_report.hpp"
#include "kro_runtime/atomic_file.hpp"

namespace exchange_schedule_bench {

ErrorReport output_file_error(std::string_view path, const kro_runtime::AtomicFileError& error);

}  // namespace exchange_schedule_bench
