// Results files are untrusted input: forged, damaged, hostile or merely extreme documents through
// the program, each with its exact status and what it prints.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gunzip.hpp"
#include "program_runner.hpp"
#include "results_text.hpp"

namespace {

using compare_test::compare;
using compare_test::Phase;
using compare_test::results_text;
using program_test::gzip;
using program_test::Outcome;
using program_test::ScratchDir;

// `text` with the first `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // Only the first match changes. A pattern that is absent is reported as a test failure and the
  // text comes back unedited; the guard is needed because std::string::replace throws
  // std::out_of_range when given npos as its position.
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The edits below match this text literally, spacing and commas included, so a change in how
// results_text writes a field must be carried over to the patterns here.
const std::string kGood = results_text({Phase{}});
// Error messages name a field by its path in the document, so this prefix is joined with a field
// name to form the expected text.
const std::string kPhase = "phaseReports[0].";

// A file that must be refused: status 2, nothing on standard output, and the reason after
// "kro-compare: {path}: ".
TEST(HostileResults, RefusedWithTheirReason) {
  ScratchDir scratch;
  const std::string base = scratch.write("base.json", kGood);
  // An empty `error` marks a document that must be accepted. `name` is also the file name written
  // to the scratch folder, and `options` go after the two paths on the command line.
  struct Case {
    std::string name;
    std::string contents;
    std::string error;
    std::vector<std::string> options = {};
  };
  // With --max-depth 64 the brackets at bytes 0 to 63 are allowed, and the 65th, at byte 64, is
  // the first one too deep. That is where the offset in the expected message comes from.
  const std::string nested = std::string(1000, '[') + std::string(1000, ']');
  // Expected texts that end in "(at byte " leave the offset open. In the bomb case the 100000
  // spaces alone exceed the 50000 byte limit, whatever follows them. 1e400 is refused because a
  // double ends near 1.8e308, while 1.5e308 still fits and must be accepted, even though the sum
  // of two such values would overflow. With a minTimeSeconds of 2.5, 6 iterations against 5 runs
  // is still refused, but without the remark about the missing minimum time.
  const std::vector<Case> cases = {
      // Duplicate keys: the later value is what other readers see.
      {"duplicate.json",
       replaced(kGood, R"("horizonCycles": 373,)",
                R"("horizonCycles": 373, "horizonCycles": 99999,)"),
       "duplicate key `phaseReports[0].horizonCycles` (at byte "},
      {"version.json",
       replaced(kGood, R"("formatVersion": 1,)", R"("formatVersion": 1, "formatVersion": 2,)"),
       "duplicate key `formatVersion` (at byte "},
      // What follows the document.
      {"nul.json", kGood + std::string(1, '\0') + "garbage",
       "not a JSON document: a NUL byte after the document (at byte "},
      {"nul.json.gz", gzip(kGood + std::string(1, '\0') + "garbage"),
       "not a JSON document: a NUL byte after the document (at byte "},
      {"tail.json.gz", gzip(kGood) + "garbage",
       "cannot read: gzip: data after the end of the compressed stream"},
      {"bom.json", "\xEF\xBB\xBF" + kGood,
       "not a JSON document: it starts with a UTF-8 byte order mark, which JSON text must not "
       "have (at byte 0)"},
      // Bounds, set small through the options.
      {"bomb.json.gz",
       gzip(std::string(100000, ' ') + kGood),
       "cannot read: more than 50000 bytes, the most it reads (raise it with --max-input-bytes)",
       {"--max-input-bytes", "50000"}},
      {"nested.json",
       nested,
       "nesting deeper than 64 levels (at byte 64) (raise the limit with --max-depth)",
       {"--max-depth", "64"}},
      // Numbers: valid JSON that is not a time of a run.
      {"huge.json", replaced(kGood, R"("totalMs": 12.5)", R"("totalMs": 1e400)"),
       "a number beyond the range of a double (at byte "},
      {"overflow.json", replaced(kGood, R"("totalMs": 12.5)", R"("totalMs": 1.5e308)"), ""},
      // Fields the format documents as checked.
      {"no_timed_runs.json", replaced(kGood, R"(, "timedRuns": 5)", ""),
       "missing field `" + kPhase + "timedRuns`"},
      {"timed_runs.json", replaced(kGood, R"("timedRuns": 5)", R"("timedRuns": 99)"),
       "field `" + kPhase + "timedRuns` is 99, but `" + kPhase + "scheduleCodegenMs` holds 5 runs"},
      {"no_min_time.json", replaced(kGood, R"( "minTimeSeconds": null,)", ""),
       "missing field `minTimeSeconds`"},
      {"min_time.json", replaced(kGood, R"("minTimeSeconds": null)", R"("minTimeSeconds": "1")"),
       "field `minTimeSeconds` is not a number or null"},
      {"iterations.json", replaced(kGood, R"("iterations": 5)", R"("iterations": 50)"),
       "field `iterations` is 50, but `phaseReports[0].scheduleCodegenMs` holds 5 runs (and the "
       "run had no minTimeSeconds)"},
      {"iterations_min_time.json",
       replaced(replaced(kGood, R"("iterations": 5)", R"("iterations": 6)"),
                R"("minTimeSeconds": null)", R"("minTimeSeconds": 2.5)"),
       "field `iterations` is 6, but `phaseReports[0].scheduleCodegenMs` holds 5 runs"},
  };
  for (const Case& c : cases) {
    const std::string path = scratch.write(c.name, c.contents);
    std::vector<std::string> args = {base, path};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Outcome outcome = compare(args);
    // Accepted documents stop here, since the checks below describe a refusal.
    if (c.error.empty()) {
      EXPECT_EQ(outcome.status, 0) << c.name << "\n" << outcome.err;
      continue;
    }
    EXPECT_EQ(outcome.status, 2) << c.name;
    EXPECT_EQ(outcome.out, "") << c.name;
    // Only the start is compared, because byte offsets and whatever follows them are not spelled
    // out in the cases.
    EXPECT_TRUE(outcome.err.starts_with("kro-compare: " + path + ": " + c.error)) << c.name << "\n"
                                                                                  << outcome.err;
  }
}

TEST(HostileResults, HeadroomFiguresMustAgree) {
  ScratchDir scratch;
  const std::string base = scratch.write("base.json", kGood);
  // Adds a headroom object after timedRuns and leaves the phase's horizonCycles at 373, the value
  // the cases are measured against. The doubled braces are how a format string writes a literal
  // brace, and the line break inside the raw string is plain JSON whitespace.
  const auto with_headroom = [](int best, int tight, int remaining) {
    return replaced(kGood, R"("timedRuns": 5)",
                    fmt::format(R"("timedRuns": 5, "headroom": {{"bestHorizonCycles": {},
 "tightLowerBoundCycles": {}, "remainingGapCycles": {}}})",
                                best, tight, remaining));
  };
  const std::string h = kPhase + "headroom.";
  struct Case {
    std::string contents;
    std::string error;
  };
  // The rule is tightLowerBoundCycles <= bestHorizonCycles <= horizonCycles, with the remaining
  // gap equal to best minus tight. The second case shows that equality is allowed at both bounds.
  // 380, 360, 20 has a correct gap, so only the horizon check can refuse it. 360, 365, 0 breaks
  // both the order and the gap, and the order must be the one reported.
  const std::vector<Case> cases = {
      {with_headroom(370, 360, 10), ""},
      {with_headroom(373, 373, 0), ""},
      {with_headroom(380, 360, 20),
       "field `" + h + "bestHorizonCycles` is 380, above the phase's horizonCycles (373)"},
      {with_headroom(360, 365, 0),
       "field `" + h + "tightLowerBoundCycles` is 365, above bestHorizonCycles (360)"},
      {with_headroom(370, 360, 7),
       "field `" + h +
           "remainingGapCycles` is 7, but bestHorizonCycles - tightLowerBoundCycles "
           "is 10"},
  };
  for (const Case& c : cases) {
    const std::string path = scratch.write("new.json", c.contents);
    const Outcome outcome = compare({base, path});
    EXPECT_EQ(outcome.status, c.error.empty() ? 0 : 2) << c.error << outcome.err;
    if (!c.error.empty()) {
      // The whole of standard error is compared, so a second message or trailing hint would also
      // fail.
      EXPECT_EQ(outcome.err, "kro-compare: " + path + ": " + c.error + "\n");
    }
  }
}

// Every number reads as the double its text means: a zero written with any exponent is 0, and
// the table shows ordinary figures, never garbage.
TEST(HostileResults, NumbersOfEveryFormReadExactly) {
  ScratchDir scratch;
  const std::string base = scratch.write("base.json", kGood);
  // Five zero runs make the generator write the plain zeros that the next two edits look for.
  std::string zeros = results_text({Phase{.validation_runs = {0, 0, 0, 0, 0}}});
  zeros = replaced(zeros, R"("validationMedianMs": 0,)", R"("validationMedianMs": 0e-310,)");
  // 10e-325 is 1e-324, less than half the smallest positive double (about 4.9e-324), so it rounds
  // to 0. 0.0e+400 is zero in spite of its exponent and must not be refused as 1e400 is.
  zeros = replaced(zeros, R"("validationMs": [0, 0, 0, 0, 0])",
                   R"("validationMs": [0e-324, 10e-325, -0, 0.0e+400, 0E-99999999])");
  const Outcome outcome = compare({base, scratch.write("zeros.json", zeros)});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // From 0.100 to 0 the change is (0 - 0.1) / 0.1 = -100%. The column padding is part of the
  // match.
  EXPECT_NE(outcome.out.find("  validationMedianMs                  0.100             0.000  "
                             "-100.0%"),
            std::string::npos)
      << outcome.out;
}

// Strings of a file reach the terminal and the Markdown report escaped: a forged line, a screen
// clear, a title change and invalid UTF-8 stay inert text.
TEST(HostileResults, StringsAreEscapedInEveryReport) {
  ScratchDir scratch;
  // In a raw string these are JSON escapes, not control bytes. The file is therefore valid JSON,
  // and the newline, ESC, BEL and U+009B come into being only when a reader decodes it.
  const std::string forged = R"(x\nFAILED phase 0: forged\u001b[2J\u001b]0;title\u0007\u009b)";
  const std::string hostile =
      replaced(kGood, R"("snapshot": "s.json")", R"("snapshot": ")" + forged + "\"");
  const std::string base = scratch.write("base.json", kGood);
  const std::string path = scratch.write("new.json", hostile);
  // A file name holds any bytes but '/' and NUL.
  const std::string name = "f\x1b[2J\xff\n.json";
  std::filesystem::create_directories(scratch.path("base_dir"));
  std::filesystem::create_directories(scratch.path("new_dir"));
  // Both folders hold the same odd name, so the two files are compared with each other and the
  // name reaches the report.
  scratch.write("base_dir/" + name, kGood);
  scratch.write("new_dir/" + name, hostile);
  // Same spelling as `forged`: decoding the JSON and escaping it again for the report must give
  // back the same text.
  const std::string shown = R"(x\nFAILED phase 0: forged\u001b[2J\u001b]0;title\u0007\u009b)";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{base, path},
        {base, path, "--format", "markdown"},
        {scratch.path("base_dir"), scratch.path("new_dir")}}) {
    const Outcome outcome = compare(args);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    // The newline is not in this list because reports use it themselves; the "\nFAILED" searches
    // below catch a forged line instead.
    for (const char control : {'\x1b', '\x07', '\r'}) {
      EXPECT_EQ(outcome.out.find(control), std::string::npos) << outcome.out;
    }
    // U+009B is the two bytes C2 9B in UTF-8. The pair is searched for because 9B alone can be
    // part of a harmless character.
    EXPECT_EQ(outcome.out.find("\xc2\x9b"), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.out.find("\xff"), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.out.find("\nFAILED"), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.out.find("\n- FAILED"), std::string::npos) << outcome.out;
  }
  const Outcome text = compare({base, path});
  EXPECT_NE(text.out.find("snapshot=" + shown), std::string::npos) << text.out;
  const Outcome folders = compare({scratch.path("base_dir"), scratch.path("new_dir")});
  EXPECT_NE(folders.out.find("f\\u001b[2J\\xff\\n.json phase 3"), std::string::npos) << folders.out;
}

// A name in a folder of results that cannot be read is a read error of that entry, named.
TEST(HostileResults, AnUnreadableFolderEntryIsNamed) {
  ScratchDir scratch;
  std::filesystem::create_directories(scratch.path("base"));
  std::filesystem::create_directories(scratch.path("new"));
  scratch.write("base/x.json", kGood);
  scratch.write("new/x.json", kGood);
  // The link points to itself, so opening it fails with ELOOP, 40 on Linux. x.json is readable in
  // both folders, yet the one bad entry fails the whole run with nothing on standard output.
  ASSERT_EQ(::symlink("self.json", scratch.path("new/self.json").c_str()), 0);
  const Outcome loop = compare({scratch.path("base"), scratch.path("new")});
  EXPECT_EQ(loop.status, 2);
  EXPECT_EQ(loop.out, "");
  EXPECT_EQ(loop.err, "kro-compare: " + scratch.path("new") +
                          ": cannot read self.json: Too many levels of symbolic links (os error "
                          "40)\n");
  ::unlink(scratch.path("new/self.json").c_str());
  // The looping link has to be gone by now, or its error could be reported in place of this one.
  ASSERT_EQ(::symlink("gone.json", scratch.path("new/dangling.json").c_str()), 0);
  const Outcome dangling = compare({scratch.path("base"), scratch.path("new")});
  EXPECT_EQ(dangling.status, 2);
  EXPECT_EQ(dangling.err, "kro-compare: " + scratch.path("new") +
                              ": cannot read dangling.json: No such file or directory (os error "
                              "2)\n");
}

// Valid but extreme timings: no infinite percentage, no column of hundreds of digits, no NaN;
// what cannot be compared says so.
TEST(HostileResults, ExtremeTimingsSayWhatCannotBeCompared) {
  ScratchDir scratch;
  // Five equal runs have that value as their median, so the figures expected below follow directly
  // from the table of values.
  const auto runs = [](double value) { return std::vector<double>(5, value); };
  for (const auto& [name, value] :
       {std::pair{"tiny", 5e-324}, std::pair{"huge", 1e308}, std::pair{"three", 3.0},
        std::pair{"zero", 0.0}, std::pair{"small", 1e-8}, std::pair{"large", 1e292}}) {
    // Each value gets its own folder with the same file name inside, so the files serve both the
    // comparisons by file and those by folder.
    std::filesystem::create_directories(scratch.path(name));
    scratch.write(std::string(name) + "/x.json", results_text({Phase{.runs = runs(value)}}));
  }

  const Outcome files = compare(
      {scratch.path("tiny/x.json"), scratch.path("huge/x.json"), "--fail-on-slowdown", "5"});
  // 1e308 / 5e-324 is about 2e631, which no double can hold. The slowdown must still count as
  // above the 5% limit, hence status 1.
  EXPECT_EQ(files.status, 1) << files.err;
  EXPECT_NE(files.out.find("  scheduleCodegenMedianMs             0.000        1.000e+308  n/a "
                           "(beyond the range of a double)  slower"),
            std::string::npos)
      << files.out;
  EXPECT_NE(files.out.find("slowed down from 0.000 to 1.000e+308 (beyond the range of a double)"),
            std::string::npos)
      << files.out;

  // Finite but huge: the percentage in scientific notation.
  const Outcome finite = compare({scratch.path("small/x.json"), scratch.path("large/x.json")});
  // (1e292 - 1e-8) / 1e-8 is about 1e300, or 1e302 percent, which still fits a double. The base of
  // 1e-8 shows as 0.000 with three decimals.
  EXPECT_NE(finite.out.find("  scheduleCodegenMedianMs             0.000        1.000e+292  "
                            "+1.000e+302%  slower"),
            std::string::npos)
      << finite.out << finite.err;

  // Folders: the corpus summary over the phases' ratios.
  for (const auto& [base, fresh] : {std::pair{"tiny", "huge"}, std::pair{"three", "zero"}}) {
    for (const char* format : {"text", "markdown"}) {
      const Outcome outcome =
          compare({scratch.path(base), scratch.path(fresh), "--format", format});
      EXPECT_EQ(outcome.status, 0) << outcome.err;
      // This is a plain substring search, so an ordinary word containing "inf" or "nan" in the
      // report would fail it too.
      for (const char* bad : {"inf", "nan", "NaN"}) {
        EXPECT_EQ(outcome.out.find(bad), std::string::npos) << bad << "\n" << outcome.out;
      }
      std::size_t longest = 0;
      // `next` is set at the top of the body before the loop step reads it. A last line without a
      // newline ends at the size of the text, which makes the following `at` end the loop.
      for (std::size_t at = 0, next; at < outcome.out.size(); at = next + 1) {
        next = outcome.out.find('\n', at);
        if (next == std::string::npos) next = outcome.out.size();
        longest = std::max(longest, next - at);
      }
      // Written out in full, 1e308 takes 309 digits, so a value printed without an exponent would
      // push its line over this bound.
      EXPECT_LT(longest, 200u) << outcome.out;
      EXPECT_NE(outcome.out.find("phases without a ratio"), std::string::npos) << outcome.out;
      EXPECT_NE(outcome.out.find("none: no phase has a ratio"), std::string::npos) << outcome.out;
    }
  }
}

}  // namespace
