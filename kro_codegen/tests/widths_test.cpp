/*
 * Tests how a transfer's item width is chosen. One half checks which Word32 transfers get a
 * Paired64 alternative and in what order its destinations are listed; the other checks that the
 * selection keeps whichever candidate list ends sooner, with ties going to the ordinary one. The
 * selection tests that inspect log output run in child processes and gather failures as strings,
 * which the child reports when it exits. They compute the expected schedule by calling the
 * optimiser directly, so they depend on equal input giving an equal schedule.
 */
#include "kro_codegen/exchange/widths.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "log_capture.hpp"

namespace kro_codegen::exchange {
namespace {

namespace testing_support = kro_runtime::testing_support;
using kro_exchange::ExchangeError;

constexpr ExchangeItemWidth W32 = ExchangeItemWidth::Word32;
// Both addresses are multiples of 8; a case adds 4 to one of them to make it aligned to 4 but not
// to 8.
constexpr std::uint32_t kSource = 0x10000;
constexpr std::uint32_t kLanding = 0x60000;

// On failure this records the error and returns an empty list instead of reading a result that is
// not there. Phase 3 is also the number that the log line below has to show.
std::vector<PendingTransfer> pending(std::uint16_t tile_count,
                                     std::vector<ExchangeScheduleTransfer> transfers) {
  auto converted = pending_from_problem({3, std::move(transfers)}, tile_count);
  EXPECT_TRUE(converted) << converted.error().display();
  return converted ? *converted : std::vector<PendingTransfer>{};
}

// The result is dereferenced without a check, so the tile count must be one that builds a
// topology. The odd count 7 does; only the lookup of its last tile fails later.
kro_exchange::Topology topology(std::uint16_t tile_count) { return *phase_topology(tile_count); }

// Logical tiles 2k and 2k + 1 form physical pair k; below tile 46 the pair keys ascend with k.
struct AlternativeCase {
  const char* name;
  ExchangeScheduleTransfer transfer;
  std::optional<std::vector<std::uint16_t>> paired_destinations;  // nothing: no alternative
};

// Of the word counts, 126 is even and 129 is above 128, yet both are refused, so neither property
// is enough alone. The destinations must split into whole pairs, each at one 8-aligned address,
// and one bad pair refuses the whole transfer. Pairs are sorted by key but keep their inner order:
// 15, 6, 7, 14 becomes 6, 7, 15, 14, since pair 3 goes before pair 7 and 15 came before 14.
const AlternativeCase kAlternativeCases[] = {
    {"128 words from an 8-aligned address",
     {0, {kSource}, {{2, kLanding}, {3, kLanding}}, 128, W32},
     std::vector<std::uint16_t>{2, 3}},
    {"127 words", {0, {kSource}, {{2, kLanding}, {3, kLanding}}, 127, W32}, std::nullopt},
    {"129 words", {0, {kSource}, {{2, kLanding}, {3, kLanding}}, 129, W32}, std::nullopt},
    {"126 words", {0, {kSource}, {{2, kLanding}, {3, kLanding}}, 126, W32}, std::nullopt},
    {"source 4- but not 8-aligned",
     {0, {kSource + 4}, {{2, kLanding}, {3, kLanding}}, 128, W32},
     std::nullopt},
    {"later Repeat source 4- but not 8-aligned",
     {0, {kSource, 0x14004}, {{2, kLanding}, {3, kLanding}}, 128, W32},
     std::nullopt},
    {"every Repeat source 8-aligned",
     {0, {kSource, 0x14000}, {{2, kLanding}, {3, kLanding}}, 128, W32},
     std::vector<std::uint16_t>{2, 3}},
    {"one destination", {0, {kSource}, {{2, kLanding}}, 128, W32}, std::nullopt},
    {"a pair at two addresses",
     {0, {kSource}, {{2, kLanding}, {3, kLanding + 8}}, 128, W32},
     std::nullopt},
    {"a pair at one 4-aligned address",
     {0, {kSource}, {{2, kLanding + 4}, {3, kLanding + 4}}, 128, W32},
     std::nullopt},
    {"tiles of two different pairs",
     {0, {kSource}, {{2, kLanding}, {4, kLanding}}, 128, W32},
     std::nullopt},
    {"a pair and a lone tile",
     {0, {kSource}, {{2, kLanding}, {3, kLanding}, {4, kLanding}}, 128, W32},
     std::nullopt},
    // Loopback to the source itself needs two Repeat sources away from the landing element.
    {"the source's own pair",
     {0, {kSource, 0x14000}, {{0, kLanding}, {1, kLanding}}, 128, W32},
     std::nullopt},
    {"the source's own pair, partner first",
     {0, {kSource, 0x14000}, {{1, kLanding}, {0, kLanding}}, 128, W32},
     std::nullopt},
    {"the source's own pair beside a good pair",
     {0,
      {kSource, 0x14000},
      {{2, kLanding}, {3, kLanding}, {0, kLanding}, {1, kLanding}},
      128,
      W32},
     std::nullopt},
    {"pair 7 tile b, pair 3 tile a, pair 3 tile b, pair 7 tile a",
     {0, {kSource}, {{15, kLanding}, {6, kLanding}, {7, kLanding}, {14, kLanding}}, 128, W32},
     std::vector<std::uint16_t>{6, 7, 15, 14}},
    {"a pair listed b before a, from an odd source",
     {5, {kSource}, {{9, kLanding}, {8, kLanding}}, 256, W32},
     std::vector<std::uint16_t>{9, 8}},
};

// All cases go into one call, so each alternative must also land at its transfer's index.
TEST(PairedTransferAlternatives, PairsOnlyWholeAlignedDestinationPairsInKeyOrder) {
  std::vector<ExchangeScheduleTransfer> transfers;
  for (const AlternativeCase& c : kAlternativeCases) transfers.push_back(c.transfer);
  // 16 tiles cover the highest tile in the table, 15. The sizes are asserted first because cases,
  // list and alternatives are matched by index below.
  const std::vector<PendingTransfer> list = pending(16, transfers);
  ASSERT_EQ(list.size(), std::size(kAlternativeCases));

  const auto alternatives = paired_transfer_alternatives(list, topology(16), 16);
  ASSERT_TRUE(alternatives) << alternatives.error().display();
  ASSERT_EQ(alternatives->size(), list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const AlternativeCase& c = kAlternativeCases[i];
    const std::optional<PendingTransfer>& alternative = (*alternatives)[i];
    // This has to be an assertion that stops the test: past it both optionals are set or both are
    // empty, so the expected destinations can be read once the alternative is known to exist.
    ASSERT_EQ(alternative.has_value(), c.paired_destinations.has_value()) << c.name;
    if (!alternative) continue;
    // Everything but the width, the partner and the destination order stays as it was.
    PendingTransfer expected = list[i];
    expected.width = ExchangeItemWidth::Paired64;
    // The partner is the other tile of the source's pair: source 0 gives 1, source 5 gives 4.
    expected.partner = static_cast<std::uint16_t>(list[i].source ^ 1);
    expected.destinations.clear();
    for (const std::uint16_t tile : *c.paired_destinations) {
      expected.destinations.push_back({tile, kLanding});
    }
    EXPECT_EQ(*alternative, expected) << c.name;
  }
}

TEST(PairedTransferAlternatives, AlreadyPairedTransfersGetNone) {
  const auto list = pending(
      16, {{0, {kSource}, {{2, kLanding}, {3, kLanding}}, 256, ExchangeItemWidth::Paired64}});
  const auto alternatives = paired_transfer_alternatives(list, topology(16), 16);
  ASSERT_TRUE(alternatives);
  // The result keeps one entry per transfer, empty here, rather than leaving the transfer out.
  EXPECT_EQ(*alternatives, std::vector<std::optional<PendingTransfer>>{std::nullopt});
}

// Only a transfer that could otherwise be paired looks its tiles up; a failed lookup fails the
// whole call, whatever the other transfers are.
TEST(PairedTransferAlternatives, FailedTopologyLookupsFailTheWholeCall) {
  const ExchangeScheduleTransfer good = {0, {kSource}, {{2, kLanding}, {3, kLanding}}, 128, W32};
  // With 16 tiles for the list and 8 for the topology, destination tile 12 is accepted when the
  // list is built and fails only in the later lookup. With 7 for both, tile 6 would pair with tile
  // 7, which does not exist.
  struct Case {
    const char* name;
    std::uint16_t pending_tiles;   // tile count the transfers are checked against
    std::uint16_t topology_tiles;  // tiles of the phase topology
    ExchangeScheduleTransfer transfer;
    std::optional<ExchangeError> error;
  } cases[] = {
      {"last tile of an odd tile count",
       7,
       7,
       {6, {kSource}, {{2, kLanding}, {3, kLanding}}, 128, W32},
       ExchangeError::tile(6)},
      {"last tile of an odd tile count, too short to pair",
       7,
       7,
       {6, {kSource}, {{2, kLanding}, {3, kLanding}}, 127, W32},
       std::nullopt},
      {"destination outside the topology",
       16,
       8,
       {0, {kSource}, {{2, kLanding}, {3, kLanding}, {12, kLanding}, {13, kLanding}}, 128, W32},
       ExchangeError::tile(12)},
      {"destination outside the topology, unaligned source",
       16,
       8,
       {0, {kSource + 4}, {{2, kLanding}, {3, kLanding}, {12, kLanding}, {13, kLanding}}, 128, W32},
       std::nullopt},
  };
  for (const Case& c : cases) {
    // The good transfer comes first and could be paired by itself, yet a failed lookup for the
    // second one must still turn the whole result into an error.
    const auto list = pending(c.pending_tiles, {good, c.transfer});
    const auto alternatives =
        paired_transfer_alternatives(list, topology(c.topology_tiles), c.topology_tiles);
    if (c.error) {
      ASSERT_FALSE(alternatives) << c.name;
      EXPECT_EQ(alternatives.error(), ExchangeLoweringError(*c.error)) << c.name;
    } else {
      ASSERT_TRUE(alternatives) << c.name << ": " << alternatives.error().display();
      // The same bad tiles do not matter if the word count or alignment has already ruled pairing
      // out: the good transfer keeps its alternative and the other gets none.
      EXPECT_TRUE((*alternatives)[0].has_value()) << c.name;
      EXPECT_FALSE((*alternatives)[1].has_value()) << c.name;
    }
  }
  // select_transfer_widths hands the same error on.
  const auto list = pending(7, {good, cases[0].transfer});
  const auto selected = select_transfer_widths(3, topology(7), list, 7);
  ASSERT_FALSE(selected);
  EXPECT_EQ(selected.error().display(), "logical tile 6 is out of range");
}

// Lines of the width-selection target itself (not its submodules).
std::vector<std::string> width_selection_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> selected;
  for (const std::string& line : lines) {
    // The leading space and the single colon followed by a space match the target exactly: a line
    // from a submodule has a double colon there and is left out.
    if (line.find(" kro_codegen::exchange: ") != std::string::npos) selected.push_back(line);
  }
  return selected;
}

std::vector<ExchangeItemWidth> widths_of(const std::vector<PendingTransfer>& transfers) {
  std::vector<ExchangeItemWidth> widths;
  for (const PendingTransfer& t : transfers) widths.push_back(t.width);
  return widths;
}

// Failures of one selection against the ordinary and the paired list optimised on their own.
std::vector<std::string> compare_selection(const std::vector<PendingTransfer>& ordinary,
                                           const std::vector<PendingTransfer>& paired,
                                           const OptimizedPending& chosen,
                                           const std::vector<std::string>& lines,
                                           std::size_t candidates, bool expect_paired) {
  // Failures are returned as messages instead of raised as test assertions, because the callers
  // run in a child process and hand them to finish_child.
  std::vector<std::string> failures;
  const kro_exchange::Topology phase = topology(16);
  const auto ordinary_run = optimize_owned_pending(phase, ordinary, 16);
  const auto paired_run = optimize_owned_pending(phase, paired, 16);
  if (!ordinary_run || !paired_run) return {"a candidate list failed on its own"};
  const std::uint32_t ordinary_horizon = ordinary_run->scheduled.schedule.event_cycles;
  const std::uint32_t paired_horizon = paired_run->scheduled.schedule.event_cycles;
  // First checks the fixture itself: the strict comparison treats equal horizons as a win for the
  // ordinary list, and a mismatch means that the transfers no longer produce the situation the
  // test is about.
  if ((paired_horizon < ordinary_horizon) != expect_paired) {
    failures.push_back(
        fmt::format("fixture: ordinary {} paired {}", ordinary_horizon, paired_horizon));
  }
  const OptimizedPending& expected = expect_paired ? *paired_run : *ordinary_run;
  if (chosen.transfers != expected.transfers) failures.push_back("chosen transfers differ");
  if (chosen.scheduled.schedule.order != expected.scheduled.schedule.order ||
      chosen.scheduled.schedule.event_cycles != expected.scheduled.schedule.event_cycles) {
    failures.push_back("chosen schedule differs");
  }
  // Only the end of the line is compared, so whatever the logger puts in front does not matter.
  // The candidates value is the number of transfers with an alternative, not the number of lists
  // compared.
  const std::string suffix = fmt::format(
      " INFO kro_codegen::exchange: compared ordinary and paired exchange schedules phase=3 "
      "candidates={} ordinary_horizon={} paired_horizon={} use_paired={}",
      candidates, ordinary_horizon, paired_horizon, expect_paired);
  const auto selection = width_selection_lines(lines);
  if (selection.size() != 1 || !selection[0].ends_with(suffix)) {
    failures.push_back(fmt::format("expected one line ending in '{}', got {}", suffix,
                                   fmt::join(selection, " | ")));
  }
  return failures;
}

TEST(SelectTransferWidths, WithoutPairableTransfersOptimisesOnceAndLogsNothing) {
  const auto child = [] {
    // Each transfer misses a condition: a word count that is odd and too short, a single
    // destination, and a source aligned only to 4.
    const auto list = pending(16, {{0, {kSource}, {{2, kLanding}, {3, kLanding}}, 127, W32},
                                   {2, {kSource}, {{5, kLanding}}, 256, W32},
                                   {4, {kSource + 4}, {{6, kLanding}, {7, kLanding}}, 200, W32}});
    std::optional<LoweringResult<OptimizedPending>> chosen;
    // The debug filter is wider than the info filter of the other tests, so silence here also
    // rules out a message below info.
    const auto lines = testing_support::capture_log_lines(
        "kro_codegen=debug", [&] { chosen = select_transfer_widths(3, topology(16), list, 16); });
    std::vector<std::string> failures;
    const auto direct = optimize_owned_pending(topology(16), list, 16);
    if (!*chosen || !direct) {
      failures.push_back("a run failed");
    } else if ((*chosen)->transfers != list ||
               (*chosen)->scheduled.schedule.order != direct->scheduled.schedule.order ||
               (*chosen)->scheduled.initial_horizon != direct->scheduled.initial_horizon ||
               (*chosen)->scheduled.schedule.event_cycles !=
                   direct->scheduled.schedule.event_cycles) {
      failures.push_back("the selection is not the plain optimisation of the list");
    }
    for (const std::string& line : width_selection_lines(lines)) failures.push_back(line);
    testing_support::finish_child(failures);
  };
  // EXPECT_EXIT runs the child in a separate process, which keeps the log capture out of this one.
  // finish_child has to end that process, since the check fails if the call returns.
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

// The long unpairable transfer on tiles 4 -> 5 sets the horizon either way, so both candidate
// lists end at the same cycle and the ordinary one is kept.
TEST(SelectTransferWidths, EqualHorizonsKeepTheOrdinaryTransfers) {
  const auto child = [] {
    // Transfer 0 can be paired, so the comparison does take place. The 4000 words of transfer 1
    // have one destination and a source aligned only to 4, so it stays Word32 in both lists.
    const std::vector<PendingTransfer> ordinary =
        pending(16, {{0, {kSource}, {{2, kLanding}, {3, kLanding}}, 256, W32},
                     {4, {kSource + 4}, {{5, kLanding}}, 4000, W32}});
    std::vector<PendingTransfer> paired = ordinary;
    paired[0] = *(*paired_transfer_alternatives(ordinary, topology(16), 16))[0];
    std::optional<LoweringResult<OptimizedPending>> chosen;
    const auto lines = testing_support::capture_log_lines("kro_codegen::exchange=info", [&] {
      chosen = select_transfer_widths(3, topology(16), ordinary, 16);
    });
    std::vector<std::string> failures;
    if (!*chosen) {
      failures.push_back((*chosen).error().display());
    } else {
      // One transfer has an alternative, hence 1 candidate; the last argument is false because a
      // tie is not a win for the paired list.
      failures = compare_selection(ordinary, paired, **chosen, lines, 1, false);
      if (widths_of((*chosen)->transfers) != std::vector{W32, W32}) failures.push_back("widths");
    }
    testing_support::finish_child(failures);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

// Half as many items on the wire: a long pairable multicast is shorter paired, and then every
// pairable transfer goes paired while the others stay as they are.
TEST(SelectTransferWidths, ShorterPairedScheduleTakesEveryAlternative) {
  const auto child = [] {
    // Transfer 0 is the long one: paired, its 4096 words need 2048 items. Transfer 1 has 100 words
    // and one destination, so it cannot be paired.
    const std::vector<PendingTransfer> ordinary =
        pending(16, {{0, {kSource}, {{2, kLanding}, {3, kLanding}}, 4096, W32},
                     {4, {kSource}, {{5, kLanding}}, 100, W32},
                     {8, {kSource}, {{10, kLanding}, {11, kLanding}}, 256, W32}});
    const auto alternatives = *paired_transfer_alternatives(ordinary, topology(16), 16);
    // alternatives[1] is empty, so the ordinary transfer takes its place and the list keeps its
    // order.
    const std::vector<PendingTransfer> paired = {*alternatives[0], ordinary[1], *alternatives[2]};
    std::optional<LoweringResult<OptimizedPending>> chosen;
    const auto lines = testing_support::capture_log_lines("kro_codegen::exchange=info", [&] {
      chosen = select_transfer_widths(3, topology(16), ordinary, 16);
    });
    std::vector<std::string> failures;
    if (!*chosen) {
      failures.push_back((*chosen).error().display());
    } else {
      failures = compare_selection(ordinary, paired, **chosen, lines, 2, true);
      if (widths_of((*chosen)->transfers) !=
          std::vector{ExchangeItemWidth::Paired64, W32, ExchangeItemWidth::Paired64}) {
        failures.push_back("widths");
      }
    }
    testing_support::finish_child(failures);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kro_codegen::exchange
