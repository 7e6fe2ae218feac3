// The --headroom figures of two results files: read when present, shown only when both runs have
// them, and a malformed object is an error like any other field.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comparison.hpp"
#include "comparison_table.hpp"
#include "results_text.hpp"

namespace {

using namespace kro_compare;

// The test document with a headroom object added to its one phase.
std::string with_headroom(const std::string& headroom) {
  std::string text = compare_test::results_text({compare_test::Phase{}});
  // The closing brace belongs to the matched text, so the replacement has to put it back after the
  // new member. The match relies on timedRuns being 5 and the last member of the phase; if
  // results_text() wrote it otherwise, find() would give npos and replace() would throw.
  const std::string end = R"("timedRuns": 5})";
  text.replace(text.find(end), end.size(), R"("timedRuns": 5, "headroom": )" + headroom + "}");
  return text;
}

// Builds a complete headroom object in which just the two bounds vary. The gap is derived from
// them, so the figures always agree: headroom(370, 360) has a gap of 10. Pass a tight bound no
// larger than the best one, or the gap turns negative.
std::string headroom(int best, int tight) {
  // Doubled braces are fmt's escape for a literal brace; the three single pairs take best, tight
  // and their difference.
  return fmt::format(
      R"({{"horizonCycles": 373, "bestHorizonCycles": {}, "tightLowerBoundCycles": {},
 "endpointLowerBoundCycles": 70, "remainingGapCycles": {}, "candidates": 200,
 "improvements": 1, "searchMs": 3.5, "bestFingerprint": "cdb12b74e51efc35",
 "invariants": "PASS"}})",
      best, tight, best - tight);
}

// Parses both texts, compares them with default options and renders the text table, calling the
// library directly rather than running the program. The file names a.json and b.json are labels;
// no file is read.
std::string table(const std::string& base_text, const std::string& new_text) {
  const auto base = parse_results(base_text);
  const auto fresh = parse_results(new_text);
  EXPECT_TRUE(base && fresh);
  return render_comparison(compare(*base, *fresh, {}), "a.json", *base, "b.json", *fresh);
}

TEST(HeadroomRows, ShownOnlyWhenBothRunsHaveThem) {
  const auto parsed = parse_results(with_headroom(headroom(370, 360)));
  // Stops the test here on a parse failure, since the lines below look inside the parsed document.
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_TRUE(parsed->phases[0].headroom);
  EXPECT_EQ(parsed->phases[0].headroom->best_horizon_cycles, 370u);
  EXPECT_EQ(parsed->phases[0].headroom->tight_lower_bound_cycles, 360u);
  EXPECT_EQ(parsed->phases[0].headroom->remaining_gap_cycles, 10u);

  const std::string both =
      table(with_headroom(headroom(370, 360)), with_headroom(headroom(365, 361)));
  // Percentages are relative to the base value: -5 of 370 is -1.4%, +1 of 360 is +0.3%, and the
  // gap going from 10 to 4 is -60.0%. The padding is part of the expectation, so a change of
  // column widths breaks these three checks.
  EXPECT_NE(
      both.find("  bestHorizonCycles                     370               365  -5 (-1.4%)\n"),
      std::string::npos)
      << both;
  EXPECT_NE(
      both.find("  tightLowerBoundCycles                 360               361  +1 (+0.3%)\n"),
      std::string::npos)
      << both;
  EXPECT_NE(
      both.find("  remainingGapCycles                     10                 4  -6 (-60.0%)\n"),
      std::string::npos)
      << both;

  const std::string plain = compare_test::results_text({compare_test::Phase{}});
  // Both directions are tried, with the figures missing from the base and then from the new run.
  // In neither may a half-filled row appear.
  for (const std::string& one_side : {table(plain, with_headroom(headroom(365, 361))),
                                      table(with_headroom(headroom(370, 360)), plain)}) {
    EXPECT_EQ(one_side.find("remainingGapCycles"), std::string::npos) << one_side;
  }
}

// The test document with the run's headroom budget and seed (JSON members' text) added.
std::string with_settings(const std::string& text, const std::string& settings) {
  // The settings go in right after this member, with a space before and a comma behind. That keeps
  // the JSON valid because another member follows relocateBy.
  const std::string after = R"("relocateBy": 0,)";
  std::string out = text;
  out.insert(out.find(after) + after.size(), " " + settings + ",");
  return out;
}

TEST(HeadroomRows, TheBudgetAndSeedAreShownAndTheirDifferencesNamed) {
  const std::string document = with_headroom(headroom(370, 360));
  const std::string run_200_0 =
      with_settings(document, R"("headroomCandidates": 200, "headroomSeed": 0)");
  const auto parsed = parse_results(run_200_0);
  ASSERT_TRUE(parsed) << parsed.error();
  // The seed 0 is a recorded value like any other and must not be read as absent.
  EXPECT_EQ(parsed->headroom_settings, (HeadroomSettings{200, 0}));
  // A document with headroom figures but no settings still parses; its settings are simply left
  // empty.
  EXPECT_FALSE(parse_results(document)->headroom_settings);

  struct Case {
    std::string base;
    std::string fresh;
    std::string settings_line;  // empty: no such line
  };
  const std::string run_200_3 =
      with_settings(document, R"("headroomCandidates": 200, "headroomSeed": 3)");
  const std::string run_400_0 =
      with_settings(document, R"("headroomCandidates": 400, "headroomSeed": 0)");
  // A run without the analysis, and one with it from before the settings were recorded.
  const std::string plain = compare_test::results_text({compare_test::Phase{}});
  const std::string unrecorded = document;
  // Two words tell the absent cases apart. A run without headroom figures shows "none", as in
  // "headroomCandidates none -> 200"; a run with figures but no recorded settings shows
  // "unrecorded", as in "headroomCandidates 200 -> unrecorded". When both sides lack the settings
  // in the same way, there is no difference to name.
  for (const Case& c : std::vector<Case>{
           {run_200_0, run_200_0, ""},
           {unrecorded, unrecorded, ""},
           {plain, plain, ""},
           {run_200_0, run_200_3, "settings differ: headroomSeed 0 -> 3\n"},
           {run_200_0, run_400_0, "settings differ: headroomCandidates 200 -> 400\n"},
           {plain, run_200_3,
            "settings differ: headroomCandidates none -> 200, headroomSeed none -> 3\n"},
           {run_200_3, unrecorded,
            "settings differ: headroomCandidates 200 -> unrecorded, headroomSeed 3 -> "
            "unrecorded\n"},
       }) {
    const std::string shown = table(c.base, c.fresh);
    if (c.settings_line.empty()) {
      EXPECT_EQ(shown.find("settings differ"), std::string::npos) << shown;
    } else {
      EXPECT_NE(shown.find(c.settings_line), std::string::npos) << shown;
      // Equal first and last positions mean that the phrase occurs exactly once, so all differing
      // settings share one line.
      EXPECT_EQ(shown.find("settings differ"), shown.rfind("settings differ")) << shown;
    }
  }
  EXPECT_NE(
      table(run_200_3, document).find("relocateBy=0 headroomCandidates=200 headroomSeed=3)\n"),
      std::string::npos);
  // The parenthesis directly after relocateBy=0 shows that the run without recorded settings lists
  // none, even beside a run that does.
  EXPECT_NE(table(run_200_3, document).find("relocateBy=0)\n"), std::string::npos);
}

TEST(HeadroomRows, AMalformedObjectIsAnError) {
  EXPECT_EQ(parse_results(with_headroom("[]")).error(),
            "field `phaseReports[0].headroom` is not an object");
  // The path in the message leads to the exact place: the index of the phase, the object, then the
  // missing field.
  EXPECT_EQ(parse_results(with_headroom(R"({"bestHorizonCycles": 1})")).error(),
            "missing field `phaseReports[0].headroom.tightLowerBoundCycles`");
  const std::string document = with_headroom(headroom(370, 360));
  // The budget and the seed belong together: either one alone is an error that names the other.
  EXPECT_EQ(parse_results(with_settings(document, R"("headroomCandidates": 200)")).error(),
            "missing field `headroomSeed`");
  EXPECT_EQ(parse_results(with_settings(document, R"("headroomSeed": 1)")).error(),
            "missing field `headroomCandidates`");
  // A budget of 0 is refused although the member is present and is a number, unlike a seed of 0,
  // which the test above accepts.
  EXPECT_EQ(parse_results(with_settings(document, R"("headroomCandidates": 0, "headroomSeed": 1)"))
                .error(),
            "field `headroomCandidates` is 0");
}

}  // namespace
