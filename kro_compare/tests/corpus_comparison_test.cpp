// Corpus comparison: matching files and phases, the summary's counts and totals, the checks on
// every phase, the worst-first order, and the two renderings.
#include "corpus_comparison.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corpus_report.hpp"
#include "results_text.hpp"

namespace {

using compare_test::Phase;
using compare_test::results_text;
using kro_compare::compare_corpus;
using kro_compare::CompareOptions;
using kro_compare::CorpusComparison;
using kro_compare::NamedResults;

// A document that fails to parse is reported under its file name and replaced by empty results, so
// the test goes on and shows its other failures too.
NamedResults named(const std::string& name, const std::vector<Phase>& phases) {
  auto results = kro_compare::parse_results(results_text(phases));
  EXPECT_TRUE(results.has_value()) << name << ": " << results.error();
  return {name, results.value_or(kro_compare::ResultsFile{})};
}

// The sorted list holds only indices: the file, and the phase within that file's comparison. This
// follows both. The reference points into `c`, which must outlive it.
const kro_compare::PhaseComparison& phase_at(const CorpusComparison& c, std::size_t i) {
  return c.files[c.phases[i].file].comparison.phases[c.phases[i].phase];
}

// base: a.json (3, 4), b.json (3), gone.json (1, 2); new: a.json (3 grown, 5), b.json (3 shrunk,
// changed, slower), added.json (8).
struct Corpus {
  // The files are deliberately not in the order of their names, so a result that lists a.json
  // first shows that the order of the input does not matter.
  std::vector<NamedResults> base = {
      named("b.json", {Phase{}}),
      named("a.json", {Phase{}, Phase{.phase = 4}}),
      named("gone.json", {Phase{.phase = 1}, Phase{.phase = 2}}),
  };
  // The changed files pull in different directions: a.json has a longer horizon and unchanged runs
  // (ratio 1), b.json a shorter horizon and runs twice as slow (ratio 2). The totals, the order
  // and the checks below all follow from these numbers.
  std::vector<NamedResults> fresh = {
      named("a.json", {Phase{.horizon = 380}, Phase{.phase = 5}}),
      named("added.json", {Phase{.phase = 8}}),
      named("b.json", {Phase{.horizon = 370,
                             .fingerprint = "0786222c4e1917c5",
                             .runs = {20, 21, 22, 19, 19.5}}}),
  };
};

// Files on one side only are listed by name and left out of `files`, but their phases still count
// in the summary as phases on one side.
TEST(CorpusComparison, MatchesFilesByNameAndPhasesById) {
  Corpus corpus;
  const CorpusComparison c = compare_corpus(corpus.base, corpus.fresh, {});
  ASSERT_EQ(c.files.size(), 2u);
  EXPECT_EQ(c.files[0].name, "a.json");
  EXPECT_EQ(c.files[1].name, "b.json");
  EXPECT_EQ(c.only_base_files, std::vector<std::string>{"gone.json"});
  EXPECT_EQ(c.only_new_files, std::vector<std::string>{"added.json"});

  const auto& s = c.summary;
  EXPECT_EQ(s.phases_compared, 2u);   // a.json 3, b.json 3
  EXPECT_EQ(s.phases_only_base, 3u);  // a.json 4, gone.json 1 and 2
  EXPECT_EQ(s.phases_only_new, 2u);   // a.json 5, added.json 8
  // Growth and shrinkage are kept apart: +7 and -3 are reported as such and not netted to +4,
  // which would hide one behind the other.
  EXPECT_EQ(s.horizons_grown, 1u);
  EXPECT_EQ(s.grown_cycles, 7u);
  EXPECT_EQ(s.horizons_shrunk, 1u);
  EXPECT_EQ(s.shrunk_cycles, 3u);
  EXPECT_EQ(s.fingerprints_changed, 1u);
  // Each compared phase gets one speed verdict: b.json is slower and a.json unchanged, which
  // accounts for both.
  EXPECT_EQ(s.slower, 1u);
  EXPECT_EQ(s.no_significant_change, 1u);
  ASSERT_TRUE(s.geometric_mean);
  EXPECT_EQ(s.ratios, 2u);
  // The ratios are 1 and 2, so their geometric mean is the square root of 2, about 1.414.
  EXPECT_NEAR(s.geometric_mean->estimate, std::sqrt(1.0 * 2.0), 1e-12);
  // No check was requested, so even a grown horizon and a slowdown are no failures.
  EXPECT_TRUE(c.failures.empty());
}

TEST(CorpusComparison, WorstPhaseFirst) {
  Corpus corpus;
  const CorpusComparison c = compare_corpus(corpus.base, corpus.fresh, {});
  ASSERT_EQ(c.phases.size(), 2u);
  // The horizon growth of a.json comes before the slowdown of b.json.
  EXPECT_EQ(c.files[c.phases[0].file].name, "a.json");
  // The change is signed and taken as new minus base: 380 - 373.
  EXPECT_EQ(c.phases[0].horizon_change, 7);
  EXPECT_EQ(c.files[c.phases[1].file].name, "b.json");
  EXPECT_DOUBLE_EQ(c.phases[1].ratio->estimate, 2);
  // Looked up through the sorted position, to show that the indices still lead to the right phase
  // after sorting.
  EXPECT_EQ(phase_at(c, 1).fresh.horizon_cycles, 370u);
}

TEST(CorpusComparison, ChecksApplyToEveryPhaseAndNameTheFile) {
  Corpus corpus;
  const CompareOptions options{.fail_on_horizon_growth = true,
                               .fail_on_fingerprint_change = true,
                               .fail_on_slowdown_percent = 50};
  const CorpusComparison c = compare_corpus(corpus.base, corpus.fresh, options);
  // The shorter horizon of b.json is missing from the list although the growth check is on. Each
  // message is the one from the comparison of two files, with the file's name in front.
  EXPECT_EQ(c.failures,
            (std::vector<std::string>{
                "a.json: phase 3: horizonCycles grew from 373 to 380",
                "b.json: phase 3: rowFingerprint changed from cdb12b74e51efc35 to 0786222c4e1917c5",
                "b.json: phase 3: scheduleCodegenMedianMs slowed down from 10.000 to 20.000 "
                "(+100.0%), more than 50% with p=0.00794"}));

  // Nothing compared cannot pass a requested check.
  const CorpusComparison empty = compare_corpus({named("x.json", {Phase{}})}, {}, options);
  // Three checks were requested, but having nothing to compare is one failure and not one per
  // check.
  EXPECT_EQ(empty.failures.size(), 1u);
  EXPECT_TRUE(compare_corpus({named("x.json", {Phase{}})}, {}, {}).failures.empty());
}

TEST(CorpusComparison, TextReport) {
  Corpus corpus;
  const CorpusComparison c =
      compare_corpus(corpus.base, corpus.fresh, {.fail_on_horizon_growth = true});
  const std::string text = kro_compare::render_corpus_text(c, "base", "new");
  // The parts are listed in the order in which the report must print them. The header counts all
  // files of a side, including those without a counterpart, hence 3 and not 2.
  const std::vector<std::string> expected_parts = {
      "base: base (3 results files)\nnew:  new (3 results files)\n"
      "files only in base: gone.json\nfiles only in new: added.json\n\nsummary\n",
      "  phases compared               2\n",
      "  horizons grown                1, +7 cycles in total\n",
      "  horizons shrunk               1, -3 cycles in total\n",
      "  fingerprints changed          1\n",
      "  median time ratio (new/base)  1.414, 95% CI 1.000..2.000\n",
      "\nworst slowdowns\n  phase           base ms  new ms  ratio        95% CI  verdict\n"
      "  b.json phase 3   10.000  20.000  2.000  1.667..2.316  slower (p=0.00794, exact U test, "
      "5 vs 5 runs)\n",
      "\nlargest horizon growths\n  phase           base  new  change\n"
      "  a.json phase 3   373  380  +7 (+1.9%)\n",
      // The two-file table, under the file's name.
      "\na.json phase 3\n  field                                base               new  change\n"
      "  horizonCycles                         373               380  +7 (+1.9%)\n",
      "\na.json phase 4: only in base\na.json phase 5: only in new\n"
      "\nFAILED a.json: phase 3: horizonCycles grew from 373 to 380\n",
  };
  // Each search starts behind the previous match, so a part in the wrong place counts as missing.
  // Other text between the parts is allowed.
  std::size_t from = 0;
  for (const std::string& part : expected_parts) {
    const auto at = text.find(part, from);
    ASSERT_NE(at, std::string::npos) << "missing, or out of order:\n" << part << "\nin\n" << text;
    from = at + part.size();
  }
  // Nothing may follow the failed checks, which keeps them in view at the end of a long log.
  EXPECT_TRUE(text.ends_with("horizonCycles grew from 373 to 380\n")) << text;
}

TEST(CorpusComparison, MarkdownReport) {
  Corpus corpus;
  corpus.fresh[0].name = "a|b.json";  // a table cell must not split
  // The file is renamed on both sides, as files are matched by name; otherwise it would be listed
  // as one-sided and never reach a table.
  corpus.base[1].name = "a|b.json";
  const CorpusComparison c =
      compare_corpus(corpus.base, corpus.fresh, {.fail_on_fingerprint_change = true});
  // The underscore in the label is there to be escaped: Markdown could otherwise read it as
  // emphasis.
  const std::string md = kro_compare::render_corpus_markdown(c, "base_dir", "new");
  // Escaping depends on the place: the name is written as a\|b.json in a table cell, but unchanged
  // in the text block, where a backslash would be shown. The two spaces after the base line are a
  // Markdown line break. Only the presence of these parts is checked, not their order.
  for (const std::string& part : {
           std::string("## kro-compare\n\nBase: base\\_dir (3 results files)  \n"),
           std::string("**1 failed check:**\n\n- b.json: phase 3: rowFingerprint changed"),
           std::string("| phases compared | 2 |\n"),
           std::string("### Worst slowdowns\n\n| phase | base ms | new ms | ratio | 95% CI | "
                       "verdict |\n|---|---:|---:|---:|---:|---|\n| b.json phase 3 | 10.000 | "
                       "20.000 | 2.000 |"),
           std::string("| a\\|b.json phase 3 | 373 | 380 | +7 (+1.9%) |\n"),
           std::string("<details><summary>Every phase (2, worst first)</summary>\n\n```text\n"
                       "a|b.json phase 3\n"),
       }) {
    EXPECT_NE(md.find(part), std::string::npos) << part << "\nin\n" << md;
  }
  // The code block and the folded section must both be closed, or text placed after the report
  // would become part of them.
  EXPECT_TRUE(md.ends_with("```\n\n</details>\n")) << md;
}

}  // namespace
