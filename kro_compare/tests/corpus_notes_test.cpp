// What a comparison must tell although it compared: compressed and plain results matched by name,
// nothing compared said plainly (and no empty plot), settings and environments that differ in
// every report, and a requested gate that could not be applied.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gunzip.hpp"
#include "program_runner.hpp"
#include "results_text.hpp"

namespace {

using compare_test::compare;
using compare_test::environment_text;
using compare_test::Phase;
using compare_test::results_text;
using program_test::Outcome;
using program_test::ScratchDir;

// Drives kro-compare through compare() on small results documents and checks what comes back in
// Outcome: exit status, standard output and standard error. Each test writes its inputs into its
// own ScratchDir, so no files carry over from one test to another. has() searches for a part of
// the output, and expectations that end in a newline also pin the end of the line. Status 0 with a
// message stands for a comparison that ran but has something to tell; status 2 stands for input
// that was refused.
bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(CorpusNotes, CompressedAndPlainResultsOfOneNameArePaired) {
  ScratchDir scratch;
  std::filesystem::create_directories(scratch.path("base"));
  std::filesystem::create_directories(scratch.path("new"));
  scratch.write("base/x.json", results_text({Phase{}}));
  // One side alone is compressed, so the pair can form only if names are matched without the .gz
  // ending.
  scratch.write("new/x.json.gz", program_test::gzip(results_text({Phase{}})));
  const Outcome paired = compare({scratch.path("base"), scratch.path("new")});
  EXPECT_EQ(paired.status, 0) << paired.err;
  EXPECT_TRUE(has(paired.out, "  phases compared               1\n")) << paired.out;
  EXPECT_FALSE(has(paired.out, "files only in")) << paired.out;

  // The base folder now holds x.json and x.json.gz, two candidates for one name. The run is
  // refused with status 2 instead of one of them being picked.
  scratch.write("base/x.json.gz", program_test::gzip(results_text({Phase{}})));
  const Outcome both = compare({scratch.path("base"), scratch.path("new")});
  EXPECT_EQ(both.status, 2);
  EXPECT_EQ(both.err, "kro-compare: " + scratch.path("base") +
                          ": x.json and x.json.gz are results of the same name: keep one\n");
}

TEST(CorpusNotes, NothingComparedIsSaidAndDrawsNoPlot) {
  ScratchDir scratch;
  const std::string base = scratch.write("base.json", results_text({Phase{}}));
  // Phase 4 here against phase 3 in the base file: both documents are valid but share no phase.
  const std::string other = scratch.write("other.json", results_text({Phase{.phase = 4}}));
  // The plot file exists beforehand with known text, so the last check can tell an untouched file
  // from one overwritten by an empty plot.
  const std::string plot = scratch.write("p.svg", "old picture");
  const Outcome outcome = compare({base, other, "--plot", plot});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_TRUE(has(outcome.out, "median time ratio (new/base)  none: no phase was compared\n"))
      << outcome.out;
  EXPECT_EQ(outcome.err, "kro-compare: no phase was compared, so no plot is drawn\n");
  EXPECT_EQ(program_test::slurp(plot), "old picture");
}

TEST(CorpusNotes, DifferencesOfSettingsAndMachinesReachEveryReport) {
  ScratchDir scratch;
  std::filesystem::create_directories(scratch.path("base"));
  std::filesystem::create_directories(scratch.path("new"));
  scratch.write(
      "base/x.json",
      results_text({Phase{}}, 5, environment_text("AMD EPYC 7B13", "RelWithDebInfo", "a")));
  // The last argument gives minTimeSeconds to the new side alone, so the base side is reported as
  // "none". Of the environment just the CPU model differs, which keeps the expected line to one
  // field.
  scratch.write(
      "new/x.json",
      results_text({Phase{}}, 5, environment_text("Intel Xeon", "RelWithDebInfo", "a"), "0.5"));
  const std::string environment =
      "x.json: environment differs: cpuModel \"AMD EPYC 7B13\" -> "
      "\"Intel Xeon\"";
  const Outcome text = compare({scratch.path("base"), scratch.path("new")});
  EXPECT_TRUE(has(text.out, environment + "\n")) << text.out;
  EXPECT_TRUE(has(text.out, "x.json: settings differ: minTimeSeconds none -> 0.5\n")) << text.out;
  const Outcome markdown =
      compare({scratch.path("base"), scratch.path("new"), "--format", "markdown"});
  const auto section = markdown.out.find("### Settings and environments that differ");
  // This has to stop the test: substr() below throws when given npos.
  ASSERT_NE(section, std::string::npos) << markdown.out;
  // Searching from the heading onwards shows that the difference is listed in that section or
  // after it, not somewhere above it.
  EXPECT_TRUE(has(markdown.out.substr(section), "environment differs")) << markdown.out;
  EXPECT_FALSE(has(markdown.out, "### Not compared")) << markdown.out;
}

TEST(CorpusNotes, AGateThatCouldNotBeAppliedSaysWhy) {
  ScratchDir scratch;
  const std::string base = scratch.write("base.json", results_text({Phase{}}));
  // Two runs against the five of the base file are too few to judge, which is what keeps the gate
  // from being applied.
  const std::string two = scratch.write("two.json", results_text({Phase{.runs = {20, 21}}}, 2));
  const Outcome outcome = compare({base, two, "--fail-on-slowdown", "5"});
  // A gate that could not be applied does not fail the run; the explanation in the output is the
  // only sign of it.
  EXPECT_EQ(outcome.status, 0);
  EXPECT_TRUE(has(outcome.out,
                  "\nphase 3: --fail-on-slowdown not applied: too few samples to judge (5 vs 2 "
                  "runs)\n"))
      << outcome.out;
  EXPECT_FALSE(has(compare({base, two}).out, "not applied"));
}

}  // namespace
