// An operating-system error as every program prints it: the system's text and the number.
//
//   os_error_text(ENOENT)  // "No such file or directory (os error 2)"
#pragma once

#include <string>

namespace kro_runtime {

// `error` is an errno value.
[[nodiscard]] std::string os_error_text(int error);

}  // namespace kro_runtime
