/*
 * Tests two entry points that turn snapshot JSON into records: parse_snapshot for text in memory
 * and read_snapshot for an open file descriptor. Small helpers wrap a fragment in a complete
 * snapshot and reduce the result to a string, so a test can compare "ok" or the exact error text.
 * The file tests write a generated snapshot to a temporary file, plain or gzip-compressed, and
 * check it against the original records or against the error the in-memory reader gives for the
 * same text. Json errors stand for bad text and Io errors for failed reads or a damaged compressed
 * stream, and the tests keep the two kinds apart.
 */
#include "kro_codegen/exchange/snapshot_reader.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "gunzip.hpp"
#include "kro_codegen/exchange/snapshot_writer.hpp"

namespace {

using namespace kro_codegen::exchange;
using namespace std::string_literals;

// The parse error's full text, or "ok".
std::string parse_text(std::string_view json) {
  // Success collapses to "ok", so one string comparison covers both outcomes and a failure prints
  // the reader's own message.
  const auto result = parse_snapshot(json);
  return result ? "ok" : result.error().display();
}

// The parse error without its position.
std::string parse_message(std::string_view json) {
  // Used where the wording matters but the column would only repeat the length of the test's
  // input; parse_text is for tests that pin the position.
  const auto result = parse_snapshot(json);
  return result ? "ok" : result.error().message;
}

// A snapshot whose phase 7 holds one transfer written as `transfer`.
std::string with_transfer(std::string_view transfer) {
  // Doubled braces are fmt's escape for literal ones. The fragment goes in verbatim, so it may be
  // an object, an array or text that is not valid JSON at all.
  return fmt::format(
      R"({{"schema_version":3,"tile_count":8,"phases":[{{"phase":7,"transfers":[{}]}}]}})",
      transfer);
}

// Holds the same record as expected_snapshot(); a change to one needs the same change in the
// other.
constexpr std::string_view kTransfer =
    R"({"source":2,"source_addresses":[4096,8192],"destinations":[{"tile":4,"address":256},{"tile":5,"address":512}],"words":128,"width":"Paired64"})";

// Filled by position, so the nesting follows the field order of the structs: schema version, tile
// count, then phases, each with its number and transfers.
ExchangeScheduleSnapshot expected_snapshot() {
  return {3, 8, {{7, {{2, {4096, 8192}, {{4, 256}, {5, 512}}, 128, ExchangeItemWidth::Paired64}}}}};
}

// Structs may be written as objects or as arrays of their fields in order, and the two can be
// mixed at different levels. In the last form the phase is an array, its transfer an object, and
// that transfer's two destinations one of each.
TEST(SnapshotReader, ObjectAndArrayFormsLoadTheSameRecords) {
  const std::string forms[] = {
      with_transfer(kTransfer),
      // Keys in another order, whitespace everywhere.
      " \t\r\n{ \"phases\" : [ { \"transfers\" : [ { \"width\" : \"Paired64\" , \"words\" : 128 ,"
      " \"destinations\" : [ { \"address\" : 256 , \"tile\" : 4 } , { \"tile\" : 5 , \"address\""
      " : 512 } ] , \"source_addresses\" : [ 4096 , 8192 ] , \"source\" : 2 } ] , \"phase\" : 7 }"
      " ] , \"tile_count\" : 8 , \"schema_version\" : 3 }\n\n",
      R"([3, 8, [[7, [[2, [4096, 8192], [[4, 256], [5, 512]], 128, "Paired64"]]]]])",
      R"({"schema_version":3,"tile_count":8,"phases":[[7,[{"source":2,"source_addresses":[4096,8192],"destinations":[[4,256],{"tile":5,"address":512}],"words":128,"width":{"Paired64":null}}]]]})",
  };
  // The forms must produce equal records, so key order, whitespace and the choice of object or
  // array leave no trace in the result.
  for (const std::string& json : forms) {
    const auto result = parse_snapshot(json);
    ASSERT_TRUE(result) << json << "\n" << result.error().display();
    EXPECT_EQ(*result, expected_snapshot()) << json;
  }
  // A snapshot without phases still parses: the `phases` field has to be present, but its list may
  // be empty.
  const auto empty = parse_snapshot(R"({"schema_version":3,"tile_count":1,"phases":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->phases.empty());
}

// The unknown values contain known names on purpose: the `schema_version` inside `comment` must
// not count as the real field, nor make the later one a duplicate. Unknown keys are placed at the
// snapshot, phase, transfer and destination levels, since each level has to skip them.
TEST(SnapshotReader, UnknownKeysAreSkippedWhateverTheirValue) {
  const std::string json =
      R"({"comment":{"phases":[1,2,{"schema_version":"x"}],"n":null},"schema_version":3,)"
      R"("tile_count":8,"extra":[[[]],{},true,false,null,-1.5e300,"s"],"phases":[{"phase":7,)"
      R"("note":"phase","transfers":[{"source":2,"source_addresses":[4096,8192],"x":{"y":[]},)"
      R"("destinations":[{"tile":4,"address":256,"tile_note":4},{"tile":5,"address":512}],)"
      R"("words":128,"width":"Paired64","width_note":{"Word32":null}}]}]})";
  const auto result = parse_snapshot(json);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, expected_snapshot());
}

// When several fields are missing, the first in struct order is named: a transfer with only
// `words` and `width` lacks three fields and reports `source`. A repeated field is an error even
// when both values agree, as with `schema_version` given as 3 twice.
TEST(SnapshotReader, MissingAndDuplicateFieldsAreNamed) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"tile_count":8,"phases":[]})", "missing field `schema_version`"},
      {R"({"schema_version":3,"phases":[]})", "missing field `tile_count`"},
      {R"({"schema_version":3,"tile_count":8})", "missing field `phases`"},
      {with_transfer(R"(X)").replace(with_transfer("X").find("{\"phase\""), 30,
                                     R"({"transfers":[]})"),
       "missing field `phase`"},
      {with_transfer(R"({"source":2,"destinations":[],"words":1,"width":"Word32"})"),
       "missing field `source_addresses`"},
      {with_transfer(R"({"source":2,"source_addresses":[],"words":1,"width":"Word32"})"),
       "missing field `destinations`"},
      {with_transfer(R"({"source":2,"source_addresses":[],"destinations":[],"width":"Word32"})"),
       "missing field `words`"},
      {with_transfer(R"({"source":2,"source_addresses":[],"destinations":[],"words":1})"),
       "missing field `width`"},
      {with_transfer(R"({"words":1,"width":"Word32"})"), "missing field `source`"},
      {with_transfer(
           R"({"source":2,"source_addresses":[],"destinations":[{"address":4}],"words":1,"width":"Word32"})"),
       "missing field `tile`"},
      {with_transfer(
           R"({"source":2,"source_addresses":[],"destinations":[{"tile":4}],"words":1,"width":"Word32"})"),
       "missing field `address`"},
      {R"({"schema_version":3,"tile_count":8,"schema_version":3,"phases":[]})",
       "duplicate field `schema_version`"},
      {R"({"schema_version":3,"tile_count":8,"phases":[],"phases":[]})",
       "duplicate field `phases`"},
      {with_transfer(
           R"({"source":2,"source":2,"source_addresses":[],"destinations":[],"words":1,"width":"Word32"})"),
       "duplicate field `source`"},
      {with_transfer(
           R"({"source":2,"source_addresses":[],"destinations":[{"tile":4,"address":4,"tile":4}],"words":1,"width":"Word32"})"),
       "duplicate field `tile`"},
  };
  for (const auto& [json, message] : cases) EXPECT_EQ(parse_message(json), message) << json;
}

// Lines count from 1, and the column is the number of bytes taken on that line when the error was
// found, so it points at the last byte read and can be 0.
TEST(SnapshotReader, FullErrorTextCarriesLineAndColumn) {
  // A missing field is known only once the object closes, and column 32 is that closing brace.
  EXPECT_EQ(parse_text(R"({"schema_version":3,"phases":[]})"),
            "missing field `tile_count` at line 1 column 32");
  // A duplicate is reported at the key, before its value is read: on the third line the second
  // `"phases"` ends at column 20.
  EXPECT_EQ(parse_text("{\"schema_version\":3,\n\"tile_count\":8,\n\"phases\":[],\"phases\":[]}"),
            "duplicate field `phases` at line 3 column 20");
  // Two spaces, the 12-character key and the colon take 15 columns, so `-1` ends at column 17, the
  // position of the number's last digit.
  EXPECT_EQ(parse_text("{\"schema_version\":3,\n  \"tile_count\":-1,\"phases\":[]}"),
            "invalid value: integer `-1`, expected u16 at line 2 column 17");
  // Nothing has been read, hence column 0.
  EXPECT_EQ(parse_text(""), "EOF while parsing a value at line 1 column 0");
  // The last line holds only a quote and three letters, so the text ends inside a string at column
  // 4.
  EXPECT_EQ(parse_text("{\"schema_version\":3,\n\"tile_count\":8,\n\"pha"),
            "EOF while parsing a string at line 3 column 4");
  // The object closes at column 47; the space after it is allowed, and the `x` at 49 is the first
  // byte that is not.
  EXPECT_EQ(parse_text("{\"schema_version\":3,\"tile_count\":8,\"phases\":[]} x"),
            "trailing characters at line 1 column 49");
}

// The message gives the real number of elements, so the reader has to count past the last field
// instead of stopping there: six elements in a transfer report 6, and a surplus element may itself
// be an object, as in the phase with `{"x":[1]}`.
TEST(SnapshotReader, ArrayFormsMustHaveExactlyTheirFieldCount) {
  const std::pair<std::string, std::string> cases[] = {
      {R"([3, 8])", "invalid length 2, expected struct ExchangeScheduleSnapshot with 3 elements"},
      {R"([3, 8, [], 1])",
       "invalid length 4, expected struct ExchangeScheduleSnapshot with 3 elements"},
      {R"([])", "invalid length 0, expected struct ExchangeScheduleSnapshot with 3 elements"},
      {R"([3, 8, [[7]]])",
       "invalid length 1, expected struct ExchangeScheduleProblem with 2 elements"},
      {R"([3, 8, [[7, [], {"x":[1]}]]])",
       "invalid length 3, expected struct ExchangeScheduleProblem with 2 elements"},
      {with_transfer(R"([2, [], [], 1])"),
       "invalid length 4, expected struct ExchangeScheduleTransfer with 5 elements"},
      {with_transfer(R"([2, [], [], 1, "Word32", 0])"),
       "invalid length 6, expected struct ExchangeScheduleTransfer with 5 elements"},
      {with_transfer(R"([2, [], [[4]], 1, "Word32"])"),
       "invalid length 1, expected struct ExchangeScheduleDestination with 2 elements"},
      {with_transfer(R"([2, [], [[4, 0, 0]], 1, "Word32"])"),
       "invalid length 3, expected struct ExchangeScheduleDestination with 2 elements"},
  };
  for (const auto& [json, message] : cases) EXPECT_EQ(parse_message(json), message) << json;
}

TEST(SnapshotReader, IntegersArePlainDigitsWithinTheFieldRange) {
  // The value is inserted without quotes, so a case that wants a JSON string has to bring its own.
  auto tile_count = [](std::string_view value) {
    return parse_message(
        fmt::format(R"({{"schema_version":3,"tile_count":{},"phases":[]}})", value));
  };
  auto schema = [](std::string_view value) {
    return parse_message(
        fmt::format(R"({{"schema_version":{},"tile_count":1,"phases":[]}})", value));
  };
  EXPECT_EQ(tile_count("65535"), "ok");
  EXPECT_EQ(tile_count("0"), "ok");
  // 65535 is the largest u16. One more is still an integer, so it is an invalid value and not an
  // invalid type.
  EXPECT_EQ(tile_count("65536"), "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(tile_count("-1"), "invalid value: integer `-1`, expected u16");
  // Minus zero would fit numerically, but a sign is refused whatever digits follow it.
  EXPECT_EQ(tile_count("-0"), "invalid value: integer `-0`, expected u16");
  // A fraction or an exponent makes the number floating point by its spelling, even where the
  // value is whole: `1.0` is 1 and `1e2` is 100, both within u16.
  EXPECT_EQ(tile_count("1.0"), "invalid type: floating point `1.0`, expected u16");
  EXPECT_EQ(tile_count("1e2"), "invalid type: floating point `1e2`, expected u16");
  EXPECT_EQ(tile_count("\"8\""), "invalid type: string \"8\", expected u16");
  EXPECT_EQ(tile_count("true"), "invalid type: boolean `true`, expected u16");
  EXPECT_EQ(tile_count("null"), "invalid type: null, expected u16");
  EXPECT_EQ(tile_count("[]"), "invalid type: sequence, expected u16");
  EXPECT_EQ(tile_count("{}"), "invalid type: map, expected u16");
  EXPECT_EQ(schema("4294967295"), "ok");
  EXPECT_EQ(schema("4294967296"), "invalid value: integer `4294967296`, expected u32");
  // Thirty digits do not fit 64 bits either. The error still calls the number an integer and
  // quotes it digit for digit, which a conversion to a wider type or to a double could not do.
  EXPECT_EQ(schema("123456789012345678901234567890"),
            "invalid value: integer `123456789012345678901234567890`, expected u32");
  // JSON allows no leading zero, so `0` is a complete number and the `1` after it stands where a
  // comma or brace is due.
  EXPECT_EQ(schema("01"), "missing a comma or '}' after an object member");
  EXPECT_EQ(
      parse_message(with_transfer(
          R"({"source":2,"source_addresses":[1,-4],"destinations":[],"words":1,"width":"Word32"})")),
      "invalid value: integer `-4`, expected u32");
  // A wrong type for the list itself expects a sequence, while a wrong type for an element inside
  // it, as in the next check, expects the struct's name.
  EXPECT_EQ(parse_message(R"({"schema_version":3,"tile_count":1,"phases":3})"),
            "invalid type: integer `3`, expected a sequence");
  EXPECT_EQ(parse_message(R"({"schema_version":3,"tile_count":1,"phases":[3.5]})"),
            "invalid type: floating point `3.5`, expected struct ExchangeScheduleProblem");
  EXPECT_EQ(parse_message("7"),
            "invalid type: integer `7`, expected struct ExchangeScheduleSnapshot");
}

// The width can be a plain string or an object whose single key is the name and whose value is
// null. Names are matched with case, so `word32` and `PAIRED64` are unknown.
TEST(SnapshotReader, WidthIsANameOrASingleKeyObjectWithNull) {
  auto width = [](std::string_view value) {
    const auto result = parse_snapshot(with_transfer(fmt::format(
        R"({{"source":2,"source_addresses":[],"destinations":[],"words":1,"width":{}}})", value)));
    if (!result) return result.error().message;
    // The explicit std::string keeps both returns of the lambda at one type, which its deduced
    // return type requires.
    return std::string(width_name(result->phases[0].transfers[0].width));
  };
  EXPECT_EQ(width(R"("Word32")"), "Word32");
  EXPECT_EQ(width(R"("Paired64")"), "Paired64");
  EXPECT_EQ(width(R"({"Word32":null})"), "Word32");
  EXPECT_EQ(width(R"({ "Paired64" : null })"), "Paired64");
  EXPECT_EQ(width(R"("word32")"), "unknown variant `word32`, expected `Word32` or `Paired64`");
  EXPECT_EQ(width(R"("PAIRED64")"), "unknown variant `PAIRED64`, expected `Word32` or `Paired64`");
  // The object form checks its key against the same names and gives the same message as the string
  // form.
  EXPECT_EQ(width(R"({"Paired32":null})"),
            "unknown variant `Paired32`, expected `Word32` or `Paired64`");
  EXPECT_EQ(width("3"), "invalid type: integer `3`, expected enum ExchangeItemWidth");
  EXPECT_EQ(width("null"), "invalid type: null, expected enum ExchangeItemWidth");
  EXPECT_EQ(width("[\"Word32\"]"), "invalid type: sequence, expected enum ExchangeItemWidth");
  // The key is valid here, so the complaint moves on to its value, which has to be null.
  EXPECT_EQ(width(R"({"Word32":1})"), "invalid type: integer `1`, expected unit variant");
  EXPECT_EQ(width(R"({"Word32":{}})"), "invalid type: map, expected unit variant");
  EXPECT_EQ(width("{}"), "invalid type: empty map, expected enum ExchangeItemWidth");
  // Both keys are valid on their own; it is the second one that is refused.
  EXPECT_EQ(width(R"({"Word32":null,"Paired64":null})"),
            "expected a single variant key for enum ExchangeItemWidth");
}

TEST(SnapshotReader, MalformedTextIsRefusedNeverAccepted) {
  // The base for the cases below: it parses by itself, so a refusal comes from what was added, cut
  // or changed.
  const std::string valid = R"({"schema_version":3,"tile_count":1,"phases":[]})";
  EXPECT_EQ(parse_message(valid + " \n\t\r "), "ok");
  // Strings with an embedded NUL use the `s` suffix or a counted constructor. Built from a plain
  // literal they would end at the NUL, and the case would test a shorter text than it shows.
  const std::string refused[] = {
      valid + "}",
      valid + valid,
      valid + std::string(1, '\0'),
      valid + " \0 "s,
      valid.substr(0, valid.size() - 1),
      valid.substr(0, 20),
      "nul",
      "{\"schema_version\":3,\"tile_count\":1,\"phases\":[],}",
      "{\"schema_version\":3,\"tile_count\":1,\"phases\":[\"\\x\"]}",
      "{\"schema_version\":3,\"tile_count\":1,\"phases\":[],\"c\":\"\xff\"}",
      "{\"schema_version\":3\0,\"tile_count\":1,\"phases\":[]}"s,
  };
  for (const std::string& json : refused) {
    const auto result = parse_snapshot(json);
    ASSERT_FALSE(result) << json;
    // Even a refused text without a line break has a position, because the first line is number 1.
    EXPECT_GE(result.error().line, 1u) << json;
    EXPECT_EQ(result.error().kind, SnapshotReadError::Kind::Json);
  }
  // A NUL byte is ordinary unwanted input after the object, not a terminator that ends the text
  // early.
  EXPECT_EQ(parse_message(valid + std::string(1, '\0')), "trailing characters");
}

TEST(SnapshotReader, DeepNestingInSkippedValuesIsRefused) {
  // A reader that recursed once per bracket without a bound could exhaust the stack at 100000
  // levels, so the expected result is an ordinary error, even though the value is only being
  // skipped.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(parse_message(R"({"schema_version":3,"tile_count":1,"phases":[],"x":)" + deep + "}"),
            "recursion limit exceeded");
  // One hundred arrays inside the outer object must still pass; the two checks bracket the limit
  // without fixing its exact depth.
  const std::string shallow = std::string(100, '[') + std::string(100, ']');
  EXPECT_EQ(parse_message(R"({"schema_version":3,"tile_count":1,"phases":[],"x":)" + shallow + "}"),
            "ok");
}

// Owns one file on disk for the length of a scope. The file is written in the constructor and
// removed in the destructor, so it also disappears when a failed ASSERT returns from the test
// early.
class TempFile {
 public:
  explicit TempFile(const std::string& contents)
      : path_(std::filesystem::temp_directory_path() /
              fmt::format("kro_snapshot_reader_{}_{}.json", ::getpid(), counter_++)) {
    // The stream is a temporary that closes at the end of this statement, so the contents are
    // flushed before a test opens the path. Binary mode matters for the compressed cases, whose
    // bytes must not be translated.
    std::ofstream(path_, std::ios::binary) << contents;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  // Counts the objects made in this process and, with the process id, forms the file name. Files
  // that live together in one test, or tests run in parallel processes, therefore get different
  // paths.
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

SnapshotReadResult read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  // ASSERT_GE cannot be used here, because it returns without a value and this function has a
  // result. After a failed open the read still runs, with a negative descriptor.
  EXPECT_GE(fd, 0);
  auto result = read_snapshot(fd);
  ::close(fd);
  return result;
}

// Builds 3 phases of 300 transfers with values that vary from one to the next, so lost or repeated
// bytes would show in the comparison. The records are meant for reading only and need not pass
// validate(): at `t` = 0 a Paired64 transfer has 1 word.
ExchangeScheduleSnapshot large_snapshot() {
  ExchangeScheduleSnapshot snapshot{3, 1472, {}};
  for (std::uint32_t phase = 0; phase < 3; ++phase) {
    ExchangeScheduleProblem problem{phase * 11, {}};
    for (std::uint16_t t = 0; t < 300; ++t) {
      // The added 1 comes after the modulo, and for these `t` the destination stays within 1 to
      // 1471: `t` = 294 gives 1470 + 1, and `t` = 295 wraps to 3 + 1.
      problem.transfers.push_back(
          {static_cast<std::uint16_t>(t * 3 % 1472),
           {4096u * t, 4096u * t + 64},
           {{static_cast<std::uint16_t>(t * 5 % 1472 + 1), 0x90000u + 8 * t}},
           t % 50 + 1u,
           t % 7 == 0 ? ExchangeItemWidth::Paired64 : ExchangeItemWidth::Word32});
    }
    snapshot.phases.push_back(std::move(problem));
  }
  return snapshot;
}

TEST(SnapshotReader, FilesAreReadAcrossBufferBoundaries) {
  const ExchangeScheduleSnapshot snapshot = large_snapshot();
  const std::string json = write_snapshot_json(snapshot);
  // Guards the test's purpose. If the writer became more compact or the buffer larger, the text
  // might no longer force many refills, and tokens would stop falling across their boundaries.
  ASSERT_GT(json.size(), 10 * kSnapshotReadBufferBytes);
  const TempFile file(json);
  const auto loaded = read_file(file.path());
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(*loaded, snapshot);

  // An error far into the file reports the same position as the in-memory reader.
  std::string broken = json;
  // The changed byte is 5000 from the end, long after the first refill. What it hits does not
  // matter, as both readers get the same text and must agree.
  broken[broken.size() - 5000] = '#';
  const TempFile broken_file(broken);
  const auto from_file = read_file(broken_file.path());
  const auto from_memory = parse_snapshot(broken);
  ASSERT_FALSE(from_file);
  ASSERT_FALSE(from_memory);
  EXPECT_EQ(from_file.error(), from_memory.error());
  // A position that restarted with each buffer would give a small line number here.
  EXPECT_GT(from_file.error().line, 100u);
}

TEST(SnapshotReader, ReadFailuresAreOperatingSystemErrors) {
  // Opening a directory for reading succeeds on Linux and only the read fails, which reaches the
  // reader's own error path; the number 21 is EISDIR there.
  const int fd = ::open(std::filesystem::temp_directory_path().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const auto result = read_snapshot(fd);
  ::close(fd);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, SnapshotReadError::Kind::Io);
  EXPECT_EQ(result.error().display(), "Is a directory (os error 21)");
}

// A compressed snapshot reads as its text does, whatever its name; a damaged or cut stream, or
// data after it, is a read error.
TEST(SnapshotReader, GzipFilesAreDecompressedAsTheyAreRead) {
  const ExchangeScheduleSnapshot snapshot = large_snapshot();
  const std::string json = write_snapshot_json(snapshot);
  const std::string compressed = program_test::gzip(json);
  const TempFile file(compressed);
  const auto loaded = read_file(file.path());
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(*loaded, snapshot);

  // Errors report the position in the decompressed text.
  std::string broken = json;
  broken[broken.size() - 5000] = '#';
  // The text is damaged before compression, so the gzip stream itself is intact and the error has
  // to come from the JSON.
  const TempFile broken_file(program_test::gzip(broken));
  const auto from_file = read_file(broken_file.path());
  ASSERT_FALSE(from_file);
  EXPECT_EQ(from_file.error(), parse_snapshot(broken).error());

  struct Case {
    std::string contents;
    std::string error;
  };
  // Half a stream also means cut-off JSON, yet the gzip error must win. In the second case the
  // JSON is complete, so the error appears only if the reader goes on to the real end of the file.
  const Case cases[] = {
      {compressed.substr(0, compressed.size() / 2), "gzip: unexpected end of file"},
      {compressed + "trailing", "gzip: data after the end of the compressed stream"},
  };
  for (const Case& c : cases) {
    const TempFile damaged(c.contents);
    const auto result = read_file(damaged.path());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, SnapshotReadError::Kind::Io);
    EXPECT_EQ(result.error().display(), c.error);
  }
}

// A byte order mark is named; a value of the file is quoted only as a short escaped excerpt.
TEST(SnapshotReader, ErrorsNameTheByteOrderMarkAndQuoteValuesBriefly) {
  const std::string bom_message =
      "it starts with a UTF-8 byte order mark, which JSON text must not have at line 1 column 0";
  EXPECT_EQ(parse_text("\xEF\xBB\xBF" + with_transfer(kTransfer)), bom_message);
  // Also when the mark arrives in pieces (here from two gzip members).
  const TempFile split(program_test::gzip("\xEF") +
                       program_test::gzip("\xBB\xBF" + with_transfer(kTransfer)));
  const auto from_file = read_file(split.path());
  ASSERT_FALSE(from_file);
  EXPECT_EQ(from_file.error().display(), bom_message);
  // A million characters must not flood the message: the excerpt keeps 64 and adds three dots.
  const std::string huge(1'000'000, 'x');
  const std::string message =
      parse_message(with_transfer(R"({"source":2,"source_addresses":[4096],"destinations":[],)"
                                  R"("words":8,"width":")" +
                                  huge + "\"}"));
  EXPECT_EQ(message,
            "unknown variant `" + std::string(64, 'x') + "...`, expected `Word32` or `Paired64`");
  // C0, DEL and C1 controls (here ESC, DEL and U+009B) never reach the terminal raw.
  EXPECT_EQ(parse_message(with_transfer(R"({"source":"\u001b[2J\u007f\u009b"})")),
            R"(invalid type: string "\u001b[2J\u007f\u009b", expected u16)");
  // The limit counts the whole number as written: of these 102 characters, `1.` and 62 zeros make
  // up the 64 that are kept.
  const std::string digits = "1." + std::string(100, '0');
  EXPECT_EQ(parse_message(with_transfer(R"({"source":)" + digits + "}")),
            "invalid type: floating point `1." + std::string(62, '0') + "...`, expected u16");
}

// Every valid JSON number reads: ignored where a value is skipped, and refused by what it is
// (not by its size) where a field is, quoted as written.
TEST(SnapshotReader, EveryValidNumberIsTakenForWhatItIs) {
  const std::string valid = R"({"schema_version":3,"tile_count":1,"phases":[],"note":)";
  // A 1 with 400 zeros is beyond the range of a double, so a reader that converted skipped numbers
  // would fail on it or lose its value.
  const std::string long_integer = "1" + std::string(400, '0');
  for (const std::string& number :
       {std::string("0e400"), std::string("-0.0E+99999999999"), long_integer,
        long_integer + "e-400", "0." + std::string(300000, '0') + "1", std::string("1e-999999")}) {
    // Only the first 40 characters label a failure, since one of the numbers has more than 300000
    // digits.
    EXPECT_EQ(parse_message(valid + number + "}"), "ok") << number.substr(0, 40);
    // Inside an array the number is ended by a comma and by a bracket, not by the object's brace.
    EXPECT_EQ(parse_message(valid + "[" + number + "," + number + "]}"), "ok");
  }
  // The value is zero and would fit, but the exponent already makes it floating point.
  EXPECT_EQ(parse_message(R"({"schema_version":3,"tile_count":0e400,"phases":[]})"),
            "invalid type: floating point `0e400`, expected u16");
  EXPECT_EQ(
      parse_message(R"({"schema_version":3,"tile_count":)" + long_integer + R"(,"phases":[]})"),
      "invalid value: integer `" + long_integer.substr(0, 64) + "...`, expected u16");
  // Positions still count every byte of the file.
  EXPECT_EQ(parse_text(valid + long_integer + ",}"),
            parse_text(valid + std::string(401, '7') + ",}"));
}

}  // namespace
