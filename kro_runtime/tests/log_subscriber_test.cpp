/*
 * Checks how a subscriber turns an event into a text or JSON line and how that line reaches a
 * stream. The helpers build a subscriber with a fixed clock and render into memory, so whole lines
 * can be compared byte for byte; JSON lines are parsed first and examined as documents.
 * Subscribers here are local objects that are never installed for the process, so no child process
 * is needed. Field values borrow what they show, so the arguments must outlive the rendering.
 */
#include "kro_runtime/log_subscriber.hpp"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kro_runtime/log_events.hpp"

namespace kro_runtime::log {
namespace {

using namespace std::chrono;

// The fraction uses six different digits, so a lost, shortened or reordered microsecond part would
// show up in the timestamp.
system_clock::time_point fixed_now() {
  return sys_days{2026y / 3 / 1} + 12h + 34min + 56s + 789012us;
}

constexpr std::string_view kTimestamp = "2026-03-01T12:34:56.789012Z";

// The "trace" filter is the most permissive level, which keeps filtering out of these tests. The
// sink may stay null for callers that render into their own buffer; the test that calls `write`
// passes a real stream.
Subscriber make_subscriber(Format format, std::FILE* sink = nullptr) {
  return Subscriber(*Filter::parse("trace"), format, sink, &fixed_now);
}

// N comes from the descriptor, so passing more arguments than it has fields does not compile. The
// arguments are taken by reference and stay alive until the call returns, which the borrowing
// field values need.
template <std::size_t N, typename... Args>
std::string render(Format format, const EventSpec<N>& descriptor, const Args&... args) {
  const std::array<FieldValue, N> values{FieldValue(args)...};
  fmt::memory_buffer out;
  make_subscriber(format).render(descriptor.meta(), descriptor.fields, values, out);
  return fmt::to_string(out);
}

constexpr EventSpec<1> kOneField{Level::Info, "kro_test::fields", "one field", {"value"}};

// Renders a single field value in the line format, without the line's fixed prefix.
std::string text_value(const FieldValue& value) {
  fmt::memory_buffer out;
  // The braces form a span of one element over the caller's value, matching the single field of
  // `kOneField`.
  make_subscriber(Format::Text).render(kOneField.meta(), kOneField.fields, {&value, 1}, out);
  const std::string line = fmt::to_string(out);
  // The prefix runs up to and including "value=", so what remains is the rendered value followed
  // by the newline.
  const std::string prefix = fmt::format("{}  INFO kro_test::fields: one field value=", kTimestamp);
  EXPECT_TRUE(line.starts_with(prefix)) << line;
  EXPECT_TRUE(line.ends_with("\n")) << line;
  // The final - 1 drops the newline: a line ending in "value=-5\n" gives "-5".
  return line.substr(prefix.size(), line.size() - prefix.size() - 1);
}

TEST(TextFormat, WritesTimestampLevelTargetMessageAndFieldsInOrder) {
  EXPECT_EQ(render(Format::Text, log_events::assembled_point_to_point, std::uint16_t{3},
                   std::uint16_t{7}, std::size_t{52}),
            fmt::format("{} DEBUG kro_exchange: assembled point-to-point exchange "
                        "sender_logical=3 receiver_logical=7 count=52\n",
                        kTimestamp));
  EXPECT_EQ(render(Format::Text, log_events::compared_ordinary_and_paired, 4u, std::size_t{2},
                   std::uint32_t{1200}, std::uint32_t{1100}, true),
            fmt::format("{}  INFO kro_codegen::exchange: compared ordinary and paired exchange "
                        "schedules phase=4 candidates=2 ordinary_horizon=1200 "
                        "paired_horizon=1100 use_paired=true\n",
                        kTimestamp));
}

// Names are right-aligned: INFO and WARN get a leading space, while the five-letter names fill the
// column. With no fields the line must end straight after the message, without a trailing space.
TEST(TextFormat, PadsEveryLevelNameToFiveColumns) {
  const std::vector<std::pair<Level, std::string_view>> levels{{Level::Trace, "TRACE"},
                                                               {Level::Debug, "DEBUG"},
                                                               {Level::Info, " INFO"},
                                                               {Level::Warn, " WARN"},
                                                               {Level::Error, "ERROR"}};
  for (const auto& [level, name] : levels) {
    const EventSpec<0> descriptor{level, "kro_test", "no fields", {}};
    EXPECT_EQ(render(Format::Text, descriptor),
              fmt::format("{} {} kro_test: no fields\n", kTimestamp, name));
  }
}

TEST(TextFormat, RendersEachValueKind) {
  const std::vector<std::uint32_t> words{1, 2, 0xFFFFFFFF};
  const std::array<std::int16_t, 2> deltas{-1, 2};
  // Every element width, each sign: narrow signed elements are sign-extended, unsigned ones not.
  const std::array<std::int8_t, 2> bytes{-128, 127};
  // 255 is the telling value for the unsigned side: sign-extending the byte would print -1.
  const std::array<std::uint8_t, 1> unsigned_bytes{255};
  const std::array<std::uint16_t, 1> halves{65535};
  // The minimum is written as a subtraction because 2147483648 does not fit in an int and the
  // minus sign would be applied only afterwards.
  const std::array<std::int32_t, 1> negative_words{-2147483647 - 1};
  const std::array<std::int64_t, 2> longs{std::numeric_limits<std::int64_t>::min(), -1};
  const std::vector<std::uint64_t> none;
  const std::string owned = "owned";
  // Field values borrow their texts, so these outlive the table.
  const Debug debug{"PicSet { cycle: 3, \"q\" }"};
  const Display display{"first line\nsecond \\ line"};
  const std::vector<std::pair<FieldValue, std::string_view>> cases{
      {FieldValue(-5), "-5"},
      {FieldValue(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {FieldValue(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {FieldValue(std::uint8_t{200}), "200"},
      {FieldValue(true), "true"},
      {FieldValue(false), "false"},
      {FieldValue("plain"), "\"plain\""},
      {FieldValue(owned), "\"owned\""},
      {FieldValue(std::string_view("say \"hi\" \\ now")), R"("say \"hi\" \\ now")"},
      {FieldValue("a\nb\tc\rd\x01\x7f"), R"("a\nb\tc\rd\u{1}\u{7f}")"},
      {FieldValue("Grüße → 東京"), "\"Grüße → 東京\""},
      {FieldValue("bad \xff\xc3 utf8 \xed\xa0\x80"),
       "\"bad \xEF\xBF\xBD\xEF\xBF\xBD utf8 "
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {FieldValue(words), "[1, 2, 4294967295]"},
      {FieldValue(std::span<const std::uint32_t>(words).first(1)), "[1]"},
      {FieldValue(deltas), "[-1, 2]"},
      {FieldValue(bytes), "[-128, 127]"},
      {FieldValue(unsigned_bytes), "[255]"},
      {FieldValue(halves), "[65535]"},
      {FieldValue(negative_words), "[-2147483648]"},
      {FieldValue(longs), "[-9223372036854775808, -1]"},
      {FieldValue(none), "[]"},
      {FieldValue(debug), "PicSet { cycle: 3, \"q\" }"},
      {FieldValue(display), "first line\\nsecond \\ line"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(text_value(value), expected);
}

// Parses one JSON line and returns the document; fails the test when it is not one object.
rapidjson::Document parse_line(const std::string& line) {
  EXPECT_TRUE(line.ends_with("\n"));
  // The first newline must be the last character, so a raw newline inside a value fails here even
  // where the parser might accept it.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "a JSON event must be exactly one line";
  rapidjson::Document document;
  document.Parse(line.data(), line.size());
  EXPECT_FALSE(document.HasParseError()) << line;
  EXPECT_TRUE(document.IsObject()) << line;
  return document;
}

// RapidJSON keeps members in the order they were parsed, so comparing this list checks the order
// of the output as well as the names, and a repeated member would appear twice.
std::vector<std::string> member_names(const rapidjson::Value& object) {
  std::vector<std::string> names;
  for (const auto& member : object.GetObject()) names.emplace_back(member.name.GetString());
  return names;
}

// The message comes first inside "fields", followed by the event's own fields. Debug values become
// JSON strings, and integer sequences become arrays.
TEST(JsonFormat, WritesOneObjectWithFieldsInCatalogueOrder) {
  const std::vector<std::uint32_t> actual{7, 8};
  const std::string line =
      render(Format::Json, log_events::encoded_controls_differ, std::size_t{12}, std::size_t{3},
             std::size_t{10}, std::size_t{11}, Debug{"Some((40, Xpic, 5))"}, Debug{"None"}, actual,
             std::vector<std::uint32_t>{});
  const auto document = parse_line(line);
  EXPECT_EQ(member_names(document),
            (std::vector<std::string>{"timestamp", "level", "target", "fields"}));
  EXPECT_EQ(std::string_view(document["timestamp"].GetString()), kTimestamp);
  EXPECT_STREQ(document["level"].GetString(), "DEBUG");
  EXPECT_STREQ(document["target"].GetString(), "kro_exchange::diagnostic");
  const auto& fields = document["fields"];
  EXPECT_EQ(
      member_names(fields),
      (std::vector<std::string>{"message", "tile", "first_mismatch", "actual_len", "expected_len",
                                "actual", "expected", "actual_window", "expected_window"}));
  EXPECT_STREQ(fields["message"].GetString(),
               "encoded incoming controls differ from the phase schedule");
  EXPECT_EQ(fields["tile"].GetUint64(), 12u);
  EXPECT_STREQ(fields["actual"].GetString(), "Some((40, Xpic, 5))");
  ASSERT_TRUE(fields["actual_window"].IsArray());
  // A fatal assertion, because the next line indexes element 1.
  ASSERT_EQ(fields["actual_window"].Size(), 2u);
  EXPECT_EQ(fields["actual_window"][1].GetUint(), 8u);
  EXPECT_TRUE(fields["expected_window"].IsArray());
  // An empty sequence is written as an empty array; it is neither left out nor null.
  EXPECT_TRUE(fields["expected_window"].Empty());
}

TEST(JsonFormat, TypesAndEscapesValues) {
  constexpr EventSpec<7> descriptor{Level::Warn,
                                    "kro_test",
                                    "quote \" backslash \\ newline \n",
                                    {"signed", "big", "flag", "text", "error", "deltas", "bad"}};
  // The text holds a backslash followed by the letter n and then a real newline. Mixing up the two
  // escapes would make the parsed text differ from `tricky`.
  const std::string tricky = "q\"b\\n\nt\tc\x01\x1f del\x7f Grüße → 東京";
  const std::array<std::int32_t, 3> deltas{-3, 0, 5};
  const std::string line =
      render(Format::Json, descriptor, std::int64_t{-42}, std::numeric_limits<std::uint64_t>::max(),
             false, tricky, Display{"failed: \"x\"\nnext"}, deltas,
             "a\xff"
             "b");
  const auto document = parse_line(line);
  EXPECT_STREQ(document["level"].GetString(), "WARN");
  const auto& fields = document["fields"];
  EXPECT_EQ(member_names(fields), (std::vector<std::string>{"message", "signed", "big", "flag",
                                                            "text", "error", "deltas", "bad"}));
  EXPECT_STREQ(fields["message"].GetString(), "quote \" backslash \\ newline \n");
  EXPECT_EQ(fields["signed"].GetInt64(), -42);
  // The largest 64-bit value has no exact double representation, so this also shows that the
  // number is written as an integer with all its digits.
  EXPECT_EQ(fields["big"].GetUint64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(fields["flag"].IsFalse());
  // The comparison uses the parsed length, so it covers the whole string and would not stop early
  // at a zero byte.
  EXPECT_EQ(std::string(fields["text"].GetString(), fields["text"].GetStringLength()), tricky);
  EXPECT_STREQ(fields["error"].GetString(), "failed: \"x\"\nnext");
  ASSERT_EQ(fields["deltas"].Size(), 3u);
  EXPECT_EQ(fields["deltas"][0].GetInt(), -3);
  // The literal is split because a \x escape takes in every hexadecimal digit after it, and b is
  // one.
  EXPECT_STREQ(fields["bad"].GetString(),
               "a\xEF\xBF\xBD"
               "b");
}

// The subscriber and the program share one FILE, so events and program lines must follow each
// other in call order, both after fputs and after fmt::print.
TEST(Subscriber, WritesEachEventAsOneLineBetweenTheProgramsOwnLines) {
  std::FILE* sink = std::tmpfile();
  ASSERT_NE(sink, nullptr);
  const Subscriber subscriber = make_subscriber(Format::Json, sink);
  const std::array<FieldValue, 1> phase{FieldValue(9u)};
  std::fputs("program line 1\n", sink);
  subscriber.write(log_events::reused_exchange_optimization.meta(),
                   log_events::reused_exchange_optimization.fields, phase);
  fmt::print(sink, "program line {}\n", 2);
  subscriber.write(log_events::reused_exchange_optimization.meta(),
                   log_events::reused_exchange_optimization.fields, phase);
  // Switching a stream from writing to reading needs a flush or a repositioning call in between;
  // rewind provides it and returns to the start.
  std::rewind(sink);
  std::vector<std::string> lines;
  // fgets splits a line that does not fit, so the count of four below relies on event lines
  // shorter than 1024 characters.
  char buffer[1024];
  while (std::fgets(buffer, sizeof buffer, sink)) lines.emplace_back(buffer);
  std::fclose(sink);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "program line 1\n");
  EXPECT_EQ(parse_line(lines[1])["fields"]["phase"].GetUint(), 9u);
  EXPECT_EQ(lines[2], "program line 2\n");
  // Both events carry the same phase and the clock is fixed, so the two lines must be identical,
  // timestamp included.
  EXPECT_EQ(lines[3], lines[1]);
}

// The match is exact: another case, a trailing space or an unknown word gives text. The null
// pointer stands for an unset variable, as getenv reports it.
TEST(Subscriber, FormatVariableSelectsJsonOnlyForExactlyJson) {
  EXPECT_EQ(format_from_variable("json"), Format::Json);
  EXPECT_EQ(format_from_variable("JSON"), Format::Text);
  EXPECT_EQ(format_from_variable("json "), Format::Text);
  EXPECT_EQ(format_from_variable(""), Format::Text);
  EXPECT_EQ(format_from_variable("pretty"), Format::Text);
  EXPECT_EQ(format_from_variable(nullptr), Format::Text);
}

}  // namespace
}  // namespace kro_runtime::log
