// The top of each program: what ends it with its error status instead of an abort.
#include "kro_runtime/program_main.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "kro_runtime/standard_output.hpp"

namespace {

// Filled by `record` during a run; the test clears it before each case so that one case's reports
// cannot satisfy the next.
std::vector<std::string> reported;

void record(std::string_view message, std::string_view cause) {
  reported.push_back(std::string(message) + " / " + std::string(cause));
}

TEST(RunProgram, TurnsWhatWouldAbortIntoTheProgramsError) {
  struct Case {
    const char* what;
    std::function<int()> body;
    int status;
    std::vector<std::string> reported;
  };
  // The numbers in the expected texts are Linux errno values: ENOSPC is 28 and EPIPE is 32.
  const std::vector<Case> cases = {
      {"success", [] { return 0; }, 0, {}},
      {"the body's own status", [] { return 2; }, 2, {}},
      {"allocation failure",
       []() -> int { throw std::bad_alloc(); },
       7,
       {"out of memory / std::bad_alloc"}},
      {"a size no container holds",
       []() -> int { throw std::length_error("vector::reserve"); },
       7,
       {"out of memory / vector::reserve"}},
      {"a failed write through fmt",
       []() -> int { throw std::system_error(ENOSPC, std::generic_category(), "cannot write"); },
       7,
       {"write standard output / No space left on device (os error 28)"}},
      {"a failed flush",
       []() -> int { throw kro_runtime::StandardOutputError(EPIPE); },
       7,
       {"write standard output / Broken pipe (os error 32)"}},
  };
  for (const Case& c : cases) {
    reported.clear();
    // The error status 7 differs from the 0 and 2 the bodies return, so a 7 can only come from the
    // options passed here.
    EXPECT_EQ(kro_runtime::run_program(c.body, {.status = 7, .report = record}), c.status)
        << c.what;
    // The first two cases expect an empty list: a body that returns normally, even with status 2,
    // must report nothing.
    EXPECT_EQ(reported, c.reported) << c.what;
  }
}

}  // namespace
