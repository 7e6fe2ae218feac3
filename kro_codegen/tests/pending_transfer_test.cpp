/*
 * Checks the conversion of a schedule problem into pending transfers, including the partner tile,
 * memory-element footprint, value id and tile list that it derives. A table of cases then probes
 * the limits on either side, and snapshot validation must give the same verdict and text as the
 * conversion. A failure is reported for the first bad transfer only.
 */
#include "kro_codegen/exchange/pending_transfer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "phase_fixture.hpp"

namespace {

using namespace kro_codegen::exchange;
using testing_support::outcome;

constexpr ExchangeItemWidth kWord = ExchangeItemWidth::Word32;
constexpr ExchangeItemWidth kPaired = ExchangeItemWidth::Paired64;
// Unlike the messages from invalid(), the overflow error names neither phase nor transfer.
constexpr const char* kOverflow = "exchange address arithmetic overflowed";

// The flag tells the upper region, which starts at 0x80000, from the lower one. Lower elements are
// 16 KiB each, so address 0x3FF8 is in lower(0) and 0x4000 in lower(1).
ExchangeMemoryElement lower(std::uint32_t index) { return {false, index}; }
ExchangeMemoryElement upper(std::uint32_t index) { return {true, index}; }

// The paired payload is 128 words, or 512 bytes. From 0x7FFF8 it touches lower(31) and upper(0),
// and from 0x3FF8 lower(0) and lower(1). The address 0x100 adds nothing new, so four elements
// remain, sorted and without duplicates.
TEST(PendingFromProblem, CopiesEachTransferAndDerivesPartnerFootprintAndValue) {
  const ExchangeScheduleProblem problem{
      3,
      {
          {2, {0x1000}, {{5, 0x2000}}, 16, kWord},
          // Three Repeat iterations: 0x7FFF8 straddles the region boundary, 0x3FF8 two lower
          // elements, 0x100 repeats element 0.
          {6, {0x7FFF8, 0x3FF8, 0x100}, {{0, 0x8000}, {1, 0x8000}}, 128, kPaired},
          // Loopback with separate elements: the source tile is yielded once per role.
          {5, {0x0, 0x4000}, {{5, 0x10000}, {7, 0x0}}, 4, kWord},
      }};
  const auto pending = pending_from_problem(problem, 8);
  ASSERT_TRUE(pending) << pending.error().display();
  ASSERT_EQ(pending->size(), 3u);

  const PendingTransfer& word = (*pending)[0];
  EXPECT_EQ(word.source, 2);
  EXPECT_EQ(word.source_addresses, std::vector<std::uint32_t>{0x1000});
  EXPECT_EQ(word.destinations, (std::vector<PendingDestination>{{5, 0x2000}}));
  EXPECT_EQ(word.words, 16u);
  EXPECT_EQ(word.item_count(), 16u);
  EXPECT_EQ(word.partner, std::nullopt);
  EXPECT_EQ(word.source_elements, std::vector<ExchangeMemoryElement>{lower(0)});
  // The first half of the value is the transfer's position in the problem, as the 0, 1 and 2 of
  // the three transfers show.
  EXPECT_EQ(word.value, (std::pair<BlockValueId, std::uint32_t>{0, 0}));
  EXPECT_EQ(word.tiles(), (std::vector<std::uint16_t>{2, 5}));

  const PendingTransfer& paired = (*pending)[1];
  EXPECT_EQ(paired.partner, std::optional<std::uint16_t>{7});
  EXPECT_EQ(paired.item_count(), 64u);
  EXPECT_EQ(paired.source_elements,
            (std::vector<ExchangeMemoryElement>{lower(0), lower(1), lower(31), upper(0)}));
  EXPECT_EQ(paired.value, (std::pair<BlockValueId, std::uint32_t>{1, 0}));
  // The order is source, partner, then destinations as listed. A caller that needs distinct tiles
  // has to remove duplicates, because a loopback source appears twice.
  EXPECT_EQ(paired.tiles(), (std::vector<std::uint16_t>{6, 7, 0, 1}));

  EXPECT_EQ((*pending)[2].tiles(), (std::vector<std::uint16_t>{5, 5, 7}));
  EXPECT_EQ((*pending)[2].value, (std::pair<BlockValueId, std::uint32_t>{2, 0}));
}

TEST(PendingFromProblem, RefreshRecomputesTheFootprintFromTheCurrentAddresses) {
  PendingTransfer t;
  t.source_addresses = {0x84000, 0x0};
  t.words = 1;
  // A stale entry that matches neither address: the refresh must replace the list, not add to it.
  t.source_elements = {lower(30)};
  t.refresh_source_elements();
  // The lower element comes first although its address was listed second, and 0x84000 still
  // belongs to the first upper element.
  EXPECT_EQ(t.source_elements, (std::vector<ExchangeMemoryElement>{lower(0), upper(0)}));
  // Without words no byte is read, so the footprint is empty even though addresses remain.
  t.words = 0;
  t.refresh_source_elements();
  EXPECT_TRUE(t.source_elements.empty());
}

struct ConversionCase {
  const char* name;
  std::uint16_t tile_count;
  ExchangeScheduleTransfer transfer;
  std::string expected;  // "ok" or the full display text
};

// Phase 9 and index 1 are fixed here because the loop below places the tested transfer second in a
// problem with phase id 9.
std::string invalid(const std::string& text) {
  return "invalid exchange-schedule snapshot: phase 9 transfer 1 " + text;
}

// For one word, 0xFFFFFFF8 + 4 gives 0xFFFFFFFC and fits in 32 bits, while 0xFFFFFFFC + 4 is 2^32
// and is refused although its last byte would still be addressable. With 7 tiles, paired source 6
// needs tile 7, which does not exist, while source 5 pairs with tile 4.
TEST(PendingFromProblem, ConversionAcceptsAndRejectsExactlyAtTheLimits) {
  // A loopback passes only as a word transfer with more than one source address, none of which
  // shares an element with the looped destination: 0x10100 and 0x10000 are both in element 4. A
  // paired loopback is refused even when the elements are separate.
  const ConversionCase cases[] = {
      {"loopback with two sources clear of the destination",
       8,
       {5, {0x0, 0x4000}, {{5, 0x10000}, {7, 0x0}}, 4, kWord},
       "ok"},
      {"loopback with one source address",
       8,
       {5, {0x0}, {{5, 0x10000}}, 4, kWord},
       invalid("has invalid destination tile 5")},
      {"loopback sharing an element with the second source",
       8,
       {5, {0x0, 0x10100}, {{7, 0x0}, {5, 0x10000}}, 4, kWord},
       invalid("has invalid destination tile 5")},
      {"paired loopback",
       8,
       {4, {0x0, 0x8000}, {{4, 0x20000}, {2, 0x0}}, 128, kPaired},
       invalid("has invalid destination tile 4")},
      {"same tile twice in one transfer",
       8,
       {0, {0x0}, {{5, 0x0}, {6, 0x0}, {5, 0x100}}, 4, kWord},
       invalid("has invalid destination tile 5")},
      {"tile of the other transfer again", 8, {3, {0x0}, {{1, 0x400}}, 4, kWord}, "ok"},
      {"zero words", 8, {0, {0x0}, {{1, 0x0}}, 0, kWord}, invalid("has invalid word count 0")},
      {"largest payload", 8, {0, {0x0}, {{1, 0x0}}, 4148, kWord}, "ok"},
      {"payload one word too long",
       8,
       {0, {0x0}, {{1, 0x0}}, 4149, kWord},
       invalid("has invalid word count 4149")},
      {"paired 126 words",
       8,
       {0, {0x0}, {{2, 0x0}, {3, 0x0}}, 126, kPaired},
       invalid("has invalid 126-word paired payload")},
      {"paired 128 words", 8, {0, {0x0}, {{2, 0x0}, {3, 0x0}}, 128, kPaired}, "ok"},
      {"paired 129 words",
       8,
       {0, {0x0}, {{2, 0x0}, {3, 0x0}}, 129, kPaired},
       invalid("has invalid 129-word paired payload")},
      {"paired source on a word boundary only",
       8,
       {0, {0x1004}, {{2, 0x0}, {3, 0x0}}, 128, kPaired},
       invalid("has unaligned source address 0x1004")},
      {"paired destination on a word boundary only",
       8,
       {0, {0x1000}, {{2, 0x0}, {3, 0x2004}}, 128, kPaired},
       invalid("has unaligned destination address 0x2004")},
      {"source ending at 2^32 - 4", 8, {0, {0xFFFFFFF8}, {{1, 0x0}}, 1, kWord}, "ok"},
      {"source ending at 2^32", 8, {0, {0xFFFFFFFC}, {{1, 0x0}}, 1, kWord}, kOverflow},
      {"every source address checked", 8, {0, {0x0, 0xFFFFFFFC}, {{1, 0x0}}, 1, kWord}, kOverflow},
      {"destination ending at 2^32 - 4", 8, {0, {0x0}, {{1, 0xFFFFFFF8}}, 1, kWord}, "ok"},
      {"destination ending at 2^32",
       8,
       {0, {0x0}, {{1, 0x0}, {2, 0xFFFFFFFC}}, 1, kWord},
       kOverflow},
      {"paired source whose partner is the tile count",
       7,
       {6, {0x0}, {{2, 0x0}, {3, 0x0}}, 128, kPaired},
       invalid("has paired source tile 6 without a partner inside 0..7")},
      {"paired source below it with an odd tile count",
       7,
       {5, {0x0}, {{2, 0x0}, {3, 0x0}}, 128, kPaired},
       "ok"},
      {"paired last tile with an even tile count",
       8,
       {7, {0x0}, {{2, 0x0}, {3, 0x0}}, 128, kPaired},
       "ok"},
  };
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The leading transfer is valid for both tile counts in the table, so an error can come only
    // from the tested one. It also writes to tile 1, which shows that a tile may be reused across
    // transfers, though not within one.
    const ExchangeScheduleProblem problem{9, {{0, {0x0}, {{1, 0x0}}, 4, kWord}, c.transfer}};
    const auto pending = pending_from_problem(problem, c.tile_count);
    EXPECT_EQ(outcome(pending), c.expected);
    if (pending) {
      EXPECT_EQ(pending->size(), 2u);
    }
    // Validation runs the same checks, so both report the same first failure.
    const auto validated = ExchangeScheduleSnapshot{3, c.tile_count, {problem}}.validate();
    EXPECT_EQ(validated ? "ok" : validated.error().display(), c.expected);
  }
}

// Transfer 2 is wrong as well, since source 9 lies outside the 8 tiles, but only the zero word
// count of transfer 1 may be reported.
TEST(PendingFromProblem, StopsAtTheFirstBadTransfer) {
  const ExchangeScheduleProblem problem{4,
                                        {
                                            {0, {0x0}, {{1, 0x0}}, 4, kWord},
                                            {0, {0x0}, {{1, 0x0}}, 0, kWord},
                                            {9, {0x0}, {{1, 0x0}}, 4, kWord},
                                        }};
  EXPECT_EQ(outcome(pending_from_problem(problem, 8)),
            "invalid exchange-schedule snapshot: phase 4 transfer 1 has invalid word count 0");
}

}  // namespace
