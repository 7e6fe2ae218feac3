// The --timeline file: parsed back, it must show every activity of the scheduled phases once, on
// the right tile track with the right cycles, arrows from each send to each of its receives, and
// the phase's bounds.
#include "export/timeline_writer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "kro_codegen/exchange/optimize.hpp"
#include "kro_codegen/exchange/validate.hpp"
#include "kro_codegen/exchange/workload.hpp"
#include "program_runner.hpp"

namespace {

using namespace kro_codegen::exchange;
using exchange_schedule_bench::TimelineWriter;

constexpr std::uint16_t kTiles = 96;

// The writer and the peer checks need both halves: an activity in `run` names its transfer by
// number, which is the index into `problem.transfers`.
struct ScheduledPhase {
  ExchangeScheduleProblem problem;
  PhysicalExchangePhase run;
};

// Two generated phases: one with multicasts, paired transfers (PartnerBusy) and memory reuse,
// one of neighbour exchanges.
const std::vector<ScheduledPhase>& phases() {
  // The static is initialised on the first call, so both phases are generated and scheduled once
  // and shared by all tests here. Their numbers, 40 and 7, differ from their positions, which
  // keeps phase numbers and process ids from being confused unnoticed.
  static const std::vector<ScheduledPhase> scheduled = [] {
    std::vector<ScheduledPhase> out;
    for (const workload::WorkloadParameters& parameters :
         {workload::WorkloadParameters{.pattern = workload::Pattern::RandomMixed,
         .tile_count = kTiles,
         .transfer_count = 120,
         .phase = 40,
         .seed = 3},
          workload::WorkloadParameters{.pattern = workload::Pattern::Halo,
          .tile_count = kTiles,
          .grid_width = 8,
          .grid_height = 6,
          .phase = 7,
          .seed = 3}}) {
      ExchangeScheduleProblem problem = workload::generate(parameters);
      auto run = schedule_exchange_problem(kTiles, problem);
      EXPECT_TRUE(run.has_value()) << run.error().display();
      // Validating the fixture first means that a later mismatch points to the timeline and not to
      // a bad schedule.
      EXPECT_TRUE(validate_exchange_schedule(kTiles, problem, *run).has_value());
      out.push_back({std::move(problem), std::move(*run)});
    }
    return out;
  }();
  return scheduled;
}

// The timeline of both phases, parsed.
class Timeline : public ::testing::Test {
 protected:
  // The file is written once for the suite, in the order create, add_phase for each phase, finish,
  // publish. Its text is copied to `text_` because the scratch directory object goes out of scope
  // at the end of this function. The \xff in the snapshot name is there for the metadata test.
  static void SetUpTestSuite() {
    program_test::ScratchDir scratch;
    const std::string path = scratch.path("timeline.json");
    auto writer = TimelineWriter::create(path, "snap\xff.json");
    ASSERT_TRUE(writer.has_value());
    for (const ScheduledPhase& phase : phases()) writer->add_phase(phase.problem, phase.run);
    ASSERT_TRUE(writer->finish().has_value());
    ASSERT_TRUE(writer->publish().has_value());
    text_ = new std::string(program_test::slurp(path));
  }
  static void TearDownTestSuite() {
    delete text_;
    text_ = nullptr;
  }

  // Each test has its own fixture object, so the shared text is parsed again for each one. Events
  // are then sorted by their "ph" letter in the trace event format: M for metadata, X for slices,
  // s and f for the two ends of an arrow, i for markers.
  void SetUp() override {
    document_.Parse(text_->data(), text_->size());
    ASSERT_FALSE(document_.HasParseError()) << document_.GetErrorOffset();
    ASSERT_TRUE(document_.IsObject());
    ASSERT_TRUE(document_["traceEvents"].IsArray());
    for (const auto& event : document_["traceEvents"].GetArray()) {
      const std::string ph = event["ph"].GetString();
      const std::uint64_t pid = event["pid"].GetUint64();
      const std::uint64_t tid = event["tid"].GetUint64();
      const std::string name = event["name"].GetString();
      if (ph == "M" && name == "thread_name")
        track_names_[{pid, tid}] = event["args"]["name"].GetString();
      if (ph == "M" && name == "process_name")
        process_names_[pid] = event["args"]["name"].GetString();
      if (ph == "M" && name == "thread_sort_index") {
        thread_sort_[{pid, tid}] = event["args"]["sort_index"].GetUint64();
      }
      if (ph == "X") slices_.push_back(&event);
      if (ph == "s") flow_starts_.push_back(&event);
      if (ph == "f") flow_ends_.push_back(&event);
      if (ph == "i") markers_.push_back(&event);
    }
  }

  // A track without a name gives an empty string, which matches no expected "tile N send" or "tile
  // N receive" and so fails the comparison.
  std::string track_of(const rapidjson::Value& event) const {
    const auto found = track_names_.find({event["pid"].GetUint64(), event["tid"].GetUint64()});
    return found == track_names_.end() ? "" : found->second;
  }

  static std::string* text_;
  rapidjson::Document document_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> track_names_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> thread_sort_;
  std::map<std::uint64_t, std::string> process_names_;
  // These point into `document_`, so they stay valid only while it is neither changed nor parsed
  // again.
  std::vector<const rapidjson::Value*> slices_, flow_starts_, flow_ends_, markers_;
};

std::string* Timeline::text_ = nullptr;

// pid, track, name, ts, dur, transfer, words, address, memory end
using SliceKey = std::tuple<std::uint64_t, std::string, std::string, std::uint64_t, std::uint64_t,
                            std::uint32_t, std::uint32_t, std::string, std::uint32_t>;

// The expected list comes from the schedule and the written one from the file, with each activity
// reduced to a comparable tuple.
TEST_F(Timeline, EveryActivityIsOneSliceOnItsTilesTrack) {
  std::vector<SliceKey> expected;
  bool saw_partner_busy = false;
  for (std::size_t p = 0; p < phases().size(); ++p) {
    const PhysicalExchangePhase& run = phases()[p].run;
    for (std::size_t tile = 0; tile < run.activities.size(); ++tile) {
      for (const ExchangeActivity& a : run.activities[tile]) {
        saw_partner_busy |= a.kind == ExchangeActivityKind::PartnerBusy;
        // PartnerBusy activities belong on the send track; only receives go on the other one.
        const bool receive = a.kind == ExchangeActivityKind::Receive;
        // Process ids start at 1 in the order the phases were added, hence `p + 1`. The slice
        // length is the difference of the cycles, so 140..156 becomes ts 140 and dur 16.
        expected.emplace_back(p + 1, fmt::format("tile {} {}", tile, receive ? "receive" : "send"),
                              fmt::format("{} {}", activity_kind_name(a.kind), a.transfer), a.start,
                              a.end - a.start, a.transfer, a.words,
                              fmt::format("0x{:x}", a.address), a.memory_end);
      }
    }
  }
  ASSERT_TRUE(saw_partner_busy) << "the fixture must cover paired sends";

  std::vector<SliceKey> written;
  for (const rapidjson::Value* slice : slices_) {
    const auto& args = (*slice)["args"];
    written.emplace_back(
        (*slice)["pid"].GetUint64(), track_of(*slice), (*slice)["name"].GetString(),
        (*slice)["ts"].GetUint64(), (*slice)["dur"].GetUint64(), args["transfer"].GetUint(),
        args["words"].GetUint(), args["address"].GetString(), args["memoryEnd"].GetUint());
  }
  // Sorting both lists makes the order in the file irrelevant but keeps duplicates, so a slice
  // written twice still fails.
  std::ranges::sort(expected);
  std::ranges::sort(written);
  EXPECT_EQ(written, expected);
}

TEST_F(Timeline, SlicesNameTheirPeers) {
  for (const rapidjson::Value* slice : slices_) {
    const std::uint64_t pid = (*slice)["pid"].GetUint64();
    const auto& args = (*slice)["args"];
    const ScheduledPhase& phase = phases()[pid - 1];
    const ExchangeScheduleTransfer& transfer =
        phase.problem.transfers.at(args["transfer"].GetUint());
    // Four letters are enough to tell the kinds apart: "Send 12" gives "Send", "Receive 12" gives
    // "Rece" and "PartnerBusy 12" gives "Part".
    const std::string kind = std::string((*slice)["name"].GetString()).substr(0, 4);
    const bool paired = transfer.width == ExchangeItemWidth::Paired64;
    if (kind == "Send") {
      std::vector<std::uint32_t> tiles;
      std::vector<std::string> addresses;
      for (const auto& tile : args["destinations"].GetArray()) tiles.push_back(tile.GetUint());
      for (const auto& a : args["destinationAddresses"].GetArray())
        addresses.push_back(a.GetString());
      ASSERT_EQ(tiles.size(), transfer.destinations.size());
      for (std::size_t d = 0; d < tiles.size(); ++d) {
        // Destinations are compared by position, so they must be written in the order the problem
        // lists them.
        EXPECT_EQ(tiles[d], transfer.destinations[d].tile);
        EXPECT_EQ(addresses[d], fmt::format("0x{:x}", transfer.destinations[d].address));
      }
    } else {
      EXPECT_EQ(args["source"].GetUint(), transfer.source);
    }
    if (kind == "Rece") {
      EXPECT_EQ(args["sourceAddress"].GetString(),
                fmt::format("0x{:x}", transfer.source_addresses.front()));
    }
    if (kind != "Part") {
      // The partner is the tile that holds the transfer's PartnerBusy activity.
      ASSERT_EQ(args.HasMember("partner"), paired);
      if (paired) {
        const std::string busy = fmt::format("PartnerBusy {}", args["transfer"].GetUint());
        // The process id is part of the match because transfer numbers are only indices within one
        // phase. Comparing the whole name keeps "PartnerBusy 1" from matching "PartnerBusy 12".
        const auto holder = std::ranges::find_if(slices_, [&](const rapidjson::Value* other) {
          return (*other)["pid"].GetUint64() == pid && busy == (*other)["name"].GetString();
        });
        ASSERT_NE(holder, slices_.end());
        EXPECT_EQ(track_of(**holder), fmt::format("tile {} send", args["partner"].GetInt()));
      }
    }
  }
}

TEST_F(Timeline, SlicesOfOneTrackDoNotOverlap) {
  std::map<std::pair<std::uint64_t, std::uint64_t>,
           std::vector<std::pair<std::uint64_t, std::uint64_t>>>
      tracks;
  for (const rapidjson::Value* slice : slices_) {
    const std::uint64_t ts = (*slice)["ts"].GetUint64();
    tracks[{(*slice)["pid"].GetUint64(), (*slice)["tid"].GetUint64()}].emplace_back(
        ts, ts + (*slice)["dur"].GetUint64());
  }
  for (auto& [track, intervals] : tracks) {
    std::ranges::sort(intervals);
    // Once sorted by start, checking neighbours is enough to rule out any overlap. Touching is
    // allowed, as the end cycle is exclusive: 0..10 followed by 10..20 passes.
    for (std::size_t i = 1; i < intervals.size(); ++i) {
      EXPECT_LE(intervals[i - 1].second, intervals[i].first) << track_names_[track];
    }
  }
}

// The slice of `track` around `ts`, if exactly one holds it strictly inside.
const rapidjson::Value* enclosing(const std::vector<const rapidjson::Value*>& slices,
                                  std::uint64_t pid, std::uint64_t tid, double ts) {
  const rapidjson::Value* found = nullptr;
  for (const rapidjson::Value* slice : slices) {
    // Times are read as doubles because an arrow's end may lie between two whole cycles.
    const double start = (*slice)["ts"].GetDouble();
    const double end = start + (*slice)["dur"].GetDouble();
    if ((*slice)["pid"].GetUint64() != pid || (*slice)["tid"].GetUint64() != tid) continue;
    // With strict bounds, a time where two slices touch belongs to neither: for 10..20, 15 matches
    // but 10 and 20 do not. A slice of length zero can never match.
    if (start < ts && ts < end) {
      // A second match makes the answer ambiguous, so the caller gets null and its ASSERT fails.
      if (found != nullptr) return nullptr;
      found = slice;
    }
  }
  return found;
}

TEST_F(Timeline, FlowsJoinEachSendToEveryReceiveOfItsTransfer) {
  std::map<std::uint64_t, const rapidjson::Value*> ends;
  for (const rapidjson::Value* end : flow_ends_) {
    EXPECT_TRUE(ends.emplace((*end)["id"].GetUint64(), end).second) << "flow ids are unique";
    // "e" ties the arrow's head to the slice around it; by default the format ties it to the next
    // slice on the track.
    EXPECT_STREQ((*end)["bp"].GetString(), "e");
  }
  ASSERT_EQ(flow_starts_.size(), flow_ends_.size());

  // (pid, transfer) -> receiving tiles reached by arrows
  std::map<std::pair<std::uint64_t, std::uint32_t>, std::multiset<std::string>> reached;
  // Each start is paired with its end by id, and both are then traced back to the slices that
  // enclose them. The slice names must agree with the arrow's own transfer number.
  for (const rapidjson::Value* start : flow_starts_) {
    const auto end = ends.find((*start)["id"].GetUint64());
    ASSERT_NE(end, ends.end());
    const rapidjson::Value& f = *end->second;
    EXPECT_STREQ((*start)["name"].GetString(), f["name"].GetString());
    EXPECT_EQ((*start)["pid"].GetUint64(), f["pid"].GetUint64());
    EXPECT_LE((*start)["ts"].GetDouble(), f["ts"].GetDouble());

    const std::uint64_t pid = (*start)["pid"].GetUint64();
    const rapidjson::Value* send =
        enclosing(slices_, pid, (*start)["tid"].GetUint64(), (*start)["ts"].GetDouble());
    const rapidjson::Value* receive =
        enclosing(slices_, pid, f["tid"].GetUint64(), f["ts"].GetDouble());
    // Both pointers must be checked before the lines below dereference them.
    ASSERT_NE(send, nullptr);
    ASSERT_NE(receive, nullptr);
    const std::uint32_t transfer = (*send)["args"]["transfer"].GetUint();
    EXPECT_EQ((*send)["name"].GetString(), fmt::format("Send {}", transfer));
    EXPECT_EQ((*receive)["name"].GetString(), fmt::format("Receive {}", transfer));
    EXPECT_EQ((*start)["name"].GetString(), fmt::format("transfer {}", transfer));
    // A multiset keeps repeated arrows to one tile visible, which a plain set would hide.
    reached[{pid, transfer}].insert(track_of(*receive));
  }

  // The expected side is built from the schedule alone. A send with three receivers needs three
  // arrows, so a missing arrow, a doubled one or one to the wrong tile makes the two maps differ.
  std::map<std::pair<std::uint64_t, std::uint32_t>, std::multiset<std::string>> receivers;
  for (std::size_t p = 0; p < phases().size(); ++p) {
    const PhysicalExchangePhase& run = phases()[p].run;
    for (std::size_t tile = 0; tile < run.activities.size(); ++tile) {
      for (const ExchangeActivity& a : run.activities[tile]) {
        if (a.kind == ExchangeActivityKind::Receive) {
          receivers[{p + 1, a.transfer}].insert(fmt::format("tile {} receive", tile));
        }
      }
    }
  }
  EXPECT_EQ(reached, receivers);
}

TEST_F(Timeline, PhasesAreProcessesWithTheirBoundsAndTilesInOrder) {
  ASSERT_EQ(process_names_.size(), phases().size());
  for (std::size_t p = 0; p < phases().size(); ++p) {
    const PhysicalExchangePhase& run = phases()[p].run;
    // The displayed name uses the phase's own number, while the process id is only its position
    // plus one.
    EXPECT_EQ(process_names_[p + 1], fmt::format("phase {}", run.phase));

    std::map<std::string, const rapidjson::Value*> marks;
    for (const rapidjson::Value* marker : markers_) {
      if ((*marker)["pid"].GetUint64() == p + 1) marks[(*marker)["name"].GetString()] = marker;
    }
    // This has to stop the test on failure: `marks[...]` below would insert a null pointer for a
    // missing name and then dereference it.
    ASSERT_EQ(marks.size(), 3u);
    EXPECT_EQ((*marks["horizon"])["ts"].GetUint(), run.horizon);
    // Scope "p" draws the marker across the whole process instead of a single track.
    EXPECT_STREQ((*marks["horizon"])["s"].GetString(), "p");
    EXPECT_EQ((*marks["endpoint lower bound"])["ts"].GetUint(), run.endpoint_lower_bound);
    EXPECT_EQ((*marks["initial horizon"])["ts"].GetUint(), run.initial_horizon);
    std::vector<std::uint32_t> critical;
    for (const auto& tile : (*marks["horizon"])["args"]["criticalTiles"].GetArray()) {
      critical.push_back(tile.GetUint());
      EXPECT_EQ(run.tile_horizons.at(tile.GetUint()), run.horizon);
    }
    EXPECT_FALSE(critical.empty());
    // Each listed tile was shown above to end at the horizon; the count now shows whether any is
    // left out. With tile horizons 20, 31, 31 and a horizon of 31, the list must hold two tiles.
    EXPECT_EQ(static_cast<std::size_t>(std::ranges::count(run.tile_horizons, run.horizon)),
              critical.size());
  }
  // Tracks sort by tile number, the send track first.
  for (const auto& [track, name] : track_names_) {
    unsigned tile = 0;
    char side[16] = {};
    // The width 15 leaves room for the terminating zero in `side`. A result of 2 means that both
    // the number and the side were read.
    ASSERT_EQ(std::sscanf(name.c_str(), "tile %u %15s", &tile, side), 2) << name;
    // Doubling the tile number leaves a slot for each side: tile 5 sends on 10 and receives on 11.
    EXPECT_EQ(thread_sort_.at(track), 2u * tile + (std::string(side) == "receive" ? 1 : 0));
  }
}

TEST_F(Timeline, MetadataNamesTheToolTheSnapshotAndTheTimeUnit) {
  const auto& other = document_["otherData"];
  EXPECT_STREQ(other["tool"].GetString(), "kro-tests");
  EXPECT_STREQ(other["version"].GetString(), "0.1.0");
  // A byte that is not UTF-8 cannot go into a JSON string as it is.
  EXPECT_STREQ(other["snapshot"].GetString(), "snap\xef\xbf\xbd.json");
  // Only this phrase is searched for, so the text around it may change freely.
  EXPECT_NE(std::string(other["timeUnit"].GetString()).find("1 cycle is shown as 1 microsecond"),
            std::string::npos);
}

TEST(TimelineFile, AppearsOnlyWhenCommitted) {
  program_test::ScratchDir scratch;
  const std::string path = scratch.path("timeline.json");
  {
    auto writer = TimelineWriter::create(path, "s.json");
    ASSERT_TRUE(writer.has_value());
    // A phase is added first so that the writer is dropped with content in hand, not merely after
    // being opened.
    writer->add_phase(phases()[1].problem, phases()[1].run);
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  // The writer was destroyed at the end of the block without finish or publish. The whole
  // directory is checked, so a leftover temporary file would fail the test as well.
  EXPECT_TRUE(std::filesystem::is_empty(scratch.dir())) << "a dropped writer leaves nothing";
}

}  // namespace
