#include "report/row_fingerprint.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kro_runtime/siphash13.hpp"

namespace {

using exchange_schedule_bench::row_fingerprint;
using Programs = std::vector<std::vector<std::uint32_t>>;

std::uint64_t hash_bytes(const std::vector<std::uint8_t>& bytes) {
  kro_runtime::SipHasher13 hasher;
  hasher.write(bytes);
  return hasher.finish();
}

TEST(RowFingerprint, HashesCountsAndWordsAsOneLittleEndianStream) {
  // Two rows: [0x43a00000] and [0x40a00004, 0x43a00000].
  const std::vector<std::uint8_t> stream = {
      2,    0,    0,    0,    0, 0, 0, 0,                          // rows
      1,    0,    0,    0,    0, 0, 0, 0, 0x00, 0x00, 0xa0, 0x43,  // row 0: length, word
      2,    0,    0,    0,    0, 0, 0, 0, 0x04, 0x00, 0xa0, 0x40,  // row 1: length, words
      0x00, 0x00, 0xa0, 0x43,
  };
  EXPECT_EQ(row_fingerprint({{0x43a00000}, {0x40a00004, 0x43a00000}}), hash_bytes(stream));
  // No rows: the 8 bytes of a zero count.
  EXPECT_EQ(row_fingerprint({}), hash_bytes({0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(RowFingerprint, EightIdleTilesGiveTheKnownValue) {
  // Worked out independently for a phase without transfers on eight tiles.
  EXPECT_EQ(row_fingerprint(Programs(8, {0x43a00000})), 0x76851c49d5f50150u);
}

TEST(RowFingerprint, AnyChangedWordOrRowBoundaryChangesIt) {
  const Programs programs = {{0x40a00004, 0x43a00000}, {0x43a00000}};
  const std::uint64_t original = row_fingerprint(programs);
  EXPECT_EQ(row_fingerprint(programs), original);
  Programs changed = programs;
  changed[1][0] ^= 1;
  EXPECT_NE(row_fingerprint(changed), original);
  // The same words split differently between rows.
  EXPECT_NE(row_fingerprint({{0x40a00004}, {0x43a00000, 0x43a00000}}), original);
  EXPECT_NE(row_fingerprint({{0x40a00004, 0x43a00000, 0x43a00000}}), original);
}

}  // namespace
