/*
 * Tests the step that places one transfer into a partly built schedule, and the function that
 * places a whole order through it. Append checks the payload and addresses, derives the start from
 * port horizons, the ready time and memory conflicts, then records activities, horizons, occupancy
 * and memory windows for later appends to read. Several tests therefore preset that shared state
 * directly instead of building it up with real transfers. The schedule and the occupancy table
 * belong together and are created anew for each case.
 */
#include "kro_codegen/exchange/materialize.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "phase_fixture.hpp"

namespace {

using namespace kro_codegen::exchange;
using hazards::Interval;
using hazards::TileMemorySchedule;
using testing_support::outcome;
using testing_support::PhaseFixture;

constexpr ExchangeItemWidth kWord = ExchangeItemWidth::Word32;
constexpr ExchangeItemWidth kPaired = ExchangeItemWidth::Paired64;
// These are full display texts. The two invariant messages include the prefix that the display
// form adds.
constexpr const char* kUnaligned = "exchange payload is not a nonempty whole number of words";
constexpr const char* kLoopback =
    "exchange-schedule invariant failed: multicast loopback requires separate source and "
    "destination memory elements";
constexpr const char* kNotTopological =
    "exchange-schedule invariant failed: exchange order is not a topological permutation";
constexpr const char* kOverflow = "exchange address arithmetic overflowed";

// A record as conversion would build it, without conversion's checks.
PendingTransfer record(std::uint16_t source, std::vector<std::uint32_t> addresses,
                       std::vector<PendingDestination> destinations, std::uint32_t words,
                       ExchangeItemWidth width = kWord) {
  PendingTransfer t;
  t.source = source;
  t.source_addresses = std::move(addresses);
  t.destinations = std::move(destinations);
  t.words = words;
  t.width = width;
  // A paired send also occupies a partner tile, so the source must have one; for source 9 the
  // tests below expect tile 8.
  if (width == kPaired) t.partner = *kro_exchange::Topology::z310().paired_logical(source);
  // Comes after the addresses are set, since the source's memory elements are worked out from
  // them.
  t.refresh_source_elements();
  return t;
}

// Places transfer `index` into `schedule` with the phase's own receive configuration.
LoweringResult<std::uint32_t> place(const PhaseFixture& phase, MaterializedSchedule& schedule,
                                    std::vector<TileOccupancy>& occupancy, std::size_t index,
                                    std::uint32_t ready) {
  // Takes bases and counts from the fixture. The receiver-choice test calls append itself because
  // it has to supply its own.
  return schedule.append(phase.topology, phase.pending, phase.bases(), phase.counts(), index, ready,
                         false, occupancy);
}

// Returns the tile's first activity for the transfer, or null if it has none. The pointer leads
// into the schedule's own vector, so a further append may invalidate it.
const ExchangeActivity* activity(const MaterializedSchedule& schedule, std::uint16_t tile,
                                 std::size_t transfer) {
  for (const ExchangeActivity& a : schedule.activities[tile]) {
    if (a.transfer == transfer) return &a;
  }
  return nullptr;
}

TEST(MaterializationBudget, FourTimesTheEndpointProductSumAndAtLeast2To29) {
  const PhaseFixture one(4, {{0, {0x0}, {{1, 0x0}}, 4, kWord}});
  // One short transfer comes nowhere near the lower limit, so the result is that limit, 0x20000000
  // or 2^29.
  EXPECT_EQ(materialization_validation_budget(4, one.pending), 0x20000000u);
  // 12000 sends from tile 0 to tile 1: 4 * (12000 * 12001 + 12000 * 36001).
  const std::vector<PendingTransfer> many(12000, record(0, {0x0}, {{1, 0x0}}, 1));
  // 4 * 12000 * (12001 + 36001) = 48000 * 48002 = 2304096000, which is above the lower limit and
  // also beyond the range of a signed 32-bit integer.
  EXPECT_EQ(materialization_validation_budget(2, many), 2'304'096'000u);
  // The constructor has to hand the same budget to its builder.
  EXPECT_EQ(MaterializedSchedule(2, many).builder.validation_budget(), 2'304'096'000u);
}

struct AppendCase {
  const char* name;
  PendingTransfer transfer;
  std::string expected;  // "ok" or the display text
};

TEST(MaterializedScheduleAppend, RejectsPayloadLoopbackAndReceiverAddressFaults) {
  // The source addresses 0x0 and 0x4000 stand for two Repeat iterations. A loopback into 0x10000
  // avoids the elements of both, while 0x4100 falls into that of the second. The highest address,
  // 0xFFFFC, is used with one word because the four bytes end exactly at 0x100000.
  const AppendCase cases[] = {
      {"zero words", record(1, {0x0}, {{2, 0x0}}, 0), kUnaligned},
      // Checked before rows are built: {2} alone is no receiver set for a paired send.
      {"paired odd word count", record(0, {0x0}, {{2, 0x0}}, 65, kPaired), kUnaligned},
      {"one destination on the source tile", record(5, {0x0, 0x4000}, {{5, 0x10000}}, 4),
       kLoopback},
      {"loopback clear of every source element",
       record(5, {0x0, 0x4000}, {{5, 0x10000}, {7, 0x0}}, 4), "ok"},
      {"loopback sharing an element with a repeat iteration",
       record(5, {0x0, 0x4000}, {{7, 0x0}, {5, 0x4100}}, 4), kLoopback},
      {"paired loopback", record(5, {0x0}, {{5, 0x10000}, {7, 0x0}}, 128, kPaired), kLoopback},
      {"receiver address not a word multiple", record(1, {0x0}, {{2, 0x0}, {3, 0x100002}}, 4),
       "tile address 0x100002 is not encodable"},
      {"receiver address above 0xFFFFC", record(1, {0x0}, {{2, 0x100000}, {3, 0x0}}, 4),
       "tile address 0x100000 is not encodable"},
      {"highest receiver address", record(1, {0x0}, {{2, 0xFFFFC}, {3, 0x0}}, 1), "ok"},
  };
  for (const AppendCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The record goes to the fixture already in pending form, which lets faulty values get as far
    // as append.
    const PhaseFixture phase(16, std::vector<PendingTransfer>{c.transfer});
    MaterializedSchedule schedule(16, phase.pending);
    std::vector<TileOccupancy> occupancy(16);
    EXPECT_EQ(outcome(place(phase, schedule, occupancy, 0, 0)), c.expected);
  }
}

// The last field is the kind of receiver expected, which the test recognises by whether the
// placement succeeds.
struct ReceiverChoiceCase {
  const char* name;
  std::size_t receive_count;
  std::uint32_t incoming_base;
  bool point_to_point;
};

// Point-to-point receivers take their address from the tile's incoming base and are never
// patched, so a destination address no receiver row can encode tells the two kinds apart.
TEST(MaterializedScheduleAppend, PointToPointOnlyForTheSoleReceiveAtTheIncomingBase) {
  const PhaseFixture phase(8, std::vector<PendingTransfer>{record(1, {0x0}, {{2, 0x100000}}, 4)});
  const ReceiverChoiceCase cases[] = {
      {"sole receive at the incoming base", 1, 0x100000, true},
      {"incoming base elsewhere", 1, 0x0, false},
      {"tile receives twice", 2, 0x100000, false},
  };
  for (const ReceiverChoiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Only tile 2 receives, so the other entries can stay zero. The count is set by hand and need
    // not agree with the single transfer in the phase.
    std::vector<std::size_t> counts(8, 0);
    std::vector<std::uint32_t> bases(8, 0);
    counts[2] = c.receive_count;
    bases[2] = c.incoming_base;
    MaterializedSchedule schedule(8, phase.pending);
    std::vector<TileOccupancy> occupancy(8);
    const auto placed =
        schedule.append(phase.topology, phase.pending, bases, counts, 0, 0, false, occupancy);
    // A patched receiver would have to encode 0x100000 and fails; a point-to-point receiver never
    // encodes it and succeeds.
    EXPECT_EQ(outcome(placed), c.point_to_point ? "ok" : "tile address 0x100000 is not encodable");
  }
}

// Tiles missing from the horizon list keep zero horizons. The expected predecessor encodes both
// tile and side: 108 is the last send of tile 8, 203 the last receive of tile 3.
struct AnchorCase {
  const char* name;
  std::size_t transfer;
  std::vector<std::tuple<std::uint16_t, std::uint32_t, std::uint32_t>>
      horizons;  // tile, send, recv
  std::uint32_t ready;
  std::uint16_t anchor;
  std::size_t critical_predecessor;
};

TEST(MaterializedScheduleAppend, AnchorIsTheEndpointWhoseHorizonBindsTheStart) {
  // Transfer 0 is a plain multicast, transfer 1 a paired one that also occupies tile 8, and
  // transfer 2 loops back to its own source tile 9.
  const PhaseFixture phase(16, std::vector<PendingTransfer>{
                                   record(9, {0x0}, {{3, 0x0}, {2, 0x0}}, 16),
                                   record(9, {0x0}, {{2, 0x0}, {3, 0x0}}, 128, kPaired),
                                   record(9, {0x0, 0x4000}, {{9, 0x10000}, {3, 0x0}}, 4),
                               });
  // Tile t last sent transfer 100 + t and last received transfer 200 + t.
  const AnchorCase cases[] = {
      {"equal horizons: smallest tile", 0, {{9, 40, 0}, {3, 0, 40}, {2, 0, 40}}, 10, 2, 202},
      {"ready beyond every horizon", 0, {{9, 40, 0}, {3, 0, 40}, {2, 0, 40}}, 41, 9, 109},
      {"ready equal to the largest horizon", 0, {{9, 40, 0}, {3, 0, 40}, {2, 0, 40}}, 40, 2, 202},
      {"largest receive horizon", 0, {{9, 40, 0}, {3, 0, 41}, {2, 0, 40}}, 0, 3, 203},
      {"largest send horizon", 0, {{9, 40, 0}, {3, 0, 39}}, 0, 9, 109},
      {"partner binds through its send side", 1, {{8, 50, 0}, {9, 40, 0}, {2, 0, 45}}, 0, 8, 108},
      {"loopback destination binds through the send side", 2, {{9, 10, 60}, {3, 0, 20}}, 0, 9, 109},
  };
  for (const AnchorCase& c : cases) {
    SCOPED_TRACE(c.name);
    MaterializedSchedule schedule(16, phase.pending);
    std::vector<TileOccupancy> occupancy(16);
    // Given to all tiles, so that choosing the wrong tile or the wrong side yields a wrong number
    // instead of an empty value.
    for (std::size_t t = 0; t < 16; ++t) occupancy[t] = {100 + t, 200 + t};
    // Sets the horizons without any earlier transfers; append reads just the table.
    for (const auto& [tile, send, receive] : c.horizons)
      schedule.port_horizons[tile] = {send, receive};
    ASSERT_EQ(outcome(place(phase, schedule, occupancy, c.transfer, c.ready)), "ok");
    const auto& placement = schedule.placements[c.transfer];
    ASSERT_TRUE(placement);
    // With horizons of 40 on tiles 9, 3 and 2, a ready time of 10 or 40 leaves the ports binding
    // and the tie goes to tile 2. At 41 no port binds and the source, tile 9, becomes the anchor.
    EXPECT_EQ(placement->anchor_tile, c.anchor);
    // In the loopback case tile 9 has the largest horizon on its receive side, 60, yet the
    // expected predecessor is its last send, 109, not 209.
    EXPECT_EQ(placement->critical_predecessor, c.critical_predecessor);
  }
}

TEST(MaterializedScheduleAppend, RecordsActivitiesHorizonsOccupancyAndMemoryWindows) {
  const PhaseFixture phase(16,
                           std::vector<PendingTransfer>{
                               record(1, {0x0}, {{4, 0x0}}, 4),
                               record(9, {0x100, 0x8000}, {{2, 0x200}, {3, 0x400}}, 128, kPaired),
                           });
  MaterializedSchedule schedule(16, phase.pending);
  std::vector<TileOccupancy> occupancy(16);
  // Places index 1 and leaves index 0 out, so a mix-up between a transfer's index and its place in
  // the order would be noticed.
  ASSERT_EQ(outcome(place(phase, schedule, occupancy, 1, 0)), "ok");

  ASSERT_EQ(schedule.activities[9].size(), 1u);
  // A copy, used below as the reference for the partner, the memory windows and the placement.
  const ExchangeActivity send = schedule.activities[9][0];
  EXPECT_EQ(
      std::tie(send.transfer, send.address, send.words, send.destinations, send.kind, send.paired),
      std::make_tuple(1u, 0x100u, 128u, std::uint16_t{2}, ExchangeActivityKind::Send, true));
  // The partner's entry repeats the sender's address, word count and fan-out, but it is busy only
  // until the sender's memory window closes, so both of its end fields hold memory_end.
  EXPECT_EQ(schedule.activities[8],
            (std::vector<ExchangeActivity>{{1, send.start, send.memory_end, send.memory_end, 0x100,
                                            128, 2, ExchangeActivityKind::PartnerBusy, true}}));
  std::uint32_t latest_end = send.end;
  for (const auto& [tile, address] :
       {std::pair<std::uint16_t, std::uint32_t>{2, 0x200}, {3, 0x400}}) {
    ASSERT_EQ(schedule.activities[tile].size(), 1u);
    const ExchangeActivity& r = schedule.activities[tile][0];
    EXPECT_EQ(
        std::tie(r.transfer, r.address, r.words, r.destinations, r.kind, r.paired),
        std::make_tuple(1u, address, 128u, std::uint16_t{2}, ExchangeActivityKind::Receive, true));
    EXPECT_EQ(schedule.port_horizons[tile].receive, r.end);
    EXPECT_EQ(schedule.port_horizons[tile].send, 0u);
    EXPECT_EQ(occupancy[tile].last_receive, 1u);
    // A receive writes memory, so its window is recorded among the writes and the tile's reads
    // stay empty.
    EXPECT_EQ(schedule.tile_memory[tile].writes.intervals({false, 0}),
              (std::vector<Interval>{{r.start, r.memory_end, r.memory_end}}));
    EXPECT_TRUE(schedule.tile_memory[tile].reads.empty());
    latest_end = std::max(latest_end, r.end);
  }
  EXPECT_EQ(schedule.port_horizons[9].send, send.end);
  // The partner's port is released at memory_end, whereas the sender's own port is held until its
  // activity ends.
  EXPECT_EQ(schedule.port_horizons[8].send, send.memory_end);
  EXPECT_EQ(occupancy[9].last_send, 1u);
  EXPECT_EQ(occupancy[8].last_send, 1u);
  EXPECT_EQ(occupancy[9].last_receive, std::nullopt);
  // The send reads both Repeat iterations' elements; the partner gets no memory records.
  const auto& reads = schedule.tile_memory[9].reads;
  // The addresses 0x100 and 0x8000 lie in lower elements 0 and 2, and both are blocked for the
  // same window although one placement reads only one of them.
  EXPECT_EQ(reads.element_count(), 2u);
  EXPECT_EQ(reads.intervals({false, 0}),
            (std::vector<Interval>{{send.start, send.memory_end, send.memory_end}}));
  EXPECT_EQ(reads.intervals({false, 2}), reads.intervals({false, 0}));
  EXPECT_TRUE(schedule.tile_memory[8].reads.empty());
  EXPECT_TRUE(schedule.tile_memory[9].writes.empty());

  EXPECT_EQ(schedule.order, std::vector<std::size_t>{1});
  EXPECT_EQ(schedule.placements[0], std::nullopt);
  // No tile had an earlier transfer, so there is no critical predecessor. The ready time 0 equals
  // the horizons, which are all zero, and the tie gives the smallest tile, 2, as the anchor.
  EXPECT_EQ(schedule.placements[1],
            (TransferPlacement{std::nullopt, send.start, latest_end, std::uint16_t{2}}));
  EXPECT_EQ(schedule.event_cycles, 0u);  // stored by the materialisers, not by append
}

TEST(MaterializedScheduleAppend, UnhinderedTransferStartsAtReadyAndCompletesWithItsLastReceiver) {
  // One near and one far receiver, so that their completion times differ.
  const PhaseFixture phase(64, {{0, {0x0}, {{1, 0x0}, {60, 0x0}}, 200, kWord}});
  std::vector<std::vector<ExchangeActivity>> placed;
  std::vector<std::uint32_t> completions;
  for (const std::uint32_t ready : {0u, 500u}) {
    MaterializedSchedule schedule(64, phase.pending);
    std::vector<TileOccupancy> occupancy(64);
    const auto completion = place(phase, schedule, occupancy, 0, ready);
    ASSERT_TRUE(completion) << completion.error().display();
    completions.push_back(*completion);
    std::vector<ExchangeActivity> all;
    // Activities are collected in tile order, which lets the two runs be compared entry by entry
    // further down.
    for (const auto& tile : schedule.activities) all.insert(all.end(), tile.begin(), tile.end());
    placed.push_back(all);
    std::uint32_t latest = 0;
    for (const ExchangeActivity& a : all) latest = std::max(latest, a.end);
    EXPECT_EQ(*completion, latest);
    EXPECT_EQ(schedule.placements[0]->completion, latest);
    // The sender is free before its farthest receiver.
    EXPECT_LT(activity(schedule, 0, 0)->end, latest);
  }
  // Nothing else constrains the transfer, so waiting 500 cycles moves everything by exactly 500.
  EXPECT_EQ(completions[1], completions[0] + 500);
  ASSERT_EQ(placed[0].size(), placed[1].size());
  for (std::size_t i = 0; i < placed[0].size(); ++i) {
    EXPECT_EQ(placed[1][i].start, placed[0][i].start + 500);
    EXPECT_EQ(placed[1][i].end, placed[0][i].end + 500);
    EXPECT_EQ(placed[1][i].memory_end, placed[0][i].memory_end + 500);
  }
}

// The history writes earlier windows straight into the tiles' memory records. The last field cuts
// the timing down to that many receive windows.
struct HazardCase {
  const char* name;
  std::function<void(std::vector<TileMemorySchedule>&)> history;
  std::uint32_t delay;
  std::size_t receive_windows = 2;
};

TEST(MemorySafeTransferOffset, DelayIsTheLongestShiftOfACollidingWindow) {
  // Tile 0 sends elements {lower 0} to tile 1 (0x200) and tile 2 (0x8000, lower 2).
  const PendingTransfer transfer = record(0, {0x100}, {{1, 0x200}, {2, 0x8000}}, 16);
  // Elements as the memory records name them: 0x100 and 0x200 belong to lower element 0, 0x8000 to
  // lower element 2.
  const std::vector<ExchangeMemoryElement> e0{{false, 0}};
  const std::vector<ExchangeMemoryElement> e2{{false, 2}};
  const auto source = [&](std::uint32_t start, std::uint32_t end) {
    // An earlier receive into tile 0 writes there, which conflicts with the new transfer reading
    // its payload from that tile.
    return [=](std::vector<TileMemorySchedule>& t) { t[0].writes.record(e0, start, end); };
  };
  const auto receiver = [&](std::uint16_t tile, const std::vector<ExchangeMemoryElement>& e,
                            std::uint32_t start, std::uint32_t end) {
    // An earlier send from a receiver tile reads there, which conflicts with the new transfer
    // writing to it.
    return [=](std::vector<TileMemorySchedule>& t) { t[tile].reads.record(e, start, end); };
  };
  const auto all = [](std::vector<std::function<void(std::vector<TileMemorySchedule>&)>> parts) {
    return [=](std::vector<TileMemorySchedule>& t) {
      for (const auto& part : parts) part(t);
    };
  };
  // Send window [100, 120); receive windows [30, 50) on tile 1 and [200, 220) on tile 2.
  const HazardCase cases[] = {
      {"nothing recorded", [](auto&) {}, 0},
      {"receive on the sender tile", source(90, 103), 3},
      {"send on the first receiver tile", receiver(1, e0, 0, 45), 15},
      {"send on the second receiver tile", receiver(2, e2, 190, 207), 7},
      {"the largest of 3, 15 and 7",
       all({source(90, 103), receiver(1, e0, 0, 45), receiver(2, e2, 190, 207)}), 15},
      {"long earlier receive on the sender tile", source(50, 105), 5},
      // The windows run to the end of the rows, past the payload ends 110 and 40.
      {"receive overlapping only the send row's tail", source(115, 125), 25},
      {"send overlapping only the receive row's tail", receiver(1, e0, 45, 60), 30},
      {"touching windows",
       all({source(120, 130), receiver(1, e0, 50, 60), receiver(2, e2, 0, 200)}), 0},
      {"sends against sends and receives against receives",
       [&](std::vector<TileMemorySchedule>& t) {
         // Reads beside reads on tile 0 and writes beside writes on tiles 1 and 2: windows of the
         // same direction cause no delay, even where they overlap.
         t[0].reads.record(e0, 90, 130);
         t[1].writes.record(e0, 0, 100);
         t[2].writes.record(e2, 0, 300);
       },
       0},
      {"other elements", all({receiver(1, e2, 0, 100), receiver(2, e0, 0, 300)}), 0},
      {"only receive windows the timing has", receiver(2, e2, 190, 207), 0, 1},
  };
  for (const HazardCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TileMemorySchedule> tiles(3);
    c.history(tiles);
    // The timing is filled in by hand. Payloads end at 110, 40 and 210 but the rows run on to 120,
    // 50 and 220, so a window measured by payload alone would miss the two tail cases.
    kro_exchange::PhaseTransferTiming timing;
    timing.sender_payload_start = 100;
    timing.sender_payload_end = 110;
    timing.sender_horizon = 120;
    timing.receiver_pointers = {30, 200};
    timing.receiver_payload_ends = {40, 210};
    timing.receiver_horizons = {50, 220};
    // The last case keeps just the window on tile 1, so the conflict on tile 2, otherwise worth 7
    // cycles, must not count.
    timing.receiver_pointers.resize(c.receive_windows);
    timing.receiver_horizons.resize(c.receive_windows);
    // A colliding window is moved to the end of the recorded one: 103 - 100 = 3 for the sender, 45
    // - 30 = 15 for tile 1 and 207 - 200 = 7 for tile 2. The whole transfer moves as one, so the
    // largest shift, 15, applies.
    EXPECT_EQ(memory_safe_transfer_offset(tiles, transfer, timing), c.delay);
  }
}

struct HazardPlacementCase {
  const char* name;
  ExchangeScheduleTransfer first;
  ExchangeScheduleTransfer second;
  bool separated;
};

// Both transfers touch tile 1, one sending from it and one receiving into it, on otherwise free
// ports: only a shared memory element keeps their memory windows on tile 1 apart.
TEST(MaterializedScheduleAppend, PlacementWaitsUntilNoSendAndReceiveShareAnElement) {
  // 0x100 and 0x2000 share an element, as do 0x20000 and 0x21000, while 0x10000 lies apart from
  // 0x100 and 0x2000. The first transfer has 1000 words so that its window is still open when the
  // second could start.
  const HazardPlacementCase cases[] = {
      {"receive into the element being sent from",
       {1, {0x100}, {{2, 0x0}}, 1000, kWord},
       {3, {0x0}, {{1, 0x2000}}, 16, kWord},
       true},
      {"receive into another element",
       {1, {0x100}, {{2, 0x0}}, 1000, kWord},
       {3, {0x0}, {{1, 0x10000}}, 16, kWord},
       false},
      {"receive into a later Repeat iteration's element",
       {1, {0x100, 0x20000}, {{2, 0x0}}, 1000, kWord},
       {3, {0x0}, {{1, 0x21000}}, 16, kWord},
       true},
      {"the same without the later iteration",
       {1, {0x100}, {{2, 0x0}}, 1000, kWord},
       {3, {0x0}, {{1, 0x21000}}, 16, kWord},
       false},
      {"send from the element being received into",
       {3, {0x0}, {{1, 0x2000}}, 1000, kWord},
       {1, {0x100}, {{2, 0x0}}, 200, kWord},
       true},
      {"send from another element",
       {3, {0x0}, {{1, 0x2000}}, 1000, kWord},
       {1, {0x10000}, {{2, 0x0}}, 200, kWord},
       false},
  };
  for (const HazardPlacementCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PhaseFixture phase(8, {c.first, c.second});
    MaterializedSchedule schedule(8, phase.pending);
    std::vector<TileOccupancy> occupancy(8);
    ASSERT_EQ(outcome(place(phase, schedule, occupancy, 0, 0)), "ok");
    // Both transfers are offered at ready time 0, so any separation comes from append itself and
    // not from the caller.
    ASSERT_EQ(outcome(place(phase, schedule, occupancy, 1, 0)), "ok");
    const ExchangeActivity* first = activity(schedule, 1, 0);
    const ExchangeActivity* second = activity(schedule, 1, 1);
    ASSERT_TRUE(first && second);
    // The windows are half-open: one that starts exactly where the other ends does not overlap it.
    // They are measured to memory_end, not to the end of the port activity.
    const bool overlap = second->start < first->memory_end && first->start < second->memory_end;
    // The unrelated cases must really overlap, so a placement that waits without need fails here
    // too.
    EXPECT_EQ(overlap, !c.separated)
        << "windows [" << first->start << ", " << first->memory_end << ") and [" << second->start
        << ", " << second->memory_end << ")";
  }
}

struct OrderCase {
  std::vector<std::size_t> order;
  std::string expected;
};

TEST(MaterializeScheduleOrder, RejectsOrdersThatAreNotTopologicalPermutations) {
  // Transfer 1 reads what transfer 0 writes on tile 1.
  const PhaseFixture phase(8, {{0, {0x0}, {{1, 0x100}}, 16, kWord},
                               {1, {0x100}, {{2, 0x0}}, 16, kWord},
                               {3, {0x0}, {{4, 0x0}}, 16, kWord}});
  // Confirms that the dependency was found; otherwise the order that places transfer 1 first would
  // be legal and its case meaningless.
  ASSERT_EQ(phase.problem.predecessors[1], std::vector<std::size_t>{0});
  // A repeated index, an index past the three transfers and a reader before its writer count as
  // bad permutations. An order that is too short or too long gives the overflow error instead.
  const OrderCase cases[] = {
      {{0, 1, 2}, "ok"},
      {{2, 0, 1}, "ok"},
      {{0, 0, 1}, kNotTopological},
      {{0, 1, 3}, kNotTopological},
      {{1, 0, 2}, kNotTopological},
      {{0, 1}, kOverflow},
      {{0, 1, 2, 2}, kOverflow},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.order));
    const auto schedule = materialize_schedule_order(phase.topology, phase.problem, phase.bases(),
                                                     phase.counts(), c.order, false);
    EXPECT_EQ(outcome(schedule), c.expected);
    if (!schedule) continue;
    // A valid order is kept exactly as given, even where another one would be shorter.
    EXPECT_EQ(schedule->order, c.order);
    // Here the stored horizon is filled in, unlike after a bare append, which leaves it at zero.
    EXPECT_EQ(schedule->event_cycles, schedule->builder.event_cycles());
    // The reader is placed only once the writer has completed.
    EXPECT_GE(schedule->placements[1]->start, schedule->placements[0]->completion);
  }
}

}  // namespace
