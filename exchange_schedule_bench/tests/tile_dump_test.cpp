/*
 * Checks the text that `tile_dump` prints for one tile of a hand-built phase, comparing whole
 * strings so that layout, order and blank lines all count. `two_tiles` builds a fresh phase for
 * each call, which lets a test alter its copy without touching the others. The tests cover a busy
 * tile, an idle tile with and without an activity, and the error messages for missing or
 * undecodable input.
 */
#include "report/tile_dump.hpp"

#include <gtest/gtest.h>

#include "kro_exchange/words.hpp"

namespace {

using exchange_schedule_bench::tile_dump;
using namespace kro_codegen::exchange;
namespace words = kro_exchange::words;

// Tile 0 sends transfer 0 and receives transfer 4; tile 1 takes no part.
PhysicalExchangePhase two_tiles() {
  PhysicalExchangePhase run;
  run.phase = 3;
  // The expected cycle ranges follow from these words: a control word with second argument 46
  // lasts 47 cycles (0..47), then 7 gives 8 (47..55) and 43 gives 44 (55..99). The delay of 41
  // ends at 140, where the 16-word send starts, matching the Send activity below.
  run.programs = {
      {words::xpic_control(192, 46), words::xpic_control(1600, 7), words::pic_control(150000, 43),
       words::delay(41), words::explicit_send(16, 64, 1), words::kReturn},
      {kIdleTileProgramWord},
  };
  run.activities = {
      {{0, 140, 156, 156, 0x100, 16, 1, ExchangeActivityKind::Send, false},
       {4, 99, 107, 112, 0x927c0, 8, 2, ExchangeActivityKind::Receive, false}},
      {},
  };
  return run;
}

// Activities print in list order, not by time: the send at cycle 140 comes before the receive at
// cycle 99.
TEST(TileDump, ActivityLinesThenTheDecodedProgram) {
  EXPECT_EQ(tile_dump(3, 0, two_tiles()),
            "phase=3 logicalTile=0 transfer=0 Send cycles=140..156 memoryEnd=156 address=0x100 "
            "words=16\n"
            "phase=3 logicalTile=0 transfer=4 Receive cycles=99..107 memoryEnd=112 "
            "address=0x927c0 words=8\n"
            "phase=3 logicalTile=0\n"
            "word+0 cycles=0..47 IncomingControl(IncomingControl { stream: Xpic, value: 192 })\n"
            "word+1 cycles=47..55 IncomingControl(IncomingControl { stream: Xpic, value: 1600 })\n"
            "word+2 cycles=55..99 IncomingControl(IncomingControl { stream: Pic, value: 150000 })\n"
            "word+3 cycles=99..140 Delay\n"
            "word+4 cycles=140..156 Send { encoding: Explicit, words: 16, raw_operand: 64, "
            "send_control: Some(1), controls: [] }\n"
            "word+5 cycles=156..156 Return\n"
            "\n");
}

// The phase number printed is the argument: 11 appears here although `run.phase` is 3.
TEST(TileDump, PrintsPartnerBusyAndForAnIdleTileOnlyItsProgram) {
  PhysicalExchangePhase run = two_tiles();
  run.activities[1].push_back({7, 1, 2, 3, 0x0, 4, 1, ExchangeActivityKind::PartnerBusy, true});
  EXPECT_EQ(tile_dump(11, 1, run),
            "phase=11 logicalTile=1 transfer=7 PartnerBusy cycles=1..2 memoryEnd=3 address=0x0 "
            "words=4\n"
            "phase=11 logicalTile=1\nword+0 cycles=0..0 Return\n\n");
  EXPECT_EQ(tile_dump(11, 1, two_tiles()), "phase=11 logicalTile=1\nword+0 cycles=0..0 Return\n\n");
}

TEST(TileDump, FailsForAMissingRowOrActivityListAndForUndecodablePrograms) {
  // A dump that unexpectedly succeeds becomes "no error", so the comparison fails with readable
  // text and never asks a successful result for its error.
  const auto message = [](const auto& dump) {
    return dump ? std::string("no error") : dump.error().message();
  };
  EXPECT_EQ(message(tile_dump(3, 2, two_tiles())), "logical tile 2 is out of range");
  // This is the largest 64-bit value, for which a bounds check written as `tile + 1 > size` would
  // wrap to 0 and let it through.
  EXPECT_EQ(message(tile_dump(3, 18446744073709551615u, two_tiles())),
            "logical tile 18446744073709551615 is out of range");
  PhysicalExchangePhase short_activities = two_tiles();
  // Tile 1 still has a program here, so the bounds check has to cover both lists.
  short_activities.activities.pop_back();
  EXPECT_EQ(message(tile_dump(3, 1, short_activities)), "logical tile 1 is out of range");
  PhysicalExchangePhase truncated = two_tiles();
  // Only the first word of the instruction is kept, so the decoder runs out of words in the middle
  // of it.
  truncated.programs[1] = {words::picpair_send(1, 0, 0, 0, 0)[0]};
  EXPECT_EQ(message(tile_dump(3, 1, truncated)),
            "exchange schedule is not encodable: truncated SENDPICP payload");
}

}  // namespace
