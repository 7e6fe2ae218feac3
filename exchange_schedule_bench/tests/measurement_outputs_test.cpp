// --min-time, the spread and environment in the JSON results, the CSV and Markdown exports and
// gzip outputs, through the built program.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "gunzip.hpp"
#include "program_runner.hpp"

namespace {

using program_test::gunzip;
using program_test::Outcome;
using program_test::run_program;
using program_test::ScratchDir;
using program_test::slurp;

// Three phases on eight tiles (one of them empty), each scheduled in well under a millisecond.
const std::string kSnapshot = std::string(KRO_REFERENCE_DIR) + "/p2p-multicast-loopback.json";

rapidjson::Document parse_json(const std::string& text) {
  rapidjson::Document document;
  // Full precision, so that a figure reads back as the double the program wrote.
  document.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
  // A parse error is recorded without stopping the test, because an ASSERT cannot be used in a
  // function that returns a value.
  EXPECT_FALSE(document.HasParseError());
  return document;
}

// Keeps empty parts, so positions stay comparable between rows: `a,,b` gives three parts and
// `a,b,` gives `a`, `b` and an empty one. An empty text gives no parts. Quoting is not understood.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  // getline reports no part after a final separator, so an empty last cell has to be added by
  // hand; otherwise a row that ends in one would come out a cell short.
  if (!text.empty() && text.back() == separator) parts.emplace_back();
  return parts;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out = split(text, '\n');
  // The newline that ends the last line leaves one empty part behind, which is removed. Only one
  // goes, so a blank line at the end of the text still counts.
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::vector<double> numbers(const rapidjson::Value& array) {
  std::vector<double> out;
  for (const auto& value : array.GetArray()) out.push_back(value.GetDouble());
  return out;
}

// The revision of the checkout the tests run in, as the build embeds it, or "unknown" when the
// sources are no git checkout.
std::string checkout_revision() {
  // The path is quoted for the shell, so it may contain spaces but no single quote. Error output
  // is discarded, as the absence of a checkout is an expected case.
  const std::string command =
      fmt::format("git -C '{}' rev-parse --verify HEAD 2>/dev/null", KRO_SOURCE_DIR);
  std::FILE* git = ::popen(command.c_str(), "r");
  if (git == nullptr) return "unknown";
  // Room for a hexadecimal revision of 40 or 64 digits, its newline and the terminator.
  char line[128] = {};
  const bool read = std::fgets(line, sizeof line, git) != nullptr;
  // The exit status is known only once the pipe is closed, and the pipe has to be closed even if
  // nothing was read, so the two results are judged together afterwards.
  const int status = ::pclose(git);
  if (!read || status != 0) return "unknown";
  std::string revision = line;
  if (!revision.empty() && revision.back() == '\n') revision.pop_back();
  return revision;
}

TEST(MeasurementOutputs, MinTimeMakesRunsUntilTheSchedulingTimeAddsUp) {
  ScratchDir scratch;
  const std::string results = scratch.path("results.json");
  // Both phases schedule in well under a millisecond (about ten in the sanitizer build), so two
  // runs stay far below the budget of 200 ms.
  const Outcome outcome = run_program({kSnapshot, "--phase", "3", "--phase", "11", "--iterations",
                                       "2", "--min-time", "0.2", "--json", results});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  // The header states the two iterations asked for, not the number of runs that the time budget
  // leads to.
  EXPECT_TRUE(outcome.out.starts_with("snapshot=" + kSnapshot +
                                      " tiles=8 phases=2 warmup=0 iterations=2 repeatAware=true\n"))
      << outcome.out;
  const rapidjson::Document document = parse_json(slurp(results));
  EXPECT_EQ(document["iterations"].GetUint(), 2u);
  // Exact equality holds because the number is parsed at full precision, giving the same double as
  // the literal.
  EXPECT_EQ(document["minTimeSeconds"].GetDouble(), 0.2);
  ASSERT_EQ(document["phaseReports"].Size(), 2u);
  for (const auto& phase : document["phaseReports"].GetArray()) {
    const std::vector<double> runs = numbers(phase["scheduleCodegenMs"]);
    // Two iterations are the minimum, and more runs than that can only come from the time budget.
    EXPECT_GT(runs.size(), 2u);
    EXPECT_EQ(phase["timedRuns"].GetUint64(), runs.size());
    // Each extra scheduling run is validated as well, so both series have the same length.
    EXPECT_EQ(phase["validationMs"].Size(), runs.size());
    // The runs stop at the first one that completes the budget.
    const double total = std::accumulate(runs.begin(), runs.end(), 0.0);
    // The runs are in milliseconds and the option in seconds, so 0.2 becomes 200. Runs of 90, 80
    // and 40 would fit: they add up to 210, and to 170 without the last.
    EXPECT_GE(total, 200.0);
    // With only the requested iterations the last one need not be the run that completed the
    // budget, so the upper check applies to extra runs only.
    if (runs.size() > 2) {
      EXPECT_LT(total - runs.back(), 200.0);
    }
    // The report covers every run: its maximum is the slowest of them all.
    EXPECT_EQ(phase["scheduleCodegenMaxMs"].GetDouble(), *std::ranges::max_element(runs));
  }

  // A budget that the iterations already exceed changes nothing.
  const Outcome spent =
      run_program({kSnapshot, "--iterations", "3", "--min-time", "0", "--json", results});
  ASSERT_EQ(spent.status, 0) << spent.err;
  const rapidjson::Document spent_document = parse_json(slurp(results));
  for (const auto& phase : spent_document["phaseReports"].GetArray()) {
    // A budget of zero is met from the start, so exactly the three requested runs remain.
    EXPECT_EQ(phase["timedRuns"].GetUint64(), 3u);
  }
}

TEST(MeasurementOutputs, ResultsRecordTheEnvironmentAndTheSpread) {
  ScratchDir scratch;
  const std::string results = scratch.path("results.json");
  // Six runs are what the interval checks below are worked out for; another count would change
  // both the bounds and the confidence.
  const Outcome outcome = run_program({kSnapshot, "--iterations", "6", "--json", results});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "") << "no noise warning when standard error is not a terminal";
  const rapidjson::Document document = parse_json(slurp(results));
  // Without `--min-time` the setting is null, which keeps it distinct from a budget of 0.
  EXPECT_TRUE(document["minTimeSeconds"].IsNull());

  const auto& environment = document["environment"];
  for (const char* key : {"hostName", "cpuModel", "kernelRelease", "compiler", "compilerVersion",
                          "buildType", "sourceRevision", "startTimeUtc"}) {
    // The type is asserted before GetString, which requires a string. The loop then demands that
    // every entry is filled in.
    ASSERT_TRUE(environment.HasMember(key) && environment[key].IsString()) << key;
    EXPECT_NE(std::string(environment[key].GetString()), "") << key;
  }
  EXPECT_GE(environment["logicalCores"].GetUint(), 1u);
  EXPECT_TRUE(
      std::regex_match(environment["startTimeUtc"].GetString(),
                       std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z")));
  ASSERT_TRUE(environment["loadAverage"].IsArray());
  EXPECT_EQ(environment["loadAverage"].Size(), 3u);
  // The build embeds the revision it was built from; the tests run in that same checkout.
  const std::string revision = environment["sourceRevision"].GetString();
  const std::string checkout = checkout_revision();
  // The binary and this test look the revision up separately, so both must agree that there is
  // none.
  if (checkout == "unknown") {
    EXPECT_EQ(revision, "unknown");
  } else {
    // A build from a tree with uncommitted changes carries the suffix `-dirty`, which git does not
    // add to the plain revision read here.
    EXPECT_TRUE(revision == checkout || revision == checkout + "-dirty") << revision;
  }

  for (const auto& phase : document["phaseReports"].GetArray()) {
    // Both series carry the same statistics under a common prefix: `scheduleCodegen` gives
    // `scheduleCodegenMs` for the runs and `scheduleCodegenMeanMs` for their mean.
    for (const char* series : {"scheduleCodegen", "validation"}) {
      SCOPED_TRACE(series);
      const std::vector<double> runs = numbers(phase[fmt::format("{}Ms", series).c_str()]);
      ASSERT_EQ(runs.size(), 6u);
      // The return type is spelled out as a reference because a rapidjson value cannot be copied.
      const auto field = [&](const char* name) -> const rapidjson::Value& {
        return phase[fmt::format("{}{}", series, name).c_str()];
      };
      const double mean = std::accumulate(runs.begin(), runs.end(), 0.0) / 6;
      // A small tolerance is needed, as a mean computed in another order of operations may differ
      // in its last digits. Minimum and maximum are runs taken as they are and must match exactly.
      EXPECT_NEAR(field("MeanMs").GetDouble(), mean, 1e-9);
      EXPECT_TRUE(field("StdDevMs").IsNumber());
      // Six runs: the interval is the fastest and the slowest run, at 96.875%.
      EXPECT_EQ(field("MedianCiLowMs").GetDouble(), *std::ranges::min_element(runs));
      EXPECT_EQ(field("MedianCiHighMs").GetDouble(), *std::ranges::max_element(runs));
      // The median lies outside the range of six runs only if all fall on the same side of it: 2 *
      // (1/2)^6 = 0.03125, which leaves 0.96875. The value is an exact binary fraction, so plain
      // equality works.
      EXPECT_EQ(field("MedianCiConfidence").GetDouble(), 0.96875);
      EXPECT_TRUE(field("Outliers").IsUint64());
      EXPECT_TRUE(field("FirstRunOutlier").IsBool());
    }
  }

  // With a single run the deviation and the interval do not exist.
  ASSERT_EQ(run_program({kSnapshot, "--phase", "3", "--json", results}).status, 0);
  const rapidjson::Document single_document = parse_json(slurp(results));
  const auto& single = single_document["phaseReports"][0];
  EXPECT_TRUE(single["scheduleCodegenStdDevMs"].IsNull());
  EXPECT_TRUE(single["scheduleCodegenCoefficientOfVariation"].IsNull());
  EXPECT_TRUE(single["scheduleCodegenMedianCiLowMs"].IsNull());
  // A count of outliers exists even for one run, so it is 0 and not null.
  EXPECT_EQ(single["scheduleCodegenOutliers"].GetUint64(), 0u);
}

// A CSV cell as the JSON value it must equal.
void expect_cell_matches(const std::string& cell, const rapidjson::Value& value,
                         const std::string& key) {
  // Null is tested first because it has no value to read; in the CSV it is an empty cell, which
  // stod would reject.
  if (value.IsNull()) {
    EXPECT_EQ(cell, "") << key;
  } else if (value.IsString()) {
    EXPECT_EQ(cell, value.GetString()) << key;
  } else if (value.IsBool()) {
    EXPECT_EQ(cell, value.GetBool() ? "true" : "false") << key;
  } else {
    // Exact equality means that the CSV must write enough digits to give back the same double;
    // rounding to three decimals would fail here.
    EXPECT_EQ(std::stod(cell), value.GetDouble()) << key;
  }
}

TEST(MeasurementOutputs, CsvAndMarkdownAgreeWithTheJson) {
  ScratchDir scratch;
  const std::string results = scratch.path("results.json");
  const std::string csv = scratch.path("results.csv");
  const std::string markdown = scratch.path("results.md");
  // A warm-up run is added so that a count which wrongly included it would show as 8 instead of 7.
  const Outcome outcome = run_program({kSnapshot, "--warmup", "1", "--iterations", "7", "--json",
                                       results, "--csv", csv, "--markdown", markdown});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const rapidjson::Document document = parse_json(slurp(results));
  const auto& phases = document["phaseReports"];
  ASSERT_EQ(phases.Size(), 3u);

  // CSV: a header of JSON keys, one row per phase with the same values.
  const std::vector<std::string> rows = lines(slurp(csv));
  ASSERT_EQ(rows.size(), 1 + phases.Size());
  const std::vector<std::string> header = split(rows[0], ',');
  EXPECT_EQ(header.front(), "phase");
  // 35 columns in all. The number is pinned, so adding or removing a column means changing it here
  // and in the headroom test below.
  EXPECT_EQ(header.size(), 19u + 2 * 8u);
  for (rapidjson::SizeType i = 0; i < phases.Size(); ++i) {
    const std::vector<std::string> cells = split(rows[1 + i], ',');
    // Cells are split at every comma, so a value that contained one would shift the row and fail
    // on this count.
    ASSERT_EQ(cells.size(), header.size()) << rows[1 + i];
    for (std::size_t c = 0; c < header.size(); ++c) {
      // The member must exist before it is looked up, since operator[] on a missing name is a
      // failed assertion in rapidjson.
      ASSERT_TRUE(phases[i].HasMember(header[c].c_str())) << header[c];
      expect_cell_matches(cells[c], phases[i][header[c].c_str()], header[c]);
    }
  }

  // Markdown: a title, a table head and one row per phase, in run order.
  const std::vector<std::string> text = lines(slurp(markdown));
  std::vector<std::vector<std::string>> table;
  for (const std::string& line : text) {
    // A row `| a | b |` splits into an empty part, ` a `, ` b ` and another empty part. Head and
    // body rows split alike, so an index found in the head fits every row.
    if (line.starts_with("|")) table.push_back(split(line, '|'));
  }
  // Two more than the phases: the column names and the separator row beneath them.
  ASSERT_EQ(table.size(), 2 + phases.Size());
  EXPECT_NE(text[0].find(document["environment"]["sourceRevision"].GetString()), std::string::npos);
  EXPECT_EQ(text[0].find("headroomCandidates"), std::string::npos);
  // Finds a column by its name, including the space on either side that the table puts around each
  // cell, so that a name which is merely part of another does not match.
  const auto column = [&](const std::string& name) {
    const auto found = std::ranges::find_if(
        table[0], [&](const std::string& cell) { return cell == " " + name + " "; });
    EXPECT_NE(found, table[0].end()) << name;
    return static_cast<std::size_t>(found - table[0].begin());
  };
  const std::size_t phase_column = column("phase");
  const std::size_t median_column = column("scheduleCodegenMedianMs");
  const std::size_t runs_column = column("runs");
  for (rapidjson::SizeType i = 0; i < phases.Size(); ++i) {
    const auto& row = table[2 + i];
    EXPECT_EQ(row[phase_column], fmt::format(" {} ", phases[i]["phase"].GetUint()));
    // The table is meant for reading and rounds to three decimals, unlike the CSV, so the JSON
    // figure is formatted the same way before comparing.
    EXPECT_EQ(row[median_column],
              fmt::format(" {:.3f} ", phases[i]["scheduleCodegenMedianMs"].GetDouble()));
    // Seven timed runs; the warm-up is not among them.
    EXPECT_EQ(row[runs_column], " 7 ");
  }
}

// A --headroom run adds the analysis's figures after the other columns, each equal to the JSON's
// `headroom` object, and names the budget and seed with the settings.
TEST(MeasurementOutputs, AHeadroomRunAddsItsFiguresToCsvAndMarkdown) {
  ScratchDir scratch;
  const std::string results = scratch.path("results.json");
  const std::string csv = scratch.path("results.csv");
  const std::string markdown = scratch.path("results.md");
  const Outcome outcome = run_program({kSnapshot, "--headroom", "5", "--headroom-seed", "9",
                                       "--json", results, "--csv", csv, "--markdown", markdown});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const rapidjson::Document document = parse_json(slurp(results));
  // The budget and the seed are recorded at the top level, as settings of the whole run and not of
  // one phase.
  EXPECT_EQ(document["headroomCandidates"].GetUint64(), 5u);
  EXPECT_EQ(document["headroomSeed"].GetUint64(), 9u);
  const auto& phases = document["phaseReports"];
  ASSERT_EQ(phases.Size(), 3u);

  // The order counts: the list is compared with the last seven header cells as a sequence.
  const std::vector<std::string> headroom_keys = {"bestHorizonCycles",  "tightLowerBoundCycles",
                                                  "remainingGapCycles", "candidates",
                                                  "improvements",       "searchMs",
                                                  "bestFingerprint"};
  const std::vector<std::string> rows = lines(slurp(csv));
  ASSERT_EQ(rows.size(), 1 + phases.Size());
  const std::vector<std::string> header = split(rows[0], ',');
  // 35 columns as in a run without headroom, plus these seven, makes 42. It is asserted first
  // because the next line steps back seven from the end.
  ASSERT_EQ(header.size(), 19u + 2 * 8u + headroom_keys.size());
  EXPECT_EQ(std::vector<std::string>(header.end() - 7, header.end()), headroom_keys);
  for (rapidjson::SizeType i = 0; i < phases.Size(); ++i) {
    const std::vector<std::string> cells = split(rows[1 + i], ',');
    ASSERT_EQ(cells.size(), header.size()) << rows[1 + i];
    for (std::size_t c = header.size() - 7; c < header.size(); ++c) {
      // These keys are looked up in the nested `headroom` object, while the other columns come
      // from the phase report itself.
      expect_cell_matches(cells[c], phases[i]["headroom"][header[c].c_str()], header[c]);
    }
  }

  const std::vector<std::string> text = lines(slurp(markdown));
  // The closing bracket in the search text shows that the two headroom settings come last in the
  // title.
  EXPECT_NE(text[0].find("relocateBy=0 headroomCandidates=5 headroomSeed=9)"), std::string::npos)
      << text[0];
  std::vector<std::vector<std::string>> table;
  for (const std::string& line : text) {
    if (line.starts_with("|")) table.push_back(split(line, '|'));
  }
  ASSERT_EQ(table.size(), 2 + phases.Size());
  // The separator row needs as many cells as the head, or Markdown renderers do not recognise the
  // table.
  ASSERT_EQ(table[1].size(), table[0].size());
  for (const std::string key :
       {"bestHorizonCycles", "tightLowerBoundCycles", "remainingGapCycles"}) {
    // The cell is matched with its padding, and the whole cell must be equal.
    const auto found = std::ranges::find(table[0], " " + key + " ");
    ASSERT_NE(found, table[0].end()) << key;
    const auto column = static_cast<std::size_t>(found - table[0].begin());
    for (rapidjson::SizeType i = 0; i < phases.Size(); ++i) {
      // Checked before indexing, because a short row would be read past its end.
      ASSERT_EQ(table[2 + i].size(), table[0].size());
      EXPECT_EQ(table[2 + i][column],
                fmt::format(" {} ", phases[i]["headroom"][key.c_str()].GetUint64()))
          << key;
    }
  }
}

TEST(MeasurementOutputs, GzipOutputsDecompressToThePlainOnes) {
  ScratchDir scratch;
  const std::string plain = scratch.path("timeline.json");
  const std::string packed = scratch.path("timeline.json.gz");
  const std::string results = scratch.path("results.json.gz");
  const std::string csv = scratch.path("results.csv.gz");
  // The plain timeline comes from a run of its own, and the packed one from a second run with the
  // same snapshot and settings.
  ASSERT_EQ(run_program({kSnapshot, "--timeline", plain}).status, 0);
  const Outcome outcome =
      run_program({kSnapshot, "--timeline", packed, "--json", results, "--csv", csv});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  // The timeline holds no timings, so the same run gives the same text.
  EXPECT_EQ(gunzip(slurp(packed)), slurp(plain));
  // The results hold timings that differ between runs, so only their structure is checked after
  // decompression.
  const auto json = gunzip(slurp(results));
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(parse_json(*json)["phaseReports"].Size(), 3u);
  const auto rows = gunzip(slurp(csv));
  ASSERT_TRUE(rows.has_value());
  // One header line and one row for each of the three phases.
  EXPECT_EQ(lines(*rows).size(), 4u);
}

TEST(MeasurementOutputs, BadValuesAndPathsAreRefused) {
  ScratchDir scratch;
  // A negative number, exponent notation, plain text, an empty value and a repeated option are
  // refused. So are empty output paths and two outputs that share one path, where the second would
  // overwrite the first.
  const std::vector<std::vector<std::string>> refused = {
      {kSnapshot, "--min-time", "-1"},
      {kSnapshot, "--min-time", "1e3"},
      {kSnapshot, "--min-time", "abc"},
      {kSnapshot, "--min-time", ""},
      {kSnapshot, "--min-time", "1", "--min-time", "2"},
      {kSnapshot, "--csv", ""},
      {kSnapshot, "--markdown="},
      {kSnapshot, "--json", "a.out", "--csv", "a.out"},
      {kSnapshot, "--csv", "a.out", "--markdown", "a.out"},
      {kSnapshot, "--timeline", "a.out", "--markdown", "a.out"},
  };
  for (const auto& args : refused) {
    // The program runs inside the scratch directory, so that a relative `a.out` would be created
    // there and be seen by the check after the loop.
    const Outcome outcome = run_program(args, nullptr, scratch.dir());
    EXPECT_EQ(outcome.status, 2) << fmt::format("{}", fmt::join(args, " ")) << "\n" << outcome.err;
    EXPECT_EQ(outcome.out, "");
  }
  // Refusal has to come before any output file is opened: not even an empty file may be left
  // behind.
  EXPECT_TRUE(std::filesystem::is_empty(scratch.dir()));

  for (const char* option : {"--csv", "--markdown"}) {
    const std::string path = scratch.path("missing/out");
    const Outcome outcome = run_program({kSnapshot, option, path});
    // A path that cannot be created is a failure at run time, so the status is 1 and not the 2 of
    // an argument error. Standard output is empty, so the file is tried before the header is
    // printed.
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "Error: create " + path +
                               "\n\nCaused by:\n    No such file or directory (os error 2)\n");
  }
}

}  // namespace
