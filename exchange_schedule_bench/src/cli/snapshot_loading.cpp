/*
 * Opens the snapshot file, parses it through its descriptor and labels a failure with the step and
 * path.
 */
#include "cli/snapshot_loading.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "kro_codegen/exchange/snapshot_reader.hpp"
#include "kro_runtime/os_error.hpp"

namespace exchange_schedule_bench {

std::expected<kro_codegen::exchange::ExchangeScheduleSnapshot, ErrorReport> load_snapshot(
    const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Copied at once, because the formatting below may make calls that overwrite errno.
    const int error = errno;
    return std::unexpected(
        ErrorReport::wrap(fmt::format("open {}", path), kro_runtime::os_error_text(error)));
  }
  auto snapshot = kro_codegen::exchange::read_snapshot(fd);
  ::close(fd);
  // The descriptor is already closed by now, so neither the failure nor the success return can
  // leak it.
  if (!snapshot) {
    return std::unexpected(
        ErrorReport::wrap(fmt::format("parse {}", path), snapshot.error().display()));
  }
  return std::move(*snapshot);
}

}  // namespace exchange_schedule_bench
