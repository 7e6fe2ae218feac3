#include "kro_runtime/program_main.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "kro_runtime/os_error.hpp"
#include "kro_runtime/standard_output.hpp"

namespace kro_runtime {
namespace {

// With standard error gone as well there is no one left to tell; the status still says it.
void report(const ProgramFailure& failure, std::string_view message, const std::string& cause) {
  try {
    failure.report(message, cause);
  } catch (...) {
  }
}

}  // namespace

void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Read-only, also for 1 and 2: a write to standard output still fails (EBADF) as it would
    // have, so the program reports it, while no file the program opens can become descriptor 1.
    const int placeholder = ::open("/dev/null", O_RDONLY | O_NOCTTY);
    if (placeholder < 0) continue;
    if (placeholder != fd) {
      ::dup2(placeholder, fd);
      ::close(placeholder);
    }
  }
}

int run_program(const std::function<int()>& body, const ProgramFailure& failure) {
  open_standard_descriptors();
  std::optional<int> returned;
  try {
    returned = body();
    flush_standard_output();
    return *returned;
  } catch (const StandardOutputError& error) {
    if (returned == failure.status) return failure.status;
    report(failure, "write standard output", os_error_text(error.error_number()));
  } catch (const std::system_error& error) {
    // fmt::print throws this when a write to standard output fails; the programs write nothing
    // else through it that could fail on its own.
    report(failure, "write standard output", os_error_text(error.code().value()));
  } catch (const std::bad_alloc& error) {
    report(failure, "out of memory", error.what());
  } catch (const std::length_error& error) {
    report(failure, "out of memory", error.what());
  }
  return failure.status;
}

}  // namespace kro_runtime
