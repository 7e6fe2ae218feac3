// The process-wide subscriber can be installed only once per process, so every test that installs
// it runs in a forked child (death-test style) with standard output captured in a temporary file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kro_runtime/log.hpp"
#include "kro_runtime/log_events.hpp"
#include "kro_runtime/log_subscriber.hpp"

namespace kro_runtime {
namespace {

namespace events = log_events;

// Null and "" are different inputs here: null removes the variable, while "" leaves it set with an
// empty value, which the DefaultsToInfo case relies on.
struct Environment {
  const char* filter;  // nullptr: unset
  const char* format;  // nullptr: unset
};

// Both variables are written on each call, so a value inherited from the shell or left by an
// earlier call cannot leak into the case being tested.
void set_environment(const Environment& environment) {
  const auto set = [](const char* name, const char* value) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  };
  set("KRO_LOG", environment.filter);
  set("KRO_LOG_FORMAT", environment.format);
}

// Runs `body` with standard output redirected to a temporary file; returns what it wrote, by line.
std::vector<std::string> capture_stdout_lines(const std::function<void()>& body) {
  std::FILE* capture = std::tmpfile();
  // Text already buffered must leave through the old descriptor first; otherwise it would be
  // flushed into the capture file and counted as output of `body`.
  std::fflush(stdout);
  const int saved = dup(fileno(stdout));
  dup2(fileno(capture), fileno(stdout));
  body();
  // This flush has to come before the descriptor is restored, or whatever `body` left in the stdio
  // buffer would go to the real standard output and be missing from the result.
  std::fflush(stdout);
  dup2(saved, fileno(stdout));
  close(saved);
  // The duplicated descriptor shares its file offset with `capture`, so after the writes the
  // position is at the end and reading has to start over.
  std::rewind(capture);
  std::vector<std::string> lines;
  std::string line;
  // `c` is an int so that EOF stays distinct from the byte 0xFF.
  for (int c; (c = std::fgetc(capture)) != EOF;) {
    line.push_back(static_cast<char>(c));
    // The newline stays part of the line, which is why the expected texts end in "\n"; the
    // exchange also empties `line` for the next one.
    if (c == '\n') lines.push_back(std::exchange(line, {}));
  }
  // A last piece without a newline still counts as a line, so an unterminated event would show up
  // in the comparison.
  if (!line.empty()) lines.push_back(line);
  std::fclose(capture);
  return lines;
}

// Ends the child: status 0 when `failures` is empty, else 1 with the failures on standard error.
[[noreturn]] void finish_child(const std::vector<std::string>& failures) {
  for (const auto& failure : failures) std::fputs((failure + "\n").c_str(), stderr);
  std::fflush(stderr);
  // std::_Exit skips static destructors and exit handlers, so the forked copy does not run cleanup
  // that belongs to the test process.
  std::_Exit(failures.empty() ? 0 : 1);
}

// The two events differ in both level and target: a debug event of kro_exchange, then an info
// event of kro_codegen::exchange. A filter can therefore let through both, one or neither, and the
// number of lines tells which.
void emit_sample_events() {
  KRO_LOG_EVENT(events::assembled_point_to_point, std::uint16_t{1}, std::uint16_t{2}, 52u);
  KRO_LOG_EVENT(events::compared_ordinary_and_paired, 3u, 2u, 1200u, 1100u, true);
}

// The expected log lines of `emit_sample_events` in each format, as (prefix-free) suffixes.
constexpr std::string_view kTextDebug =
    " DEBUG kro_exchange: assembled point-to-point exchange sender_logical=1 receiver_logical=2 "
    "count=52\n";
// INFO is padded to five columns, so with the separator after the timestamp the suffix starts with
// two spaces where the DEBUG one has a single space.
constexpr std::string_view kTextInfo =
    "  INFO kro_codegen::exchange: compared ordinary and paired exchange schedules phase=3 "
    "candidates=2 ordinary_horizon=1200 paired_horizon=1100 use_paired=true\n";
// The suffix starts after the timestamp member, whose value changes from run to run. The newline
// is a separate literal because a raw string would keep the backslash and the n as two characters.
constexpr std::string_view kJsonInfo =
    R"("level":"INFO","target":"kro_codegen::exchange","fields":{"message":"compared ordinary and paired exchange schedules","phase":3,"candidates":2,"ordinary_horizon":1200,"paired_horizon":1100,"use_paired":true}})"
    "\n";
constexpr std::string_view kJsonDebug =
    R"("level":"DEBUG","target":"kro_exchange","fields":{"message":"assembled point-to-point exchange","sender_logical":1,"receiver_logical":2,"count":52}})"
    "\n";

struct InitCase {
  std::string_view name;
  Environment environment;
  // One entry for each expected line, in emission order; an empty list means that nothing may be
  // printed.
  std::vector<std::string_view> expected_suffixes;
};

class InitTracing : public testing::TestWithParam<InitCase> {};

TEST_P(InitTracing, ConfiguresFilterAndFormatFromTheEnvironment) {
  const InitCase& c = GetParam();
  // The lambda runs in the death-test child, so the changed environment, the redirected output and
  // the installed subscriber all disappear with that process.
  const auto child = [&] {
    set_environment(c.environment);
    const auto lines = capture_stdout_lines([] {
      init_tracing();
      emit_sample_events();
    });
    std::vector<std::string> failures;
    // A wrong count is recorded on its own, and the loop below stops at the shorter list, so
    // missing or extra lines are reported without indexing past the end.
    if (lines.size() != c.expected_suffixes.size())
      failures.push_back(fmt::format("{} lines: {}", lines.size(), fmt::join(lines, "")));
    for (std::size_t i = 0; i < lines.size() && i < c.expected_suffixes.size(); ++i)
      if (!lines[i].ends_with(c.expected_suffixes[i]))
        failures.push_back(fmt::format("line {}: {}", i, lines[i]));
    finish_child(failures);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

// The filter and the format are read independently: "not a filter!" falls back to info, yet its
// "json" still takes effect. A directive for one target leaves the default in place for others, so
// "info,kro_exchange=debug" passes both samples. "kro_codegen::exchange::order=trace" names a
// target below that of the info sample and gives no default level, so neither sample matches and
// nothing is printed.
INSTANTIATE_TEST_SUITE_P(
    Environments, InitTracing,
    testing::Values(
        InitCase{
            "DebugForOneTarget", {"info,kro_exchange=debug", nullptr}, {kTextDebug, kTextInfo}},
        InitCase{"DefaultsToInfo", {"", nullptr}, {kTextInfo}},
        InitCase{"UnparsableFilterMeansInfo", {"not a filter!", "json"}, {kJsonInfo}},
        InitCase{"JsonLines", {"debug", "json"}, {kJsonDebug, kJsonInfo}},
        InitCase{"UpperCaseJsonSelectsLines", {"debug", "JSON"}, {kTextDebug, kTextInfo}},
        InitCase{"OtherTargetsOnly", {"kro_codegen::exchange::order=trace", nullptr}, {}},
        InitCase{"Off", {"off", "json"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Logging, DiscardsEverythingBeforeInstallation) {
  const auto child = [&] {
    // With the most permissive level requested, silence can only come from the missing
    // installation and not from the filter.
    set_environment({"trace", "json"});
    std::vector<std::string> failures;
    const auto lines = capture_stdout_lines(emit_sample_events);
    if (!lines.empty()) failures.push_back("events written before installation");
    if (log::installed()) failures.push_back("installed without init_tracing");
    for (const auto& event : events::catalogue) {
      // The catalogue entry is rebuilt as a spec without fields but with its own catalogue index,
      // so `enabled` is asked about that very entry.
      const log::EventSpec<0> descriptor{
          event.level, event.target, event.message, {}, event.catalogue_index};
      if (log::enabled(descriptor)) failures.push_back(fmt::format("{} enabled", event.message));
    }
    // No catalogue index is given here, so this covers events outside the catalogue; even the
    // Error level must be off before installation.
    const log::EventSpec<0> uncatalogued{log::Level::Error, "kro_test", "x", {}};
    if (log::enabled(uncatalogued)) failures.push_back("uncatalogued event enabled");
    finish_child(failures);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

TEST(Logging, SecondInitialisationKeepsTheFirstConfiguration) {
  const auto child = [&] {
    set_environment({"debug", "json"});
    std::vector<std::string> failures;
    const auto lines = capture_stdout_lines([&] {
      init_tracing();
      // The second configuration is the opposite of the first: had it won, both sample events
      // would vanish, so two JSON lines prove that the first one stayed.
      set_environment({"off", nullptr});
      init_tracing();
      // Installing directly, without init_tracing, must be refused as well and report it through a
      // false result.
      if (log::install(log::Subscriber(*log::Filter::parse("off"), log::Format::Text, stdout)))
        failures.push_back("a second subscriber was installed");
      emit_sample_events();
    });
    if (lines.size() != 2 || !lines[0].ends_with(kJsonDebug) || !lines[1].ends_with(kJsonInfo))
      failures.push_back(fmt::format("output: {}", fmt::join(lines, "")));
    finish_child(failures);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

TEST(Logging, LinesInterleaveWithTheProgramsOwnStdoutLines) {
  const auto child = [&] {
    set_environment({"info,kro_exchange=debug", nullptr});
    // Events and program text go through the same stdout, so they must come out in call order.
    // Five lines are expected: program 1, the debug event, program 2, the info event, program 3.
    const auto lines = capture_stdout_lines([] {
      init_tracing();
      std::fputs("program line 1\n", stdout);
      KRO_LOG_EVENT(events::assembled_point_to_point, 1, 2, 52);
      fmt::print("program line {}\n", 2);
      // Filtered out: kro_codegen::exchange stays at info.
      KRO_LOG_EVENT(events::ordinary_candidate_not_encodable, 3, log::Display{"error"});
      KRO_LOG_EVENT(events::compared_ordinary_and_paired, 3, 2, 1200, 1100, true);
      fmt::print(stdout, "program line {}\n", 3);
    });
    std::vector<std::string> failures;
    if (lines.size() != 5 || lines[0] != "program line 1\n" || !lines[1].ends_with(kTextDebug) ||
        lines[2] != "program line 2\n" || !lines[3].ends_with(kTextInfo) ||
        lines[4] != "program line 3\n")
      failures.push_back(fmt::format("output: {}", fmt::join(lines, "")));
    finish_child(failures);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

// Work run ahead on another thread holds its events; they appear only where they are written,
// in emitted order, and never when the work is thrown away.
TEST(HeldEvents, AppearOnlyWhenWrittenInEmittedOrder) {
  const auto child = [&] {
    set_environment({"debug", nullptr});
    // Both holders live outside the thread, so events gathered there can be written later by the
    // main thread.
    log::HeldEvents kept;
    log::HeldEvents dropped;
    const auto lines = capture_stdout_lines([&] {
      init_tracing();
      std::thread ahead([&] {
        kept.start();
        KRO_LOG_EVENT(events::assembled_point_to_point, 1, 2, 11);
        {
          // A nested hold written inside the outer one joins it.
          log::HeldEvents inner;
          inner.start();
          KRO_LOG_EVENT(events::assembled_point_to_point, 1, 2, 12);
          inner.stop();
          // The outer hold is still active on this thread, so writing the inner one places 12
          // between 11 and 13 instead of printing it.
          inner.write();
        }
        KRO_LOG_EVENT(events::assembled_point_to_point, 1, 2, 13);
        kept.stop();
        dropped.start();
        KRO_LOG_EVENT(events::assembled_point_to_point, 1, 2, 99);
        dropped.stop();
        // No hold is active any more, so this event is printed at once, ahead of the held ones
        // that were emitted before it.
        KRO_LOG_EVENT(events::assembled_point_to_point, 1, 2, 14);
      });
      // Joining first fixes the order: the thread has finished with `kept` before it is written,
      // and 14 is already out before the program line.
      ahead.join();
      std::fputs("program line\n", stdout);
      kept.write();
    });
    std::vector<std::string> failures;
    const auto words = [](const std::string& line) {
      const auto at = line.find("count=");
      // "count=" is six characters long and the counts used here have two digits, hence at + 6 and
      // a length of 2.
      return at == std::string::npos ? std::string("?") : line.substr(at + 6, 2);
    };
    std::string order;
    for (const std::string& line : lines) {
      order += line == "program line\n" ? std::string("P") : words(line);
      order += ' ';
    }
    // 14 was printed directly, P is the program's line, and 11 12 13 come from `kept.write()`. 99
    // is absent because `dropped` is never written.
    if (order != "14 P 11 12 13 ") failures.push_back("order: " + order);
    finish_child(failures);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

TEST(Logging, UncataloguedEventsUseTheInstalledFilter) {
  const auto child = [&] {
    set_environment({"warn,kro_exchange=debug", nullptr});
    init_tracing();
    std::vector<std::string> failures;
    // A directive for kro_exchange also covers targets below it, separated by "::". kro_exchange_x
    // merely shares the leading characters, so it falls back to the default warn, as kro_codegen
    // does, and debug and info are off for them.
    const log::EventSpec<0> below{log::Level::Debug, "kro_exchange::custom", "x", {}};
    const log::EventSpec<0> sibling{log::Level::Debug, "kro_exchange_x", "x", {}};
    const log::EventSpec<0> filtered_level{log::Level::Info, "kro_codegen", "x", {}};
    if (!log::enabled(below)) failures.push_back("kro_exchange::custom disabled");
    if (log::enabled(sibling)) failures.push_back("kro_exchange_x enabled");
    if (log::enabled(filtered_level)) failures.push_back("info enabled at warn");
    finish_child(failures);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

// Unlike its neighbours this test changes the environment of the test process itself, so it has to
// put the old value back.
TEST(Logging, FilterVariablePresenceCountsAnEmptyValue) {
  const char* saved = std::getenv("KRO_LOG");
  // The text is copied because the pointer from getenv may become invalid once the variable is
  // changed.
  const std::string saved_value = saved ? saved : "";
  unsetenv("KRO_LOG");
  EXPECT_FALSE(log_filter_variable_present());
  setenv("KRO_LOG", "", 1);
  EXPECT_TRUE(log_filter_variable_present());
  // `saved` is used only as a null test here: a variable that was unset is removed again and not
  // left behind as an empty one.
  if (saved)
    setenv("KRO_LOG", saved_value.c_str(), 1);
  else
    unsetenv("KRO_LOG");
}

}  // namespace
}  // namespace kro_runtime
