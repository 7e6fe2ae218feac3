// The progress line: silent for the first second and when disabled, rewritten in place, erased
// completely.
#include "run/progress_line.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace std::chrono_literals;
using exchange_schedule_bench::ProgressLine;

// What a progress line wrote, captured in memory.
class Captured {
 public:
  Captured() : file_(::open_memstream(&data_, &size_)) {}
  ~Captured() {
    std::fclose(file_);
    std::free(data_);
  }
  std::FILE* file() { return file_; }
  std::string text() {
    std::fflush(file_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

const ProgressLine::Clock::time_point kStart{};

TEST(ProgressLine, ShowsNothingInTheFirstSecondOrWhenDisabled) {
  Captured out;
  {
    ProgressLine disabled(out.file(), false, 3, kStart);
    disabled.update("timed run", 2, 5, kStart + 30s);
    ProgressLine quiet(out.file(), true, 3, kStart);
    quiet.update("timed run", 2, 5, kStart + 999ms);
    quiet.clear();
  }
  EXPECT_EQ(out.text(), "");
}

TEST(ProgressLine, RewritesOneLineAndErasesIt) {
  Captured out;
  ProgressLine progress(out.file(), true, 3, kStart);
  progress.update("warm-up run", 10, 10, kStart + 1260ms);
  const std::string first = "phase 3: warm-up run 10 of 10, 1.3 s";
  EXPECT_EQ(out.text(), "\r" + first);
  // Updates closer together than a tenth of a second are skipped.
  progress.update("timed run", 1, 20, kStart + 1300ms);
  EXPECT_EQ(out.text(), "\r" + first);
  // A shorter line covers the rest of the longer one with blanks.
  progress.update("timed run", 2, 20, kStart + 1400ms);
  const std::string second = "phase 3: timed run 2 of 20, 1.4 s";
  std::string expected =
      "\r" + first + "\r" + second + std::string(first.size() - second.size(), ' ');
  EXPECT_EQ(out.text(), expected);
  progress.clear();
  expected += "\r" + std::string(second.size(), ' ') + "\r";
  EXPECT_EQ(out.text(), expected);
  // Erasing twice writes nothing more; after an erase the next update shows at once.
  progress.clear();
  progress.update("timed run", 3, 20, kStart + 1420ms);
  EXPECT_EQ(out.text(), expected + "\rphase 3: timed run 3 of 20, 1.4 s");
}

TEST(ProgressLine, AnAbandonedPhaseLeavesNoLine) {
  Captured out;
  {
    ProgressLine progress(out.file(), true, 7, kStart);
    progress.update("timed run", 1, 1, kStart + 2s);
  }
  const std::string line = "\rphase 7: timed run 1 of 1, 2.0 s";
  EXPECT_EQ(out.text(), line + "\r" + std::string(line.size() - 1, ' ') + "\r");
}

}  // namespace
