// A phase prepared the way `schedule_exchange_problem` prepares it: converted transfers, the
// scheduling problem, the receive configuration and the phase topology. Tests of the scheduler's
// stages start from one of these and call the stage under test directly.
//
//   PhaseFixture phase(8, {{0, {0x100}, {{1, 0x200}}, 16, ExchangeItemWidth::Word32}});
//   auto greedy = materialize_greedy_schedule_impl(phase.topology, phase.problem,
//                                                  phase.bases(), phase.counts(), false);
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "kro_codegen/exchange/error.hpp"
#include "kro_codegen/exchange/materialize.hpp"
#include "kro_codegen/exchange/optimize.hpp"
#include "kro_codegen/exchange/pending_transfer.hpp"
#include "kro_codegen/exchange/scheduling_problem.hpp"
#include "kro_codegen/exchange/snapshot.hpp"

namespace kro_codegen::exchange::testing_support {

inline std::vector<PendingTransfer> convert_or_fail(
    std::uint16_t tile_count, const std::vector<ExchangeScheduleTransfer>& transfers) {
  auto pending = pending_from_problem(ExchangeScheduleProblem{7, transfers}, tile_count);
  if (!pending) {
    ADD_FAILURE() << "conversion failed: " << pending.error().display();
    return {};
  }
  return std::move(*pending);
}

// Owns the pending list the problem refers to, so it is neither copied nor moved.
class PhaseFixture {
 public:
  PhaseFixture(std::uint16_t tiles, const std::vector<ExchangeScheduleTransfer>& transfers)
      : PhaseFixture(tiles, convert_or_fail(tiles, transfers)) {}
  PhaseFixture(std::uint16_t tiles, std::initializer_list<ExchangeScheduleTransfer> transfers)
      : PhaseFixture(tiles, std::vector<ExchangeScheduleTransfer>(transfers)) {}
  // Hand-made records, for inputs that conversion would reject.
  PhaseFixture(std::uint16_t tiles, std::vector<PendingTransfer> records)
      : tile_count(tiles),
        pending(std::move(records)),
        problem(pending, tiles),
        config(*receive_configuration(pending, tiles)),
        topology(*phase_topology(tiles)) {}
  PhaseFixture(const PhaseFixture&) = delete;
  PhaseFixture& operator=(const PhaseFixture&) = delete;

  std::span<const std::uint32_t> bases() const { return config.incoming_bases; }
  std::span<const std::size_t> counts() const { return config.receive_counts; }

  const std::uint16_t tile_count;
  const std::vector<PendingTransfer> pending;
  const SchedulingProblem problem;
  const ReceiveConfiguration config;
  const kro_exchange::Topology topology;
};

// "ok", or the display text of the error.
template <class T>
std::string outcome(const LoweringResult<T>& result) {
  return result ? "ok" : result.error().display();
}

// Whether `order` holds every transfer once and never a transfer before one of its predecessors.
inline bool is_topological_permutation(const SchedulingProblem& problem,
                                       std::span<const std::size_t> order) {
  if (order.size() != problem.transfers.size()) return false;
  std::vector<bool> placed(order.size(), false);
  for (const std::size_t t : order) {
    if (t >= placed.size() || placed[t]) return false;
    for (const std::size_t p : problem.predecessors[t]) {
      if (!placed[p]) return false;
    }
    placed[t] = true;
  }
  return true;
}

}  // namespace kro_codegen::exchange::testing_support
