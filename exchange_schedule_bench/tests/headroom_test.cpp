// --headroom through the built program: one more line per phase and nothing else changed, the
// same line for the same seed and budget, the figures in --json and the best schedule in
// --timeline; and the line's exact form.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kro_codegen/exchange/snapshot_writer.hpp"
#include "kro_codegen/exchange/workload.hpp"
#include "program_runner.hpp"
#include "report/headroom_report.hpp"
#include "report_text.hpp"

namespace {

using report_text::fields_of;
using report_text::lines_of;
using report_text::mask_timings;

using program_test::Outcome;
using program_test::run_program;
using program_test::ScratchDir;
using program_test::slurp;
namespace workload = kro_codegen::exchange::workload;

// Reads a field as an unsigned number so that figures are compared by value: as text, "90" would
// sort after "400". A missing key throws from at() and fails the test.
std::uint64_t number(const std::map<std::string, std::string>& fields, const char* key) {
  return std::stoull(fields.at(key));
}

// Two random-mixed phases on 32 tiles: large enough that the search has work to do.
std::string mixed_snapshot(ScratchDir& scratch) {
  // Fixed seeds give every test the same transfers, which the comparison of repeated runs relies
  // on.
  auto snapshot = workload::generate_snapshot({.pattern = workload::Pattern::RandomMixed,
                                               .tile_count = 32,
                                               .transfer_count = 120,
                                               .seed = 11});
  EXPECT_TRUE(snapshot.has_value());
  // Phase number 4 leaves a gap after phase 0, so output that used the position in the list
  // instead of the phase number would show.
  auto second = workload::generate({.pattern = workload::Pattern::RandomMixed,
                                    .tile_count = 32,
                                    .transfer_count = 60,
                                    .phase = 4,
                                    .seed = 12});
  snapshot->phases.push_back(second);
  return scratch.write("mixed.json", kro_codegen::exchange::write_snapshot_json(*snapshot));
}

TEST(Headroom, AddsOneLinePerPhaseAndChangesNothingElse) {
  ScratchDir scratch;
  const std::string snapshot = mixed_snapshot(scratch);
  const Outcome plain = run_program({snapshot, "--iterations", "2"});
  // The same command runs twice without `--headroom-seed`, so the default seed has to be as
  // repeatable as a given one.
  const Outcome first = run_program({snapshot, "--iterations", "2", "--headroom", "40"});
  const Outcome again = run_program({snapshot, "--iterations", "2", "--headroom", "40"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  // Only the times may differ between the two runs. The fingerprint of the best schedule is part
  // of the compared text, so the search must end on the same schedule.
  EXPECT_EQ(mask_timings(again.out), mask_timings(first.out));

  std::vector<std::string> without;
  std::vector<std::string> headroom;
  const std::vector<std::string> lines = lines_of(first.out);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with("headroom ")) {
      // Everything that is not a headroom line is kept in order, to be set against the plain run
      // at the end.
      without.push_back(lines[i]);
      continue;
    }
    headroom.push_back(lines[i]);
    // Right after its phase's report line, for the same phase and horizon.
    ASSERT_GT(i, 0u);
    // The headroom line has to follow its report directly, so the line before it supplies the
    // figures it must repeat.
    const auto report = fields_of(lines[i - 1]);
    const auto h = fields_of(lines[i]);
    EXPECT_EQ(h.at("phase"), report.at("phase"));
    EXPECT_EQ(h.at("horizonCycles"), report.at("horizonCycles"));
    EXPECT_EQ(h.at("endpointLowerBoundCycles"), report.at("endpointLowerBoundCycles"));
    // Together these checks keep the order endpoint bound <= tight bound <= best horizon <=
    // horizon, for example 70 <= 380 <= 390 <= 400. Equality is allowed throughout: a search may
    // find nothing better, and a bound may be reached.
    EXPECT_LE(number(h, "bestHorizonCycles"), number(h, "horizonCycles"));
    EXPECT_GE(number(h, "tightLowerBoundCycles"), number(h, "endpointLowerBoundCycles"));
    EXPECT_GE(number(h, "bestHorizonCycles"), number(h, "tightLowerBoundCycles"));
    // With a best horizon of 390 and a tight bound of 380 the gap is 10. The subtraction is
    // unsigned and depends on the order checked just above.
    EXPECT_EQ(number(h, "remainingGapCycles"),
              number(h, "bestHorizonCycles") - number(h, "tightLowerBoundCycles"));
    // The budget of 40 is a ceiling, not a target: a search may stop with fewer candidates tried.
    // An improvement is itself a candidate, hence the second limit.
    EXPECT_LE(number(h, "candidates"), 40u);
    EXPECT_LE(number(h, "improvements"), number(h, "candidates"));
  }
  // Asserted before headroom[0] is read, and proof that the checks in the loop ran for both
  // phases.
  ASSERT_EQ(headroom.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      headroom[0],
      std::regex("headroom phase=0 horizonCycles=[0-9]+ bestHorizonCycles=[0-9]+ "
                 "tightLowerBoundCycles=[0-9]+ endpointLowerBoundCycles=[0-9]+ "
                 "remainingGapCycles=[0-9]+ candidates=[0-9]+ improvements=[0-9]+ "
                 "searchMs=[0-9]+\\.[0-9]{3} bestFingerprint=[0-9a-f]{16} invariants=PASS")))
      << headroom[0];
  // The zero that the pattern above would accept is ruled out here: on the first phase the search
  // must really have tried something.
  EXPECT_GT(number(fields_of(headroom[0]), "candidates"), 0u);
  std::string rest;
  for (const std::string& line : without) rest += line + "\n";
  EXPECT_EQ(mask_timings(rest), mask_timings(plain.out));
}

TEST(Headroom, RecordsItsFiguresAndTheBestScheduleInTheOutputFiles) {
  ScratchDir scratch;
  const std::string snapshot = mixed_snapshot(scratch);
  const std::string results = scratch.path("results.json");
  const std::string timeline = scratch.path("timeline.json");
  // A seed other than the default is passed together with all outputs, so the line, the results
  // and the timeline describe one and the same search.
  const Outcome outcome = run_program({snapshot, "--headroom", "20", "--headroom-seed", "3",
                                       "--json", results, "--timeline", timeline});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  std::vector<std::map<std::string, std::string>> lines;
  for (const std::string& line : lines_of(outcome.out)) {
    if (line.starts_with("headroom ")) lines.push_back(fields_of(line));
  }
  ASSERT_EQ(lines.size(), 2u);

  rapidjson::Document document;
  const std::string text = slurp(results);
  document.Parse(text.data(), text.size());
  ASSERT_FALSE(document.HasParseError());
  const auto& reports = document["phaseReports"];
  ASSERT_EQ(reports.Size(), 2u);
  for (rapidjson::SizeType i = 0; i < reports.Size(); ++i) {
    ASSERT_TRUE(reports[i].HasMember("headroom"));
    const auto& h = reports[i]["headroom"];
    // The JSON uses the names of the printed fields, so one list of keys serves both sides. The
    // search time is left out of the comparison.
    for (const char* key :
         {"horizonCycles", "bestHorizonCycles", "tightLowerBoundCycles", "endpointLowerBoundCycles",
          "remainingGapCycles", "candidates", "improvements"}) {
      EXPECT_EQ(std::to_string(h[key].GetUint64()), lines[i].at(key)) << key;
    }
    EXPECT_EQ(std::string(h["bestFingerprint"].GetString()), lines[i].at("bestFingerprint"));
    EXPECT_EQ(std::string(h["invariants"].GetString()), "PASS");
  }

  const std::string trace = slurp(timeline);
  // The closing quote is part of each search text: without it `phase 0` would also be found inside
  // `phase 0 best`, and a missing process for the phase's own schedule would go unnoticed.
  for (const char* process :
       {"\"phase 0\"", "\"phase 0 best\"", "\"phase 4\"", "\"phase 4 best\""}) {
    EXPECT_NE(trace.find(process), std::string::npos) << process;
  }
}

TEST(Headroom, RefusesBadNumbersAsArgumentErrors) {
  const std::string snapshot = std::string(KRO_REFERENCE_DIR) + "/p2p-multicast-loopback.json";
  // Zero, a sign, trailing letters and a repeated option are refused. The long seed is 2^64, one
  // more than an unsigned 64-bit number can hold, and the last case gives a seed without the
  // option it belongs to.
  const std::vector<std::vector<std::string>> cases = {
      {snapshot, "--headroom", "0"},
      {snapshot, "--headroom", "-5"},
      {snapshot, "--headroom", "2x"},
      {snapshot, "--headroom", "3", "--headroom", "4"},
      {snapshot, "--headroom", "3", "--headroom-seed", "18446744073709551616"},
      {snapshot, "--headroom-seed", "1"},
  };
  for (const auto& args : cases) {
    const Outcome outcome = run_program(args);
    // Status 2 marks an argument error, and the empty standard output shows that the refusal comes
    // before the header is printed.
    EXPECT_EQ(outcome.status, 2) << args.back();
    EXPECT_EQ(outcome.out, "") << args.back();
    EXPECT_NE(outcome.err, "") << args.back();
  }
}

TEST(Headroom, LineHasTheDocumentedForm) {
  exchange_schedule_bench::HeadroomReport report;
  report.phase = 3;
  report.horizon = 400;
  report.best_horizon = 390;
  report.tight_lower_bound = 380;
  report.endpoint_lower_bound = 70;
  report.remaining_gap = 10;
  report.candidates = 200;
  report.improvements = 2;
  // Times are rounded to three decimals, not cut: 12.3456 prints as 12.346.
  report.search_ms = 12.3456;
  // The fingerprint prints as sixteen lower-case hexadecimal digits without a prefix.
  report.best_fingerprint = 0xcdb12b74e51efc35;
  EXPECT_EQ(exchange_schedule_bench::headroom_line(report),
            "headroom phase=3 horizonCycles=400 bestHorizonCycles=390 tightLowerBoundCycles=380 "
            "endpointLowerBoundCycles=70 remainingGapCycles=10 candidates=200 improvements=2 "
            "searchMs=12.346 bestFingerprint=cdb12b74e51efc35 invariants=PASS\n");
}

}  // namespace
