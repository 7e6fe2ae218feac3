// The report's fingerprint of a run's generated programs: equal programs give equal fingerprints
// on every run and host, and any changed word changes it.
//
//   row_fingerprint({{0x43a00000}});  // SipHash-1-3 of 1u64, 1u64, 0x43a00000u32
#pragma once

#include <cstdint>
#include <vector>

namespace exchange_schedule_bench {

// SipHash-1-3 with zero keys over, little-endian: the number of rows (u64), then per row its
// length in words (u64) followed by its words (u32 each).
std::uint64_t row_fingerprint(const std::vector<std::vector<std::uint32_t>>& programs);

}  // namespace exchange_schedule_bench
