/*
 * Pins the text of a phase's report line, key by key. The line combines counts taken from the
 * problem, figures from the scheduled run and timing summaries passed in separately. One test uses
 * distinct values to expose swapped fields, the other uses defaults to show how zeros and a
 * negative gap print.
 */
#include "report/report_line.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "report/row_fingerprint.hpp"

namespace {

using exchange_schedule_bench::DurationSummary;
using exchange_schedule_bench::report_line;
using namespace kro_codegen::exchange;

TEST(ReportLine, ListsEveryFieldInOrder) {
  ExchangeScheduleProblem problem{42, {}};
  problem.transfers.push_back(
      {0, {0x100}, {{1, 0x200}, {2, 0x200}}, 16, ExchangeItemWidth::Word32});
  problem.transfers.push_back({3, {0x100}, {{0, 0x400}}, 8, ExchangeItemWidth::Word32});
  PhysicalExchangePhase run;
  run.phase = 42;
  // Row sizes 3, 1, 5 and 2 give rowWords=11 and maximumRowWords=5; the idle tile's single word
  // counts too.
  run.programs = {{1, 2, 3}, {kIdleTileProgramWord}, {4, 5, 6, 7, 8}, {9, 10}};
  run.horizon = 300;
  run.initial_horizon = 410;
  run.endpoint_lower_bound = 120;
  run.neighborhood_improvements = 3;
  run.reused = true;
  // Order is minimum, median, 95th percentile, maximum. Three decimals round rather than cut:
  // 12.3456 prints as 12.346.
  const DurationSummary schedule{1.0004, 2.0005, 12.3456, 1234.5678};
  const std::string expected = fmt::format(
      "phase=42 transfers=2 destinations=3 initialHorizonCycles=410 horizonCycles=300 "
      "endpointLowerBoundCycles=120 lowerBoundGapCycles=180 neighborhoodImprovements=3 "
      "rowWords=11 maximumRowWords=5 scheduleCodegenMinMs=1.000 scheduleCodegenMedianMs=2.001 "
      "scheduleCodegenP95Ms=12.346 scheduleCodegenMaxMs=1234.568 validationMedianMs=0.250 "
      "reused=true rowFingerprint={:016x} invariants=PASS\n",
      exchange_schedule_bench::row_fingerprint(run.programs));
  EXPECT_EQ(report_line(problem, run, schedule, 0.25), expected);
}

TEST(ReportLine, EmptyPhaseAndABoundAboveTheHorizon) {
  PhysicalExchangePhase run;
  run.phase = 9;
  run.horizon = 5;
  // The bound exceeds the horizon by one, and the gap prints as 0 instead of going below zero or
  // wrapping.
  run.endpoint_lower_bound = 6;
  EXPECT_EQ(report_line({9, {}}, run, {}, 0),
            "phase=9 transfers=0 destinations=0 initialHorizonCycles=0 horizonCycles=5 "
            "endpointLowerBoundCycles=6 lowerBoundGapCycles=0 neighborhoodImprovements=0 "
            "rowWords=0 maximumRowWords=0 scheduleCodegenMinMs=0.000 "
            "scheduleCodegenMedianMs=0.000 scheduleCodegenP95Ms=0.000 "
            "scheduleCodegenMaxMs=0.000 validationMedianMs=0.000 reused=false "
            "rowFingerprint=" +
                fmt::format("{:016x}", exchange_schedule_bench::row_fingerprint({})) +
                " invariants=PASS\n");
}

}  // namespace
