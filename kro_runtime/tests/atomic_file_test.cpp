// Output files appear complete at their path or not at all.
#include "kro_runtime/atomic_file.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "scratch_dir.hpp"
#include "special_files.hpp"

namespace {

using kro_runtime::AtomicFile;
using Step = kro_runtime::AtomicFileError::Step;
using program_test::is_kind;
using program_test::make_node;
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

  // A directory is refused when the file is created, not found by the rename at the end; no
  // temporary file is made.
  for (const std::string& directory :
       {scratch.path("taken"), scratch.path("empty/"), scratch.dir() + "/."}) {
    std::filesystem::create_directories(scratch.path("taken/inside"));
    std::filesystem::create_directories(scratch.path("empty"));
    const auto refused = AtomicFile::create(directory);
    ASSERT_FALSE(refused.has_value()) << directory;
    EXPECT_EQ(refused.error().step, Step::Create) << directory;
    EXPECT_EQ(refused.error().os_error(), "Is a directory (os error 21)") << directory;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.dir()), {}), 2)
        << directory;
  }
  // The rename still fails when the directory appears after the file was created; the temporary
  // file goes too.
  const std::string late = scratch.path("late");
  auto file = AtomicFile::create(late);
  ASSERT_TRUE(file.has_value());
  std::filesystem::create_directories(late + "/inside");
  file->write("{}");
  const auto committed = file->commit();
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().step, Step::Rename);
  EXPECT_FALSE(std::filesystem::exists(file->temporary_path()));
  EXPECT_TRUE(std::filesystem::is_directory(late + "/inside"));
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
  EXPECT_EQ(failed.error().step, Step::Create);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.dir()), {}), 2);

  const auto missing = kro_runtime::write_file_atomically(scratch.path("no/out.json"), "text");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().step, Step::Create);
  EXPECT_EQ(missing.error().os_error(), "No such file or directory (os error 2)");
}

std::size_t entries(const ScratchDir& scratch) {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator(scratch.dir()), {}));
}

// A path that is not a regular file is written in place: no temporary file, no rename, the node
// stays what it was, and a failed write is still a failed commit.
TEST(AtomicFile, SpecialFilesAreWrittenInPlace) {
  ScratchDir scratch;
  const std::string text(200'000, 'x');  // several buffers, more than a pipe holds at once

  // A FIFO: the reader gets everything, and the FIFO stays a FIFO.
  const std::string fifo = make_node(scratch, "fifo", S_IFIFO);
  std::string received;
  std::thread reader([&] { received = slurp(fifo); });
  {
    auto file = AtomicFile::create(fifo);
    ASSERT_TRUE(file.has_value());
    EXPECT_TRUE(file->in_place());
    EXPECT_EQ(file->temporary_path(), "");
    file->write(text);
    ASSERT_TRUE(file->commit().has_value());
  }
  reader.join();
  EXPECT_EQ(received, text);
  EXPECT_TRUE(is_kind(fifo, S_IFIFO));

  struct Case {
    const char* name;
    unsigned minor;
    std::optional<std::string> error;
  };
  const std::vector<Case> devices = {
      {"null", program_test::kNullMinor, std::nullopt},
      {"full", program_test::kFullMinor, "No space left on device (os error 28)"},
  };
  for (const Case& c : devices) {
    const std::string node = make_node(scratch, c.name, S_IFCHR, c.minor);
    auto file = AtomicFile::create(node);
    ASSERT_TRUE(file.has_value()) << c.name << ": " << file.error().os_error();
    EXPECT_TRUE(file->in_place()) << c.name;
    file->write(text);
    const auto committed = file->commit();
    EXPECT_EQ(committed.has_value(), !c.error) << c.name;
    if (c.error) {
      EXPECT_EQ(committed.error().step, Step::Write) << c.name;
      EXPECT_EQ(committed.error().os_error(), *c.error) << c.name;
    }
    EXPECT_TRUE(is_kind(node, S_IFCHR)) << c.name;
  }
  EXPECT_EQ(entries(scratch), 3u) << "no temporary file is left";
}

// A symbolic link to a regular file stays a link; the file it leads to gets the new text.
TEST(AtomicFile, ALinkToARegularFileKeepsTheLink) {
  ScratchDir scratch;
  const std::string target = scratch.write("target.json", "old");
  const std::string link = scratch.path("link.json");
  std::filesystem::create_symlink("target.json", link);
  ASSERT_TRUE(kro_runtime::write_file_atomically(link, "new").has_value());
  EXPECT_TRUE(is_kind(link, S_IFLNK));
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(entries(scratch), 2u);
}

// Ends the process with `signal_number` while a file's temporary copy exists; exits 9 when the
// signal did not end it.
[[noreturn]] void interrupted_while_writing(const std::string& path, int signal_number) {
  auto file = AtomicFile::create(path);
  if (!file || !std::filesystem::exists(file->temporary_path())) std::_Exit(8);
  file->write("half a document");
  file->Flush();
  std::raise(signal_number);
  std::_Exit(9);
}

// SIGINT, SIGTERM, SIGHUP and an abort remove the temporary files and then end the program as
// the signal would have.
TEST(AtomicFileDeathTest, SignalsRemoveTemporaryFiles) {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGABRT}) {
    ScratchDir scratch;
    EXPECT_EXIT(interrupted_while_writing(scratch.path("out.json"), signal_number),
                ::testing::KilledBySignal(signal_number), "")
        << signal_number;
    EXPECT_TRUE(std::filesystem::is_empty(scratch.dir())) << signal_number;
  }
}

// The temporary name fits the file system's limit even for a name of 255 bytes.
TEST(AtomicFile, TemporaryNamesFitTheNameLimit) {
  ScratchDir scratch;
  const std::string path = scratch.path(std::string(250, 'n') + ".json");
  auto file = AtomicFile::create(path);
  ASSERT_TRUE(file.has_value()) << file.error().os_error();
  EXPECT_LE(std::filesystem::path(file->temporary_path()).filename().string().size(), 255u);
  file->write("{}\n");
  ASSERT_TRUE(file->commit().has_value());
  EXPECT_EQ(slurp(path), "{}\n");
}

// A killed run's temporary file is removed by the next run that writes the path, once its
// process is gone; a live process's is not touched.
TEST(AtomicFile, LeftoversOfAGoneProcessAreRemoved) {
  ScratchDir scratch;
  const std::string path = scratch.path("out.json");
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string dead = fmt::format("{}.{}.tmp", path, gone);
  const std::string dead_retry = fmt::format("{}.{}-3.tmp", path, gone);
  const std::string alive = fmt::format("{}.{}.tmp", path, ::getppid());
  const std::string other = scratch.path("other.json") + fmt::format(".{}.tmp", gone);
  for (const std::string& leftover : {dead, dead_retry, alive, other}) {
    std::FILE* f = std::fopen(leftover.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  auto file = AtomicFile::create(path);
  ASSERT_TRUE(file.has_value());
  EXPECT_FALSE(std::filesystem::exists(dead));
  EXPECT_FALSE(std::filesystem::exists(dead_retry));
  EXPECT_TRUE(std::filesystem::exists(alive));
  EXPECT_TRUE(std::filesystem::exists(other)) << "another path's leftovers are its own";
}

// The two halves of a commit: nothing at the path until `publish`, and a file dropped after
// `finish` leaves nothing behind.
TEST(AtomicFile, FinishThenPublish) {
  ScratchDir scratch;
  const std::string path = scratch.write("out.json", "old");
  {
    auto file = AtomicFile::create(path);
    ASSERT_TRUE(file.has_value());
    file->write("new");
    ASSERT_TRUE(file->finish().has_value());
    EXPECT_EQ(slurp(path), "old");
    EXPECT_TRUE(std::filesystem::exists(file->temporary_path()));
  }
  EXPECT_EQ(slurp(path), "old");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.dir()), {}), 1);
  auto file = AtomicFile::create(path);
  ASSERT_TRUE(file.has_value());
  file->write("new");
  EXPECT_EQ(file->publish().error().error_number, EBADF) << "publish before finish";
  ASSERT_TRUE(file->finish().has_value());
  ASSERT_TRUE(file->publish().has_value());
  EXPECT_EQ(slurp(path), "new");
  EXPECT_EQ(file->publish().error().error_number, EBADF) << "publish twice";
}

}  // namespace
