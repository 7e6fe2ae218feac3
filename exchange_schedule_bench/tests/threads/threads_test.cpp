// --threads through the built program: every count gives the same report, dump, explanation,
// headroom line, log events, results values and timeline as one thread, on every generator
// pattern and on the reference cases; the count is recorded only when given.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kro_codegen/exchange/snapshot_writer.hpp"
#include "kro_codegen/exchange/workload.hpp"
#include "program_runner.hpp"
#include "report_text.hpp"

namespace {

namespace fs = std::filesystem;
namespace workload = kro_codegen::exchange::workload;
using program_test::Outcome;
using program_test::run_program;
using program_test::ScratchDir;
using program_test::slurp;
using report_text::mask_timings;

// The counts are strings because they go straight onto the command line. "1" is among them on
// purpose: it repeats the one-thread baseline, so output that varies from run to run shows up
// there and not as a threading difference.
const char* const kCounts[] = {"1", "2", "4", "8"};

// Log lines with their timestamps and durations masked.
std::string mask_log(const std::string& text) {
  static const std::regex stamp(R"(\d{4}-\d\d-\d\dT[0-9:.]+Z)");
  static const std::regex elapsed(R"(elapsed_ms=\d+)");
  // Both masks keep the text around the number, so "elapsed_ms=7" and "elapsed_ms=12" both become
  // "elapsed_ms=*" while a missing or extra field still shows as a difference.
  return std::regex_replace(std::regex_replace(text, stamp, "T"), elapsed, "elapsed_ms=*");
}

// The results document without what may differ between runs: timings, the run's environment
// and the thread count.
std::string results_values(const std::string& path) {
  rapidjson::Document document;
  document.Parse(slurp(path).c_str());
  // This is an EXPECT with a separate return because ASSERT cannot be used in a function that
  // returns a value. The empty string it returns then fails the caller's search for
  // "rowFingerprint" in the baseline.
  EXPECT_FALSE(document.HasParseError()) << path;
  if (document.HasParseError()) return {};
  std::ostringstream out;
  // The lambda takes itself as `self` because it has no name to call for nested values, and the
  // explicit `void` is needed since the recursive call comes before any return type could be
  // deduced. Members are written in document order, so a changed order counts as a difference too.
  const auto write = [&](const auto& self, const rapidjson::Value& value) -> void {
    if (value.IsObject()) {
      for (const auto& member : value.GetObject()) {
        const std::string key = member.name.GetString();
        // A skipped key drops its whole subtree, so nothing below "environment" is compared. The
        // prefix and suffix tests apply at every depth, not just at the top level.
        if (key.ends_with("Ms") || key.starts_with("scheduleCodegen") ||
            key.starts_with("validation") || key == "environment" || key == "threads") {
          continue;
        }
        out << key << ":";
        self(self, member.value);
        out << ",";
      }
    } else if (value.IsArray()) {
      for (const auto& element : value.GetArray()) {
        self(self, element);
        out << ";";
      }
    } else if (value.IsString()) {
      out << value.GetString();
    } else if (value.IsNumber()) {
      out << value.GetDouble();
    } else if (value.IsBool()) {
      out << value.GetBool();
    }
  };
  write(write, document);
  return out.str();
}

// `name` only labels failures through SCOPED_TRACE; `options` alone decides the generated
// snapshot.
struct Pattern {
  const char* name;
  workload::WorkloadParameters options;
};

// Each pattern on the whole card, so that the tile loops are long enough to split.
std::vector<Pattern> patterns() {
  // The seeds are fixed so that each run works on the same input. TheCountIsRecordedOnlyWhenGiven
  // takes entry 2, the halo pattern, by index, so reordering this list changes what that test runs
  // on.
  return {
      {"random-mixed",
       {.pattern = workload::Pattern::RandomMixed,
        .tile_count = 1472,
        .transfer_count = 400,
        .seed = 7}},
      {"pair-friendly",
       {.pattern = workload::Pattern::PairFriendly,
        .tile_count = 1472,
        .transfer_count = 200,
        .seed = 3}},
      {"halo",
       {.pattern = workload::Pattern::Halo,
        .tile_count = 1472,
        .grid_width = 8,
        .grid_height = 6,
        .seed = 5}},
      {"all-to-all",
       {.pattern = workload::Pattern::AllToAll, .tile_count = 1472, .group_size = 10, .seed = 2}},
      {"broadcast",
       {.pattern = workload::Pattern::Broadcast,
        .tile_count = 1472,
        .transfer_count = 6,
        .group_size = 40,
        .seed = 4}},
      {"gather",
       {.pattern = workload::Pattern::Gather, .tile_count = 1472, .group_size = 60, .seed = 6}},
  };
}

// `results` and `timeline` stay empty when the program exits with a nonzero status.
struct ThreadedRun {
  Outcome outcome;
  std::string results;
  std::string timeline;
};

// The file names carry the thread count, so runs with different counts do not share files. The
// baseline and the loop's own "1" run do share them, which is harmless because the baseline's
// contents are already held in strings by then.
ThreadedRun run_with(ScratchDir& scratch, const std::string& snapshot, const char* threads) {
  const std::string json = scratch.path(std::string("results-") + threads + ".json");
  const std::string timeline = scratch.path(std::string("timeline-") + threads + ".json");
  ThreadedRun run;
  run.outcome =
      run_program({snapshot, "--iterations", "2", "--threads", threads, "--explain", "--headroom",
                   "6", "--dump-tile", "1", "--json", json, "--timeline", timeline},
                  "debug");
  // The output files are read only after a successful exit. A failed run is left for the caller to
  // report through its status.
  if (run.outcome.status == 0) {
    run.results = results_values(json);
    run.timeline = slurp(timeline);
  }
  return run;
}

TEST(Threads, EveryCountGivesTheSameOutputOnEveryPattern) {
  for (const Pattern& pattern : patterns()) {
    SCOPED_TRACE(pattern.name);
    ScratchDir scratch;
    auto snapshot = workload::generate_snapshot(pattern.options);
    ASSERT_TRUE(snapshot.has_value());
    const std::string path =
        scratch.write("snapshot.json", kro_codegen::exchange::write_snapshot_json(*snapshot));
    const ThreadedRun one = run_with(scratch, path, "1");
    ASSERT_EQ(one.outcome.status, 0) << one.outcome.err;
    // These searches guard against an empty comparison: if the explanation, the headroom line or
    // the fingerprint were absent from every run, the equality checks below would still pass.
    ASSERT_NE(one.outcome.out.find("critical phase="), std::string::npos);
    ASSERT_NE(one.outcome.out.find("headroom phase="), std::string::npos);
    ASSERT_NE(one.results.find("rowFingerprint"), std::string::npos);
    for (const char* threads : kCounts) {
      SCOPED_TRACE(threads);
      const ThreadedRun many = run_with(scratch, path, threads);
      EXPECT_EQ(many.outcome.status, 0) << many.outcome.err;
      EXPECT_EQ(mask_log(mask_timings(many.outcome.out)), mask_log(mask_timings(one.outcome.out)));
      // Standard error is compared unmasked, so it must not contain anything that varies with time
      // or thread count.
      EXPECT_EQ(many.outcome.err, one.outcome.err);
      EXPECT_EQ(many.results, one.results);
      EXPECT_EQ(many.timeline, one.timeline);
    }
  }
}

// Every reference case, failures and refusals included, gives the same output and status with
// several threads as with one.
TEST(Threads, EveryCountGivesTheSameOutputOnTheReferenceCases) {
  const fs::path folder = KRO_REFERENCE_DIR;
  std::vector<fs::path> cases;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".args") cases.push_back(entry.path());
  }
  // Without this check, an empty folder would let the test pass without running a single case.
  ASSERT_FALSE(cases.empty());
  for (const fs::path& args_file : cases) {
    const std::string name = args_file.stem().string();
    SCOPED_TRACE(name);
    // Several argument files can share one snapshot: "x.y.args" has the stem "x.y", which is cut
    // at its last dot to give "x.json". A stem without a dot is used whole, since `substr` accepts
    // `npos` as a length.
    std::vector<std::string> arguments{name.substr(0, name.rfind('.')) + ".json"};
    std::istringstream words(slurp(args_file));
    // Words are split at whitespace with no quoting, so an argument in these files cannot contain
    // a space.
    for (std::string word; words >> word;) arguments.push_back(word);
    // The baseline passes no added --threads option, so the loop also compares an explicit "1"
    // with the default. Its status is not asserted to be 0, as some cases are meant to fail.
    const Outcome one = run_program(arguments, nullptr, folder);
    for (const char* threads : kCounts) {
      SCOPED_TRACE(threads);
      std::vector<std::string> with = arguments;
      with.insert(with.end(), {"--threads", threads});
      const Outcome many = run_program(with, nullptr, folder);
      EXPECT_EQ(many.status, one.status);
      EXPECT_EQ(mask_timings(many.out), mask_timings(one.out));
      EXPECT_EQ(many.err, one.err);
    }
  }
}

TEST(Threads, TheCountIsRecordedOnlyWhenGiven) {
  ScratchDir scratch;
  auto snapshot = workload::generate_snapshot(patterns()[2].options);
  ASSERT_TRUE(snapshot.has_value());
  const std::string path =
      scratch.write("snapshot.json", kro_codegen::exchange::write_snapshot_json(*snapshot));
  struct Case {
    // An empty list means that the option is left off the command line altogether.
    std::vector<std::string> threads;
    std::string recorded;  // empty: not recorded
  };
  for (const Case& c :
       std::vector<Case>{{{}, ""}, {{"--threads", "1"}, "1"}, {{"--threads", "3"}, "3"}}) {
    SCOPED_TRACE(testing::PrintToString(c.threads));
    // Each case overwrites the same three files, so they must be read before the next case runs.
    const std::string json = scratch.path("results.json");
    const std::string csv = scratch.path("results.csv");
    const std::string markdown = scratch.path("results.md");
    std::vector<std::string> arguments{path, "--json", json, "--csv", csv, "--markdown", markdown};
    arguments.insert(arguments.end(), c.threads.begin(), c.threads.end());
    const Outcome outcome = run_program(arguments);
    ASSERT_EQ(outcome.status, 0) << outcome.err;

    rapidjson::Document document;
    document.Parse(slurp(json).c_str());
    ASSERT_FALSE(document.HasParseError());
    std::istringstream rows(slurp(csv));
    std::string header;
    std::string row;
    // The first line is the header and the second the first data row. The count is expected as the
    // last column of both, hence the `ends_with` checks below.
    std::getline(rows, header);
    std::getline(rows, row);
    const std::string title = slurp(markdown);
    if (c.recorded.empty()) {
      EXPECT_FALSE(document.HasMember("threads"));
      EXPECT_FALSE(header.ends_with(",threads"));
      EXPECT_EQ(title.find("threads="), std::string::npos);
    } else {
      ASSERT_TRUE(document.HasMember("threads"));
      EXPECT_EQ(std::to_string(document["threads"].GetUint64()), c.recorded);
      EXPECT_TRUE(header.ends_with(",threads")) << header;
      EXPECT_TRUE(row.ends_with("," + c.recorded)) << row;
      // The closing bracket ends the number, so "threads=3)" does not match a title that says 30.
      EXPECT_NE(title.find("threads=" + c.recorded + ")"), std::string::npos) << title;
    }
  }
  // 0 asks for the machine's threads and records how many that was.
  const std::string json = scratch.path("zero.json");
  ASSERT_EQ(run_program({path, "--threads", "0", "--json", json}).status, 0);
  rapidjson::Document document;
  document.Parse(slurp(json).c_str());
  ASSERT_TRUE(document.HasMember("threads"));
  // The exact number depends on the machine, so only a lower bound can be checked; a recorded 0
  // would mean the request was stored instead of the count used.
  EXPECT_GE(document["threads"].GetUint64(), 1u);
}

}  // namespace
