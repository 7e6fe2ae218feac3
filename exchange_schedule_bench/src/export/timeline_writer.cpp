/*
 * Streams the exchange activities of each phase as a JSON trace for timeline viewers. `create`
 * writes the head and leaves the event array open, each added phase appends its events at once,
 * and `finish` closes the array, so no phase may follow it; `publish` comes last. A phase becomes
 * one process with a send and a receive track per active tile, and arrows join sends to receives
 * and the steps of the critical chain. The process and flow counters live in the shared state,
 * which keeps ids unique across phases.
 */
#include "export/timeline_writer.hpp"

#include <fmt/format.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cli/arguments.hpp"
#include "export/output_file_error.hpp"
#include "kro_runtime/output_stream.hpp"
#include "report/lossy_utf8.hpp"

namespace exchange_schedule_bench {

using kro_codegen::exchange::ExchangeActivity;
using kro_codegen::exchange::ExchangeActivityKind;
using kro_codegen::exchange::ExchangeScheduleProblem;
using kro_codegen::exchange::ExchangeScheduleTransfer;
using kro_codegen::exchange::PhysicalExchangePhase;
using kro_runtime::OutputStream;
using JsonWriter = rapidjson::Writer<OutputStream>;

// Lives on the heap because `writer` keeps the address of `file`: moving a TimelineWriter moves
// only the pointer, and both members stay where they are.
struct TimelineWriter::State {
  explicit State(OutputStream output) : file(std::move(output)), writer(file) {}

  // Declared before `writer`, since members are initialised in this order and the writer is built
  // on it.
  OutputStream file;
  JsonWriter writer;
  // Phases written so far, a best schedule counting as one of its own; gives each its sort index
  // and process id.
  std::uint32_t processes = 0;
  // Runs on from phase to phase without a reset, since two arrows with the same id could be joined
  // by a viewer.
  std::uint64_t next_flow = 1;
};

namespace {

// Thread ids are unique in the whole file (some viewers key threads by id alone): phase process
// p owns p * 4096 and above, which leaves room for two tracks of each of the card's 1472 tiles.
constexpr std::uint64_t kThreadsPerProcess = 4096;

// The trace format counts in microseconds, so the file itself tells the reader that cycles are
// meant.
constexpr const char* kTimeUnitNote =
    "1 cycle is shown as 1 microsecond: ts and dur are exchange cycles counted from the "
    "phase-entry synchronisation";

// The ids of one phase's process and of its tracks.
struct Tracks {
  std::uint64_t pid = 0;

  // The first id of the range carries the process's own metadata and markers; the tile tracks
  // start one above it.
  std::uint64_t process_tid() const { return pid * kThreadsPerProcess; }
  // Process 1 and tile 3 give 4096 + 6 + 1 = 4103 for sends and 4104 for receives. Tile 1471
  // reaches offset 2944, well below the 4096 at which the next process begins.
  std::uint64_t send_tid(std::uint16_t tile) const { return process_tid() + 2 * tile + 1u; }
  std::uint64_t receive_tid(std::uint16_t tile) const { return process_tid() + 2 * tile + 2u; }
};

// A PartnerBusy activity belongs here too, because it occupies the transmitter of the partner
// tile.
bool on_send_track(const ExchangeActivity& activity) {
  return activity.kind != ExchangeActivityKind::Receive;
}

// Viewers bind a flow end to the slice around its timestamp, and a timestamp on a slice's edge
// may bind to its neighbour; half a cycle inside is unambiguous for slices of at least a cycle.
double inside(const ExchangeActivity& slice, double cycle) {
  // For a slice from 10 to 14, cycle 14 becomes 13.5 and cycle 10 becomes 10.5. An empty slice
  // gets no margin, as the lower limit would otherwise pass the upper one, which `std::clamp` does
  // not allow.
  const double margin = slice.end > slice.start ? 0.5 : 0.0;
  return std::clamp(cycle, slice.start + margin, slice.end - margin);
}

// A transfer's receives and paired partner, found from the activities of the phase.
struct TransferIndex {
  struct Receive {
    std::uint16_t tile = 0;
    // Points into the phase's own activity lists, which must stay unchanged while the index is in
    // use.
    const ExchangeActivity* activity = nullptr;
  };

  std::vector<std::int32_t> partner;  // -1 when the transfer is not paired
  // Has one entry more than there are transfers: the receives of transfer t lie from entry t up
  // to, but not including, entry t + 1.
  std::vector<std::uint32_t> receive_begin;
  std::vector<Receive> receives;  // grouped by transfer, in tile order within a group

  TransferIndex(std::size_t transfers, const PhysicalExchangePhase& run)
      : partner(transfers, -1), receive_begin(transfers + 1, 0) {
    // First pass: counts the receives of transfer t in entry t + 1, so that the sums below turn
    // counts into starting positions in place. Activities that name no transfer of the problem are
    // left out, which keeps the indexing in range.
    for (std::size_t tile = 0; tile < run.activities.size(); ++tile) {
      for (const ExchangeActivity& activity : run.activities[tile]) {
        if (activity.transfer >= transfers) continue;
        if (activity.kind == ExchangeActivityKind::Receive) ++receive_begin[activity.transfer + 1];
        if (activity.kind == ExchangeActivityKind::PartnerBusy) {
          partner[activity.transfer] = static_cast<std::int32_t>(tile);
        }
      }
    }
    // Counts of 2, 0 and 3 stand as 0, 2, 0, 3 and become 0, 2, 2, 5: the second transfer has an
    // empty group and the last entry is the total.
    for (std::size_t t = 0; t < transfers; ++t) receive_begin[t + 1] += receive_begin[t];
    receives.resize(receive_begin.back());
    // The next free place of each group, as a copy, because `receive_begin` is still needed for
    // lookups.
    std::vector<std::uint32_t> cursor(receive_begin.begin(), receive_begin.end() - 1);
    // Second pass: must accept exactly the receives counted in the first, or a group would run
    // into the next. Walking the tiles upwards gives the tile order within a group.
    for (std::size_t tile = 0; tile < run.activities.size(); ++tile) {
      for (const ExchangeActivity& activity : run.activities[tile]) {
        if (activity.transfer >= transfers || activity.kind != ExchangeActivityKind::Receive) {
          continue;
        }
        receives[cursor[activity.transfer]++] = {static_cast<std::uint16_t>(tile), &activity};
      }
    }
  }

  std::span<const Receive> receives_of(std::uint32_t transfer) const {
    if (transfer + 1 >= receive_begin.size()) return {};
    // A transfer without receives has equal bounds and gives an empty span.
    return std::span<const Receive>(receives).subspan(
        receive_begin[transfer], receive_begin[transfer + 1] - receive_begin[transfer]);
  }
};

// Writes the events of one phase. Small texts are formatted into stack buffers so that a large
// phase costs no allocation per event.
class PhaseEvents {
 public:
  // Keeps references to everything but the name, so the object must not outlive the call that
  // builds it. The index is built from the same run whose slices are written.
  PhaseEvents(JsonWriter& writer, std::uint64_t& next_flow, const Tracks& tracks,
              const ExchangeScheduleProblem& problem, const PhysicalExchangePhase& run,
              std::string process_name)
      : process_name_(std::move(process_name)),
        w_(writer),
        next_flow_(next_flow),
        tracks_(tracks),
        problem_(problem),
        run_(run),
        index_(problem.transfers.size(), run) {}

  // The arrows along the critical chain: from what held each step to the step, on the tile
  // where it held it. A step whose slices cannot be found (a run that is not the chain's) has
  // none.
  void critical_flows(const CriticalChain& chain) {
    for (std::size_t k = 0; k < chain.size(); ++k) {
      const kro_codegen::exchange::CriticalStep& step = chain[k];
      // Nothing held this step, so there is no slice for an arrow to start from.
      if (!step.held_by) continue;
      const ExchangeActivity* holder = find(step.holder_activity, *step.held_by);
      const ExchangeActivity* held = find(step.held_activity, step.transfer);
      if (holder == nullptr || held == nullptr) continue;
      const std::string_view reason = kro_codegen::exchange::hold_reason_name(step.reason);
      char name[48];
      // `format_to_n` stops at the end of the buffer, so a longer name is cut; `out` marks the end
      // of what was written, as no terminator is added.
      const auto name_end = fmt::format_to_n(name, sizeof name, "critical {}: {}", k, reason).out;
      const std::string_view flow_name(name, static_cast<std::size_t>(name_end - name));
      // Taken only after both slices were found, so that each id used has both its ends.
      const std::uint64_t id = next_flow_++;
      // The arrow leaves at the end of the holder, the moment it lets go: a holder ending at cycle
      // 100 gives 99.5.
      const double from = inside(*holder, holder->end);
      head(flow_name, "critical", "s", track_of(step.holder_activity));
      w_.Key("id");
      w_.Uint64(id);
      w_.Key("ts");
      w_.Double(from);
      w_.Key("args");
      w_.StartObject();
      w_.Key("step");
      w_.Uint64(k);
      w_.Key("transfer");
      w_.Uint64(step.transfer);
      w_.Key("heldBy");
      w_.Uint64(*step.held_by);
      w_.Key("reason");
      w_.String(reason.data(), static_cast<rapidjson::SizeType>(reason.size()));
      w_.Key("waitCycles");
      w_.Uint(step.wait_cycles);
      w_.EndObject();
      w_.EndObject();
      head(flow_name, "critical", "f", track_of(step.held_activity));
      // Binds the end to the slice that encloses the timestamp; by default a viewer would take the
      // next slice to begin.
      w_.Key("bp");
      w_.String("e");
      w_.Key("id");
      w_.Uint64(id);
      w_.Key("ts");
      // With a start at 99.5 and a held slice from 100, the end lands at 100.5, half a cycle
      // inside that slice.
      w_.Double(inside(*held, std::max<double>(held->start, from)));
      w_.EndObject();
    }
  }

  // Names and sorts the process, then writes the markers, then each tile's tracks. A tile with no
  // activity of a kind gets no track for it.
  void write(std::uint32_t sort_index) {
    metadata(tracks_.process_tid(), "process_name", process_name_);
    metadata_sort(tracks_.process_tid(), "process_sort_index", sort_index);
    bounds();
    for (std::size_t tile = 0; tile < run_.activities.size(); ++tile) {
      const auto& activities = run_.activities[tile];
      const auto t = static_cast<std::uint16_t>(tile);
      if (std::ranges::any_of(activities, on_send_track)) {
        metadata(tracks_.send_tid(t), "thread_name", fmt::format("tile {} send", tile));
        // The even and odd indices keep a tile's two tracks together: tile 3 sorts at 6 and 7.
        metadata_sort(tracks_.send_tid(t), "thread_sort_index", 2 * tile);
        for (const ExchangeActivity& a : activities) {
          if (on_send_track(a)) slice(t, a);
        }
      }
      // True when at least one receive exists; for a tile without activities `all_of` holds, so it
      // gets no empty track.
      if (!std::ranges::all_of(activities, on_send_track)) {
        metadata(tracks_.receive_tid(t), "thread_name", fmt::format("tile {} receive", tile));
        metadata_sort(tracks_.receive_tid(t), "thread_sort_index", 2 * tile + 1);
        for (const ExchangeActivity& a : activities) {
          if (!on_send_track(a)) slice(t, a);
        }
      }
    }
  }

 private:
  // Leaves the event object open: the caller adds its own keys and must close it.
  void head(std::string_view name, const char* category, const char* phase, std::uint64_t tid) {
    w_.StartObject();
    w_.Key("name");
    w_.String(name.data(), static_cast<rapidjson::SizeType>(name.size()));
    w_.Key("cat");
    w_.String(category);
    w_.Key("ph");
    w_.String(phase);
    w_.Key("pid");
    w_.Uint64(tracks_.pid);
    w_.Key("tid");
    w_.Uint64(tid);
  }

  // For these events `kind` is the event's name and tells the viewer what is being named; the name
  // itself goes into the arguments.
  void metadata(std::uint64_t tid, const char* kind, const std::string& name) {
    head(kind, "__metadata", "M", tid);
    w_.Key("args");
    w_.StartObject();
    w_.Key("name");
    w_.String(name.data(), static_cast<rapidjson::SizeType>(name.size()));
    w_.EndObject();
    w_.EndObject();
  }

  void metadata_sort(std::uint64_t tid, const char* kind, std::uint64_t index) {
    head(kind, "__metadata", "M", tid);
    w_.Key("args");
    w_.StartObject();
    w_.Key("sort_index");
    w_.Uint64(index);
    w_.EndObject();
    w_.EndObject();
  }

  // A process-wide marker at `cycle`; its arguments are written by `extra`.
  template <class Extra>
  void marker(const char* name, std::uint32_t cycle, Extra&& extra) {
    head(name, "bounds", "i", tracks_.process_tid());
    w_.Key("s");
    // Process scope: the marker is drawn across all tracks of this phase and not on one thread
    // alone.
    w_.String("p");
    w_.Key("ts");
    w_.Uint(cycle);
    w_.Key("args");
    w_.StartObject();
    w_.Key("cycles");
    w_.Uint(cycle);
    extra();
    w_.EndObject();
    w_.EndObject();
  }

  void bounds() {
    marker("horizon", run_.horizon, [&] {
      // The tiles whose programs end at the horizon: where the critical path ends.
      w_.Key("criticalTiles");
      w_.StartArray();
      // With a horizon of 0, each tile whose own horizon is 0 would match and be listed as
      // critical.
      if (run_.horizon > 0) {
        for (std::size_t tile = 0; tile < run_.tile_horizons.size(); ++tile) {
          if (run_.tile_horizons[tile] == run_.horizon) w_.Uint64(tile);
        }
      }
      w_.EndArray();
    });
    marker("endpoint lower bound", run_.endpoint_lower_bound, [&] {
      w_.Key("gapCycles");
      // The values are unsigned, so a horizon below the bound is shown as 0: 90 against 100 would
      // otherwise wrap to a huge gap.
      w_.Uint(run_.horizon > run_.endpoint_lower_bound ? run_.horizon - run_.endpoint_lower_bound
                                                       : 0);
    });
    marker("initial horizon", run_.initial_horizon, [] {});
  }

  void address(const char* key, std::uint32_t value) {
    // "0x" and at most eight hex digits take ten characters. The address is a string because JSON
    // numbers have no hex form.
    char text[16];
    const auto end = fmt::format_to_n(text, sizeof text, "0x{:x}", value).out;
    w_.Key(key);
    w_.String(text, static_cast<rapidjson::SizeType>(end - text));
  }

  void slice(std::uint16_t tile, const ExchangeActivity& a) {
    // An activity may name a transfer the problem does not have. Its slice is still written, only
    // without the details that come from the transfer.
    const ExchangeScheduleTransfer* transfer =
        a.transfer < problem_.transfers.size() ? &problem_.transfers[a.transfer] : nullptr;
    const std::int32_t partner = transfer ? index_.partner[a.transfer] : -1;
    const std::uint64_t tid = on_send_track(a) ? tracks_.send_tid(tile) : tracks_.receive_tid(tile);

    char name[48];
    const auto name_end =
        fmt::format_to_n(name, sizeof name, "{} {}",
                         kro_codegen::exchange::activity_kind_name(a.kind), a.transfer)
            .out;
    head(std::string_view(name, static_cast<std::size_t>(name_end - name)), "exchange", "X", tid);
    w_.Key("ts");
    w_.Uint(a.start);
    w_.Key("dur");
    // Unsigned, so it relies on `end` not lying before `start`.
    w_.Uint(a.end - a.start);
    w_.Key("args");
    w_.StartObject();
    w_.Key("transfer");
    w_.Uint(a.transfer);
    w_.Key("words");
    w_.Uint(a.words);
    address("address", a.address);
    if (transfer != nullptr) {
      switch (a.kind) {
        case ExchangeActivityKind::Send:
          w_.Key("destinations");
          w_.StartArray();
          for (const auto& d : transfer->destinations) w_.Uint(d.tile);
          w_.EndArray();
          w_.Key("destinationAddresses");
          w_.StartArray();
          for (const auto& d : transfer->destinations) {
            char text[16];
            const auto end = fmt::format_to_n(text, sizeof text, "0x{:x}", d.address).out;
            w_.String(text, static_cast<rapidjson::SizeType>(end - text));
          }
          w_.EndArray();
          break;
        case ExchangeActivityKind::Receive:
          w_.Key("source");
          w_.Uint(transfer->source);
          // The list may be empty, in which case the key is left out; otherwise only its first
          // address is shown.
          if (!transfer->source_addresses.empty()) {
            address("sourceAddress", transfer->source_addresses.front());
          }
          break;
        case ExchangeActivityKind::PartnerBusy:
          // The tile whose paired send borrows this transmitter.
          w_.Key("source");
          w_.Uint(transfer->source);
          break;
      }
      // A PartnerBusy slice already lies on the partner's tile, so naming the partner there would
      // only repeat it.
      if (partner >= 0 && a.kind != ExchangeActivityKind::PartnerBusy) {
        w_.Key("partner");
        w_.Int(partner);
      }
    }
    w_.Key("memoryEnd");
    w_.Uint(a.memory_end);
    w_.EndObject();
    w_.EndObject();

    // Comes after the slice is closed, as the arrows are events of their own in the same array.
    // Only the send itself starts them, so a paired transfer does not get them twice.
    if (a.kind == ExchangeActivityKind::Send) flows(tile, a);
  }

  // Searches one tile's list for the first activity with both the kind and the transfer; null
  // tells the caller to leave the arrow out.
  const ExchangeActivity* find(kro_codegen::exchange::ActivityRef ref, std::size_t transfer) const {
    if (ref.tile >= run_.activities.size()) return nullptr;
    for (const ExchangeActivity& a : run_.activities[ref.tile]) {
      if (a.transfer == transfer && a.kind == ref.kind) return &a;
    }
    return nullptr;
  }

  // Must place kinds as `on_send_track` does, or an arrow would point at a track that lacks its
  // slice.
  std::uint64_t track_of(kro_codegen::exchange::ActivityRef ref) const {
    return ref.kind == ExchangeActivityKind::Receive ? tracks_.receive_tid(ref.tile)
                                                     : tracks_.send_tid(ref.tile);
  }

  // One arrow per receive of the transfer: a flow joins exactly two slices.
  void flows(std::uint16_t tile, const ExchangeActivity& send) {
    char name[32];
    const auto name_end = fmt::format_to_n(name, sizeof name, "transfer {}", send.transfer).out;
    const std::string_view flow_name(name, static_cast<std::size_t>(name_end - name));
    const double from = inside(send, send.start);
    for (const TransferIndex::Receive& receive : index_.receives_of(send.transfer)) {
      // A send with three receives uses three ids, each with its own start event at the same
      // cycle.
      const std::uint64_t id = next_flow_++;
      head(flow_name, "flow", "s", tracks_.send_tid(tile));
      w_.Key("id");
      w_.Uint64(id);
      w_.Key("ts");
      w_.Double(from);
      w_.EndObject();
      // Not before the start of the arrow, which viewers need to pair the two ends.
      head(flow_name, "flow", "f", tracks_.receive_tid(receive.tile));
      w_.Key("bp");
      w_.String("e");
      w_.Key("id");
      w_.Uint64(id);
      w_.Key("ts");
      w_.Double(inside(*receive.activity, std::max<double>(receive.activity->start, from)));
      w_.EndObject();
    }
  }

  std::string process_name_;
  JsonWriter& w_;
  std::uint64_t& next_flow_;
  const Tracks& tracks_;
  const ExchangeScheduleProblem& problem_;
  const PhysicalExchangePhase& run_;
  TransferIndex index_;
};

}  // namespace

// The special members are defined here because `State` is complete only in this file, and a
// `unique_ptr` needs the complete type to delete it.
TimelineWriter::TimelineWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
TimelineWriter::TimelineWriter(TimelineWriter&&) noexcept = default;
TimelineWriter& TimelineWriter::operator=(TimelineWriter&&) noexcept = default;
TimelineWriter::~TimelineWriter() = default;

std::expected<TimelineWriter, ErrorReport> TimelineWriter::create(std::string path,
                                                                  std::string_view snapshot) {
  const bool gzip = kro_runtime::gzip_path(path);
  auto file = OutputStream::create(path, gzip);
  if (!file) return std::unexpected(output_file_error(path, file.error()));
  // Built before the first write, so that the writer refers to the stream at its final address.
  auto state = std::make_unique<State>(std::move(*file));
  JsonWriter& w = state->writer;
  const std::string snapshot_text = lossy_utf8(snapshot);
  w.StartObject();
  w.Key("otherData");
  w.StartObject();
  w.Key("tool");
  w.String("kro-tests");
  w.Key("version");
  w.String(kProgramVersion);
  w.Key("snapshot");
  w.String(snapshot_text.data(), static_cast<rapidjson::SizeType>(snapshot_text.size()));
  w.Key("timeUnit");
  w.String(kTimeUnitNote);
  w.Key("run");
  w.String("first timed run of every selected phase");
  w.EndObject();
  w.Key("traceEvents");
  // The array and the outer object stay open for the phases; `finish` closes them.
  w.StartArray();
  return TimelineWriter(std::move(state));
}

void TimelineWriter::add_phase(const ExchangeScheduleProblem& problem,
                               const PhysicalExchangePhase& run, const CriticalChain* critical) {
  const std::uint32_t sort_index = state_->processes++;
  // Process ids start at 1 while the sort index starts at 0: the first phase gets process 1 and
  // thread ids from 4096.
  const Tracks tracks{sort_index + 1u};
  PhaseEvents events(state_->writer, state_->next_flow, tracks, problem, run,
                     fmt::format("phase {}", run.phase));
  events.write(sort_index);
  // All events are written when this call returns, so the problem, the run and the chain need not
  // be kept for `finish`.
  if (critical != nullptr) events.critical_flows(*critical);
}

void TimelineWriter::add_best_phase(const ExchangeScheduleProblem& problem,
                                    const PhysicalExchangePhase& best,
                                    const CriticalChain* critical) {
  // The best schedule gets a process of its own from the same counter, so it has separate tracks
  // and sorts by when it was added, directly below its phase if added right after it.
  const std::uint32_t sort_index = state_->processes++;
  const Tracks tracks{sort_index + 1u};
  PhaseEvents events(state_->writer, state_->next_flow, tracks, problem, best,
                     fmt::format("phase {} best", best.phase));
  events.write(sort_index);
  if (critical != nullptr) events.critical_flows(*critical);
}

std::expected<void, ErrorReport> TimelineWriter::finish() {
  // Closes in reverse order what `create` opened; the document is not valid JSON before this.
  state_->writer.EndArray();
  state_->writer.EndObject();
  return finish_output(state_->file);
}

std::expected<void, ErrorReport> TimelineWriter::publish() { return publish_output(state_->file); }

}  // namespace exchange_schedule_bench
