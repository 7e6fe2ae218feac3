// The messages of output files that cannot be made or written.
#include "export/output_file_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

using Step = kro_runtime::AtomicFileError::Step;

TEST(OutputFileError, CreateOrWriteThePathCausedByTheSystemError) {
  struct Case {
    Step step;
    int error;
    std::string rendered;
  };
  // Only Create is worded as "create"; Write, Sync, Close and Rename all read as "write", so the
  // first line does not tell those four apart and the system error has to. The numbers and texts
  // are those of Linux, where EFBIG is 27, so the expected strings hold only there.
  const Case cases[] = {
      {Step::Create, ENOENT,
       "Error: create out/t.json\n\nCaused by:\n    No such file or directory (os error 2)\n"},
      {Step::Write, EFBIG,
       "Error: write out/t.json\n\nCaused by:\n    File too large (os error 27)\n"},
      {Step::Sync, EIO,
       "Error: write out/t.json\n\nCaused by:\n    Input/output error (os error 5)\n"},
      {Step::Close, ENOSPC,
       "Error: write out/t.json\n\nCaused by:\n    No space left on device (os error 28)\n"},
      {Step::Rename, EISDIR,
       "Error: write out/t.json\n\nCaused by:\n    Is a directory (os error 21)\n"},
  };
  for (const Case& c : cases) {
    // The cases share one comparison, so the trace shows which row failed.
    SCOPED_TRACE(c.rendered);
    EXPECT_EQ(exchange_schedule_bench::output_file_error("out/t.json", {c.step, c.error}).render(),
              c.rendered);
  }
}

}  // namespace
