/*
 * Checks that os_error_text gives the system's message followed by the error number in
 * parentheses.
 */
#include "kro_runtime/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(OsError, GivesTheSystemTextAndTheNumber) {
  EXPECT_EQ(kro_runtime::os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(kro_runtime::os_error_text(EFBIG), "File too large (os error 27)");
}

}  // namespace
