// A replay is trusted only when the normalised rows (every address cleared) come out exactly as
// recorded: then the stored order reproduces the stored schedule's shape, whatever the
// relocation. Anything else falls back to a fresh selection, which replaces the recipe.
#include "kro_codegen/exchange/reuse/schedule_cache.hpp"

#include <fmt/format.h>

#include <optional>

#include "kro_codegen/exchange/finish.hpp"
#include "kro_codegen/exchange/materialize.hpp"
#include "kro_codegen/exchange/scheduling_problem.hpp"
#include "kro_codegen/exchange/widths.hpp"
#include "kro_exchange/words.hpp"
#include "kro_runtime/log_events.hpp"
#include "kro_runtime/siphash13.hpp"

namespace kro_codegen::exchange::reuse {
namespace {

// A failed replay attempt: an error to log, or abandoned silently.
using Attempt = std::expected<OptimizedPending, std::optional<ExchangeLoweringError>>;

// Rebuilds a schedule from a recipe without a new search: it takes each transfer's recorded width,
// materializes the recorded order and compares the resulting rows with the stored ones. Widths are
// read by position, so the recipe needs one for each pending transfer; `select` checks that before
// calling.
Attempt replay(const ScheduleRecipe& recipe, std::uint32_t phase,
               const kro_exchange::Topology& topology, std::span<const PendingTransfer> pending,
               std::uint16_t tile_count) {
  auto alternatives = paired_transfer_alternatives(pending, topology, tile_count);
  if (!alternatives) return std::unexpected(alternatives.error());
  std::vector<PendingTransfer> replayed;
  replayed.reserve(pending.size());
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (recipe.widths[i] == ExchangeItemWidth::Word32) {
      // Copied, not moved, because `select` still needs the pending transfers if this replay
      // fails.
      replayed.push_back(pending[i]);
    } else if ((*alternatives)[i]) {
      replayed.push_back(std::move(*(*alternatives)[i]));
    } else {
      // The recipe wants the paired form, but this transfer has no such alternative now. That is
      // an ordinary miss, so the error stays empty and nothing is logged.
      return std::unexpected(std::nullopt);
    }
  }
  auto config = receive_configuration(replayed, tile_count);
  if (!config) return std::unexpected(config.error());
  // The problem is built over a view of `replayed`, so that vector must stay unchanged until the
  // schedule has been materialized.
  const SchedulingProblem problem(replayed, tile_count);
  auto schedule = materialize_schedule_order(topology, problem, config->incoming_bases,
                                             config->receive_counts, recipe.order, false);
  bool incremental_alignment = false;
  // Only an alignment failure earns a second attempt, with the last argument switched to true.
  // Other errors fall through to the check after this block.
  if (!schedule && is_alignment_failure(schedule.error())) {
    schedule = materialize_schedule_order(topology, problem, config->incoming_bases,
                                          config->receive_counts, recipe.order, true);
    incremental_alignment = true;
  }
  if (!schedule) return std::unexpected(schedule.error());
  auto rows = normalized_rows(*schedule);
  if (!rows) return std::unexpected(rows.error());
  // Equal fingerprints are not enough, since the fingerprint leaves out addresses and widths. Rows
  // that differ abandon the replay silently.
  if (*rows != recipe.rows) return std::unexpected(std::nullopt);

  // Computed while `replayed` still holds its transfers; the return statement below moves them
  // away.
  const std::uint32_t bound = endpoint_work_lower_bound(replayed, tile_count);
  KRO_LOG_EVENT(kro_runtime::log_events::reused_exchange_optimization, phase);
  // Read before the schedule itself is moved into the result.
  const std::uint32_t horizon = schedule->event_cycles;
  return OptimizedPending{std::move(replayed), std::move(config->receive_counts),
                          std::move(config->incoming_bases),
                          ScheduledPending{std::move(*schedule), kStrategyReused, 0, horizon, bound,
                                           incremental_alignment}};
}

}  // namespace

// Hashes what a relocation leaves alone: tile count, sources, word counts, the number of source
// addresses, and destination tiles. Address values are left out, so a phase whose buffers merely
// moved keeps its fingerprint. The order of transfers and destinations counts.
std::uint64_t shape_fingerprint(std::span<const PendingTransfer> transfers,
                                std::uint16_t tile_count) {
  kro_runtime::SipHasher13 hasher;
  hasher.write_u16(tile_count);
  hasher.write_u64(transfers.size());
  for (const PendingTransfer& t : transfers) {
    hasher.write_u16(t.source);
    hasher.write_u32(t.words);
    // Both list lengths go in ahead of the destination tiles, so destinations of neighbouring
    // transfers cannot run together into the same byte sequence.
    hasher.write_u64(t.source_addresses.size());
    hasher.write_u64(t.destinations.size());
    for (const PendingDestination& d : t.destinations) hasher.write_u16(d.tile);
  }
  return hasher.finish();
}

LoweringResult<std::vector<std::vector<std::uint32_t>>> normalized_rows(
    MaterializedSchedule& schedule) {
  auto finished = schedule.programs();
  if (!finished) return std::unexpected(ExchangeLoweringError(finished.error()));
  std::vector<std::vector<std::uint32_t>> rows;
  rows.reserve(finished->get().programs.size());
  // A tile without a program contributes one idle word, so row i still belongs to tile program i
  // and comparing rows also notices a tile that gained or lost a program.
  static constexpr std::uint32_t kIdle[] = {kIdleTileProgramWord};
  for (const auto& program : finished->get().programs) {
    rows.push_back(kro_exchange::normalized_exchange_address_words(
        program ? std::span<const std::uint32_t>(*program)
                : std::span<const std::uint32_t>(kIdle)));
  }
  return rows;
}

// Tries the phase's recipe first and otherwise runs the full width selection, then records its
// outcome for the next call. There is at most one recipe per phase, so alternating between two
// shapes of the same phase replaces it each time.
LoweringResult<OptimizedPending> ExchangeScheduleCache::select(
    std::uint32_t phase, const kro_exchange::Topology& topology,
    std::vector<PendingTransfer> pending, std::uint16_t tile_count) {
  // Taken before `pending` is moved into the width selection below.
  const std::uint64_t fingerprint = shape_fingerprint(pending, tile_count);
  if (const auto found = recipes_.find(phase); found != recipes_.end()) {
    const ScheduleRecipe& recipe = *found->second;
    // The size check guards the indexing in `replay`, so that it does not rest on a hash match
    // alone.
    if (recipe.fingerprint == fingerprint && recipe.widths.size() == pending.size()) {
      auto attempt = replay(recipe, phase, topology, pending, tile_count);
      if (attempt) return std::move(*attempt);
      // An empty optional inside the error means a silent miss; only a real lowering error is
      // logged. Both continue to the fresh selection.
      if (attempt.error()) {
        KRO_LOG_EVENT(kro_runtime::log_events::exchange_choices_require_reoptimization, phase,
                      kro_runtime::log::Display{attempt.error()->display()});
      }
    }
  }

  auto result = select_transfer_widths(phase, topology, std::move(pending), tile_count);
  if (!result) return std::unexpected(result.error());
  auto recipe = std::make_shared<ScheduleRecipe>();
  recipe->widths.reserve(result->transfers.size());
  for (const PendingTransfer& t : result->transfers) recipe->widths.push_back(t.width);
  recipe->order = result->scheduled.schedule.order;
  auto rows = normalized_rows(result->scheduled.schedule);
  // Leaving here happens before `recipes_` is touched, so an earlier recipe for the phase survives
  // the failure.
  if (!rows) return std::unexpected(rows.error());
  recipe->rows = std::move(*rows);
  recipe->fingerprint = fingerprint;
  recipes_[phase] = std::move(recipe);
  return result;
}

// Schedules one captured problem and returns it together with its physical phase. The returned
// problem carries the widths that selection chose, which can differ from the input's.
LoweringResult<std::pair<ExchangeScheduleProblem, PhysicalExchangePhase>>
ExchangeScheduleCache::schedule_problem(std::uint16_t tile_count,
                                        const ExchangeScheduleProblem& problem) {
  // With no phases in it, this snapshot has only its tile count put to the test. The problem's own
  // transfers are checked by `pending_from_problem`.
  const ExchangeScheduleSnapshot bare{kSnapshotSchemaVersion, tile_count, {}};
  if (auto valid = bare.validate(); !valid) return std::unexpected(valid.error());
  auto topology = phase_topology(tile_count);
  if (!topology) return std::unexpected(topology.error());
  auto pending = pending_from_problem(problem, tile_count);
  if (!pending) return std::unexpected(pending.error());
  for (const PendingTransfer& t : *pending) {
    // `replay` takes each pending transfer as the Word32 form and looks up the paired one
    // separately, so the input must not be paired already.
    if (t.paired()) {
      return std::unexpected(ExchangeLoweringError::invalid_snapshot(
          "width selection requires an ordinary-transfer capture"));
    }
  }
  auto selected = select(problem.phase, *topology, std::move(*pending), tile_count);
  if (!selected) return std::unexpected(selected.error());

  ExchangeScheduleProblem effective;
  effective.phase = problem.phase;
  effective.transfers.reserve(selected->transfers.size());
  for (const PendingTransfer& t : selected->transfers) {
    ExchangeScheduleTransfer transfer;
    transfer.source = t.source;
    transfer.source_addresses = t.source_addresses;
    transfer.destinations.reserve(t.destinations.size());
    for (const PendingDestination& d : t.destinations) {
      transfer.destinations.push_back({d.tile, d.address});
    }
    transfer.words = t.words;
    transfer.width = t.width;
    effective.transfers.push_back(std::move(transfer));
  }
  auto run = finish_exchange_run(tile_count, problem.phase, std::move(selected->incoming_bases),
                                 std::move(selected->scheduled));
  if (!run) return std::unexpected(run.error());
  return std::pair{std::move(effective), std::move(*run)};
}

}  // namespace kro_codegen::exchange::reuse
