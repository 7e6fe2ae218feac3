/*
 * Checks validate_exchange_schedule against a small hand-written phase that passes, then against
 * changed versions of it. A Fixture holds a problem and the matching phase; a case edits either
 * one, and check() turns the verdict into text, empty for a valid phase. The exact text is
 * compared, so the cases also fix which check reports first when several would fail. One further
 * test looks at the structured error behind a decoding failure.
 */
#include "kro_codegen/exchange/validate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "kro_exchange/words.hpp"

namespace {

using namespace kro_codegen::exchange;
namespace words = kro_exchange::words;

constexpr auto kSend = ExchangeActivityKind::Send;
constexpr auto kReceive = ExchangeActivityKind::Receive;
constexpr auto kPartnerBusy = ExchangeActivityKind::PartnerBusy;

// The smallest program that decodes to `horizon` cycles.
std::vector<std::uint32_t> program_lasting(std::uint32_t horizon) {
  // An idle tile uses the idle word alone. Otherwise the return word adds nothing to the decoded
  // time: horizon 95 becomes delay(95) and return and still decodes to 95.
  if (horizon == 0) return {kIdleTileProgramWord};
  return {words::delay(horizon), words::kReturn};
}

ExchangeActivity activity(std::uint32_t transfer, std::uint32_t start, std::uint32_t end,
                          std::uint32_t memory_end, std::uint32_t address, std::uint32_t words,
                          ExchangeActivityKind kind) {
  return {transfer, start, end, memory_end, address, words, 1, kind, false};
}

// Phase 7 on five tiles. Tile 0 sends transfer 0 and the paired transfer 1, whose partner is
// tile 1; tile 1 also sends transfer 3 right after the borrowed interval; tile 2 receives 0 and
// 1 and sends transfer 2 (two Repeat iterations) while its receive of 1 still holds memory, from
// other elements; tile 3 receives 1, 2 and 3; tile 4 takes no part.
struct Fixture {
  std::uint16_t tiles = 5;
  ExchangeScheduleProblem problem;
  PhysicalExchangePhase phase;

  // Activities are listed by tile, and each names its transfer by index into problem.transfers.
  // The two must agree on tile, address and word count, so a case that moves a receive has to
  // change both.
  Fixture() {
    using W = ExchangeItemWidth;
    problem.phase = 7;
    problem.transfers = {
        {0, {0x1000}, {{2, 0x8000}}, 16, W::Word32},
        {0, {0x4000}, {{2, 0xC000}, {3, 0xC000}}, 128, W::Paired64},
        {2, {0x10000, 0x20000}, {{3, 0x100}}, 8, W::Word32},
        {1, {0x2000}, {{3, 0x200}}, 4, W::Word32},
    };
    phase.phase = 7;
    // Each record gives start, end and memory_end. Intervals are half-open: tile 0 ends transfer 0
    // at 26 and starts transfer 1 at 26. A Word32 transfer here takes one cycle per word (16
    // words, 10 to 26), a paired one half a cycle (128 words, 26 to 90). The borrowed interval on
    // tile 1 runs on to 95, the memory end of the send on tile 0, and tile 1's own send starts
    // there.
    phase.activities = {
        {activity(0, 10, 26, 30, 0x1000, 16, kSend), activity(1, 26, 90, 95, 0x4000, 128, kSend)},
        {activity(1, 26, 95, 95, 0x4000, 128, kPartnerBusy),
         activity(3, 95, 99, 100, 0x2000, 4, kSend)},
        {activity(0, 12, 28, 32, 0x8000, 16, kReceive),
         activity(1, 30, 94, 104, 0xC000, 128, kReceive),
         activity(2, 100, 108, 110, 0x10000, 8, kSend)},
        {activity(1, 32, 96, 100, 0xC000, 128, kReceive),
         activity(2, 104, 112, 114, 0x100, 8, kReceive),
         activity(3, 120, 124, 126, 0x200, 4, kReceive)},
        {},
    };
    phase.active = {true, true, true, true, false};
    phase.incoming_bases = {0x20000, 0x20000, 0x30000, 0x30000, 0};
    phase.repeat_patches.resize(5);
    phase.programs.resize(5);
    phase.tile_horizons.resize(5);
    for (std::uint16_t tile = 0; tile < 5; ++tile) {
      // Each horizon is the largest memory_end on its tile: tile 2 has 32, 104 and 110, hence 110.
      // The phase horizon of 126 is in turn the largest of these, set by tile 3.
      set_horizon(tile, std::array<std::uint32_t, 5>{95, 100, 110, 126, 0}[tile]);
    }
    phase.horizon = 126;
  }

  // Changes the recorded horizon and the program together, so that the decoded length still
  // matches and a different check can fire. The phase horizon is left alone.
  void set_horizon(std::uint16_t tile, std::uint32_t horizon) {
    phase.tile_horizons[tile] = horizon;
    phase.programs[tile] = program_lasting(horizon);
  }
  ExchangeActivity& at(std::uint16_t tile, std::size_t index) {
    return phase.activities[tile][index];
  }
  void erase(std::uint16_t tile, std::size_t index) {
    phase.activities[tile].erase(phase.activities[tile].begin() +
                                 static_cast<std::ptrdiff_t>(index));
  }
  // The argument may refer into the same list, as when a case duplicates at(1, 0); vector::insert
  // accepts that.
  void insert(std::uint16_t tile, std::size_t index, const ExchangeActivity& a) {
    phase.activities[tile].insert(
        phase.activities[tile].begin() + static_cast<std::ptrdiff_t>(index), a);
  }

  // An empty string stands for a valid phase, so one comparison covers both outcomes. The tile
  // count is separate from the list lengths, which lets a case make them disagree.
  std::string check() const {
    const auto checked = validate_exchange_schedule(tiles, problem, phase);
    return checked ? "" : checked.error().display();
  }
};

std::string invariant(const std::string& text) {
  return "exchange-schedule invariant failed: " + text;
}

TEST(ScheduleValidation, AcceptsTheFixture) { EXPECT_EQ(Fixture().check(), ""); }

TEST(ScheduleValidation, AcceptsAnEmptyPhaseOnNoTiles) {
  Fixture f;
  f.tiles = 0;
  f.problem.transfers.clear();
  f.phase = PhysicalExchangePhase{};
  f.phase.phase = 7;
  EXPECT_EQ(f.check(), "");
  f.phase.horizon = 3;
  EXPECT_EQ(f.check(), invariant("phase 7 horizon 3 differs from maximum tile horizon 0"));
}

struct Tampering {
  const char* name;
  std::function<void(Fixture&)> change;
  std::string expected;  // empty: the tampered phase is still valid
};

// A case that breaks two rules at once fixes the order in which they are checked. Overlap cases
// mostly move a bound by one cycle: with end 27 instead of 26, transfer 0 shares just cycle 26
// with transfer 1 on tile 0.
const Tampering kTamperings[] = {
    // Phase id and list lengths, in check order.
    {"other phase id", [](Fixture& f) { f.phase.phase = 8; },
     invariant("phase id 8 differs from snapshot phase 7")},
    {"phase id before lengths",
     [](Fixture& f) {
       // Both the id and the active list are wrong here; the expected message shows that the id is
       // compared first.
       f.phase.phase = 8;
       f.phase.active.push_back(false);
     },
     invariant("phase id 8 differs from snapshot phase 7")},
    {"extra active entry", [](Fixture& f) { f.phase.active.push_back(false); },
     invariant("phase 7 has 6 active entries for 5 tiles")},
    {"missing program", [](Fixture& f) { f.phase.programs.pop_back(); },
     invariant("phase 7 has 4 programs entries for 5 tiles")},
    {"extra incoming base", [](Fixture& f) { f.phase.incoming_bases.push_back(0); },
     invariant("phase 7 has 6 incoming bases entries for 5 tiles")},
    {"five tile horizons for four tiles",
     [](Fixture& f) {
       // Active, programs and incoming bases are cut to four entries, leaving three lists at five.
       // Tile horizons is the one reported, so it is checked ahead of activities and repeat
       // patches.
       f.tiles = 4;
       f.phase.active.pop_back();
       f.phase.programs.pop_back();
       f.phase.incoming_bases.pop_back();
     },
     invariant("phase 7 has 5 tile horizons entries for 4 tiles")},
    {"extra activity list", [](Fixture& f) { f.phase.activities.emplace_back(); },
     invariant("phase 7 has 6 activities entries for 5 tiles")},
    {"missing repeat patch list", [](Fixture& f) { f.phase.repeat_patches.pop_back(); },
     invariant("phase 7 has 4 repeat patches entries for 5 tiles")},
    {"more tiles than every list", [](Fixture& f) { f.tiles = 6; },
     invariant("phase 7 has 5 active entries for 6 tiles")},
    {"a repeat patch",
     [](Fixture& f) {
       f.phase.repeat_patches[3].push_back({{words::kReturn}, 1});
     },
     invariant("standalone phase 7 unexpectedly contains repeat patches")},
    {"phase horizon below the longest tile", [](Fixture& f) { f.phase.horizon = 125; },
     invariant("phase 7 horizon 125 differs from maximum tile horizon 126")},
    // Partner lookup on the whole card.
    {"paired source beyond the card", [](Fixture& f) { f.problem.transfers[1].source = 1472; },
     "logical tile 1472 is out of range"},
    // Decoding and active state.
    {"undecodable program",
     [](Fixture& f) { f.phase.programs[2] = {words::picpair_send(1, 0, 0, 0, 0)[0]}; },
     "exchange schedule is not encodable: truncated SENDPICP payload"},
    {"program shorter than its horizon",
     [](Fixture& f) { f.phase.programs[2] = program_lasting(109); },
     invariant("phase 7 tile 2 decoded horizon 109 differs from 110")},
    {"idle tile marked active", [](Fixture& f) { f.phase.active[4] = true; },
     invariant("phase 7 tile 4 has inconsistent active state")},
    {"idle tile with a horizon", [](Fixture& f) { f.set_horizon(4, 5); },
     invariant("phase 7 tile 4 has inconsistent active state")},
    {"partner tile marked inactive", [](Fixture& f) { f.phase.active[1] = false; },
     invariant("phase 7 tile 1 has inconsistent active state")},
    {"partner tile with only its borrowed interval",
     [](Fixture& f) {
       // Transfer 3 is the last one, so removing it keeps the other indices valid; its send and
       // its receive must go too. Tile 3 keeps horizon 126 although its last activity now ends at
       // 114, so the horizon only has to cover the activities, not equal their end.
       f.problem.transfers.pop_back();
       f.erase(1, 1);
       f.erase(3, 2);
     },
     ""},
    {"partner tile with only its borrowed interval and no horizon",
     [](Fixture& f) {
       // The same removal, but tile 1 is given horizon 0 while its borrowed interval lasts until
       // 95. The active state is checked before the activity records, otherwise the interval would
       // be reported as invalid.
       f.problem.transfers.pop_back();
       f.erase(1, 1);
       f.erase(3, 2);
       f.set_horizon(1, 0);
     },
     invariant("phase 7 tile 1 has inconsistent active state")},
    {"partner tile without activities is still active",
     [](Fixture& f) { f.phase.activities[1].clear(); },
     invariant("phase 7 transfer 3 has 0 send activities")},
    // Activity records.
    {"start after end", [](Fixture& f) { f.at(0, 0).start = 27; },
     invariant("phase 7 tile 0 transfer 0 has invalid cycle interval")},
    {"end after memory end", [](Fixture& f) { f.at(0, 0).end = 31; },
     invariant("phase 7 tile 0 transfer 0 has invalid cycle interval")},
    {"memory end after the tile horizon", [](Fixture& f) { f.at(3, 2).memory_end = 127; },
     invariant("phase 7 tile 3 transfer 3 has invalid cycle interval")},
    {"interval checked before the transfer index",
     [](Fixture& f) {
       // Both the index 9 and the start after the end are wrong. The interval message wins and
       // prints the index without needing the transfer to exist.
       f.at(0, 0).transfer = 9;
       f.at(0, 0).start = 27;
     },
     invariant("phase 7 tile 0 transfer 9 has invalid cycle interval")},
    {"missing transfer", [](Fixture& f) { f.at(0, 0).transfer = 4; },
     invariant("phase 7 tile 0 references missing transfer 4")},
    {"wrong word count", [](Fixture& f) { f.at(2, 0).words = 15; },
     invariant("phase 7 tile 2 transfer 0 has wrong word count")},
    {"send from a later Repeat address", [](Fixture& f) { f.at(2, 2).address = 0x20000; },
     invariant("phase 7 transfer 2 has a mismatched send activity")},
    {"send on a tile that is not the source", [](Fixture& f) { f.problem.transfers[0].source = 3; },
     invariant("phase 7 transfer 0 has a mismatched send activity")},
    {"receive at another address", [](Fixture& f) { f.at(2, 0).address = 0x8004; },
     invariant("phase 7 transfer 0 has an unexpected receive activity on tile 2")},
    {"receive on a tile that is not a destination",
     [](Fixture& f) { f.problem.transfers[0].destinations[0].tile = 3; },
     invariant("phase 7 transfer 0 has an unexpected receive activity on tile 2")},
    {"partner-busy for a Word32 transfer",
     [](Fixture& f) { f.problem.transfers[1].width = ExchangeItemWidth::Word32; },
     invariant("phase 7 transfer 1 has a mismatched partner-busy activity")},
    {"partner-busy at another address", [](Fixture& f) { f.at(1, 0).address = 0x4008; },
     invariant("phase 7 transfer 1 has a mismatched partner-busy activity")},
    {"partner-busy on a tile that is not the partner",
     [](Fixture& f) { f.insert(3, 0, activity(1, 0, 1, 1, 0x4000, 128, kPartnerBusy)); },
     invariant("phase 7 transfer 1 has a mismatched partner-busy activity")},
    // Bus intervals.
    {"sends overlapping by one cycle", [](Fixture& f) { f.at(0, 0).end = 27; },
     invariant("phase 7 tile 0 has overlapping Send bus intervals")},
    {"receives overlapping by one cycle", [](Fixture& f) { f.at(2, 0).end = 31; },
     invariant("phase 7 tile 2 has overlapping Receive bus intervals")},
    {"receives out of order but apart",
     [](Fixture& f) { std::ranges::reverse(f.phase.activities[3]); }, ""},
    {"receives out of order and overlapping",
     [](Fixture& f) {
       // After the reversal index 2 is transfer 1 and index 1 is transfer 2. They become 32 to 97
       // and 96 to 112, sharing cycle 96, which must be found although the later interval is
       // listed first.
       std::ranges::reverse(f.phase.activities[3]);
       f.at(3, 2).end = 97;
       f.at(3, 2).memory_end = 100;
       f.at(3, 1).start = 96;
     },
     invariant("phase 7 tile 3 has overlapping Receive bus intervals")},
    // Memory elements.
    {"later Repeat iteration reads the element being received",
     [](Fixture& f) { f.problem.transfers[2].source_addresses[1] = 0xC800; },
     invariant("phase 7 tile 2 overlaps send/receive access to one SRAM element")},
    {"receive memory window ends where the send starts",
     [](Fixture& f) {
       // Problem and activity change together, or the receive would be refused for its address.
       // 0x10400 lies in the same element as 0x10000, which transfer 2 reads from cycle 100; a
       // memory window ending at 100 therefore just clears it.
       f.problem.transfers[0].destinations[0].address = 0x10400;
       f.at(2, 0).address = 0x10400;
       f.at(2, 0).memory_end = 100;
     },
     ""},
    {"receive memory window one cycle into the send",
     [](Fixture& f) {
       // One more cycle makes the window cover cycle 100, the first cycle of the send. The words
       // themselves do not overlap: the rule is about the element, not the addresses.
       f.problem.transfers[0].destinations[0].address = 0x10400;
       f.at(2, 0).address = 0x10400;
       f.at(2, 0).memory_end = 101;
     },
     invariant("phase 7 tile 2 overlaps send/receive access to one SRAM element")},
    {"loopback receive into the second iteration's element",
     [](Fixture& f) {
       // The send record only carries 0x10000, yet the clash is with 0x20000, the second source
       // address. The addresses of later iterations therefore count as read during the send as
       // well.
       f.problem.transfers[2].destinations.push_back({2, 0x20400});
       f.insert(2, 3, activity(2, 102, 110, 110, 0x20400, 8, kReceive));
     },
     invariant("phase 7 tile 2 overlaps send/receive access to one SRAM element")},
    {"loopback receive into an element no iteration reads",
     [](Fixture& f) {
       // Sending and receiving at the same time is allowed as long as no element is shared;
       // 0x30000 is in neither source element.
       f.problem.transfers[2].destinations.push_back({2, 0x30000});
       f.insert(2, 3, activity(2, 102, 110, 110, 0x30000, 8, kReceive));
     },
     ""},
    // Borrowed transmitter.
    {"own send starting inside the borrowed interval", [](Fixture& f) { f.at(1, 1).start = 94; },
     invariant("phase 7 tile 1 overlaps borrowed and local transmit intervals")},
    {"two borrowed intervals of one transfer", [](Fixture& f) { f.insert(1, 1, f.at(1, 0)); },
     invariant("phase 7 transfer 1 has 2 partner-busy activities, expected 1")},
    {"first failing tile wins",
     [](Fixture& f) {
       // Tile 3 breaks the interval rule and tile 1 the borrowed-transmitter rule. The message
       // names tile 1, as tiles are gone through in ascending order with their checks together.
       f.at(3, 2).memory_end = 127;
       f.at(1, 1).start = 94;
     },
     invariant("phase 7 tile 1 overlaps borrowed and local transmit intervals")},
    // Counts after all tiles, one pass per count.
    {"transfer never sent", [](Fixture& f) { f.erase(0, 0); },
     invariant("phase 7 transfer 0 has 0 send activities")},
    {"transfer sent twice",
     [](Fixture& f) { f.insert(0, 0, activity(0, 0, 10, 10, 0x1000, 16, kSend)); },
     invariant("phase 7 transfer 0 has 2 send activities")},
    {"paired transfer without its partner-busy interval", [](Fixture& f) { f.erase(1, 0); },
     invariant("phase 7 transfer 1 has 0 partner-busy activities, expected 1")},
    {"send counts before partner-busy counts",
     [](Fixture& f) {
       // Index 1 goes first so that index 0 still means the borrowed interval. Transfer 3 is named
       // although transfer 1 is incomplete too, which shows that the send counts are checked
       // before the partner-busy counts.
       f.erase(1, 1);
       f.erase(1, 0);
     },
     invariant("phase 7 transfer 3 has 0 send activities")},
    {"destination never received", [](Fixture& f) { f.erase(3, 0); },
     invariant("phase 7 transfer 1 does not have exactly one activity per destination")},
    {"destination received twice",
     [](Fixture& f) { f.insert(2, 1, activity(0, 28, 30, 30, 0x8000, 16, kReceive)); },
     invariant("phase 7 transfer 0 does not have exactly one activity per destination")},
    {"repeated destination: every receive matches the first one",
     [](Fixture& f) {
       // The two receives meet at 122 without overlapping, so the count check is the one that
       // fires. Each carries 4 words, the first in only 2 cycles, and neither is refused for it,
       // so duration is not held against the word count.
       f.problem.transfers[3].destinations.push_back({3, 0x200});
       f.at(3, 2).end = 122;
       f.at(3, 2).memory_end = 122;
       f.phase.activities[3].push_back(activity(3, 122, 124, 126, 0x200, 4, kReceive));
     },
     invariant("phase 7 transfer 3 does not have exactly one activity per destination")},
    {"partner-busy counts before destinations",
     [](Fixture& f) {
       f.erase(3, 0);
       f.erase(1, 0);
     },
     invariant("phase 7 transfer 1 has 0 partner-busy activities, expected 1")},
};

TEST(ScheduleValidation, ReportsTheFirstFailingCheck) {
  for (const Tampering& tampering : kTamperings) {
    Fixture f;
    tampering.change(f);
    EXPECT_EQ(f.check(), tampering.expected) << tampering.name;
  }
}

TEST(ScheduleValidation, DecodingAndLookupFailuresKeepTheirExchangeError) {
  Fixture f;
  f.phase.programs[2] = {words::picpair_send(1, 0, 0, 0, 0)[0]};
  const auto checked = validate_exchange_schedule(f.tiles, f.problem, f.phase);
  // The table compares only text; here the original ExchangeError must survive inside the lowering
  // error, so that a caller can tell it from a broken invariant.
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind(), ExchangeLoweringError::Kind::Exchange);
  EXPECT_EQ(checked.error().exchange(),
            kro_exchange::ExchangeError::schedule("truncated SENDPICP payload"));
}

}  // namespace
