// kro-compare as a program: its exit statuses, and the results that kro-tests really writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_runner.hpp"
#include "results_text.hpp"
#include "special_files.hpp"

namespace {

using compare_test::compare;
using compare_test::Phase;
using compare_test::results_text;
using program_test::make_node;
using program_test::Outcome;
using program_test::ScratchDir;

// A failed check and a broken request must stay distinguishable. Here both files are read in every
// case, so the status is 0 or 1, a failed check is reported in the normal output, and standard
// error stays empty.
TEST(CompareProgram, ExitStatusSaysWhetherARequestedCheckFailed) {
  ScratchDir scratch;
  Phase longer{.horizon = 380};
  // The median of these runs is 20 against 10 in a default phase, a slowdown of exactly 100%,
  // which the thresholds 99.5 and 100 below sit on either side of.
  Phase slower{.runs = {20, 21, 22, 19, 19.5}};
  const std::string base = scratch.write("base.json", results_text({Phase{}}));
  const std::string same = scratch.write("same.json", results_text({Phase{}}));
  const std::string grown = scratch.write("grown.json", results_text({longer}));
  const std::string slow = scratch.write("slow.json", results_text({slower}));
  const std::string other = scratch.write("other.json", results_text({Phase{}, Phase{.phase = 4}}));
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // The slowdown limit is exclusive: +100% fails at 99.5 but passes at 100. At alpha 0.005 even a
  // limit of 5% passes, because five runs against five cannot give a p below 2/252 = 0.0079. The
  // swapped pair (grown, base) shows that a shorter horizon is no failure, and the second case
  // that growth nobody asked about is none either.
  const std::vector<Case> cases = {
      {{base, same, "--fail-on-horizon-growth", "--fail-on-fingerprint-change",
        "--fail-on-slowdown", "0"},
       0},
      {{base, grown}, 0},
      {{base, grown, "--fail-on-horizon-growth"}, 1},
      {{grown, base, "--fail-on-horizon-growth"}, 0},
      {{base, slow, "--fail-on-slowdown", "99.5"}, 1},
      {{base, slow, "--fail-on-slowdown", "100"}, 0},
      {{base, slow, "--fail-on-slowdown", "5", "--alpha", "0.005"}, 0},
      // Phases on one side only are listed, not failures.
      {{base, other, "--fail-on-horizon-growth", "--fail-on-fingerprint-change"}, 0},
  };
  for (const Case& c : cases) {
    const Outcome outcome = compare(c.args);
    EXPECT_EQ(outcome.status, c.status) << c.args[1] << " " << c.args.size() << "\n"
                                        << outcome.out << outcome.err;
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(outcome.out.starts_with("base: " + c.args[0] + " (")) << outcome.out;
    // Comparing the two conditions checks both directions: status 1 needs a FAILED line, and a
    // FAILED line needs status 1.
    EXPECT_EQ(outcome.out.find("FAILED") != std::string::npos, c.status == 1) << outcome.out;
  }
}

// Status 2 is kept for requests that could not be carried out, so a script can tell them from a
// failed check (1). In each case the report must be absent from standard output and the reason
// present on standard error.
TEST(CompareProgram, ArgumentAndInputErrorsExitWithTwo) {
  ScratchDir scratch;
  const std::string base = scratch.write("base.json", results_text({Phase{}}));
  const std::string broken = scratch.write("broken.json", "{\"formatVersion\": 1");
  // The cases cover a wrong number of files, values at or past the ends of a range, a missing
  // value, an option given twice, an unknown option, and files that are missing or cut off. Both
  // ends of alpha are excluded. An exponent is refused for --fail-on-slowdown ("1e3"), although
  // --alpha accepts one.
  const std::vector<std::vector<std::string>> refused = {
      {},
      {base},
      {base, base, base},
      {base, base, "--alpha", "0"},
      {base, base, "--alpha", "1"},
      {base, base, "--alpha", "x"},
      {base, base, "--fail-on-slowdown", "-5"},
      {base, base, "--fail-on-slowdown", "1e3"},
      {base, base, "--fail-on-slowdown"},
      {base, base, "--fail-on-slowdown", "5", "--fail-on-slowdown", "6"},
      {base, base, "--bogus"},
      {base, base, "--max-input-bytes", "0"},
      {base, base, "--max-input-bytes", "2147483648"},
      {base, base, "--max-depth", "0"},
      {base, base, "--max-depth", "100001"},
      {base, base, "--max-depth", "64", "--max-depth", "65"},
      {base, scratch.path("missing.json")},
      {broken, base},
  };
  for (const auto& args : refused) {
    const Outcome outcome = compare(args);
    // The arguments are joined only to name the case when an expectation fails.
    std::string joined;
    for (const auto& arg : args) joined += arg + " ";
    EXPECT_EQ(outcome.status, 2) << joined << "\n" << outcome.err;
    EXPECT_EQ(outcome.out, "") << joined;
    EXPECT_NE(outcome.err, "") << joined;
  }
  // The full message is pinned once: program name, path as given, the failed action, then the
  // system's error text and number.
  const Outcome missing = compare({base, scratch.path("missing.json")});
  EXPECT_EQ(missing.err, "kro-compare: " + scratch.path("missing.json") +
                             ": cannot read: No such file or directory (os error 2)\n");
  // Help needs no input files, so the rule that exactly two must be given does not apply to it.
  EXPECT_EQ(compare({"--help"}).status, 0);
  // A results document nests four deep (document, phaseReports, a phase, its run list).
  EXPECT_EQ(compare({base, base, "--max-input-bytes", "2147483647", "--max-depth", "3"}).status, 2);
  // One level more than the refused depth is enough, which puts the boundary at exactly four. The
  // byte limit is also the largest accepted value, one below the 2147483648 refused above.
  EXPECT_EQ(compare({base, base, "--max-input-bytes", "2147483647", "--max-depth", "4"}).status, 0);
}

// A requested check with no phase in both results compared nothing: that fails.
TEST(CompareProgram, GatesThatCompareNothingFail) {
  ScratchDir scratch;
  const std::string base = scratch.write("base.json", results_text({Phase{}}));
  // The base holds phase 3 and this file only phase 4, so both are valid results with nothing in
  // common.
  const std::string other = scratch.write("other.json", results_text({Phase{.phase = 4}}));
  const std::string empty = scratch.write("empty.json", results_text({}));
  const std::string line =
      "FAILED no phase is in both results, so the requested checks compared nothing\n";
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Without a check, having nothing to compare is fine. With one it fails, even for two identical
  // documents without phases, since a gate that looked at nothing must not report success. The
  // last case shows that one shared phase is enough to pass.
  const std::vector<Case> cases = {
      {{base, other}, 0},
      {{base, empty}, 0},
      {{base, other, "--fail-on-horizon-growth"}, 1},
      {{base, other, "--fail-on-fingerprint-change"}, 1},
      {{base, other, "--fail-on-slowdown", "5"}, 1},
      {{empty, empty, "--fail-on-horizon-growth"}, 1},
      {{base, base, "--fail-on-horizon-growth"}, 0},
  };
  for (const Case& c : cases) {
    const Outcome outcome = compare(c.args);
    const std::string what = c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : "");
    EXPECT_EQ(outcome.status, c.status) << what << "\n" << outcome.out;
    // The line must close the report, and must be absent whenever the status is 0.
    EXPECT_EQ(outcome.out.ends_with(line), c.status == 1) << what << "\n" << outcome.out;
  }
}

// --alpha takes the usual number forms; what is not a finite number in (0, 1) is refused.
TEST(CompareProgram, AlphaTakesTheUsualNumberForms) {
  ScratchDir scratch;
  const std::string base = scratch.write("base.json", results_text({Phase{}}));
  // Each form spells the same value, 0.05, with and without a leading zero, and with either case
  // of the exponent letter.
  for (const char* alpha : {"5e-2", "5E-2", ".05", "0.05", "5e-02", "0.5e-1"}) {
    const Outcome outcome = compare({base, base, "--alpha", alpha});
    EXPECT_EQ(outcome.status, 0) << alpha << "\n" << outcome.err;
  }
  // Some of these fail by value and some by form: 1e0 is 1, which the open range excludes, and
  // 1e-400 is too small for a double, while 0x1p-4 is 0.0625, inside the range, but hexadecimal is
  // not an accepted form. Trailing characters and an exponent without digits are refused too.
  for (const char* alpha : {"inf", "nan", "1e0", "0x1p-4", "5e", "-0.05", "1e-400", "5e-2x", ""}) {
    const Outcome outcome = compare({base, base, "--alpha", alpha});
    EXPECT_EQ(outcome.status, 2) << alpha;
    EXPECT_NE(outcome.err.find("expected a number between 0 and 1"), std::string::npos)
        << alpha << "\n"
        << outcome.err;
  }
}

// Files that are not valid results, however they fail, are named with status 2, never a crash.
TEST(CompareProgram, InvalidResultsAreNamedWithStatusTwo) {
  ScratchDir scratch;
  const std::string base = scratch.write("base.json", results_text({Phase{}}));
  struct Case {
    std::string path;
    std::string error;  // after "kro-compare: {path}: "
  };
  // A million opening brackets must stop at the depth limit instead of using up the stack: 256
  // levels fit, so the error is at byte 256, the 257th bracket counted from 0. The second file is
  // well-formed JSON whose stated median, 20, contradicts its own runs, whose median is 10.
  const std::vector<Case> cases = {
      {scratch.write("deep.json", std::string(1'000'000, '[')),
       "nesting deeper than 256 levels (at byte 256) (raise the limit with --max-depth)"},
      {scratch.write("edited.json", results_text({Phase{.median = 20}})),
       "field `phaseReports[0].scheduleCodegenMedianMs` is 20, but the median of "
       "`phaseReports[0].scheduleCodegenMs` is 10"},
  };
  for (const Case& c : cases) {
    // A check is requested on purpose: an unreadable input must give 2, not the 1 of a failed
    // check.
    const Outcome outcome = compare({base, c.path, "--fail-on-slowdown", "5"});
    EXPECT_EQ(outcome.status, 2) << c.path;
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(outcome.err.starts_with("kro-compare: " + c.path + ": " + c.error)) << outcome.err;
  }
}

// A report that cannot be written is an error, status 2, whether or not a check failed.
TEST(CompareProgram, StandardOutputThatCannotBeWrittenIsAnError) {
  ScratchDir scratch;
  // Writes to this character device fail with "No space left on device", which produces the error
  // without filling a real disk.
  const std::string full = make_node(scratch, "full", S_IFCHR, program_test::kFullMinor);
  const std::string base = scratch.write("base.json", results_text({Phase{}}));
  const std::string grown = scratch.write("grown.json", results_text({Phase{.horizon = 380}}));
  // With a working output these would exit with 0, 1 and 0. All must give 2 here, so the write
  // error takes precedence over the outcome of the comparison.
  for (const std::vector<std::string>& args : {std::vector<std::string>{base, base},
                                               {base, grown, "--fail-on-horizon-growth"},
                                               {"--help"}}) {
    const Outcome outcome = program_test::run_binary(KRO_COMPARE_BINARY, args, nullptr, {}, full);
    EXPECT_EQ(outcome.status, 2) << args.back();
    EXPECT_EQ(outcome.err,
              "kro-compare: write standard output: No space left on device (os error 28)\n");
  }
}

// Two runs of the same snapshot by the built kro-tests: same schedules, so every check passes
// however the timings fall.
TEST(CompareProgram, ComparesWhatKroTestsWrites) {
  ScratchDir scratch;
  const std::string snapshot = std::string(KRO_REFERENCE_DIR) + "/p2p-multicast-loopback.json";
  const std::string first = scratch.path("first.json");
  const std::string second = scratch.path("second.json");
  for (const std::string& path : {first, second}) {
    const Outcome run = program_test::run_program(
        {snapshot, "--phase", "3", "--phase", "11", "--iterations", "5", "--json", path});
    // Stop at once if a run fails, as the comparison below needs both files.
    ASSERT_EQ(run.status, 0) << run.err;
  }
  const Outcome outcome =
      compare({first, second, "--fail-on-horizon-growth", "--fail-on-fingerprint-change"});
  EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  // The line breaks on both sides make this match a whole heading, so "phase 11" cannot pass for
  // another phase.
  EXPECT_NE(outcome.out.find("\nphase 3\n"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("\nphase 11\n"), std::string::npos) << outcome.out;
  // The fingerprint is a fixed value, so this also pins the schedule itself: a change that alters
  // the rows of this phase needs a new value here, even if both runs agree.
  EXPECT_NE(outcome.out.find("  rowFingerprint           cdb12b74e51efc35  cdb12b74e51efc35  "
                             "unchanged\n"),
            std::string::npos)
      << outcome.out;
  // One such line is enough. Tied timings can move a series to the normal approximation, so the
  // test does not ask for the exact test everywhere.
  EXPECT_NE(outcome.out.find("exact U test, 5 vs 5 runs)"), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.out.find("settings differ"), std::string::npos) << outcome.out;
}

}  // namespace
