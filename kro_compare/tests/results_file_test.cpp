// Reading results documents: what a comparison needs, and a clear reason for what it refuses.
#include "results_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "results_text.hpp"

namespace {

using compare_test::Phase;
using compare_test::results_text;
using kro_compare::parse_results;

TEST(ResultsFile, ReadsSettingsAndPhases) {
  Phase second{
      .phase = 9, .horizon = 0, .gap = 0, .row_words = 8, .median = 0.004, .runs = {0.004}};
  const auto results = parse_results(results_text({Phase{}, second}, 5));
  ASSERT_TRUE(results.has_value()) << results.error();
  EXPECT_EQ(results->version, "0.1.0");
  EXPECT_EQ(results->snapshot, "s.json");
  EXPECT_EQ(results->warmup, 1u);
  EXPECT_EQ(results->iterations, 5u);
  EXPECT_TRUE(results->repeat_aware);
  EXPECT_FALSE(results->select_widths);
  ASSERT_EQ(results->phases.size(), 2u);
  const auto& p = results->phases[0];
  EXPECT_EQ(p.phase, 3u);
  EXPECT_EQ(p.horizon_cycles, 373u);
  EXPECT_EQ(p.lower_bound_gap_cycles, 303u);
  EXPECT_EQ(p.row_words, 47u);
  EXPECT_EQ(p.row_fingerprint, "cdb12b74e51efc35");
  EXPECT_EQ(p.schedule_codegen_median_ms, 10);
  EXPECT_EQ(p.schedule_codegen_ms, (std::vector<double>{10, 11, 12, 9, 10.5}));
  EXPECT_EQ(results->phases[1].phase, 9u);
  EXPECT_EQ(results->phases[1].schedule_codegen_ms, (std::vector<double>{0.004}));
}

TEST(ResultsFile, NamesTheFirstProblem) {
  const std::string good = results_text({Phase{}});
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"{", "not a JSON document: Missing a name for object member. (at byte 1)"},
      {"[1]", "not a JSON object"},
      {replaced("\"formatVersion\": 1", "\"formatVersion\": 2"),
       "unsupported formatVersion 2 (this kro-compare reads 1)"},
      {replaced("\"formatVersion\": 1,", ""), "missing field `formatVersion`"},
      {replaced("\"iterations\": 5", "\"iterations\": \"5\""),
       "field `iterations` is not an unsigned integer"},
      {replaced("\"horizonCycles\": 373,", ""), "missing field `phaseReports[0].horizonCycles`"},
      {replaced("\"horizonCycles\": 373", "\"horizonCycles\": -1"),
       "field `phaseReports[0].horizonCycles` is not an unsigned integer"},
      {replaced("\"rowFingerprint\": \"cdb12b74e51efc35\"", "\"rowFingerprint\": 5"),
       "field `phaseReports[0].rowFingerprint` is not a string"},
      {replaced("[10, 11, 12, 9, 10.5]", "[10, \"x\"]"),
       "field `phaseReports[0].scheduleCodegenMs` holds a value that is not a number"},
      {replaced("[10, 11, 12, 9, 10.5]", "[]"),
       "field `phaseReports[0].scheduleCodegenMs` is empty"},
      {replaced("\"phase\": 3", "\"phase\": 4294967296"),
       "field `phaseReports[0].phase` is not a phase ID"},
      {results_text({Phase{}, Phase{}}), "phase 3 appears twice"},
  };
  for (const Case& c : cases) {
    const auto results = parse_results(c.text);
    ASSERT_FALSE(results.has_value()) << c.error;
    EXPECT_EQ(results.error(), c.error);
  }
}

TEST(ResultsFile, ErrorsOfAFileStartWithItsPath) {
  const auto missing = kro_compare::read_results_file("/nonexistent/base.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            "/nonexistent/base.json: cannot read: No such file or directory (os error 2)");
}

}  // namespace
