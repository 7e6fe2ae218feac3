/*
 * Exercises the exchange schedule cache: a first call selects widths and an order and stores them
 * as a recipe under the phase number, and a later call for that phase replays the recipe if the
 * shape fingerprint matches and the replayed rows equal the stored ones. Otherwise it selects
 * afresh and replaces the recipe. The tests judge a call by its reused flag, by the recipe objects
 * the cache holds and by the log events, which are captured in a child process. The last tests pin
 * what the fingerprint covers, down to its bytes.
 */
#include "kro_codegen/exchange/reuse/schedule_cache.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kro_codegen/exchange/scheduling_problem.hpp"
#include "kro_codegen/exchange/validate.hpp"
#include "kro_codegen/exchange/widths.hpp"
#include "kro_codegen/exchange/workload.hpp"
#include "kro_runtime/siphash13.hpp"
#include "log_capture.hpp"

namespace kro_codegen::exchange::reuse {
namespace {

namespace testing_support = kro_runtime::testing_support;
using Rows = std::vector<std::vector<std::uint32_t>>;

constexpr ExchangeItemWidth W32 = ExchangeItemWidth::Word32;
// The fingerprint includes the tile count, so the helpers below and the cache calls they are
// compared with have to use the same one.
constexpr std::uint16_t kTiles = 32;

// Word32 multicasts to whole destination pairs: every transfer has a paired alternative.
ExchangeScheduleProblem pair_friendly(std::uint32_t phase = 7) {
  // The seed stays fixed while the phase number varies, which lets a test ask for the same shape
  // under another phase.
  return workload::generate({.pattern = workload::Pattern::PairFriendly,
                             .tile_count = kTiles,
                             .transfer_count = 10,
                             .phase = phase,
                             .seed = 3});
}

// Tile 2 sends from the top of one 16 KiB element while it receives at the base of the next. Moved
// by 4096 bytes, the send and the receive share an element, so their order matters and the
// stored order no longer gives the stored rows.
ExchangeScheduleProblem element_crossing() {
  // The first transfer sends 1024 words, 0x1000 bytes, from tile 2 at 0xF000 to 0x10000, and the
  // second writes tile 2 from 0x10000. With elements of 0x4000 bytes these are elements 3 and 4.
  // After a shift of 0x1000 the send starts at 0x10000 and the receive at 0x11000, both in element
  // 4.
  return {7,
          {{2, {0xF000}, {{4, 0x60000}}, 1024, W32},
           {0, {0x20000}, {{2, 0x10000}}, 1024, W32},
           {6, {0x20000}, {{7, 0x60000}}, 256, W32}}};
}

// Adds the same number of bytes to every source and destination address and leaves tiles, words
// and widths as they are. The problem is taken by value, so the caller's own stays unmoved.
ExchangeScheduleProblem shifted(ExchangeScheduleProblem problem, std::uint32_t offset) {
  for (ExchangeScheduleTransfer& t : problem.transfers) {
    for (std::uint32_t& address : t.source_addresses) address += offset;
    for (ExchangeScheduleDestination& d : t.destinations) d.address += offset;
  }
  return problem;
}

// Takes the converted list without testing for an error, so callers must pass problems that
// convert.
std::vector<PendingTransfer> pending(const ExchangeScheduleProblem& problem,
                                     std::uint16_t tile_count = kTiles) {
  return *pending_from_problem(problem, tile_count);
}

std::uint64_t fingerprint_of(const ExchangeScheduleProblem& problem) {
  return shape_fingerprint(pending(problem), kTiles);
}

// Called on the effective problem that schedule_problem returns, this gives the chosen widths in
// transfer order, which is how a recipe lists them.
std::vector<ExchangeItemWidth> widths_of(const ExchangeScheduleProblem& problem) {
  std::vector<ExchangeItemWidth> widths;
  for (const ExchangeScheduleTransfer& t : problem.transfers) widths.push_back(t.width);
  return widths;
}

// Returns null when the phase has no recipe. The pointer is borrowed from the cache and stays good
// only while something still holds that recipe.
const ScheduleRecipe* recipe_of(const ExchangeScheduleCache& cache, std::uint32_t phase) {
  const auto found = cache.recipes().find(phase);
  return found == cache.recipes().end() ? nullptr : found->second.get();
}

// The normalised rows of the recipe's widths and order materialised on `problem`, worked out
// step by step apart from the cache.
std::optional<Rows> replayed_rows(const ScheduleRecipe& recipe,
                                  const ExchangeScheduleProblem& problem) {
  const kro_exchange::Topology topology = *phase_topology(kTiles);
  const std::vector<PendingTransfer> list = pending(problem);
  // Alternatives are worked out from the given problem and share its indices; the recipe records
  // only which width was chosen, not the paired transfer itself.
  const auto alternatives = *paired_transfer_alternatives(list, topology, kTiles);
  std::vector<PendingTransfer> chosen;
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The recorded width decides each transfer: Word32 keeps the original, anything else takes the
    // paired alternative. If this problem offers none, the recipe cannot apply and there are no
    // rows.
    if (recipe.widths[i] == W32) {
      chosen.push_back(list[i]);
    } else if (alternatives[i]) {
      chosen.push_back(*alternatives[i]);
    } else {
      return std::nullopt;
    }
  }
  const auto config = receive_configuration(chosen, kTiles);
  if (!config) return std::nullopt;
  // The scheduling problem refers to the chosen list instead of copying it, so that list must stay
  // alive and unchanged until the schedule is built.
  const SchedulingProblem scheduling(chosen, kTiles);
  auto schedule = materialize_schedule_order(topology, scheduling, config->incoming_bases,
                                             config->receive_counts, recipe.order, false);
  // The order is tried with the last flag off, and with the flag on only if that fails. The first
  // attempt that succeeds decides the rows, so the two must not be swapped.
  if (!schedule) {
    schedule = materialize_schedule_order(topology, scheduling, config->incoming_bases,
                                          config->receive_counts, recipe.order, true);
  }
  if (!schedule) return std::nullopt;
  // An empty result stands for a failed step, and an empty optional never equals stored rows, so
  // callers can compare directly without testing for failure first.
  auto rows = normalized_rows(*schedule);
  return rows ? std::optional<Rows>(*rows) : std::nullopt;
}

// Lines of the cache's own log target.
std::vector<std::string> reuse_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> selected;
  for (const std::string& line : lines) {
    // The leading space and the closing colon and space make this match the whole target; a longer
    // path that merely starts with it, such as a nested module, is left out.
    if (line.find(" kro_codegen::exchange::reuse: ") != std::string::npos) selected.push_back(line);
  }
  return selected;
}

// Runs `body` in a child with the cache's events captured; the child's verdict is the test's.
void in_child_with_reuse_log(
    const std::function<std::vector<std::string>(std::vector<std::string>& lines)>& body) {
  // Assertions that fail inside a death-test child do not reach the parent process, so a body
  // collects its failures as strings and returns them. finish_child turns them into the exit
  // status, and only exit code 0 passes.
  const auto child = [&] {
    std::vector<std::string> lines;
    testing_support::finish_child(body(lines));
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

TEST(ScheduleCache, SecondCallReplaysTheFirstCallsRecipe) {
  in_child_with_reuse_log([](std::vector<std::string>& lines) {
    std::vector<std::string> failures;
    const auto check = [&](bool ok, const std::string& what) {
      if (!ok) failures.push_back(what);
    };
    const ExchangeScheduleProblem problem = pair_friendly();
    ExchangeScheduleCache cache;
    // Declared empty out here and filled inside the capture callback, so that both results can
    // still be examined once capturing has ended.
    std::optional<LoweringResult<std::pair<ExchangeScheduleProblem, PhysicalExchangePhase>>> first,
        second;
    const ScheduleRecipe* stored = nullptr;
    lines =
        reuse_lines(testing_support::capture_log_lines("kro_codegen::exchange::reuse=debug", [&] {
          first = cache.schedule_problem(kTiles, problem);
          stored = recipe_of(cache, 7);
          second = cache.schedule_problem(kTiles, problem);
        }));
    // Each optional holds a result that may itself be an error. This tests the inner result,
    // because the lines below unpack both values and need them to exist.
    if (!*first || !*second) return std::vector<std::string>{"a call failed"};
    const auto& [fresh_problem, fresh] = **first;
    const auto& [replayed_problem, replayed] = **second;

    check(cache.recipes().size() == 1 && stored != nullptr, "one recipe under phase 7");
    check(stored != nullptr && stored->widths == widths_of(fresh_problem), "recorded widths");
    check(stored != nullptr && stored->fingerprint == fingerprint_of(problem), "fingerprint");
    check(recipe_of(cache, 7) == stored, "a replay keeps the recipe");
    // The fixture is meant to replay paired choices.
    check(std::count(stored->widths.begin(), stored->widths.end(), ExchangeItemWidth::Paired64) > 0,
          "fixture: paired transfers chosen");

    check(!fresh.reused, "fresh run reused");
    check(replayed.reused, "second run not reused");
    // A replay runs no improvement search, so it reports no improvements and an initial horizon
    // equal to the final one. same_schedule ignores these statistics, so they need checks of their
    // own.
    check(replayed.neighborhood_improvements == 0, "replay improvements");
    check(replayed.initial_horizon == replayed.horizon, "replay initial horizon");
    check(replayed.endpoint_lower_bound == fresh.endpoint_lower_bound, "replay lower bound");
    check(same_schedule(replayed, fresh), "replayed programs or activities differ");
    check(replayed_problem == fresh_problem, "effective problems differ");
    check(validate_exchange_schedule(kTiles, replayed_problem, replayed).has_value(),
          "replay does not validate");

    const std::string info =
        " INFO kro_codegen::exchange::reuse: reused exchange optimization after validating "
        "relocated rows phase=7";
    // Both calls ran under the capture, so a single line also shows that the fresh selection logs
    // nothing to this target. Matching the end of the line ignores whatever stands before the
    // level.
    check(lines.size() == 1 && lines[0].ends_with(info),
          fmt::format("expected one reuse event, got: {}", fmt::join(lines, " | ")));
    return failures;
  });
}

// A uniform shift keeps the shape fingerprint, so the recipe is always tried; it is accepted
// exactly when the stored order gives the stored normalised rows on the moved problem.
TEST(ScheduleCache, RelocatedProblemIsReplayedExactlyWhenItsNormalisedRowsMatch) {
  const struct {
    const char* name;
    ExchangeScheduleProblem problem;
    bool replayed;
  } cases[] = {
      {"pair-friendly", pair_friendly(), true},
      {"send and receive meet in one element", element_crossing(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ExchangeScheduleProblem moved = shifted(c.problem, 4096);
    EXPECT_EQ(fingerprint_of(moved), fingerprint_of(c.problem));

    ExchangeScheduleCache cache;
    ASSERT_TRUE(cache.schedule_problem(kTiles, c.problem));
    // Holding the shared pointer keeps the old recipe alive even if the cache drops it, so a new
    // recipe cannot reuse its address and the pointer comparisons below stay meaningful.
    const std::shared_ptr<const ScheduleRecipe> before = cache.recipes().at(7);
    // Worked out before the second call, from the old recipe and the moved problem, as an
    // independent forecast of whether the cache may accept the replay.
    const std::optional<Rows> rows = replayed_rows(*before, moved);

    const auto run = cache.schedule_problem(kTiles, moved);
    ASSERT_TRUE(run) << run.error().display();
    // The flag must agree with the independent forecast and also with the table. The table check
    // catches a case that no longer behaves as its name says, which the forecast alone would let
    // through.
    EXPECT_EQ(run->second.reused, rows == before->rows);
    EXPECT_EQ(run->second.reused, c.replayed);
    EXPECT_TRUE(validate_exchange_schedule(kTiles, run->first, run->second));

    const std::shared_ptr<const ScheduleRecipe> after = cache.recipes().at(7);
    if (c.replayed) {
      EXPECT_EQ(after, before);
    } else {
      // The fresh selection replaced the recipe with one recorded from the moved problem.
      EXPECT_NE(after, before);
      // Old and new recipe share one fingerprint, so the fingerprint could not have told the two
      // problems apart; the rows do.
      EXPECT_EQ(after->fingerprint, before->fingerprint);
      EXPECT_NE(after->rows, before->rows);
      // A new recipe must reproduce its own rows on the problem it was recorded from, or it could
      // not be replayed for that same problem.
      EXPECT_EQ(replayed_rows(*after, moved), after->rows);
    }
  }
}

TEST(ScheduleCache, RowsThatNoLongerMatchFallBackWithoutAnyEvent) {
  in_child_with_reuse_log([](std::vector<std::string>& lines) {
    ExchangeScheduleCache cache;
    // Unset means that the second call failed. Comparing with an optional holding false rejects
    // that as well as a reuse, so an error cannot pass for a fresh selection.
    std::optional<bool> reused;
    lines =
        reuse_lines(testing_support::capture_log_lines("kro_codegen::exchange::reuse=debug", [&] {
          (void)cache.schedule_problem(kTiles, element_crossing());
          const auto run = cache.schedule_problem(kTiles, shifted(element_crossing(), 4096));
          if (run) reused = run->second.reused;
        }));
    // The captured lines start off the failure list, so even one event from the cache fails the
    // test.
    std::vector<std::string> failures = lines;
    if (reused != std::optional<bool>(false)) failures.push_back("expected a fresh selection");
    return failures;
  });
}

TEST(ScheduleCache, OneMoreDestinationSelectsAfreshAndReplacesTheRecipe) {
  in_child_with_reuse_log([](std::vector<std::string>& lines) {
    std::vector<std::string> failures;
    const ExchangeScheduleProblem problem = pair_friendly();
    ExchangeScheduleProblem wider = problem;
    ExchangeScheduleTransfer& first = wider.transfers[0];
    std::uint16_t extra = 0;
    // Finds the lowest tile that is neither the source nor already a destination, so the added
    // entry does not duplicate a tile in this transfer.
    while (extra == first.source ||
           std::any_of(first.destinations.begin(), first.destinations.end(),
                       [&](const ExchangeScheduleDestination& d) { return d.tile == extra; })) {
      ++extra;
    }
    // The new entry borrows the first destination's address, so the shape changes only by one more
    // tile in this destination list.
    first.destinations.push_back({extra, first.destinations[0].address});
    if (fingerprint_of(wider) == fingerprint_of(problem)) failures.push_back("same fingerprint");

    ExchangeScheduleCache cache;
    std::shared_ptr<const ScheduleRecipe> before;
    std::optional<bool> reused;
    lines =
        reuse_lines(testing_support::capture_log_lines("kro_codegen::exchange::reuse=debug", [&] {
          // Leaving early keeps the reused flag unset, and the check after the capture then
          // reports it.
          if (!cache.schedule_problem(kTiles, problem)) return;
          before = cache.recipes().at(7);
          const auto run = cache.schedule_problem(kTiles, wider);
          if (run) reused = run->second.reused;
        }));
    if (reused != std::optional<bool>(false)) failures.push_back("expected a fresh selection");
    // The size is tested first because at(7) throws when the cache is empty; the later conditions
    // run only once a recipe is known to exist.
    if (cache.recipes().size() != 1 || cache.recipes().at(7) == before ||
        cache.recipes().at(7)->fingerprint != fingerprint_of(wider)) {
      failures.push_back("the recipe was not replaced by the new shape's");
    }
    failures.insert(failures.end(), lines.begin(), lines.end());
    return failures;
  });
}

TEST(ScheduleCache, PairedCaptureFailsAndLeavesTheCacheAlone) {
  ExchangeScheduleProblem paired = pair_friendly();
  // One paired transfer is enough to have the whole problem refused, since width selection starts
  // from ordinary transfers. The assertion below confirms that the problem converts, so the
  // refusal is not a conversion error.
  paired.transfers[1].width = ExchangeItemWidth::Paired64;
  ASSERT_TRUE(pending_from_problem(paired, kTiles)) << "fixture: a valid paired transfer";

  ExchangeScheduleCache empty;
  const auto rejected = empty.schedule_problem(kTiles, paired);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().display(),
            "invalid exchange-schedule snapshot: width selection requires an ordinary-transfer "
            "capture");
  EXPECT_TRUE(empty.recipes().empty());

  ExchangeScheduleCache filled;
  ASSERT_TRUE(filled.schedule_problem(kTiles, pair_friendly()));
  // This copies the map, so the state from before the failed call is still there to compare with.
  // Its values are shared pointers, so equality means the very same recipe objects, not just equal
  // contents.
  const auto before = filled.recipes();
  EXPECT_FALSE(filled.schedule_problem(kTiles, paired));
  EXPECT_EQ(filled.recipes(), before);
}

TEST(ScheduleCache, RecipeOfOnePhaseIsNeverConsultedForAnother) {
  ExchangeScheduleCache cache;
  ASSERT_TRUE(cache.schedule_problem(kTiles, pair_friendly(7)));
  const auto phase7 = cache.recipes().at(7);

  const auto other = cache.schedule_problem(kTiles, pair_friendly(8));
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->second.reused);
  EXPECT_EQ(cache.recipes().size(), 2u);
  EXPECT_EQ(cache.recipes().at(7), phase7);
  // Equal fingerprints show that phase 8 has the same shape, so a lookup by fingerprint alone
  // would have reused phase 7's recipe. The phase number is what kept them apart.
  EXPECT_EQ(cache.recipes().at(8)->fingerprint, phase7->fingerprint);
  // Phase 8 has a recipe of its own now.
  const auto again = cache.schedule_problem(kTiles, pair_friendly(8));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->second.reused);
}

TEST(ScheduleCache, TileCountOutsideTheCardFails) {
  // Zero and 1473 are refused, while 1472 is accepted below. The problem has no transfers, so the
  // tile count is the only thing left to object to.
  for (const std::uint16_t tiles : {std::uint16_t{0}, std::uint16_t{1473}}) {
    ExchangeScheduleCache cache;
    const auto run = cache.schedule_problem(tiles, {7, {}});
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().display(),
              fmt::format("invalid exchange-schedule snapshot: tile count {} is outside the Z310 "
                          "topology",
                          tiles));
    EXPECT_TRUE(cache.recipes().empty());
  }
  ExchangeScheduleCache cache;
  const auto whole_card = cache.schedule_problem(1472, {7, {}});
  ASSERT_TRUE(whole_card) << whole_card.error().display();
  // Each tile gets a program even when nothing is exchanged, so the list is as long as the tile
  // count.
  EXPECT_EQ(whole_card->second.programs.size(), 1472u);
}

// Addresses stay out of the fingerprint so that a moved problem still finds its recipe, and widths
// because selecting them is the cache's own job. Transfer order stays in, since a recipe refers to
// transfers by position.
TEST(ShapeFingerprint, CountsTilesWordsAndListLengthsButNotAddressesOrWidths) {
  const ExchangeScheduleProblem base = {7,
                                        {{1, {0x100, 0x4100}, {{2, 0x200}, {3, 0x300}}, 64, W32},
                                         {4, {0x800}, {{5, 0x900}}, 3, W32}}};
  // The edits work on converted records, so a row can change one field without conversion having a
  // say in whether the result is a valid transfer.
  const std::vector<PendingTransfer> list = pending(base, 8);
  const std::uint64_t reference = shape_fingerprint(list, 8);

  using Edit = std::function<void(std::vector<PendingTransfer>&)>;
  const struct {
    const char* name;
    Edit edit;
    bool same;
  } cases[] = {
      {"source address", [](auto& l) { l[0].source_addresses[1] = 0x8100; }, true},
      {"destination address", [](auto& l) { l[1].destinations[0].address = 0x1900; }, true},
      {"width and partner",
       [](auto& l) {
         // A paired record also names a partner tile, so both fields change together and neither
         // may affect the hash.
         l[0].width = ExchangeItemWidth::Paired64;
         l[0].partner = 0;
       },
       true},
      {"source tile", [](auto& l) { l[1].source = 6; }, false},
      {"words", [](auto& l) { l[1].words = 4; }, false},
      {"one more source address", [](auto& l) { l[1].source_addresses.push_back(0x4800); }, false},
      {"one destination fewer", [](auto& l) { l[0].destinations.pop_back(); }, false},
      {"destination tile", [](auto& l) { l[0].destinations[1].tile = 6; }, false},
      {"destination order", [](auto& l) { std::swap(l[0].destinations[0], l[0].destinations[1]); },
       false},
      {"transfer order", [](auto& l) { std::swap(l[0], l[1]); }, false},
      {"one transfer fewer", [](auto& l) { l.pop_back(); }, false},
  };
  for (const auto& c : cases) {
    std::vector<PendingTransfer> edited = list;
    c.edit(edited);
    EXPECT_EQ(shape_fingerprint(edited, 8) == reference, c.same) << c.name;
  }
  // The tile count is a separate argument and not part of the list, so no table row can cover it.
  EXPECT_NE(shape_fingerprint(list, 9), reference) << "tile count";
}

// The byte stream, written out: tile count u16, transfer count u64, then per transfer source
// u16, words u32, source address count u64, destination count u64 and each destination tile u16.
TEST(ShapeFingerprint, HashesTheDocumentedByteStream) {
  const std::vector<PendingTransfer> list =
      pending({7, {{1, {0x40}, {{2, 0x80}, {300, 0x100}}, 3, W32}}}, 301);
  // 301 and 300 need two bytes, which makes the byte order visible: 301 is 0x012D and appears as
  // 2d 01, low byte first. The addresses 0x40, 0x80 and 0x100 and the width have no bytes here.
  const std::uint8_t bytes[] = {
      0x2d, 0x01,                          // 301 tiles
      1,    0,    0,    0,    0, 0, 0, 0,  // one transfer
      1,    0,                             // source 1
      3,    0,    0,    0,                 // 3 words
      1,    0,    0,    0,    0, 0, 0, 0,  // one source address
      2,    0,    0,    0,    0, 0, 0, 0,  // two destinations
      2,    0,    0x2c, 0x01,              // tiles 2 and 300
  };
  // Hashing the literal bytes gives a fixed reference. The table test only compares fingerprints
  // with each other, so it would not notice a changed field order or integer size.
  kro_runtime::SipHasher13 hasher;
  hasher.write(bytes);
  EXPECT_EQ(shape_fingerprint(list, 301), hasher.finish());
}

}  // namespace
}  // namespace kro_codegen::exchange::reuse
