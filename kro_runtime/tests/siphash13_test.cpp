/*
 * Checks SipHasher13 against a file of known hashes, feeding the same messages in different ways.
 * Each test builds the message for a vector's length, writes it whole, byte by byte or in mixed
 * pieces, and compares the result of `finish`. However the input is cut, the hash has to be the
 * same.
 */
#include "kro_runtime/siphash13.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kro_runtime::SipHasher13;

struct Vector {
  std::size_t length;  // the message is the bytes 0, 1, ..., length - 1
  std::uint64_t hash;
};

// The published vectors with both keys zero, one "length hash" pair per line.
std::vector<Vector> load_vectors() {
  std::ifstream in(KRO_SIPHASH_VECTORS);
  std::vector<Vector> vectors;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    Vector v{};
    // std::hex comes after the length, so the length is read as decimal and only the hash as
    // hexadecimal.
    fields >> v.length >> std::hex >> v.hash;
    vectors.push_back(v);
  }
  return vectors;
}

std::vector<std::uint8_t> message(std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

// The byte at the lowest position becomes the lowest eight bits: bytes 1, 2 give 0x0201. The
// caller makes sure that `at + count` stays within the bytes.
std::uint64_t little_endian(const std::vector<std::uint8_t>& bytes, std::size_t at,
                            std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value |= std::uint64_t{bytes[at + i]} << (8 * i);
  return value;
}

TEST(SipHash13, MatchesEveryVectorWrittenAtOnce) {
  const auto vectors = load_vectors();
  // An unopened or shortened file gives fewer vectors rather than an error, and this count exposes
  // it.
  ASSERT_EQ(vectors.size(), 65u);
  for (const Vector& v : vectors) {
    SipHasher13 hasher;
    hasher.write(message(v.length));
    EXPECT_EQ(hasher.finish(), v.hash) << "length " << v.length;
  }
}

TEST(SipHash13, MatchesEveryVectorWrittenByteByByte) {
  for (const Vector& v : load_vectors()) {
    const auto bytes = message(v.length);
    SipHasher13 hasher;
    for (const std::uint8_t byte : bytes) hasher.write({&byte, 1});
    EXPECT_EQ(hasher.finish(), v.hash) << "length " << v.length;
  }
}

// The same message fed in random pieces: spans of any length and little-endian integers of 2, 4
// and 8 bytes, starting at any offset within a block.
TEST(SipHash13, MatchesEveryVectorWrittenInUnevenPieces) {
  // A fixed seed makes each run draw the same pieces, so a failure can be repeated.
  std::mt19937 random(5);
  for (const Vector& v : load_vectors()) {
    const auto bytes = message(v.length);
    for (int attempt = 0; attempt < 20; ++attempt) {
      SipHasher13 hasher;
      for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t left = bytes.size() - at;
        // An integer write that fits moves on with `continue`; one that needs more bytes than are
        // left breaks out to the span write below, which takes at least one byte, so the loop
        // ends.
        switch (random() % 4) {
          case 0:
            if (left >= 8) {
              hasher.write_u64(little_endian(bytes, at, 8));
              at += 8;
              continue;
            }
            break;
          case 1:
            if (left >= 4) {
              hasher.write_u32(static_cast<std::uint32_t>(little_endian(bytes, at, 4)));
              at += 4;
              continue;
            }
            break;
          case 2:
            if (left >= 2) {
              hasher.write_u16(static_cast<std::uint16_t>(little_endian(bytes, at, 2)));
              at += 2;
              continue;
            }
            break;
          default:
            break;
        }
        const std::size_t piece = 1 + random() % std::min<std::size_t>(left, 11);
        hasher.write(std::span(bytes).subspan(at, piece));
        at += piece;
      }
      EXPECT_EQ(hasher.finish(), v.hash) << "length " << v.length;
    }
  }
}

TEST(SipHash13, FinishingDoesNotEndTheMessage) {
  const auto vectors = load_vectors();
  const auto bytes = message(20);
  SipHasher13 hasher;
  // Stopping at 13 leaves five bytes beyond a full eight-byte block, so `finish` must not disturb
  // the pending bytes or the state.
  hasher.write(std::span(bytes).first(13));
  // Indexing by length relies on the file listing lengths in order from 0.
  EXPECT_EQ(hasher.finish(), vectors[13].hash);
  hasher.write(std::span(bytes).subspan(13));
  EXPECT_EQ(hasher.finish(), vectors[20].hash);
  EXPECT_EQ(SipHasher13().finish(), vectors[0].hash);
}

}  // namespace
