/*
 * Computes a keyed 64-bit SipHash-1-3 incrementally, with one round per eight-byte block and three
 * at the end. Bytes gather in tail_ until a block is full, so splitting the same bytes differently
 * between calls does not change the result. finish works on a copy of the state, so writing can
 * continue after it.
 */
#include "kro_runtime/siphash13.hpp"

#include <bit>

namespace kro_runtime {
namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(std::uint64_t block) {
    v3 ^= block;
    round();
    v0 ^= block;
  }
};

}  // namespace

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575),
      v1_(k1 ^ 0x646f72616e646f6d),
      v2_(k0 ^ 0x6c7967656e657261),
      v3_(k1 ^ 0x7465646279746573) {}

void SipHasher13::compress(std::uint64_t block) {
  State state{v0_, v1_, v2_, v3_};
  state.compress(block);
  v0_ = state.v0;
  v1_ = state.v1;
  v2_ = state.v2;
  v3_ = state.v3;
}

void SipHasher13::write_little_endian(std::uint64_t value, std::size_t bytes) {
  length_ += bytes;
  const std::size_t room = 8 - tail_bytes_;
  if (bytes < room) {
    // Bytes fill the tail from its low end; value must have no bits set above its `bytes` bytes.
    tail_ |= value << (8 * tail_bytes_);
    tail_bytes_ += bytes;
    return;
  }
  // The first `room` bytes complete the pending block; the rest start the next one.
  compress(tail_bytes_ == 0 ? value : tail_ | (value << (8 * tail_bytes_)));
  const std::size_t left = bytes - room;
  // With 6 bytes pending, a 4-byte value has room 2, and value >> 16 keeps its upper two. The zero
  // check also avoids an undefined shift by 64 when room is 8.
  tail_ = left == 0 ? 0 : value >> (8 * room);
  tail_bytes_ = left;
}

void SipHasher13::write(std::span<const std::uint8_t> bytes) {
  for (const std::uint8_t byte : bytes) write_little_endian(byte, 1);
}

void SipHasher13::write_u16(std::uint16_t value) { write_little_endian(value, 2); }
void SipHasher13::write_u32(std::uint32_t value) { write_little_endian(value, 4); }
void SipHasher13::write_u64(std::uint64_t value) { write_little_endian(value, 8); }

std::uint64_t SipHasher13::finish() const {
  State state{v0_, v1_, v2_, v3_};
  // At most seven bytes are pending, so the top byte is free for the length modulo 256.
  state.compress(tail_ | (length_ << 56));
  state.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) state.round();
  return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

}  // namespace kro_runtime
