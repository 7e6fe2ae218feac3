/*
 * Formats an error number as its strerror text followed by the number.
 */
#include "kro_runtime/os_error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace kro_runtime {

std::string os_error_text(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

}  // namespace kro_runtime
