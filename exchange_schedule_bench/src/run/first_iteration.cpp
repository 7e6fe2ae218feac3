/*
 * Truncates the source-address lists in place, throughout the snapshot it is given.
 */
#include "run/first_iteration.hpp"

namespace exchange_schedule_bench {

void keep_first_iteration_only(kro_codegen::exchange::ExchangeScheduleSnapshot& snapshot) {
  for (auto& problem : snapshot.phases) {
    for (auto& transfer : problem.transfers) {
      // The size test keeps empty lists empty; a plain resize(1) would add a zero address to them.
      if (transfer.source_addresses.size() > 1) transfer.source_addresses.resize(1);
    }
  }
}

}  // namespace exchange_schedule_bench
