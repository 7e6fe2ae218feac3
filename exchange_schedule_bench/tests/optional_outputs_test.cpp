// --timeline and --json through the built program: the printed lines stay exactly as they are,
// the files match them, and a run that fails leaves no file.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kro_codegen/exchange/snapshot_writer.hpp"
#include "kro_codegen/exchange/workload.hpp"
#include "program_runner.hpp"
#include "report_text.hpp"

namespace {

using report_text::mask_timings;

using program_test::Outcome;
using program_test::run_program;
using program_test::ScratchDir;
using program_test::slurp;

// Three phases on eight tiles: point-to-point, multicast and loopback transfers, an empty phase.
const std::string kSnapshot = std::string(KRO_REFERENCE_DIR) + "/p2p-multicast-loopback.json";

std::vector<std::map<std::string, std::string>> report_fields(const std::string& out) {
  std::vector<std::map<std::string, std::string>> reports;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.ends_with(" invariants=PASS")) continue;
    auto& fields = reports.emplace_back();
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
      const auto equals = word.find('=');
      fields[word.substr(0, equals)] = word.substr(equals + 1);
    }
  }
  return reports;
}

rapidjson::Document parse(const std::string& path) {
  const std::string text = slurp(path);
  rapidjson::Document document;
  // Full precision: a time read a unit in the last place off may print rounded the other way.
  document.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
  EXPECT_FALSE(document.HasParseError()) << path;
  return document;
}

// A JSON value as the report line prints it.
std::string as_printed(const rapidjson::Value& value) {
  if (value.IsString()) return value.GetString();
  if (value.IsBool()) return value.GetBool() ? "true" : "false";
  if (value.IsUint64()) return std::to_string(value.GetUint64());
  return fmt::format("{:.3f}", value.GetDouble());
}

TEST(OptionalOutputs, LeaveTheLinesAloneAndRecordWhatTheyShow) {
  ScratchDir scratch;
  const std::string timeline = scratch.path("timeline.json");
  const std::string results = scratch.path("results.json");
  const std::vector<std::string> args = {kSnapshot, "--warmup", "1", "--iterations", "3"};
  std::vector<std::string> with_outputs = args;
  with_outputs.insert(with_outputs.end(), {"--timeline", timeline, "--json", results});

  const Outcome plain = run_program(args);
  const Outcome outputs = run_program(with_outputs);
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(outputs.status, 0) << outputs.err;
  EXPECT_EQ(outputs.err, "");
  EXPECT_EQ(mask_timings(outputs.out), mask_timings(plain.out));

  const rapidjson::Document document = parse(results);
  EXPECT_EQ(document["snapshot"].GetString(), kSnapshot);
  EXPECT_EQ(document["tiles"].GetUint(), 8u);
  EXPECT_EQ(document["iterations"].GetUint(), 3u);
  EXPECT_EQ(document["warmup"].GetUint(), 1u);
  const auto reports = report_fields(outputs.out);
  const auto& phases = document["phaseReports"];
  ASSERT_EQ(phases.Size(), reports.size());
  ASSERT_EQ(reports.size(), 3u);
  for (std::size_t i = 0; i < reports.size(); ++i) {
    for (const auto& [key, printed] : reports[i]) {
      ASSERT_TRUE(phases[i].HasMember(key.c_str())) << key;
      EXPECT_EQ(as_printed(phases[i][key.c_str()]), printed) << key;
    }
    ASSERT_EQ(phases[i]["scheduleCodegenMs"].Size(), 3u);
    ASSERT_EQ(phases[i]["validationMs"].Size(), 3u);
    // The median of three runs is the middle one of the raw figures.
    std::vector<double> runs;
    for (const auto& ms : phases[i]["scheduleCodegenMs"].GetArray()) runs.push_back(ms.GetDouble());
    std::ranges::sort(runs);
    EXPECT_EQ(runs[1], phases[i]["scheduleCodegenMedianMs"].GetDouble());
  }
  const std::string total = outputs.out.substr(outputs.out.rfind("totalMs=") + 8);
  EXPECT_EQ(fmt::format("{:.3f}\n", document["totalMs"].GetDouble()), total);

  // One process per phase; the empty phase has only its name and bounds.
  const rapidjson::Document trace = parse(timeline);
  std::vector<std::string> processes;
  for (const auto& event : trace["traceEvents"].GetArray()) {
    if (std::string(event["name"].GetString()) == "process_name") {
      processes.emplace_back(event["args"]["name"].GetString());
    }
  }
  EXPECT_EQ(processes, (std::vector<std::string>{"phase 3", "phase 9", "phase 11"}));
  // Nothing but the snapshot and the two outputs: no temporary file is left.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(scratch.dir())) {
    ++files;
  }
  EXPECT_EQ(files, 2u);
}

TEST(OptionalOutputs, AFailedRunLeavesNoFile) {
  ScratchDir scratch;
  const Outcome outcome = run_program({kSnapshot, "--dump-tile", "8", "--timeline",
                                       scratch.path("t.json"), "--json", scratch.path("r.json")});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "Error: logical tile 8 is out of range\n");
  EXPECT_TRUE(std::filesystem::is_empty(scratch.dir()));
}

TEST(OptionalOutputs, AnUnwritablePathFailsBeforeAnyPhaseRuns) {
  ScratchDir scratch;
  for (const char* option : {"--timeline", "--json"}) {
    const std::string path = scratch.path("missing/out.json");
    const Outcome outcome = run_program({kSnapshot, option, path});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "Error: create " + path +
                               "\n\nCaused by:\n    No such file or directory (os error 2)\n");
  }
}

TEST(OptionalOutputs, BadOptionsAreArgumentErrors) {
  const std::vector<std::vector<std::string>> refused = {
      {kSnapshot, "--json"},
      {kSnapshot, "--timeline"},
      {kSnapshot, "--json", ""},
      {kSnapshot, "--timeline="},
      {kSnapshot, "--json", "a.json", "--json", "b.json"},
      {kSnapshot, "--timeline", "a.json", "--json", "a.json"},
  };
  for (const auto& args : refused) {
    const Outcome outcome = run_program(args);
    EXPECT_EQ(outcome.status, 2) << args.back() << "\n" << outcome.err;
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(outcome.err, "");
  }
}

// A phase long enough for the progress line, were standard error a terminal; it is a file here,
// so nothing may appear on it.
TEST(OptionalOutputs, NoProgressLineWhenStandardErrorIsNotATerminal) {
  namespace workload = kro_codegen::exchange::workload;
  ScratchDir scratch;
  const auto snapshot = workload::generate_snapshot({.pattern = workload::Pattern::RandomMixed,
                                                     .tile_count = 1472,
                                                     .transfer_count = 300,
                                                     .seed = 5});
  ASSERT_TRUE(snapshot.has_value());
  const std::string path =
      scratch.write("mixed.json", kro_codegen::exchange::write_snapshot_json(*snapshot));
  const Outcome outcome = run_program({path, "--warmup", "40", "--iterations", "20"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(report_fields(outcome.out).size(), 1u);
}

}  // namespace
