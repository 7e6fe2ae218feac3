// A gzip-compressed snapshot runs exactly as its text does: the same header, report lines and
// fingerprints (timings aside).
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "gunzip.hpp"
#include "program_runner.hpp"

namespace {

using program_test::Outcome;
using program_test::ScratchDir;

// KRO_EXAMPLES_DIR must expand to a string literal holding a directory without a trailing slash.
const std::string kExample = std::string(KRO_EXAMPLES_DIR) + "/three_phases.json";

std::string without_timings(const std::string& text) {
  // Only figures with exactly three decimals are starred: `0.052` becomes `*`, while `1.2345`
  // stays, since no word boundary follows its third decimal.
  return std::regex_replace(text, std::regex(R"(\d+\.\d{3}\b)"), "*");
}

TEST(CompressedSnapshot, RunsAsItsTextDoes) {
  ScratchDir scratch;
  const std::string text = program_test::slurp(kExample);
  // Both copies bear the same relative name in separate directories, so a path echoed in the
  // output cannot make the two runs differ.
  std::filesystem::create_directories(scratch.path("plain"));
  std::filesystem::create_directories(scratch.path("compressed"));
  scratch.write("plain/s.json", text);
  scratch.write("compressed/s.json", program_test::gzip(text));
  const std::vector<std::string> args = {"s.json", "--warmup", "0", "--iterations", "1"};
  const Outcome plain = program_test::run_program(args, nullptr, scratch.path("plain"));
  const Outcome compressed = program_test::run_program(args, nullptr, scratch.path("compressed"));
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(compressed.status, 0) << compressed.err;
  EXPECT_EQ(without_timings(compressed.out), without_timings(plain.out));

  // The first 100 bytes keep the gzip header, so the input is still recognised as compressed and
  // fails only where the data stops.
  scratch.write("compressed/cut.json", program_test::gzip(text).substr(0, 100));
  const Outcome cut = program_test::run_program({"cut.json"}, nullptr, scratch.path("compressed"));
  EXPECT_EQ(cut.status, 1);
  EXPECT_NE(cut.err.find("gzip: unexpected end of file"), std::string::npos) << cut.err;
}

}  // namespace
