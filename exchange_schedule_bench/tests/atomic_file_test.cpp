// Output files appear complete at their path or not at all.
#include "atomic_file.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "program_runner.hpp"

namespace {

using exchange_schedule_bench::AtomicFile;
using program_test::ScratchDir;
using program_test::slurp;

TEST(AtomicFile, CommitReplacesThePathWithEverythingWritten) {
  ScratchDir scratch;
  const std::string path = scratch.write("out.json", "old contents");
  auto file = AtomicFile::create(path);
  ASSERT_TRUE(file.has_value());
  // More than one buffer's worth, so the text reaches the file in several writes.
  const std::string line(1000, 'x');
  for (int i = 0; i < 100; ++i) file->write(line);
  file->Put('\n');
  EXPECT_EQ(slurp(path), "old contents") << "nothing changes before the commit";
  ASSERT_TRUE(file->commit().has_value());
  const std::string written = slurp(path);
  EXPECT_EQ(written.size(), 100'001u);
  EXPECT_EQ(written.substr(99'990), std::string(10, 'x') + "\n");
  EXPECT_FALSE(std::filesystem::exists(file->temporary_path()));
}

TEST(AtomicFile, ADroppedFileLeavesNothingBehind) {
  ScratchDir scratch;
  const std::string path = scratch.path("out.json");
  {
    auto file = AtomicFile::create(path);
    ASSERT_TRUE(file.has_value());
    file->write("half a document");
    file->Flush();
    EXPECT_TRUE(std::filesystem::exists(file->temporary_path()));
    // Moving the file moves the duty to clean up with it.
    AtomicFile moved = std::move(*file);
  }
  EXPECT_TRUE(std::filesystem::is_empty(scratch.dir()));
}

TEST(AtomicFile, FailuresNameThePathAndTheSystemError) {
  ScratchDir scratch;
  const std::string missing = scratch.path("no/such/dir/out.json");
  const auto created = AtomicFile::create(missing);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().render(), "Error: create " + missing +
                                          "\n\nCaused by:\n    No such file or directory (os "
                                          "error 2)\n");

  // The rename fails when the path is a non-empty directory; the temporary file goes too.
  const std::string directory = scratch.path("taken");
  std::filesystem::create_directories(directory + "/inside");
  auto file = AtomicFile::create(directory);
  ASSERT_TRUE(file.has_value());
  file->write("{}");
  const auto committed = file->commit();
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().message(), "write " + directory);
  EXPECT_FALSE(std::filesystem::exists(file->temporary_path()));
  EXPECT_TRUE(std::filesystem::is_directory(directory + "/inside"));
}

// Writes past a file-size limit and prints the commit's error; exits 0 when neither the path
// nor the temporary file is left.
[[noreturn]] void write_beyond_the_size_limit(const std::string& path) {
  std::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{4096, 4096};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  auto file = AtomicFile::create(path);
  if (!file) std::_Exit(3);
  file->write(std::string(100'000, 'x'));
  const auto committed = file->commit();
  const bool clean =
      !std::filesystem::exists(path) && !std::filesystem::exists(file->temporary_path());
  std::fputs(committed ? "committed" : committed.error().render().c_str(), stderr);
  std::_Exit(clean ? 0 : 4);
}

// A write that fails on the way is reported when the file is committed.
TEST(AtomicFile, WriteErrorsAreReportedAtCommit) {
  ScratchDir scratch;
  EXPECT_EXIT(write_beyond_the_size_limit(scratch.path("big.json")), ::testing::ExitedWithCode(0),
              "^Error: write .*big\\.json\n\nCaused by:\n    File too large \\(os error 27\\)\n$");
}

}  // namespace
