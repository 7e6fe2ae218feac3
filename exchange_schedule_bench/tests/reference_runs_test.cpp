// End-to-end reference runs: every case `NAME.K` of the reference folder runs the built program
// from that folder as `kro-tests NAME.json <NAME.K.args>` and must reproduce `NAME.K.stdout`
// (with its millisecond figures masked), `NAME.K.status` and `NAME.K.stderr` byte for byte.
// reference/README.md describes the files. Cases are found by listing the folder, so a new case
// needs no edit here; ctest lists it once the test program has been built again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "program_runner.hpp"

namespace {

namespace fs = std::filesystem;
using program_test::Outcome;
using program_test::run_program;
using program_test::slurp;

const fs::path kReferenceDir = KRO_REFERENCE_DIR;

// Cases whose reference output is itself wrong, each with the rule that decides against it. The
// test is skipped with that reason instead of bending the program.
const std::map<std::string, std::string> kExpectedDifferences = {};

// Every `NAME.K` that has an arguments file, in name order.
std::vector<std::string> reference_cases() {
  std::vector<std::string> cases;
  if (!fs::is_directory(kReferenceDir)) return cases;
  for (const fs::directory_entry& entry : fs::directory_iterator(kReferenceDir)) {
    if (entry.path().extension() == ".args") cases.push_back(entry.path().stem().string());
  }
  std::sort(cases.begin(), cases.end());
  return cases;
}

// "halo-waves-repair.1" -> "halo-waves-repair"
std::string snapshot_of(const std::string& name) { return name.substr(0, name.rfind('.')); }

std::vector<std::string> split_arguments(const std::string& line) {
  std::istringstream words(line);
  std::vector<std::string> arguments;
  for (std::string word; words >> word;) arguments.push_back(word);
  return arguments;
}

// Timings differ from run to run; the references write each millisecond figure as "*". Only
// figures in the printed form (three decimals) are masked, so a malformed one still shows.
std::string mask_milliseconds(const std::string& text) {
  static const std::regex figure(
      R"(\b(scheduleCodegen\w*Ms|validationMedianMs|totalMs)=\d+\.\d{3}\b)");
  return std::regex_replace(text, figure, "$1=*");
}

std::string test_name(const testing::TestParamInfo<std::string>& info) {
  std::string name = info.param;
  std::replace_if(
      name.begin(), name.end(), [](unsigned char c) { return !std::isalnum(c); }, '_');
  return name;
}

TEST(ReferenceFolder, HoldsCompleteCases) {
  const std::vector<std::string> cases = reference_cases();
  ASSERT_FALSE(cases.empty()) << "no reference cases in " << kReferenceDir;
  for (const std::string& name : cases) {
    for (const fs::path& file :
         {kReferenceDir / (snapshot_of(name) + ".json"), kReferenceDir / (name + ".stdout"),
          kReferenceDir / (name + ".status")}) {
      EXPECT_TRUE(fs::is_regular_file(file)) << file;
    }
  }
  for (const auto& [name, reason] : kExpectedDifferences) {
    EXPECT_TRUE(std::binary_search(cases.begin(), cases.end(), name))
        << "expected difference for a case that does not exist: " << name;
  }
}

TEST(ReferenceFolder, MaskCoversEveryMaskedFigure) {
  // Filling each "*" of a reference with a timing and masking again must give the reference back.
  static const std::regex star(R"(([A-Za-z0-9]+)=\*)");
  for (const std::string& name : reference_cases()) {
    const std::string expected = slurp(kReferenceDir / (name + ".stdout"));
    const std::string timed = std::regex_replace(expected, star, "$1=12.345");
    EXPECT_EQ(mask_milliseconds(timed), expected) << name;
  }
}

class ReferenceRun : public testing::TestWithParam<std::string> {};

TEST_P(ReferenceRun, MatchesTheReferenceOutput) {
  const std::string& name = GetParam();
  if (const auto known = kExpectedDifferences.find(name); known != kExpectedDifferences.end()) {
    GTEST_SKIP() << "reference output is wrong: " << known->second;
  }
  std::vector<std::string> arguments{snapshot_of(name) + ".json"};
  for (std::string& argument : split_arguments(slurp(kReferenceDir / (name + ".args")))) {
    arguments.push_back(std::move(argument));
  }
  std::string command = "kro-tests";
  for (const std::string& argument : arguments) command += " " + argument;
  SCOPED_TRACE("in " + kReferenceDir.string() + ": " + command);

  const Outcome run = run_program(arguments, nullptr, kReferenceDir);
  const std::string expected_out = slurp(kReferenceDir / (name + ".stdout"));
  const int expected_status = std::stoi(slurp(kReferenceDir / (name + ".status")));
  const std::string actual_out = mask_milliseconds(run.out);

  EXPECT_EQ(actual_out, expected_out) << "--- expected standard output\n"
                                      << expected_out << "--- actual (milliseconds masked)\n"
                                      << actual_out << "---";
  EXPECT_EQ(run.status, expected_status) << "standard error:\n" << run.err;
  const fs::path err_file = kReferenceDir / (name + ".stderr");
  if (fs::exists(err_file)) {
    EXPECT_EQ(run.err, slurp(err_file));
  } else if (expected_status == 0) {
    EXPECT_EQ(run.err, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Reference, ReferenceRun, testing::ValuesIn(reference_cases()), test_name);

}  // namespace
