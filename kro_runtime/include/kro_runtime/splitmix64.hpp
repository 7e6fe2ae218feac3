// SplitMix64 (Steele, Lea, Flood 2014): a tiny integer PRNG, seedable with any value and the same
// on every platform and library version, unlike the standard library's distributions. The
// workload generator and kro-compare's bootstrap draw from it, so that the same seed gives the
// same snapshot or interval everywhere.
//
//   kro_runtime::SplitMix64 random(1);
//   const std::uint64_t index = random.below(n);  // uniform in [0, n)
#pragma once

#include <cstdint>

namespace kro_runtime {

class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
  }

  // Uniform in [0, bound), bound > 0; draws below 2^64 mod bound are refused so no value is
  // favoured.
  std::uint64_t below(std::uint64_t bound) {
    const std::uint64_t threshold = (0 - bound) % bound;
    for (;;) {
      const std::uint64_t value = next();
      if (value >= threshold) return value % bound;
    }
  }

 private:
  std::uint64_t state_;
};

}  // namespace kro_runtime
