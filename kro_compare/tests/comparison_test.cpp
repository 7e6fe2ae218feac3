// Phase-by-phase comparison: which checks fail, the speed verdicts, one-sided phases, and the
// printed table.
#include "comparison.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comparison_table.hpp"
#include "results_text.hpp"

namespace {

using compare_test::environment_text;
using compare_test::Phase;
using compare_test::results_text;
using namespace kro_compare;

// A run of `iterations` (at most the fewest runs of a phase, as a document must say), or with
// `min_time` (the JSON text of minTimeSeconds) one whose phases may have more runs.
ResultsFile results(const std::vector<Phase>& phases, std::uint64_t iterations = 5,
                    const std::string& min_time = "null") {
  // For example, a phase with the runs {20, 21} lowers the default of 5 iterations to 2.
  for (const Phase& p : phases) iterations = std::min<std::uint64_t>(iterations, p.runs.size());
  auto parsed = parse_results(results_text(phases, iterations, "", min_time));
  EXPECT_TRUE(parsed.has_value()) << parsed.error();
  return *parsed;
}

// Five runs of the base (median 10) against five clearly slower ones (median 20): the exact
// test gives p = 2/252 = 0.0079.
const Phase kBase{};
const Phase kSlower{.runs = {20, 21, 22, 19, 19.5}};
// Every run lies below those of the base, so p is again 2/252, in the other direction.
const Phase kFaster{.runs = {5, 6, 4, 5.5, 4.5}};

// Each case compares one phase with the same base. The "unchecked" cases switch on a different
// check, which shows that the checks do not trigger each other.
TEST(Comparison, ChecksFailOnlyWhenAskedAndWhenTheyApply) {
  const CompareOptions all{.fail_on_horizon_growth = true,
                           .fail_on_fingerprint_change = true,
                           .fail_on_slowdown_percent = 50.0};
  struct Case {
    const char* what;
    Phase fresh;
    CompareOptions options;
    std::vector<std::string> failures;
  };
  Phase longer = kBase;
  longer.horizon = 380;
  // Growth is checked in one direction only, so 373 to 360 must pass even with all checks on.
  Phase shorter = kBase;
  shorter.horizon = 360;
  Phase rewritten = kBase;
  rewritten.fingerprint = "0786222c4e1917c5";
  // Five runs against two allow 21 orderings, so the smallest two-sided p is 2/21 = 0.095. That
  // can never fall below 0.05, and no slowdown is reported however large it is.
  Phase two_slow_runs = kSlower;
  two_slow_runs.runs = {20, 21};
  // The limit is compared with the change of the median, here +100%: it fails beyond 50% and
  // passes within 150%. A limit of 0 still needs a significant result, which is why the cases with
  // too few runs or a stricter alpha have no failures.
  const std::vector<Case> cases = {
      {"the same run", kBase, all, {}},
      {"longer, checked",
       longer,
       {.fail_on_horizon_growth = true},
       {"phase 3: horizonCycles grew from 373 to 380"}},
      {"longer, unchecked", longer, {.fail_on_fingerprint_change = true}, {}},
      {"shorter", shorter, all, {}},
      {"new programs, checked",
       rewritten,
       {.fail_on_fingerprint_change = true},
       {"phase 3: rowFingerprint changed from cdb12b74e51efc35 to 0786222c4e1917c5"}},
      {"new programs, unchecked", rewritten, {.fail_on_horizon_growth = true}, {}},
      {"twice as slow beyond 50%",
       kSlower,
       all,
       {"phase 3: scheduleCodegenMedianMs slowed down from 10.000 to 20.000 (+100.0%), more "
        "than 50% with p=0.00794"}},
      {"twice as slow within 150%", kSlower, {.fail_on_slowdown_percent = 150.0}, {}},
      {"twice as slow, too few runs to judge at 0.005",
       kSlower,
       {.fail_on_slowdown_percent = 0.0, .alpha = 0.005},
       {}},
      {"faster", kFaster, {.fail_on_slowdown_percent = 0.0}, {}},
      {"too few runs to judge", two_slow_runs, {.fail_on_slowdown_percent = 0.0}, {}},
  };
  for (const Case& c : cases) {
    const Comparison comparison = compare(results({kBase}), results({c.fresh}), c.options);
    // Comparing the whole list also catches extra failures, not just missing ones.
    EXPECT_EQ(comparison.failures, c.failures) << c.what;
  }
}

// The verdict has two stages: whether the numbers of runs could reach alpha at all, and only then
// whether these runs do. The first case and the third use the same runs and differ only in alpha,
// which turns "slower" into "too few samples".
TEST(Comparison, SpeedVerdicts) {
  struct Case {
    Phase fresh;
    double alpha;
    SpeedVerdict verdict;
    std::string text;
  };
  Phase two_runs = kSlower;
  two_runs.runs = {20, 21};
  Phase three_runs = kSlower;
  three_runs.runs = {19.5, 20, 21};
  // The p values are two-sided. In the interleaved case 87 of 252 orderings are at least as
  // extreme on one side, so p = 2 * 87 / 252 = 0.69.
  const std::vector<Case> cases = {
      {kSlower, 0.05, SpeedVerdict::Slower, "slower (p=0.00794, exact U test, 5 vs 5 runs)"},
      {kFaster, 0.05, SpeedVerdict::Faster, "faster (p=0.00794, exact U test, 5 vs 5 runs)"},
      // 5 against 5 cannot reach p < 0.005 (smallest p is 2/252).
      {kSlower, 0.005, SpeedVerdict::TooFewSamples, "too few samples to judge (5 vs 5 runs)"},
      // Interleaved: base ranks 1, 3, 5, 7, 9, U = 10; 87 of 252 orderings have U <= 10.
      {Phase{.runs = {9.7, 11.5, 9.2, 12.5, 10.5}}, 0.05, SpeedVerdict::NoSignificantChange,
       "no significant change (p=0.69, exact U test, 5 vs 5 runs)"},
      // Identical runs tie everywhere: the normal approximation, z below 0, p = 1.
      {kBase, 0.05, SpeedVerdict::NoSignificantChange,
       "no significant change (p=1, U test, normal approximation, 5 vs 5 runs)"},
      {two_runs, 0.05, SpeedVerdict::TooFewSamples, "too few samples to judge (5 vs 2 runs)"},
      // 5 against 3: smallest p is 2/56, so this is judged.
      {three_runs, 0.05, SpeedVerdict::Slower, "slower (p=0.0357, exact U test, 5 vs 3 runs)"},
  };
  for (const Case& c : cases) {
    const ResultsFile base = results({kBase});
    const ResultsFile fresh = results({c.fresh});
    // The phases go straight to the speed comparison, so no option or check plays a part.
    const SpeedComparison speed = compare_speed(base.phases[0], fresh.phases[0], c.alpha);
    EXPECT_EQ(speed.verdict, c.verdict) << c.text;
    // The text gives the base's number of runs first, as in "5 vs 2 runs".
    EXPECT_EQ(speed_verdict_text(speed), c.text);
  }
}

// One report that shows every kind of line: differing settings, a shared phase, phases on one side
// only, and a failed check.
TEST(Comparison, PhasesOnOneSideAreListedAndTheTablePrinted) {
  Phase only_base = kBase;
  only_base.phase = 9;
  Phase only_new = kBase;
  only_new.phase = 11;
  // The word count is left as in the base, so that the table also has a numeric row without a
  // change.
  Phase changed = kSlower;
  changed.horizon = 380;
  changed.gap = 310;
  changed.fingerprint = "0786222c4e1917c5";
  // Phase 3 is second in the base but first in the new results, so it is only found if phases are
  // matched by id and not by position.
  const ResultsFile base = results({only_base, kBase}, 5);
  // The minimum time is what allows five runs in a phase of a document that says 3 iterations.
  const ResultsFile fresh = results({changed, only_new}, 3, "1");
  // The fingerprint and the speed change as well, but only growth is checked, so the report ends
  // with a single FAILED line.
  const Comparison comparison = compare(base, fresh, {.fail_on_horizon_growth = true});
  EXPECT_EQ(comparison.only_base, std::vector<std::uint32_t>{9});
  EXPECT_EQ(comparison.only_new, std::vector<std::uint32_t>{11});
  ASSERT_EQ(comparison.phases.size(), 1u);
  EXPECT_EQ(comparison.setting_differences,
            (std::vector<std::string>{"iterations 5 -> 3", "minTimeSeconds none -> 1"}));
  // The whole text is compared, including column widths and spacing, so a change to the layout has
  // to be made here too. The percentages are relative to the base: 7/373 is +1.9% and 7/303 is
  // +2.3%. The validation runs are the same on both sides, tie everywhere, and so get p=1.
  EXPECT_EQ(render_comparison(comparison, "a.json", base, "b.json", fresh),
            "base: a.json (kro-tests 0.1.0, snapshot=s.json warmup=1 iterations=5 "
            "repeatAware=true selectWidths=false replayCache=false relocateBy=0)\n"
            "new:  b.json (kro-tests 0.1.0, snapshot=s.json warmup=1 iterations=3 "
            "repeatAware=true selectWidths=false replayCache=false relocateBy=0 "
            "minTimeSeconds=1)\n"
            "settings differ: iterations 5 -> 3, minTimeSeconds none -> 1\n"
            "\n"
            "phase 3\n"
            "  field                                base               new  change\n"
            "  horizonCycles                         373               380  +7 (+1.9%)\n"
            "  lowerBoundGapCycles                   303               310  +7 (+2.3%)\n"
            "  rowWords                               47                47  0\n"
            "  rowFingerprint           cdb12b74e51efc35  0786222c4e1917c5  changed\n"
            "  scheduleCodegenMedianMs            10.000            20.000  +100.0%  slower "
            "(p=0.00794, exact U test, 5 vs 5 runs)\n"
            "  validationMedianMs                  0.100             0.100  +0.0%  no significant "
            "change (p=1, U test, normal approximation, 5 vs 5 runs)\n"
            "\n"
            "phase 9: only in base\n"
            "phase 11: only in new\n"
            "\n"
            "FAILED phase 3: horizonCycles grew from 373 to 380\n");
}

// The scheduling runs are left equal, so a verdict other than "no significant change" can only
// come from the validation runs. All five slow ones lie above all five fast ones, which gives p =
// 2/252.
TEST(Comparison, ValidationMediansAreJudgedLikeSchedulingOnes) {
  Phase slow_validation = kBase;
  slow_validation.validation_runs = {2, 2.1, 1.9, 2.2, 2.05};
  Phase fast_validation = kBase;
  fast_validation.validation_runs = {1, 1.1, 0.9, 1.2, 1.05};
  const Comparison comparison = compare(results({slow_validation}), results({fast_validation}), {});
  ASSERT_EQ(comparison.phases.size(), 1u);
  // The validation verdict is optional, so its presence is required before it is read.
  ASSERT_TRUE(comparison.phases[0].validation_speed.has_value());
  EXPECT_EQ(comparison.phases[0].validation_speed->verdict, SpeedVerdict::Faster);
  EXPECT_EQ(speed_verdict_text(*comparison.phases[0].validation_speed),
            "faster (p=0.00794, exact U test, 5 vs 5 runs)");
  EXPECT_EQ(comparison.phases[0].speed.verdict, SpeedVerdict::NoSignificantChange);
  // --fail-on-slowdown judges the scheduling times only.
  const Comparison reverse = compare(results({fast_validation}), results({slow_validation}),
                                     {.fail_on_slowdown_percent = 5});
  EXPECT_EQ(reverse.phases[0].validation_speed->verdict, SpeedVerdict::Slower);
  // The validation median rises from 1.05 to 2.05, about +95% and far beyond the limit of 5%, and
  // still nothing fails.
  EXPECT_TRUE(reverse.failures.empty());
}

TEST(Comparison, ALineNamesEnvironmentsThatDiffer) {
  // Builds results that are alike except for the environment, so that any difference reported
  // comes from there.
  const auto with = [](const std::string& environment) {
    auto parsed = parse_results(results_text({kBase}, 5, environment));
    EXPECT_TRUE(parsed.has_value()) << parsed.error();
    return *parsed;
  };
  const ResultsFile here = with(environment_text("AMD EPYC 7B13", "RelWithDebInfo", "043d803"));
  const ResultsFile same = with(environment_text("AMD EPYC 7B13", "RelWithDebInfo", "043d803"));
  const ResultsFile elsewhere = with(environment_text("Intel(R) Xeon(R)", "Debug", "b49c4e4"));
  // These results have no environment at all, which must not count as a difference.
  const ResultsFile unknown = results({kBase});

  EXPECT_TRUE(compare(here, same, {}).environment_differences.empty());
  // A document without an environment has nothing to compare.
  EXPECT_TRUE(compare(here, unknown, {}).environment_differences.empty());
  const Comparison differ = compare(here, elsewhere, {});
  // The custom raw string delimiter is needed because the text itself contains `)"`, which would
  // end a plain raw string early. The CPU names are quoted in the output, while the build type and
  // the revision are not.
  EXPECT_EQ(differ.environment_differences,
            (std::vector<std::string>{R"x(cpuModel "AMD EPYC 7B13" -> "Intel(R) Xeon(R)")x",
                                      "buildType RelWithDebInfo -> Debug",
                                      "sourceRevision 043d803 -> b49c4e4"}));
  const std::string text = render_comparison(differ, "a.json", here, "b.json", elsewhere);
  EXPECT_NE(text.find("\nenvironment differs: cpuModel \"AMD EPYC 7B13\" -> \"Intel(R) Xeon(R)\", "
                      "buildType RelWithDebInfo -> Debug, sourceRevision 043d803 -> b49c4e4\n"),
            std::string::npos)
      << text;
  // Equal environments leave the line out altogether, instead of printing an empty one.
  EXPECT_EQ(render_comparison(compare(here, same, {}), "a.json", here, "b.json", same)
                .find("environment differs"),
            std::string::npos);
}

}  // namespace

namespace {

// The test document as written by a run given --threads, or a damaged one.
std::string with_threads(const std::string& threads) {
  std::string text = results_text({kBase}, 5, "", "null");
  const std::string after = R"("relocateBy": 0,)";
  // The value is pasted in as raw JSON, so a caller can pass a number or a quoted string. This
  // relies on results_text writing exactly the text searched for; if its spelling or spacing
  // changes, `after` has to change with it.
  text.insert(text.find(after) + after.size(), R"( "threads": )" + threads + ",");
  return text;
}

// Reading, comparing and printing have to agree on what a document without the field means: one
// thread.
TEST(Comparison, AThreadCountIsASettingDifference) {
  const auto two = parse_results(with_threads("2"));
  ASSERT_TRUE(two.has_value()) << two.error();
  EXPECT_EQ(two->threads, 2u);
  const auto one = parse_results(with_threads("1"));
  ASSERT_TRUE(one.has_value()) << one.error();
  // A file of a run without --threads ran on one thread: no difference from an explicit 1.
  const ResultsFile plain = results({kBase});
  EXPECT_EQ(plain.threads, 1u);
  EXPECT_TRUE(compare(plain, *one, {}).setting_differences.empty());
  EXPECT_EQ(compare(plain, *two, {}).setting_differences,
            (std::vector<std::string>{"threads 1 -> 2"}));
  // The sides are swapped here, so the header of the base must show threads=2, and the difference
  // must read from 2 to 1.
  const std::string shown =
      render_comparison(compare(*two, plain, {}), "a.json", *two, "b.json", plain);
  EXPECT_NE(shown.find("relocateBy=0 threads=2)\nnew:"), std::string::npos) << shown;
  EXPECT_NE(shown.find("settings differ: threads 2 -> 1\n"), std::string::npos) << shown;

  EXPECT_EQ(parse_results(with_threads("0")).error(), "field `threads` is 0");
  // A count can be refused for its range, as 0 and 1025 are, or for its type, as the string "2"
  // is.
  EXPECT_FALSE(parse_results(with_threads("1025")).has_value());
  EXPECT_FALSE(parse_results(with_threads("\"2\"")).has_value());
}

}  // namespace
