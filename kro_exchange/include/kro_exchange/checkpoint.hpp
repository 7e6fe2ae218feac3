// Encoder checkpoints: points in a tile's encoding from which a later encoding may resume.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

namespace kro_exchange::encoding {

// Positions are 32-bit: a tile's encoding is copied, and its last chunk of checkpoints with it,
// for every placement that is validated, so their size is what that copy costs.
struct Checkpoint {
  // The checkpoint follows a PicPair whose length was cut by the next event or target; resuming
  // there is only sound while that bound (`limit`) is unchanged.
  bool pair = false;
  std::uint32_t limit = 0;
  // Sender rows fully encoded.
  std::uint32_t rows_done = 0;
  // Receive events encoded.
  std::uint32_t events_done = 0;
  // Words written.
  std::uint32_t words_len = 0;
  // Cycle at which the next word would start.
  std::uint32_t cycle = 0;

  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

// The checkpoint at these positions, or none where one does not fit in 32 bits (billions of
// words, beyond any tile's memory): a checkpoint left out only makes a later encoding resume
// from an earlier one.
inline std::optional<Checkpoint> checkpoint_at(bool pair, std::uint32_t limit,
                                               std::uint64_t rows_done, std::uint64_t events_done,
                                               std::uint64_t words_len, std::uint32_t cycle) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (rows_done > kMax || events_done > kMax || words_len > kMax) return std::nullopt;
  return Checkpoint{.pair = pair,
                    .limit = limit,
                    .rows_done = static_cast<std::uint32_t>(rows_done),
                    .events_done = static_cast<std::uint32_t>(events_done),
                    .words_len = static_cast<std::uint32_t>(words_len),
                    .cycle = cycle};
}

}  // namespace kro_exchange::encoding
