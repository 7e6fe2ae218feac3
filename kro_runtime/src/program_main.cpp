#include "kro_runtime/program_main.hpp"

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

int run_program(const std::function<int()>& body, const ProgramFailure& failure) {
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
