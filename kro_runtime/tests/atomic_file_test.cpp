// Output files appear complete at their path or not at all.
#include "kro_runtime/atomic_file.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "scratch_dir.hpp"

namespace {

using kro_runtime::AtomicFile;
using Step = kro_runtime::AtomicFileError::Step;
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

TEST(AtomicFile, FailuresNameTheStepAndTheSystemError) {
  ScratchDir scratch;
  const std::string missing = scratch.path("no/such/dir/out.json");
  const auto created = AtomicFile::create(missing);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().step, Step::Create);
  EXPECT_EQ(created.error().os_error(), "No such file or directory (os error 2)");

  // The rename fails when the path is a non-empty directory; the temporary file goes too.
  const std::string directory = scratch.path("taken");
  std::filesystem::create_directories(directory + "/inside");
  auto file = AtomicFile::create(directory);
  ASSERT_TRUE(file.has_value());
  file->write("{}");
  const auto committed = file->commit();
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().step, Step::Rename);
  EXPECT_FALSE(std::filesystem::exists(file->temporary_path()));
  EXPECT_TRUE(std::filesystem::is_directory(directory + "/inside"));
}

// Writes past a file-size limit and prints the commit's error; exits 0 when the failed step is the
// write and neither the path nor the temporary file is left.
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
  std::fputs(committed ? "committed" : committed.error().os_error().c_str(), stderr);
  std::_Exit(clean && !committed && committed.error().step == Step::Write ? 0 : 4);
}

// A write that fails on the way is reported when the file is committed.
TEST(AtomicFile, WriteErrorsAreReportedAtCommit) {
  ScratchDir scratch;
  EXPECT_EXIT(write_beyond_the_size_limit(scratch.path("big.json")), ::testing::ExitedWithCode(0),
              "^File too large \\(os error 27\\)$");
}

// The whole-text form: the same replacement, and on failure the path as it was.
TEST(AtomicFile, WriteFileAtomicallyReplacesThePathOrLeavesIt) {
  ScratchDir scratch;
  const std::string path = scratch.write("snapshot.json", "old contents");
  ASSERT_TRUE(kro_runtime::write_file_atomically(path, "new contents").has_value());
  EXPECT_EQ(slurp(path), "new contents");
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(scratch.dir())) {
    files.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(files, std::vector<std::string>{"snapshot.json"});

  const std::string taken = scratch.path("taken");
  std::filesystem::create_directories(taken + "/inside");
  const auto failed = kro_runtime::write_file_atomically(taken, "text");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().step, Step::Rename);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.dir()), {}), 2);

  const auto missing = kro_runtime::write_file_atomically(scratch.path("no/out.json"), "text");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().step, Step::Create);
  EXPECT_EQ(missing.error().os_error(), "No such file or directory (os error 2)");
}

}  // namespace
