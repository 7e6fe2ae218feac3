// SipHash-1-3: one compression round per 8-byte block and three finalisation rounds, over a
// little-endian byte stream. The program's fingerprints (the report's row fingerprint, the recipe
// cache's shape fingerprint) use it with both keys zero, so that they are the same on every run
// and every host.
//
// The hasher is incremental: the bytes written are hashed as one contiguous message, however
// they are split between calls.
//
//   SipHasher13 hasher;                    // keys (0, 0)
//   hasher.write_u64(rows.size());
//   for (std::uint32_t word : row) hasher.write_u32(word);
//   std::uint64_t fingerprint = hasher.finish();
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kro_runtime {

class SipHasher13 {
 public:
  explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);

  void write(std::span<const std::uint8_t> bytes);
  // Integers are written as their little-endian bytes.
  void write_u16(std::uint16_t value);
  void write_u32(std::uint32_t value);
  void write_u64(std::uint64_t value);

  // The hash of everything written so far; writing may continue afterwards.
  [[nodiscard]] std::uint64_t finish() const;

 private:
  void write_little_endian(std::uint64_t value, std::size_t bytes);
  void compress(std::uint64_t block);

  std::uint64_t v0_;
  std::uint64_t v1_;
  std::uint64_t v2_;
  std::uint64_t v3_;
  // Bytes not yet compressed, the first in the lowest byte; fewer than 8.
  std::uint64_t tail_ = 0;
  std::size_t tail_bytes_ = 0;
  // Total bytes written; its low byte goes into the final block.
  std::uint64_t length_ = 0;
};

}  // namespace kro_runtime
