// Reading results documents: what a comparison needs, and a clear reason for what it refuses.
#include "results_file.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corpus_comparison.hpp"
#include "gunzip.hpp"
#include "kro_runtime/output_stream.hpp"
#include "results_text.hpp"
#include "scratch_dir.hpp"

namespace {

using compare_test::environment_text;
using compare_test::Phase;
using compare_test::results_text;
using kro_compare::parse_results;

// The settings and both phases are checked field by field against what `results_text` wrote, so a
// changed default in `Phase` has to be followed here.
TEST(ResultsFile, ReadsSettingsAndPhases) {
  // The zero horizon and gap give a lower bound of 0, and `phase_text` caps the maximum row words
  // at the 8 row words, so this phase still meets the rules between fields.
  Phase second{.phase = 9, .horizon = 0, .gap = 0, .row_words = 8, .runs = {0.004}};
  // With --min-time, a phase may have more runs than `iterations`.
  const auto results = parse_results(results_text({Phase{}, second}, 1, "", "0.25"));
  // The assertion ends the test on a failed parse, before the lines below dereference `results`.
  ASSERT_TRUE(results.has_value()) << results.error();
  EXPECT_EQ(results->version, "0.1.0");
  EXPECT_EQ(results->snapshot, "s.json");
  EXPECT_EQ(results->warmup, 1u);
  EXPECT_EQ(results->iterations, 1u);
  EXPECT_EQ(results->min_time_seconds, 0.25);
  EXPECT_TRUE(results->repeat_aware);
  EXPECT_FALSE(results->select_widths);
  ASSERT_EQ(results->phases.size(), 2u);
  const auto& p = results->phases[0];
  EXPECT_EQ(p.phase, 3u);
  EXPECT_EQ(p.horizon_cycles, 373u);
  EXPECT_EQ(p.lower_bound_gap_cycles, 303u);
  EXPECT_EQ(p.row_words, 47u);
  EXPECT_EQ(p.row_fingerprint, "cdb12b74e51efc35");
  // Sorted, the runs are 9, 9.5, 10, 11, 12. The 50th percentile has rank (5 * 50 + 99) / 100 = 3,
  // which is the third run, 10.
  EXPECT_EQ(p.schedule_codegen_median_ms, 10);
  // The runs keep the order of the document. Only the copy inside `percentile` is sorted.
  EXPECT_EQ(p.schedule_codegen_ms, (std::vector<double>{10, 11, 12, 9, 9.5}));
  EXPECT_EQ(results->phases[1].phase, 9u);
  EXPECT_EQ(results->phases[1].schedule_codegen_ms, (std::vector<double>{0.004}));
}

TEST(ResultsFile, ReadsEveryTimeAsTheDoubleThatWasWritten) {
  // Each is the double just below a three-decimal halfway point, written with 17 digits. Read one
  // unit in the last place high, it would print rounded the other way than the report line
  // printed it (6.814 for 6.813).
  const std::vector<double> times = {6.8134999999999998, 3.1054999999999999, 3.8724999999999998};
  // The iteration count is 3 to match the three runs, because `minTimeSeconds` is left null here
  // and then each phase has exactly that many.
  const auto results =
      parse_results(results_text({Phase{.runs = times, .validation_runs = times}}, 3));
  ASSERT_TRUE(results.has_value()) << results.error();
  const auto& p = results->phases.front();
  // These comparisons are exact on purpose. A tolerance would hide an error of one unit in the
  // last place, which is what this test looks for.
  EXPECT_EQ(p.schedule_codegen_ms, times);
  EXPECT_EQ(p.validation_ms, times);
  // Sorted, the three times are `times[1]`, `times[2]`, `times[0]`. The median has rank (150 + 99)
  // / 100 = 2 and so is `times[2]`, and the maximum is `times[0]`.
  EXPECT_EQ(p.schedule_codegen_median_ms, times[2]);
  EXPECT_EQ(p.schedule_codegen_max_ms, times[0]);
  EXPECT_EQ(fmt::format("{:.3f}", p.schedule_codegen_max_ms), "6.813");
  EXPECT_EQ(fmt::format("{:.3f}", p.schedule_codegen_median_ms), "3.872");
}

// Most cases make one edit to a document that is otherwise valid, so the expected message can only
// come from that edit. The texts are compared whole, so rewording a message in the reader means
// changing it here too.
TEST(ResultsFile, NamesTheFirstProblem) {
  const std::string good = results_text({Phase{}});
  // Edits a copy and changes only the first match. The check reports the wanted text when
  // `results_text` no longer writes it in this form, including the space after the colon.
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
  // The search texts include the quotes around a key, so `"phase": 3` cannot match inside
  // `"phases": 1`. The phase ID 4294967296 is 2^32, one more than 32 bits can hold. The last case
  // needs no edit, since two default phases both have the number 3.
  const std::vector<Case> cases = {
      {"{",
       "not a JSON document: syntax error while parsing object key - unexpected end of input; "
       "expected string literal (at byte 0)"},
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
      {replaced("[10, 11, 12, 9, 9.5]", "[10, \"x\"]"),
       "field `phaseReports[0].scheduleCodegenMs` holds a value that is not a number"},
      {replaced("[10, 11, 12, 9, 9.5]", "[]"),
       "field `phaseReports[0].scheduleCodegenMs` is empty"},
      {replaced("\"phase\": 3", "\"phase\": 4294967296"),
       "field `phaseReports[0].phase` is not a phase ID"},
      {results_text({Phase{}, Phase{}}), "phase 3 appears twice"},
  };
  for (const Case& c : cases) {
    // `c.error` is printed on failure because it is the only thing that tells which case of the
    // table went wrong.
    const auto results = parse_results(c.text);
    ASSERT_FALSE(results.has_value()) << c.error;
    EXPECT_EQ(results.error(), c.error);
  }
}

// Values that do not fit the documented schema are refused with the file's field named.
TEST(ResultsFile, ChecksValuesAgainstTheSchema) {
  const std::string good = results_text({Phase{}});
  // Like the helper in the test above, this changes the first match only. For a list such as the
  // validation times, that means the first element can be edited without touching the others.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // The prefix ends inside the backticks, so each case goes on with the rest of the field name and
  // the closing backtick.
  const std::string p = "field `phaseReports[0].";
  struct Case {
    std::string text;
    std::string error;
  };
  // Several cases sit right at a limit: 0 and 1473 lie on either side of the accepted tile counts,
  // and 4294967296 is one above the 32-bit maximum. The default phase has horizon 373 and gap 303,
  // so its lower bound is 70 and a gap of 302 contradicts it. Some edits break two rules at once,
  // such as a minimum of -9, which is negative and also not the minimum of the runs. The expected
  // text then fixes which check comes first.
  const std::vector<Case> cases = {
      {replaced("\"tool\": \"kro-tests\"", "\"tool\": \"other\""),
       "field `tool` is not \"kro-tests\""},
      {replaced("\"tiles\": 8", "\"tiles\": 0"), "field `tiles` is 0"},
      {replaced("\"tiles\": 8", "\"tiles\": 1473"), "field `tiles` is above 1472"},
      {replaced("\"iterations\": 5", "\"iterations\": 0"), "field `iterations` is 0"},
      {replaced("\"relocateBy\": 0", "\"relocateBy\": 4294967296"),
       "field `relocateBy` is above 4294967295"},
      {replaced("\"totalMs\": 12.5", "\"totalMs\": -12.5"), "field `totalMs` is negative"},
      {replaced("\"phases\": 1", "\"phases\": 2"),
       "field `phases` is 2, but `phaseReports` holds 1"},
      {replaced("\"horizonCycles\": 373", "\"horizonCycles\": 4294967296"),
       p + "horizonCycles` is above 4294967295"},
      {replaced("\"lowerBoundGapCycles\": 303", "\"lowerBoundGapCycles\": 302"),
       p + "lowerBoundGapCycles` is 302, but horizonCycles - endpointLowerBoundCycles is 303"},
      {replaced("\"maximumRowWords\": 9", "\"maximumRowWords\": 48"),
       p + "maximumRowWords` is 48, more than rowWords (47)"},
      {replaced("[10, 11, 12, 9, 9.5]", "[10, 11, -12, 9, 9.5]"),
       p + "scheduleCodegenMs` holds a negative number"},
      {replaced("\"validationMs\": [0.1", "\"validationMs\": [-0.1"),
       p + "validationMs` holds a negative number"},
      {replaced("\"scheduleCodegenMinMs\": 9", "\"scheduleCodegenMinMs\": -9"),
       p + "scheduleCodegenMinMs` is negative"},
      {replaced("\"scheduleCodegenMedianMs\": 10", "\"scheduleCodegenMedianMs\": 10.5"),
       p + "scheduleCodegenMedianMs` is 10.5, but the median of "
           "`phaseReports[0].scheduleCodegenMs` is 10"},
      {replaced("\"scheduleCodegenMinMs\": 9", "\"scheduleCodegenMinMs\": 9.5"),
       p + "scheduleCodegenMinMs` is 9.5, but the minimum of "
           "`phaseReports[0].scheduleCodegenMs` is 9"},
      {replaced("\"scheduleCodegenP95Ms\": 12", "\"scheduleCodegenP95Ms\": 11"),
       p + "scheduleCodegenP95Ms` is 11, but the 95th percentile of "
           "`phaseReports[0].scheduleCodegenMs` is 12"},
      {replaced("\"scheduleCodegenMaxMs\": 12", "\"scheduleCodegenMaxMs\": 13"),
       p + "scheduleCodegenMaxMs` is 13, but the maximum of `phaseReports[0].scheduleCodegenMs` "
           "is 12"},
      {replaced("\"validationMedianMs\": 0.1", "\"validationMedianMs\": 0.2"),
       p + "validationMedianMs` is 0.2, but the median of `phaseReports[0].validationMs` is "
           "0.1"},
      {replaced("\"validationMs\": [0.1, ", "\"validationMs\": ["),
       p + "validationMs` holds 4 runs, but `scheduleCodegenMs` holds 5"},
      {replaced("cdb12b74e51efc35", "cdb12b74e51efc3"),
       p + "rowFingerprint` is not 16 lower-case hex digits"},
      {replaced("cdb12b74e51efc35", "CD641FB1E3367D00"),
       p + "rowFingerprint` is not 16 lower-case hex digits"},
      {replaced("cdb12b74e51efc35", "cdb12b74e51efc35 "),
       p + "rowFingerprint` is not 16 lower-case hex digits"},
      {replaced("cdb12b74e51efc35", "xd0fbb6a52a024c6"),
       p + "rowFingerprint` is not 16 lower-case hex digits"},
      {replaced("\"invariants\": \"PASS\"", "\"invariants\": \"FAIL\""),
       p + "invariants` is not \"PASS\""},
      {replaced("\"reused\": false", "\"reused\": 0"), p + "reused` is not true or false"},
  };
  // Each summary time is checked against its list of runs. For five runs the 95th percentile has
  // rank (5 * 95 + 99) / 100 = 5, the largest run, 12, which is why 11 is refused.
  for (const Case& c : cases) {
    const auto results = parse_results(c.text);
    ASSERT_FALSE(results.has_value()) << c.error;
    EXPECT_EQ(results.error(), c.error);
  }
}

// Fields the reader does not know are skipped, so results with later optional additions read.
TEST(ResultsFile, SkipsUnknownFields) {
  std::string text = results_text({Phase{}});
  // Replacing zero characters inserts the text. This addition lands inside the phase report and
  // nests an array, an object and a null, so skipping has to step over whole values.
  text.replace(text.find("\"reused\""), 0, R"("laterAddition": {"cycles": [1, {"x": null}]}, )");
  // The last closing brace belongs to the document itself, so this field is added at the top
  // level.
  text.replace(text.rfind('}'), 0, R"(, "laterObject": {"cpu": "any", "cores": 2})");
  const auto results = parse_results(text);
  ASSERT_TRUE(results.has_value()) << results.error();
  // Comparing with the unedited document shows that the unknown fields left no trace in any value
  // that was read.
  EXPECT_EQ(*results, *parse_results(results_text({Phase{}})));
}

// Nesting is read without recursion and refused beyond the limit, wherever it is, at the level
// that goes too deep; within it, an unknown field of any depth is skipped.
TEST(ResultsFile, NestingBeyondTheLimitIsRefused) {
  // A million levels would be likely to exhaust the stack of a reader that calls itself for each
  // level.
  const std::size_t depth = 1'000'000;
  const std::string open(depth, '[');
  const auto unclosed = parse_results(open);
  ASSERT_FALSE(unclosed.has_value());
  // The first 256 brackets take bytes 0 to 255, so the one that goes too deep is at byte 256. The
  // error is about depth and not about the missing closing brackets, which shows that reading
  // stops there.
  EXPECT_EQ(unclosed.error(), "nesting deeper than 256 levels (at byte 256)");
  std::string inside = results_text({Phase{}});
  inside.replace(inside.rfind('}'), 0, ", \"extra\": " + open + std::string(depth, ']'));
  // Only the start of the message is compared, since the byte position depends on the length of
  // the document before the extra field.
  EXPECT_TRUE(parse_results(inside).error().starts_with("nesting deeper than 256 levels"));

  std::string within = results_text({Phase{}});
  // The document object is one level and the 255 arrays make 256, exactly the limit. Lowering the
  // limit to 255 refuses the same text.
  within.replace(within.rfind('}'), 0,
                 ", \"extra\": " + std::string(255, '[') + std::string(255, ']'));
  EXPECT_TRUE(parse_results(within).has_value());
  EXPECT_FALSE(parse_results(within, {.max_depth = 255}).has_value());
  // At exactly 256 levels the nesting is accepted, so the complaint is about the type of the
  // outermost value.
  EXPECT_EQ(parse_results(std::string(256, '[') + std::string(256, ']')).error(),
            "not a JSON object");
}

// The environment may be absent as a whole, but once present it must have the fields a comparison
// reads. The validation list and its median go together in the same way: both or neither.
TEST(ResultsFile, ReadsTheEnvironmentAndValidationTimesWhereTheyAre) {
  const auto without = parse_results(results_text({Phase{}}));
  ASSERT_TRUE(without.has_value()) << without.error();
  EXPECT_FALSE(without->environment.has_value());
  EXPECT_EQ(without->phases[0].validation_median_ms, 0.1);
  // `phase_text` writes 0.1 once per run when no validation runs are given, and the default phase
  // has five runs.
  EXPECT_EQ(without->phases[0].validation_ms, std::vector<double>(5, 0.1));

  const auto with = parse_results(
      results_text({Phase{}}, 5, environment_text("AMD EPYC 7B13", "RelWithDebInfo", "043d803")));
  ASSERT_TRUE(with.has_value()) << with.error();
  ASSERT_TRUE(with->environment.has_value());
  EXPECT_EQ(with->environment->cpu_model, "AMD EPYC 7B13");
  EXPECT_EQ(with->environment->build_type, "RelWithDebInfo");
  EXPECT_EQ(with->environment->source_revision, "043d803");

  // Older documents written by hand may lack the validation times; one of the two fields without
  // the other is refused.
  std::string text = results_text({Phase{}});
  const std::string key = "\"validationMs\"";
  // Renaming the key turns the field into an unknown one, which is skipped, so the reader sees it
  // as missing while the document stays valid JSON.
  text.replace(text.find(key), key.size(), "\"otherTimes\"");
  const auto half = parse_results(text);
  ASSERT_FALSE(half.has_value());
  EXPECT_EQ(half.error(), "missing field `phaseReports[0].validationMs`");
  const std::string median_key = "\"validationMedianMs\"";
  // The same text is edited again, so now both validation fields are gone and the document is
  // accepted.
  text.replace(text.find(median_key), median_key.size(), "\"otherMedian\"");
  const auto no_validation = parse_results(text);
  ASSERT_TRUE(no_validation.has_value()) << no_validation.error();
  EXPECT_FALSE(no_validation->phases[0].validation_median_ms.has_value());
  // Only `cpuModel` is given, so the first field found missing is `buildType`, and it is named
  // with its path inside the document.
  const auto broken = parse_results(results_text({Phase{}}, 5, R"({"cpuModel": "x"})"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), "missing field `environment.buildType`");
}

TEST(ResultsFile, ReadsGzipResultsAndNamesACutStream) {
  program_test::ScratchDir scratch;
  const std::string text = results_text({Phase{}});
  const std::string path = scratch.path("base.json.gz");
  auto out = kro_runtime::OutputStream::create(path, true);
  ASSERT_TRUE(out.has_value());
  out->write(text);
  // The stream has to be committed before the file is read back under its final name.
  ASSERT_TRUE(out->commit().has_value());
  // Unpacking the file separately first confirms that it holds gzip data, so the read below must
  // have unpacked it as well.
  ASSERT_EQ(program_test::gunzip(program_test::slurp(path)), text);

  const auto packed = kro_compare::read_results_file(path);
  ASSERT_TRUE(packed.has_value()) << packed.error();
  EXPECT_EQ(packed->phases[0].schedule_codegen_ms, (std::vector<double>{10, 11, 12, 9, 9.5}));

  const std::string compressed = program_test::slurp(path);
  // Half of the compressed bytes keep the gzip header but lose the end of the stream. The error
  // must then name the cut and not report broken JSON.
  const std::string cut = scratch.write("cut.json.gz", compressed.substr(0, compressed.size() / 2));
  const auto failed = kro_compare::read_results_file(cut);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), cut + ": cannot read: gzip: unexpected end of file");
}

// Neither `c.txt` nor `d.gz` holds results, so reading either would fail. Success with two entries
// shows that a file is picked by its full ending, and that `.gz` without `.json` before it is not
// enough.
TEST(ResultsFile, AFolderOfResultsIncludesCompressedOnes) {
  program_test::ScratchDir scratch;
  scratch.write("a.json", results_text({Phase{}}));
  auto out = kro_runtime::OutputStream::create(scratch.path("b.json.gz"), true);
  ASSERT_TRUE(out.has_value());
  out->write(results_text({Phase{.phase = 9}}));
  ASSERT_TRUE(out->commit().has_value());
  scratch.write("c.txt", "not results");
  scratch.write("d.gz", "not results either");
  const auto files = kro_compare::read_results_folder(scratch.dir());
  ASSERT_TRUE(files.has_value()) << files.error();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].name, "a.json");
  EXPECT_EQ((*files)[1].name, "b.json.gz");
  // Phase 9 appears only in the compressed file, which shows that its contents were read and
  // paired with the right name.
  EXPECT_EQ((*files)[1].results.phases[0].phase, 9u);
}

// The path comes first so that a message about one of several files tells which one it concerns.
TEST(ResultsFile, ErrorsOfAFileStartWithItsPath) {
  const auto missing = kro_compare::read_results_file("/nonexistent/base.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            "/nonexistent/base.json: cannot read: No such file or directory (os error 2)");
}

}  // namespace
