// The --json document: settings, every report figure under its report key, raw timings in run
// order, and the total.
#include "export/results_json.hpp"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "gunzip.hpp"
#include "program_runner.hpp"
#include "run/milliseconds.hpp"

namespace {

using namespace std::chrono_literals;
using exchange_schedule_bench::PhaseReport;
using exchange_schedule_bench::ResultsJson;
using exchange_schedule_bench::RunEnvironment;
using exchange_schedule_bench::RunSettings;

// Returns the keys in document order, because RapidJSON keeps members in the order they were
// parsed. Comparing the result with a list therefore catches a missing, extra or moved key, not
// just a wrong value.
std::vector<std::string> member_names(const rapidjson::Value& object) {
  std::vector<std::string> names;
  for (const auto& member : object.GetObject()) names.emplace_back(member.name.GetString());
  return names;
}

// Walks the whole life of a results file: create, one add_phase per phase, finish with the total,
// then publish. Only after publish is the file read back and parsed.
TEST(ResultsJson, RecordsSettingsReportFiguresAndEveryRun) {
  program_test::ScratchDir scratch;
  const std::string path = scratch.path("results.json");
  // The braces fill the fields by position, so a field added in the middle of RunSettings shifts
  // the values after it. The first empty optional leaves the headroom analysis off, which keeps
  // its keys out of this document.
  const RunSettings settings{
      "snapshots/a.json", 1472, 2, 1, 3, false, true, true, 64, 1.5, std::nullopt, 0, std::nullopt};
  const RunEnvironment environment{"bench-host",     "AMD EPYC 7B13", 2,
                                   "6.1.0-18-amd64", "g++",           "12.2.0",
                                   "RelWithDebInfo", "043d803-dirty", "2026-12-12T23:04:05Z",
                                   {{0.5, 0.25, 2}}};
  auto results = ResultsJson::create(path, settings, environment);
  // A failed create leaves no object to call, so the test must stop here instead of dereferencing
  // the result below.
  ASSERT_TRUE(results.has_value());

  PhaseReport first;
  first.phase = 12;
  first.transfers = 110;
  first.destinations = 274;
  first.initial_horizon = 4600;
  first.horizon = 4518;
  first.endpoint_lower_bound = 4389;
  // Matches the two figures above it: 4518 - 4389 = 129.
  first.lower_bound_gap = 129;
  first.neighborhood_improvements = 2;
  first.row_words = 2914;
  first.maximum_row_words = 14;
  first.schedule_codegen = {1.5, 2.25, 3.125, 3.125};
  first.validation_median_ms = 0.25;
  first.reused = true;
  first.row_fingerprint = 0x00c0ffee12345678;
  // The first list holds the schedule timings, the second the validation timings, one entry per
  // timed run. Neither is sorted, so the checks below can tell run order from sorted order.
  results->add_phase(first, {3125us, 1500us, 2250us}, {250us, 500us, 125us});
  PhaseReport second;
  second.phase = 0;
  // A single run with a duration that needs six decimals in milliseconds (1.234567), and one of a
  // single nanosecond. The other report figures keep their defaults.
  results->add_phase(second, {1'234'567ns}, {1ns});
  // Nothing may appear under the final name while phases are still being added, so a run that
  // stops early leaves no partial document there.
  EXPECT_FALSE(std::filesystem::exists(path));
  // The total is known only after the last phase, hence it is passed here and not to create.
  ASSERT_TRUE(results->finish(42.5).has_value());
  ASSERT_TRUE(results->publish().has_value());

  const std::string text = program_test::slurp(path);
  rapidjson::Document document;
  // RapidJSON by default also rejects text after the root value, so a clean parse means the file
  // holds exactly one complete document.
  document.Parse(text.data(), text.size());
  ASSERT_FALSE(document.HasParseError());
  // With no headroom budget set, there is no headroom key between minTimeSeconds and environment.
  EXPECT_EQ(member_names(document),
            (std::vector<std::string>{"formatVersion", "tool", "version", "snapshot", "tiles",
                                      "phases", "warmup", "iterations", "repeatAware",
                                      "selectWidths", "replayCache", "relocateBy", "minTimeSeconds",
                                      "environment", "phaseReports", "totalMs"}));
  EXPECT_EQ(document["formatVersion"].GetInt(), 1);
  EXPECT_STREQ(document["tool"].GetString(), "kro-tests");
  EXPECT_STREQ(document["version"].GetString(), "0.1.0");
  EXPECT_STREQ(document["snapshot"].GetString(), "snapshots/a.json");
  EXPECT_EQ(document["tiles"].GetUint(), 1472u);
  EXPECT_EQ(document["phases"].GetUint(), 2u);
  EXPECT_EQ(document["warmup"].GetUint(), 1u);
  EXPECT_EQ(document["iterations"].GetUint(), 3u);
  EXPECT_FALSE(document["repeatAware"].GetBool());
  EXPECT_TRUE(document["selectWidths"].GetBool());
  EXPECT_TRUE(document["replayCache"].GetBool());
  EXPECT_EQ(document["relocateBy"].GetUint(), 64u);
  EXPECT_DOUBLE_EQ(document["totalMs"].GetDouble(), 42.5);
  EXPECT_EQ(document["minTimeSeconds"].GetDouble(), 1.5);
  const auto& e = document["environment"];
  EXPECT_EQ(member_names(e),
            (std::vector<std::string>{"hostName", "cpuModel", "logicalCores", "kernelRelease",
                                      "compiler", "compilerVersion", "buildType", "sourceRevision",
                                      "startTimeUtc", "loadAverage"}));
  EXPECT_STREQ(e["hostName"].GetString(), "bench-host");
  EXPECT_STREQ(e["cpuModel"].GetString(), "AMD EPYC 7B13");
  EXPECT_EQ(e["logicalCores"].GetUint(), 2u);
  EXPECT_STREQ(e["kernelRelease"].GetString(), "6.1.0-18-amd64");
  EXPECT_STREQ(e["compiler"].GetString(), "g++");
  EXPECT_STREQ(e["compilerVersion"].GetString(), "12.2.0");
  EXPECT_STREQ(e["buildType"].GetString(), "RelWithDebInfo");
  EXPECT_STREQ(e["sourceRevision"].GetString(), "043d803-dirty");
  EXPECT_STREQ(e["startTimeUtc"].GetString(), "2026-12-12T23:04:05Z");
  ASSERT_EQ(e["loadAverage"].Size(), 3u);
  EXPECT_EQ(e["loadAverage"][1].GetDouble(), 0.25);

  const auto& phases = document["phaseReports"];
  // Stops on a wrong count, because indexing a RapidJSON array past its end is not allowed.
  ASSERT_EQ(phases.Size(), 2u);
  const auto& p = phases[0];
  // The first eighteen keys, up to invariants, are those of the printed report line in the same
  // order. The raw timings of each run follow, then the statistics on their spread, first for
  // schedule generation and then for validation.
  EXPECT_EQ(member_names(p), (std::vector<std::string>{"phase",
                                                       "transfers",
                                                       "destinations",
                                                       "initialHorizonCycles",
                                                       "horizonCycles",
                                                       "endpointLowerBoundCycles",
                                                       "lowerBoundGapCycles",
                                                       "neighborhoodImprovements",
                                                       "rowWords",
                                                       "maximumRowWords",
                                                       "scheduleCodegenMinMs",
                                                       "scheduleCodegenMedianMs",
                                                       "scheduleCodegenP95Ms",
                                                       "scheduleCodegenMaxMs",
                                                       "validationMedianMs",
                                                       "reused",
                                                       "rowFingerprint",
                                                       "invariants",
                                                       "scheduleCodegenMs",
                                                       "validationMs",
                                                       "timedRuns",
                                                       "scheduleCodegenMeanMs",
                                                       "scheduleCodegenStdDevMs",
                                                       "scheduleCodegenCoefficientOfVariation",
                                                       "scheduleCodegenMedianCiLowMs",
                                                       "scheduleCodegenMedianCiHighMs",
                                                       "scheduleCodegenMedianCiConfidence",
                                                       "scheduleCodegenOutliers",
                                                       "scheduleCodegenFirstRunOutlier",
                                                       "validationMeanMs",
                                                       "validationStdDevMs",
                                                       "validationCoefficientOfVariation",
                                                       "validationMedianCiLowMs",
                                                       "validationMedianCiHighMs",
                                                       "validationMedianCiConfidence",
                                                       "validationOutliers",
                                                       "validationFirstRunOutlier"}));
  EXPECT_EQ(p["phase"].GetUint(), 12u);
  EXPECT_EQ(p["transfers"].GetUint(), 110u);
  EXPECT_EQ(p["destinations"].GetUint(), 274u);
  EXPECT_EQ(p["initialHorizonCycles"].GetUint(), 4600u);
  EXPECT_EQ(p["horizonCycles"].GetUint(), 4518u);
  EXPECT_EQ(p["endpointLowerBoundCycles"].GetUint(), 4389u);
  EXPECT_EQ(p["lowerBoundGapCycles"].GetUint(), 129u);
  EXPECT_EQ(p["neighborhoodImprovements"].GetUint(), 2u);
  EXPECT_EQ(p["rowWords"].GetUint(), 2914u);
  EXPECT_EQ(p["maximumRowWords"].GetUint(), 14u);
  // Exact comparison works because 1.5, 2.25 and 3.125 have exact binary forms.
  EXPECT_EQ(p["scheduleCodegenMinMs"].GetDouble(), 1.5);
  EXPECT_EQ(p["scheduleCodegenMedianMs"].GetDouble(), 2.25);
  EXPECT_EQ(p["scheduleCodegenP95Ms"].GetDouble(), 3.125);
  EXPECT_EQ(p["scheduleCodegenMaxMs"].GetDouble(), 3.125);
  EXPECT_EQ(p["validationMedianMs"].GetDouble(), 0.25);
  EXPECT_TRUE(p["reused"].GetBool());
  // Written as a string of sixteen hex digits with leading zeros kept. As a JSON number, a 64-bit
  // value could lose digits in readers that store numbers as doubles.
  EXPECT_STREQ(p["rowFingerprint"].GetString(), "00c0ffee12345678");
  EXPECT_STREQ(p["invariants"].GetString(), "PASS");
  // Run order, not sorted.
  ASSERT_EQ(p["scheduleCodegenMs"].Size(), 3u);
  EXPECT_EQ(p["scheduleCodegenMs"][0].GetDouble(), 3.125);
  EXPECT_EQ(p["scheduleCodegenMs"][1].GetDouble(), 1.5);
  EXPECT_EQ(p["scheduleCodegenMs"][2].GetDouble(), 2.25);
  ASSERT_EQ(p["validationMs"].Size(), 3u);
  // The last run took 125 us; in ascending order 0.5 would stand here.
  EXPECT_EQ(p["validationMs"][2].GetDouble(), 0.125);
  // Every digit survives (the report line would print 1.235 and 0.000).
  EXPECT_EQ(phases[1]["scheduleCodegenMs"][0].GetDouble(),
            exchange_schedule_bench::milliseconds(1'234'567ns));
  // The expected value goes through the same conversion, so equality requires the written decimal
  // to read back as the same double.
  EXPECT_EQ(phases[1]["validationMs"][0].GetDouble(), exchange_schedule_bench::milliseconds(1ns));
  // A zero fingerprint is still padded to full width.
  EXPECT_STREQ(phases[1]["rowFingerprint"].GetString(), "0000000000000000");

  // The spread of the runs: three of them are too few for the median interval; one has no
  // deviation at all.
  EXPECT_EQ(p["timedRuns"].GetUint(), 3u);
  // The runs add up to 3.125 + 1.5 + 2.25 = 6.875 ms.
  EXPECT_DOUBLE_EQ(p["scheduleCodegenMeanMs"].GetDouble(), 6.875 / 3);
  // This is the sample deviation, which divides by n - 1: the squared distances from the mean add
  // up to about 1.3229, half of that is 0.6615, and its root is 0.8133.
  EXPECT_DOUBLE_EQ(p["scheduleCodegenStdDevMs"].GetDouble(), 0.813300887330964);
  // The key is present with a null value, so a reader finds the same keys however few runs there
  // were.
  EXPECT_TRUE(p["scheduleCodegenMedianCiLowMs"].IsNull());
  EXPECT_TRUE(p["scheduleCodegenMedianCiConfidence"].IsNull());
  EXPECT_EQ(p["scheduleCodegenOutliers"].GetUint(), 0u);
  // The first run is the slowest of the three at 3.125 ms, yet that alone does not make it an
  // outlier.
  EXPECT_FALSE(p["scheduleCodegenFirstRunOutlier"].GetBool());
  EXPECT_DOUBLE_EQ(p["validationMeanMs"].GetDouble(), 0.875 / 3);
  // The count follows the timings handed to add_phase, not the configured 3 iterations.
  EXPECT_EQ(phases[1]["timedRuns"].GetUint(), 1u);
  // With one run, n - 1 is 0 and the deviation is undefined. The coefficient of variation divides
  // that deviation by the mean, so it is null as well.
  EXPECT_TRUE(phases[1]["validationStdDevMs"].IsNull());
  EXPECT_TRUE(phases[1]["validationCoefficientOfVariation"].IsNull());
}

// A headroom figure is only comparable with one from the same budget and seed, so a run with the
// analysis records both; a run without it writes neither.
TEST(ResultsJson, ARunWithHeadroomRecordsItsBudgetAndSeed) {
  program_test::ScratchDir scratch;
  const std::string path = scratch.path("results.json");
  RunSettings settings;
  settings.headroom_candidates = 200;
  // The largest 64-bit value, 2^64 - 1. A double cannot hold it exactly, so the seed survives only
  // if it is written and read as an integer.
  settings.headroom_seed = 18446744073709551615u;
  auto results = ResultsJson::create(path, settings, RunEnvironment{});
  ASSERT_TRUE(results.has_value());
  results->add_phase(PhaseReport{}, {1ms}, {1ms});
  ASSERT_TRUE(results->finish(1).has_value());
  ASSERT_TRUE(results->publish().has_value());
  const std::string text = program_test::slurp(path);
  rapidjson::Document document;
  document.Parse(text.data(), text.size());
  ASSERT_FALSE(document.HasParseError());
  // The two headroom keys sit together after minTimeSeconds and before environment; the rest of
  // the order is the same as without the analysis.
  EXPECT_EQ(
      member_names(document),
      (std::vector<std::string>{"formatVersion", "tool", "version", "snapshot", "tiles", "phases",
                                "warmup", "iterations", "repeatAware", "selectWidths",
                                "replayCache", "relocateBy", "minTimeSeconds", "headroomCandidates",
                                "headroomSeed", "environment", "phaseReports", "totalMs"}));
  EXPECT_EQ(document["headroomCandidates"].GetUint64(), 200u);
  EXPECT_EQ(document["headroomSeed"].GetUint64(), 18446744073709551615u);
}

// Compression is chosen by the path's .gz ending alone; the calls are the same as for a plain
// file.
TEST(ResultsJson, AGzPathGetsTheDocumentCompressed) {
  program_test::ScratchDir scratch;
  const std::string path = scratch.path("results.json.gz");
  auto results = ResultsJson::create(path, RunSettings{}, RunEnvironment{});
  ASSERT_TRUE(results.has_value());
  results->add_phase(PhaseReport{}, {1ms}, {1ms});
  ASSERT_TRUE(results->finish(1).has_value());
  ASSERT_TRUE(results->publish().has_value());
  const auto text = program_test::gunzip(program_test::slurp(path));
  // An empty result means the bytes did not unpack, and the parse below needs the text.
  ASSERT_TRUE(text.has_value());
  rapidjson::Document document;
  document.Parse(text->data(), text->size());
  ASSERT_FALSE(document.HasParseError());
  EXPECT_EQ(document["phaseReports"].Size(), 1u);
  // Unlike the headroom keys, which are left out when unused, an unset minimum time is written as
  // null. The same holds for a load average that the environment does not supply.
  EXPECT_TRUE(document["minTimeSeconds"].IsNull());
  EXPECT_TRUE(document["environment"]["loadAverage"].IsNull());
}

}  // namespace
