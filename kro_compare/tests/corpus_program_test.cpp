// kro-compare on folders of results, and the options of the corpus report, as a program.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "program_runner.hpp"
#include "results_text.hpp"

namespace {

using compare_test::compare;
using compare_test::Phase;
using compare_test::results_text;
using program_test::Outcome;
using program_test::ScratchDir;

// Runs kro-compare on pairs of folders and on pairs of files, and checks how the outcome maps to
// an exit status: 0 for a comparison that passes, 1 for a requested gate that fails, 2 for input
// or arguments that cannot be used. The first test takes one fingerprint change through a plain
// run, a gated run and a gated Markdown run. The second is a table of refused command lines, which
// must leave standard output empty and create no file at the plot paths checked at the end.
TEST(CorpusProgram, FoldersAreComparedFileByFile) {
  ScratchDir scratch;
  std::filesystem::create_directories(scratch.path("base"));
  std::filesystem::create_directories(scratch.path("new"));
  scratch.write("base/x.json", results_text({Phase{}}));
  // The fingerprint is the one thing that differs from the base file. Without the gate that still
  // passes with status 0; with --fail-on-fingerprint-change it gives status 1.
  scratch.write("new/x.json", results_text({Phase{.fingerprint = "0786222c4e1917c5"}}));
  scratch.write("base/notes.txt", "not results: only *.json files are read");

  const Outcome passed = compare({scratch.path("base"), scratch.path("new")});
  EXPECT_EQ(passed.status, 0) << passed.err;
  // The count of one results file shows that notes.txt in the same folder was not taken for
  // results.
  EXPECT_TRUE(passed.out.starts_with("base: " + scratch.path("base") + " (1 results file)\n"))
      << passed.out;
  const Outcome failed =
      compare({scratch.path("base"), scratch.path("new"), "--fail-on-fingerprint-change"});
  EXPECT_EQ(failed.status, 1);
  // ends_with() pins the failure as the last line of the output, after the report itself.
  EXPECT_TRUE(failed.out.ends_with(
      "FAILED x.json: phase 3: rowFingerprint changed from cdb12b74e51efc35 to 0786222c4e1917c5\n"))
      << failed.out;

  // Two files take the corpus report when Markdown is asked for: one pair, whatever the names.
  const Outcome markdown = compare({scratch.path("base/x.json"), scratch.path("new/x.json"),
                                    "--format", "markdown", "--fail-on-fingerprint-change"});
  EXPECT_EQ(markdown.status, 1);
  EXPECT_TRUE(markdown.out.starts_with("## kro-compare\n")) << markdown.out;
  EXPECT_NE(markdown.out.find("- x.json: phase 3: rowFingerprint changed"), std::string::npos)
      << markdown.out;
}

TEST(CorpusProgram, InputAndArgumentErrorsExitWithTwo) {
  ScratchDir scratch;
  std::filesystem::create_directories(scratch.path("good"));
  std::filesystem::create_directories(scratch.path("bad"));
  const std::string file = scratch.write("good/x.json", results_text({Phase{}}));
  scratch.write("bad/x.json", results_text({Phase{}}));
  // The object is never closed, so this is not valid JSON. The good folder has no y.json, yet
  // comparing the folders must still fail on this file: a results file without a counterpart is
  // read too.
  const std::string broken = scratch.write("bad/y.json", "{\"formatVersion\": 1");
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the start of standard error
  };
  // Errors are matched by their start, so a case can leave out a tail such as the JSON parser's or
  // the system's own message. In the two cases with a plot named like results, the bad folder
  // still holds the broken y.json, but the error is about --plot: the name is checked before the
  // results are reported as unreadable. The path with ".." in it must be recognised as lying in
  // the NEW folder all the same.
  const std::vector<Case> cases = {
      {{scratch.path("good"), file},
       "kro-compare: " + file + ": " + scratch.path("good") + " is a folder and the other is not"},
      {{scratch.path("good"), scratch.path("bad")}, "kro-compare: " + broken + ": "},
      {{file, file, "--format", "html"}, "--format: "},
      {{file, file, "--plot", ""}, "--plot: expected a file path\nRun with --help"},
      {{file, file, "--plot"}, "--plot needs a value: --plot FILE.svg\nRun with --help"},
      // A new file that the next comparison of the folder would read as results.
      {{scratch.path("good"), scratch.path("bad"), "--plot", scratch.path("good/extra.json")},
       "kro-compare: --plot: extra.json is named like results, in the BASE folder, whose next "
       "comparison would read it\n"},
      {{scratch.path("good"), scratch.path("bad"), "--plot", scratch.path("bad/../bad/p.json.gz")},
       "kro-compare: --plot: p.json.gz is named like results, in the NEW folder"},
      {{scratch.path("good"), scratch.path("nonexistent")},
       "kro-compare: " + scratch.path("nonexistent") + ": cannot read: No such file or directory"},
      {{scratch.path("nonexistent"), scratch.path("good")},
       "kro-compare: " + scratch.path("nonexistent") + ": cannot read: No such file or directory"},
      {{file, file, "--plto", "x.svg"}, "unknown option --plto (did you mean --plot?)\n"},
      {{file, file, file}, "unexpected argument '" + file + "': BASE and NEW are already given\n"},
      {{file, file, "--alpha", "0.1", "--alpha", "0.2"},
       "--alpha is given 2 times; it may be given once\n"},
      {{file, file, "--plot", scratch.path("missing/r.svg")},
       "kro-compare: " + scratch.path("missing/r.svg") + ": "},
  };
  for (const Case& c : cases) {
    const Outcome outcome = compare(c.args);
    // The message prints the first two arguments, so a case added to the table needs at least two.
    EXPECT_EQ(outcome.status, 2) << c.args[0] << " " << c.args[1] << "\n" << outcome.err;
    // Refused input leaves standard output empty, so a caller that captures it gets no partial
    // report.
    EXPECT_EQ(outcome.out, "") << c.args[1];
    EXPECT_TRUE(outcome.err.starts_with(c.error)) << outcome.err;
  }
  // A plot that cannot be written must not create its parent folder, and a refused one must not
  // leave a file behind for the next comparison to read.
  EXPECT_FALSE(std::filesystem::exists(scratch.path("missing")));
  EXPECT_FALSE(std::filesystem::exists(scratch.path("good/extra.json")));
}

}  // namespace
