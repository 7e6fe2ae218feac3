/*
 * Checks that relocation adds one offset to each source and destination address, and that a sum
 * past 32 bits fails as a whole. Both tests build their input with the same two-transfer helper,
 * which leaves one source and one destination address open.
 */
#include "run/relocation.hpp"

#include <gtest/gtest.h>

namespace {

using exchange_schedule_bench::relocate_problem;
using namespace kro_codegen::exchange;

ExchangeScheduleProblem problem_with(std::uint32_t source, std::uint32_t destination) {
  return {5,
          {{1, {0x100, source}, {{2, 0x200}, {3, destination}}, 4, ExchangeItemWidth::Word32},
           {2, {0x40}, {{1, 0x80}}, 128, ExchangeItemWidth::Paired64}}};
}

TEST(Relocation, MovesEverySourceAndDestinationAddressAndNothingElse) {
  const auto moved = relocate_problem(problem_with(0x1000, 0x2000), 4096);
  ASSERT_TRUE(moved);
  // 4096 is 0x1000, so 0x100 becomes 0x1100; tiles, payload sizes and widths stay as they were.
  ExchangeScheduleProblem expected = {
      5,
      {{1, {0x1100, 0x2000}, {{2, 0x1200}, {3, 0x3000}}, 4, ExchangeItemWidth::Word32},
       {2, {0x1040}, {{1, 0x1080}}, 128, ExchangeItemWidth::Paired64}}};
  EXPECT_EQ(*moved, expected);
}

TEST(Relocation, TheLastAddressThatFitsAndTheFirstThatOverflows) {
  const struct {
    std::uint32_t source, destination;
    bool fits;
  } cases[] = {
      {4294967291, 0, true},  {0, 4294967291, true},  {4294967292, 0, false},
      {0, 4294967292, false}, {4294967295, 0, false},
  };
  // 4294967291 + 4 is exactly the 32-bit maximum, while 4294967292 + 4 would wrap to 0.
  for (const auto& c : cases) {
    const auto moved = relocate_problem(problem_with(c.source, c.destination), 4);
    ASSERT_EQ(moved.has_value(), c.fits) << c.source << " " << c.destination;
    if (moved) {
      // The other open address is 0 and moves to 4, so the maximum picks the one under test.
      EXPECT_EQ(std::max(moved->transfers[0].source_addresses[1],
                         moved->transfers[0].destinations[1].address),
                4294967295u);
    } else {
      EXPECT_EQ(moved.error().message(), "relocated address overflow");
      EXPECT_TRUE(moved.error().causes().empty());
    }
  }
}

}  // namespace
