// A comparison says when its two sides were not taken interleaved and their start times or loads
// differ widely, and only then.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "program_runner.hpp"
#include "results_file.hpp"
#include "results_text.hpp"
#include "run_interleaving.hpp"
#include "utc_time.hpp"

namespace {

using compare_test::compare;
using compare_test::Phase;
using compare_test::results_text;
using kro_compare::RunSpan;
using program_test::Outcome;
using program_test::ScratchDir;

constexpr std::int64_t kNoon = 1797163200;  // 2026-12-13T12:00:00Z

// Each case gives two spans of start second, length in seconds and optional load, and the note
// wanted, with nullopt for silence. Overlapping runs get no note whatever their loads: the same
// start with loads 0.5 and 3.5 stays silent.
TEST(RunInterleaving, PairsFarApartOrUnderUnlikeLoadAreNoted) {
  struct Case {
    const char* name;
    std::optional<RunSpan> base;
    std::optional<RunSpan> fresh;
    std::optional<std::string> note;
  };
  const std::string advice =
      "; drift of the machine in between shows as a change of speed (scripts/sweep.sh --baseline "
      "interleaves the runs)";
  // The time told is the gap between the end of one run and the start of the other. In "earlier"
  // the new run ends at noon - 7200 + 60, which leaves 7140 s, or 1 h 59 min; without loads that
  // part of the note is dropped. A gap of 5 s is noted for loads 0.3 and 2.5 but not for 0.2 and
  // 0.5, although 0.5 is 2.5 times 0.2.
  const std::vector<Case> cases = {
      {"same start", RunSpan{kNoon, 30, 0.5}, RunSpan{kNoon, 30, 3.5}, std::nullopt},
      {"overlapping", RunSpan{kNoon, 3600, 0.5}, RunSpan{kNoon + 1800, 60, 0.5}, std::nullopt},
      {"seconds apart, like load", RunSpan{kNoon, 30, 0.5}, RunSpan{kNoon + 40, 30, 0.9},
       std::nullopt},
      {"ten minutes apart is not far", RunSpan{kNoon, 30, 0.5}, RunSpan{kNoon + 600, 30, 0.5},
       std::nullopt},
      {"hours later", RunSpan{kNoon, 300, 0.5}, RunSpan{kNoon + 3 * 3600 + 300, 300, 0.6},
       "not interleaved: new started 3 h after base ended, 1-minute load average 0.50 -> 0.60" +
           advice},
      {"earlier", RunSpan{kNoon, 60, std::nullopt}, RunSpan{kNoon - 7200, 60, std::nullopt},
       "not interleaved: new ended 1 h 59 min before base started" + advice},
      {"seconds apart, unlike load", RunSpan{kNoon, 30, 0.3}, RunSpan{kNoon + 35, 30, 2.5},
       "not interleaved: new started 5 s after base ended, 1-minute load average 0.30 -> 2.50" +
           advice},
      {"loads twice as high but close", RunSpan{kNoon, 30, 0.2}, RunSpan{kNoon + 35, 30, 0.5},
       std::nullopt},
      {"no start time", std::nullopt, RunSpan{kNoon, 30, 0.5}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kro_compare::drift_note(c.base, c.fresh), c.note) << c.name;
  }
}

TEST(RunInterleaving, CorporaWhoseStartsDoNotInterleaveAreNoted) {
  // In seconds after noon the base starts at 0 and 120 and the interleaved corpus at 60 and 180,
  // so they alternate. The later corpus starts at 7200 and 7320, past both base runs, and its
  // median lies 7200 s further on: the 2 h of the note.
  const std::vector<RunSpan> base = {{kNoon, 60, 0.5}, {kNoon + 120, 60, 0.5}};
  const std::vector<RunSpan> interleaved = {{kNoon + 60, 60, 0.5}, {kNoon + 180, 60, 0.5}};
  const std::vector<RunSpan> later = {{kNoon + 7200, 60, 0.5}, {kNoon + 7320, 60, 0.5}};
  EXPECT_EQ(kro_compare::corpus_drift_note(base, interleaved), std::nullopt);
  EXPECT_EQ(kro_compare::corpus_drift_note(base, later),
            "not interleaved: every new run started after every base run, the median starts 2 h "
            "apart, mean 1-minute load average 0.50 -> 0.50; drift of the machine in between "
            "shows as a change of speed (scripts/sweep.sh --baseline interleaves the runs)");
}

// Only the start time and the 1-minute load, the first of the three, vary. Doubled braces are
// fmt's escape for the literal ones of the JSON.
std::string environment(const std::string& start, double load) {
  return fmt::format(
      R"({{"hostName": "h", "cpuModel": "AMD EPYC 7B13", "logicalCores": 2, "kernelRelease": "6.1.0",
 "compiler": "g++", "compilerVersion": "12.2.0", "buildType": "Release", "sourceRevision": "a",
 "startTimeUtc": "{}", "loadAverage": [{}, 0.4, 0.3]}})",
      start, load);
}

TEST(RunInterleaving, TheNoteFollowsTheEnvironmentLinesOfEveryReport) {
  ScratchDir scratch;
  const auto write = [&](const std::string& name, const std::string& start) {
    return scratch.write(name, results_text({Phase{}}, 5, environment(start, 0.5)));
  };
  const std::string base = write("base.json", "2026-12-13T12:00:00Z");
  const std::string near = write("near.json", "2026-12-13T12:00:00Z");
  const std::string far = write("far.json", "2026-12-13T15:00:00Z");
  const std::string note =
      "not interleaved: new started 3 h after base ended, 1-minute load average 0.50 -> 0.50; "
      "drift of the machine in between shows as a change of speed (scripts/sweep.sh --baseline "
      "interleaves the runs)\n";
  // The status is 0 here and for the noted pair below alike: the note informs and does not fail a
  // comparison.
  const Outcome quiet = compare({base, near});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out.find("not interleaved"), std::string::npos) << quiet.out;
  const Outcome noted = compare({base, far});
  EXPECT_EQ(noted.status, 0);
  // The header ends at the blank line before the phase. Keeping the first of the two newlines lets
  // the text end just as `note` does, so the check passes only if the note is the last header
  // line, and the newline put before it demands that it starts a line.
  const auto header_end = noted.out.find("\n\nphase 3\n");
  ASSERT_NE(header_end, std::string::npos) << noted.out;
  EXPECT_TRUE(noted.out.substr(0, header_end + 1).ends_with("\n" + note)) << noted.out;

  // Folders swept one after the other, hours apart: one note for the corpus.
  std::filesystem::create_directories(scratch.path("b"));
  std::filesystem::create_directories(scratch.path("n"));
  // This moves the files, so `base` and `far` no longer name anything and the pairwise comparisons
  // have to come first.
  std::rename(base.c_str(), scratch.path("b/x.json").c_str());
  std::rename(far.c_str(), scratch.path("n/x.json").c_str());
  // With one run a side the median is that run's own start, and 15:00 less 12:00 gives the 3 h.
  const Outcome corpus = compare({scratch.path("b"), scratch.path("n")});
  EXPECT_EQ(corpus.status, 0);
  EXPECT_NE(corpus.out.find("\nnot interleaved: every new run started after every base run, the "
                            "median starts 3 h apart"),
            std::string::npos)
      << corpus.out;
}

}  // namespace

namespace {

TEST(RunInterleaving, StartTimesAndLoadsAreReadOnlyInTheFormKroTestsWrites) {
  // The form is matched whole: a missing Z, a space for the T, a trailing blank or a sign in the
  // year yields nullopt. So do February 31 and hour 24, which are not carried over into the next
  // month or day.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> times = {
      {"2026-12-13T12:00:00Z", kNoon},
      {"1970-01-01T00:00:00Z", 0},
      {"2026-12-13T12:00:00", std::nullopt},
      {"2026-12-13 12:00:00Z", std::nullopt},
      {"2026-02-31T12:00:00Z", std::nullopt},
      {"2026-12-13T24:00:00Z", std::nullopt},
      {"2026-12-13T12:00:00Z ", std::nullopt},
      {"+026-12-13T12:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, seconds] : times) {
    EXPECT_EQ(kro_compare::utc_seconds(text), seconds) << text;
  }
  // Other values there leave the time and load out; the document reads as it always did.
  const auto read = [](const std::string& start, const std::string& load) {
    // Both arguments go in as raw JSON, so the caller brings its own quotes and can also pass a
    // number, null or a short array.
    const std::string environment = fmt::format(
        R"({{"cpuModel": "c", "buildType": "Release", "sourceRevision": "a", "startTimeUtc": {},
 "loadAverage": {}}})",
        start, load);
    auto results = kro_compare::parse_results(results_text({Phase{}}, 5, environment));
    EXPECT_TRUE(results.has_value()) << start << " " << load;
    // EXPECT_TRUE does not end the lambda, so a failed parse returns a default environment rather
    // than dereferencing an absent result.
    return results ? *results->environment : kro_compare::ResultsEnvironment{};
  };
  const auto written = read("\"2026-12-13T12:00:00Z\"", "[0.5, 0.25, 0]");
  EXPECT_EQ(written.start_time_utc, "2026-12-13T12:00:00Z");
  EXPECT_EQ(written.load_average, (std::array<double, 3>{0.5, 0.25, 0}));
  // The two fields are judged separately: the last pair keeps its valid start time while its load
  // is left out. An array of one element or with a negative load counts as no load.
  for (const auto& [start, load] :
       std::vector<std::pair<std::string, std::string>>{{"5", "null"},
                                                        {"\"yesterday\"", "[0.5]"},
                                                        {"null", "[-1, 0, 0]"},
                                                        {"\"2026-12-13T12:00:00Z\"", "\"high\""}}) {
    const auto other = read(start, load);
    EXPECT_EQ(other.start_time_utc.empty(), start != "\"2026-12-13T12:00:00Z\"") << start;
    EXPECT_FALSE(other.load_average.has_value()) << load;
  }
}

}  // namespace
