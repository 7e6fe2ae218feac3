// --explain through the built program: the critical lines after each report line and nothing else
// changed, the same chain in --json and as arrows in --timeline, the best schedule's chain with
// --headroom; and the line's exact form.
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
#include "report/critical_report.hpp"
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

// Two random-mixed phases on 32 tiles, with paired transfers and memory reuse among them.
std::string mixed_snapshot(ScratchDir& scratch) {
  // The seeds are fixed, so each test that calls this works on the same transfers.
  auto snapshot = workload::generate_snapshot({.pattern = workload::Pattern::RandomMixed,
                                               .tile_count = 32,
                                               .transfer_count = 120,
                                               .seed = 11});
  EXPECT_TRUE(snapshot.has_value());
  // The second phase gets its own number and seed, so per-phase output can be told apart by
  // `phase=` and the two chains are not copies of each other.
  auto second = workload::generate({.pattern = workload::Pattern::RandomMixed,
                                    .tile_count = 32,
                                    .transfer_count = 60,
                                    .phase = 4,
                                    .seed = 12});
  snapshot->phases.push_back(second);
  return scratch.write("mixed.json", kro_codegen::exchange::write_snapshot_json(*snapshot));
}

// One pattern serves both labels. It is used with regex_match, so a line with an extra, missing or
// reordered field fails. `heldBy` is either a transfer number or `none`, and the reason must be
// one of the six words listed.
const std::regex kCriticalLine(
    "critical(-best)? phase=[0-9]+ step=[0-9]+ transfer=[0-9]+ source=[0-9]+ "
    "destinations=[0-9]+ startCycle=[0-9]+ endCycle=[0-9]+ heldBy=([0-9]+|none) "
    "reason=(port|receive|memory|lent|dependency|start) waitCycles=[0-9]+");

// The chains of one label, in order: each a run of lines of one phase numbered from step 0.
std::vector<std::vector<std::map<std::string, std::string>>> chains_of(
    const std::vector<std::string>& lines, const std::string& label) {
  std::vector<std::vector<std::map<std::string, std::string>>> chains;
  for (const std::string& line : lines) {
    // The space after the label matters: without it the label `critical` would also pick up the
    // `critical-best` lines.
    if (!line.starts_with(label + " ")) continue;
    auto fields = fields_of(line);
    // Step 0 opens a new chain, so the steps 0 1 2 0 1 give two chains, of three and two lines. No
    // phase change is looked for.
    if (fields.at("step") == "0") chains.emplace_back();
    // A line that comes before any step 0 is reported as a failure and then dropped, because
    // back() on an empty vector is undefined.
    EXPECT_FALSE(chains.empty()) << line;
    if (!chains.empty()) chains.back().push_back(std::move(fields));
  }
  return chains;
}

TEST(Explain, AddsTheChainAfterEachReportLineAndChangesNothingElse) {
  ScratchDir scratch;
  const std::string snapshot = mixed_snapshot(scratch);
  // Both runs differ in `--explain` alone, so what is left once the critical lines are removed can
  // be compared with the plain output.
  const Outcome plain = run_program({snapshot, "--iterations", "2"});
  const Outcome explained = run_program({snapshot, "--iterations", "2", "--explain"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(explained.status, 0) << explained.err;
  EXPECT_EQ(explained.err, "");

  std::string rest;
  std::string report;  // the report line the critical lines follow
  std::size_t critical = 0;
  for (const std::string& line : lines_of(explained.out)) {
    if (!line.starts_with("critical ")) {
      rest += line + "\n";
      // Any other line that is not a phase report clears this, so critical lines placed after the
      // header, say, are caught below. Critical lines leave it alone, which lets a whole chain
      // follow one report.
      report = line.starts_with("phase=") ? line : std::string();
      continue;
    }
    ++critical;
    EXPECT_TRUE(std::regex_match(line, kCriticalLine)) << line;
    // This has to stop the test: an empty report has no `phase` field, and at() would throw on the
    // next line.
    ASSERT_FALSE(report.empty()) << "not after a report line: " << line;
    EXPECT_EQ(fields_of(line).at("phase"), fields_of(report).at("phase"));
  }
  // Without this the loop would pass on an output that holds no critical line at all.
  EXPECT_GT(critical, 0u);
  // Scheduling times differ from run to run, so they are masked on both sides before the
  // comparison.
  EXPECT_EQ(mask_timings(rest), mask_timings(plain.out));

  const auto chains = chains_of(lines_of(explained.out), "critical");
  // One chain per phase of the snapshot. The count is asserted because chains[0][0] is read
  // further down.
  ASSERT_EQ(chains.size(), 2u);
  for (const auto& chain : chains) {
    for (std::size_t k = 0; k < chain.size(); ++k) {
      const auto& step = chain[k];
      // Numbers run without gaps from the latest transfer back to the earliest. If step 0 is
      // transfer 211 with `heldBy=87`, step 1 must be transfer 87.
      EXPECT_EQ(step.at("step"), std::to_string(k));
      EXPECT_LE(std::stoull(step.at("startCycle")), std::stoull(step.at("endCycle")));
      // Each step is held by the next; only the last is held by nothing, and it started free.
      if (k + 1 < chain.size()) {
        EXPECT_EQ(step.at("heldBy"), chain[k + 1].at("transfer"));
      } else {
        EXPECT_EQ(step.at("heldBy"), "none");
        EXPECT_EQ(step.at("reason"), "start");
        EXPECT_EQ(step.at("waitCycles"), "0");
      }
    }
  }
  // The chain ends where the phase does: its first step completes last.
  const auto phase0 = fields_of(lines_of(explained.out)[1]);
  EXPECT_LE(std::stoull(chains[0][0].at("endCycle")), std::stoull(phase0.at("horizonCycles")));
}

TEST(Explain, WritesTheSameChainsToTheResultsAndArrowsToTheTimeline) {
  ScratchDir scratch;
  const std::string snapshot = mixed_snapshot(scratch);
  const std::string results = scratch.path("results.json");
  const std::string timeline = scratch.path("timeline.json");
  // `--headroom` gives every phase a second schedule, the best one found, and with it a second
  // chain under the `critical-best` label.
  const Outcome outcome = run_program(
      {snapshot, "--explain", "--headroom", "10", "--json", results, "--timeline", timeline});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const auto lines = lines_of(outcome.out);
  const auto own = chains_of(lines, "critical");
  const auto best = chains_of(lines, "critical-best");
  ASSERT_EQ(own.size(), 2u);
  ASSERT_EQ(best.size(), 2u);

  rapidjson::Document document;
  const std::string text = slurp(results);
  document.Parse(text.data(), text.size());
  ASSERT_FALSE(document.HasParseError());
  const auto& reports = document["phaseReports"];
  ASSERT_EQ(reports.Size(), 2u);
  // Compares one JSON chain with the printed one, step by step. A failed ASSERT inside leaves only
  // this lambda, so the loop that calls it goes on to the next chain.
  const auto same = [](const rapidjson::Value& array,
                       const std::vector<std::map<std::string, std::string>>& chain) {
    ASSERT_TRUE(array.IsArray());
    ASSERT_EQ(array.Size(), chain.size());
    for (rapidjson::SizeType k = 0; k < array.Size(); ++k) {
      const auto& step = array[k];
      // Checked before the single keys, so that a member with no counterpart on the printed line
      // is noticed too; the comparisons below look only at names they know.
      ASSERT_EQ(step.MemberCount(), chain[k].size());
      for (const char* key : {"phase", "step", "transfer", "source", "destinations", "startCycle",
                              "endCycle", "waitCycles"}) {
        EXPECT_EQ(std::to_string(step[key].GetUint64()), chain[k].at(key)) << key;
      }
      // The end of a chain is null in the JSON and the word `none` on the line; both are brought
      // to the line's form.
      EXPECT_EQ(step["heldBy"].IsNull() ? std::string("none")
                                        : std::to_string(step["heldBy"].GetUint64()),
                chain[k].at("heldBy"));
      EXPECT_EQ(std::string(step["reason"].GetString()), chain[k].at("reason"));
    }
  };
  // Counts the steps with a holder over both schedules of both phases. A chain of n steps adds n -
  // 1, since its last step is held by nothing.
  std::size_t held = 0;
  for (rapidjson::SizeType i = 0; i < reports.Size(); ++i) {
    SCOPED_TRACE(i);
    same(reports[i]["critical"], own[i]);
    // The chain of the best schedule sits inside the `headroom` object, that of the phase's own
    // schedule directly in the phase report.
    same(reports[i]["headroom"]["critical"], best[i]);
    for (const auto* chain : {&own[i], &best[i]}) {
      for (const auto& step : *chain) held += step.at("heldBy") != "none";
    }
  }

  // One arrow per held step, its two ends paired by id, on the tracks of the phase's processes.
  rapidjson::Document trace;
  const std::string trace_text = slurp(timeline);
  trace.Parse(trace_text.data(), trace_text.size());
  ASSERT_FALSE(trace.HasParseError());
  std::map<std::uint64_t, std::string> starts;
  std::map<std::uint64_t, std::string> finishes;
  for (const auto& event : trace["traceEvents"].GetArray()) {
    // The timeline holds other events as well; the arrows are told apart by their category.
    if (std::string(event["cat"].GetString()) != "critical") continue;
    // In the trace event format `s` starts a flow and `f` finishes it. The finish carries `bp` set
    // to `e`, which binds it to the slice around it instead of the next one.
    const std::string ph = event["ph"].GetString();
    (ph == "s" ? starts : finishes)[event["id"].GetUint64()] = event["name"].GetString();
    if (ph == "f") {
      EXPECT_EQ(std::string(event["bp"].GetString()), "e");
    }
  }
  // The maps are keyed by id, so two arrows sharing an id would collapse into one entry and leave
  // the count below `held`.
  EXPECT_EQ(starts.size(), held);
  // Equal maps mean that each start has a finish with the same id and the same name, and that no
  // finish stands alone.
  EXPECT_EQ(starts, finishes);
}

TEST(Explain, WithoutTheOptionTheOutputsHoldNoChain) {
  ScratchDir scratch;
  const std::string snapshot = mixed_snapshot(scratch);
  const std::string results = scratch.path("results.json");
  const std::string timeline = scratch.path("timeline.json");
  // Headroom stays on here, so the best schedule exists too and its chain must be just as absent.
  const Outcome outcome =
      run_program({snapshot, "--headroom", "5", "--json", results, "--timeline", timeline});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  // The bare word covers both labels on standard output. In the files the quoted form is searched,
  // which matches a key or a category but not a longer word.
  EXPECT_EQ(outcome.out.find("critical"), std::string::npos);
  EXPECT_EQ(slurp(results).find("\"critical\""), std::string::npos);
  EXPECT_EQ(slurp(timeline).find("\"critical\""), std::string::npos);
}

// The run modes that schedule another problem than the snapshot's are explained on that problem.
TEST(Explain, ExplainsTheEffectiveProblemOfEveryRunMode) {
  const std::string snapshot = std::string(KRO_EXAMPLES_DIR) + "/three_phases.json";
  for (const std::vector<std::string>& mode :
       {std::vector<std::string>{"--select-widths"},
        std::vector<std::string>{"--select-widths", "--replay-cache", "--relocate-by", "256"},
        std::vector<std::string>{"--first-iteration-only"}}) {
    // `--phase 12` keeps a single phase of the example, which is why exactly one chain is expected
    // whatever the mode.
    std::vector<std::string> args = {snapshot, "--phase", "12", "--explain"};
    args.insert(args.end(), mode.begin(), mode.end());
    const Outcome outcome = run_program(args);
    ASSERT_EQ(outcome.status, 0) << mode.front() << ": " << outcome.err;
    EXPECT_EQ(chains_of(lines_of(outcome.out), "critical").size(), 1u) << mode.front();
  }
}

TEST(Explain, TakesNoValue) {
  const std::string snapshot = std::string(KRO_REFERENCE_DIR) + "/p2p-multicast-loopback.json";
  // An attached value and a repeated option are both argument errors: exit status 2, a message on
  // standard error and nothing on standard output.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{snapshot, "--explain=true"},
        std::vector<std::string>{snapshot, "--explain", "--explain"}}) {
    const Outcome outcome = run_program(args);
    EXPECT_EQ(outcome.status, 2) << args.back();
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(outcome.err, "");
  }
}

TEST(Explain, LinesHaveTheDocumentedForm) {
  using kro_codegen::exchange::CriticalStep;
  using kro_codegen::exchange::HoldReason;
  // The two steps form a complete chain: the first is held by transfer 87, which is the transfer
  // of the second.
  CriticalStep held;
  held.transfer = 211;
  held.source = 12;
  held.destinations = 3;
  held.start_cycle = 9120;
  held.end_cycle = 10275;
  held.held_by = 87;
  held.reason = HoldReason::Lent;
  held.wait_cycles = 310;
  // `held_by`, `reason` and `wait_cycles` are left at their defaults, which must print as `none`,
  // `start` and 0.
  CriticalStep free;
  free.transfer = 87;
  free.source = 4;
  free.destinations = 1;
  free.start_cycle = 0;
  free.end_cycle = 9000;
  // The phase number comes from the argument and the step number from the position in the list;
  // neither is set on the steps.
  EXPECT_EQ(exchange_schedule_bench::critical_lines(exchange_schedule_bench::kCriticalBestLabel, 5,
                                                    {held, free}),
            "critical-best phase=5 step=0 transfer=211 source=12 destinations=3 startCycle=9120 "
            "endCycle=10275 heldBy=87 reason=lent waitCycles=310\n"
            "critical-best phase=5 step=1 transfer=87 source=4 destinations=1 startCycle=0 "
            "endCycle=9000 heldBy=none reason=start waitCycles=0\n");
}

}  // namespace
