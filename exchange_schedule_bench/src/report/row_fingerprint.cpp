/*
 * Streams the row count and then every row, length first, through one hasher.
 */
#include "report/row_fingerprint.hpp"

#include "kro_runtime/siphash13.hpp"

namespace exchange_schedule_bench {

std::uint64_t row_fingerprint(const std::vector<std::vector<std::uint32_t>>& programs) {
  kro_runtime::SipHasher13 hasher;
  // The lengths keep row boundaries in the hash: {{1, 2}} and {{1}, {2}} hold the same words but
  // feed different input.
  hasher.write_u64(programs.size());
  for (const auto& row : programs) {
    hasher.write_u64(row.size());
    for (const std::uint32_t word : row) hasher.write_u32(word);
  }
  return hasher.finish();
}

}  // namespace exchange_schedule_bench
