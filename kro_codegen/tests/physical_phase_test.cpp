/*
 * Checks which fields of a physical exchange phase count as part of its schedule. A small
 * hand-built run is the reference; each table row edits one field of a new copy, and same_schedule
 * must then answer as the row says. A separate test pins the printed names of the activity kinds.
 */
#include "kro_codegen/exchange/physical_phase.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace kro_codegen::exchange;

// Two tiles, tile 0 active and tile 1 idle, so each per-tile list has two entries and the edits
// below can index either tile.
PhysicalExchangePhase small_run() {
  PhysicalExchangePhase run;
  run.active = {true, false};
  run.programs = {{0x40a00009, kIdleTileProgramWord}, {kIdleTileProgramWord}};
  run.incoming_bases = {0x20000, 0};
  run.tile_horizons = {10, 0};
  run.activities = {{{0, 2, 8, 10, 0x100, 6, 1, ExchangeActivityKind::Send, false}}, {}};
  run.repeat_patches = {{}, {}};
  run.phase = 4;
  run.horizon = 10;
  // These three statistics start at values other than the ones the table writes, so each of those
  // edits is a real change.
  run.neighborhood_improvements = 2;
  run.initial_horizon = 12;
  run.endpoint_lower_bound = 6;
  return run;
}

TEST(PhysicalPhase, KindsPrintTheirNames) {
  EXPECT_EQ(activity_kind_name(ExchangeActivityKind::Send), "Send");
  EXPECT_EQ(activity_kind_name(ExchangeActivityKind::Receive), "Receive");
  EXPECT_EQ(activity_kind_name(ExchangeActivityKind::PartnerBusy), "PartnerBusy");
}

TEST(PhysicalPhase, SameScheduleComparesEverythingButTheStatistics) {
  const struct {
    const char* field;
    std::function<void(PhysicalExchangePhase&)> change;
    bool same;
  } cases[] = {
      {"phase", [](auto& r) { r.phase = 5; }, false},
      {"horizon", [](auto& r) { r.horizon = 11; }, false},
      {"active", [](auto& r) { r.active[1] = true; }, false},
      {"programs", [](auto& r) { r.programs[0][0] = 0x40a00008; }, false},
      {"incoming_bases", [](auto& r) { r.incoming_bases[1] = 4; }, false},
      {"tile_horizons", [](auto& r) { r.tile_horizons[0] = 9; }, false},
      {"activity field", [](auto& r) { r.activities[0][0].memory_end = 9; }, false},
      {"activity kind", [](auto& r) { r.activities[0][0].kind = ExchangeActivityKind::Receive; },
       false},
      {"activity paired", [](auto& r) { r.activities[0][0].paired = true; }, false},
      {"repeat_patches",
       [](auto& r) {
         // Tile 1 starts without patches, so this row changes the length of a list, not the
         // content of an entry.
         r.repeat_patches[1].push_back({{1}, 0});
       },
       false},
      {"neighborhood_improvements", [](auto& r) { r.neighborhood_improvements = 0; }, true},
      {"initial_horizon", [](auto& r) { r.initial_horizon = 10; }, true},
      {"endpoint_lower_bound", [](auto& r) { r.endpoint_lower_bound = 0; }, true},
      {"reused", [](auto& r) { r.reused = true; }, true},
  };
  // Two separately built runs must compare equal first, so that a false result below comes from
  // the edit alone.
  const PhysicalExchangePhase first = small_run();
  EXPECT_TRUE(same_schedule(first, small_run()));
  for (const auto& c : cases) {
    PhysicalExchangePhase changed = small_run();
    c.change(changed);
    // Asked in both directions, so a comparison that walks only one side's lists would be noticed.
    EXPECT_EQ(same_schedule(first, changed), c.same) << c.field;
    EXPECT_EQ(same_schedule(changed, first), c.same) << c.field;
  }
}

}  // namespace
