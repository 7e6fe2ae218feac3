// Documents read strictly: what the tree holds, and each kind of document it refuses.
#include "kro_runtime/json_tree.hpp"

#include <gtest/gtest.h>

#include <string>

#include "gunzip.hpp"
#include "scratch_dir.hpp"

namespace {

using kro_runtime::JsonTree;
using kro_runtime::parse_json;

TEST(JsonTree, HoldsValuesWithNumbersAsWritten) {
  // The raw string leaves the escapes to the JSON parser. The value of "s" decodes to five bytes:
  // a, NUL, line feed and the two UTF-8 bytes of U+00E9. The expected string below therefore needs
  // its explicit length, or it would end at the NUL.
  const auto tree = parse_json(
      R"({"n": -0.10e+2, "s": "a\u0000\n\u00e9", "list": [1, [true, false], {}, null], "o": {"k": "v"}})");
  ASSERT_TRUE(tree.has_value()) << tree.error();
  const JsonTree::Value root = tree->root();
  ASSERT_TRUE(root.is_object());
  EXPECT_EQ(root.size(), 4u);
  // The number is -10, but the tree keeps the spelling, so a caller can convert it exactly to the
  // type it wants.
  EXPECT_EQ(root.find("n")->text(), "-0.10e+2");
  EXPECT_EQ(root.find("s")->text(), std::string("a\0\n\xc3\xa9", 5));
  const auto list = root.find("list")->elements();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].text(), "1");
  EXPECT_EQ(list[1].elements().size(), 2u);
  EXPECT_EQ(list[1].elements()[0].kind(), JsonTree::Kind::True);
  EXPECT_TRUE(list[2].is_object());
  EXPECT_TRUE(list[3].is_null());
  EXPECT_EQ(root.find("o")->find("k")->text(), "v");
  EXPECT_FALSE(root.find("missing").has_value());
  EXPECT_FALSE(root.find("k").has_value());  // only direct members
}

TEST(JsonTree, RefusesWhatIsNotExactlyOneDocument) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Offsets count from 0. For a duplicate key the offset is that of the closing brace of the
  // object holding it: in the first case 15, where the brace stands, not 9, where the second key
  // starts. The same key in two sibling objects is no duplicate, so the third case blames only
  // `p[1].x`. Texts with a NUL are built with an explicit length, since a plain literal would be
  // cut there.
  const Case cases[] = {
      {R"({"a": 1, "a": 2})", "duplicate key `a` (at byte 15)"},
      {R"({"": 1, "": 2})", "duplicate key `` (at byte 13)"},
      {R"({"p": [{"x": 1}, {"x": 1, "y": 2, "x": 3}]})", "duplicate key `p[1].x` (at byte 40)"},
      {"\xEF\xBB\xBF{}",
       "not a JSON document: it starts with a UTF-8 byte order mark, which JSON text must not "
       "have (at byte 0)"},
      {std::string("{}\0garbage", 10),
       "not a JSON document: a NUL byte after the document (at byte 2)"},
      {"{} x", "not a JSON document: data after the document (at byte 3)"},
      {"{} {}", "not a JSON document: data after the document (at byte 3)"},
      {"",
       "not a JSON document: syntax error while parsing value - unexpected end of input; "
       "expected '[', '{', or a literal (at byte 0)"},
      // What the file holds is quoted escaped.
      {"{\"a\": \"\xff\"}",
       "not a JSON document: syntax error while parsing value - invalid string: ill-formed "
       "UTF-8 byte; last read: '\"\\xff' (at byte 7)"},
      {std::string("{\"a\": 1\0}", 9), "not a JSON document: a NUL byte (at byte 7)"},
      {"[1e400]", "a number beyond the range of a double (at byte 6)"},
  };
  for (const Case& c : cases) {
    const auto tree = parse_json(c.text);
    ASSERT_FALSE(tree.has_value()) << c.text.substr(0, 40);
    EXPECT_EQ(tree.error(), c.error);
  }
  // Whitespace around the document is fine.
  EXPECT_TRUE(parse_json(" \n\t{}\r\n ").has_value());
  // Numbers of any length and exponent are taken, as their text.
  const std::string tiny = "0." + std::string(300000, '0') + "1";
  // The first number is too small for a double and the second is zero whatever its exponent, so
  // neither counts as out of range, unlike 1e400 above.
  const auto long_number = parse_json("[" + tiny + ", 0e400, -0]");
  ASSERT_TRUE(long_number.has_value()) << long_number.error();
  EXPECT_EQ(long_number->root().elements()[0].text(), tiny);
  EXPECT_EQ(long_number->root().elements()[1].text(), "0e400");
}

// The tree's own size counts against the cap: many tiny values cannot take many times the text.
TEST(JsonTree, TheTreeStaysWithinItsMemoryCap) {
  // The document has 10000 zeros in 20001 bytes of text. A cap of 340000 bytes, 34 per value, is
  // enough; 100000 bytes, 10 per value, is not, although the text itself is five times smaller
  // than that.
  std::string zeros = "[0";
  for (int i = 0; i < 9999; ++i) zeros += ",0";
  zeros += "]";
  EXPECT_TRUE(parse_json(zeros, {.max_memory = 20000 * 17}).has_value());
  const auto refused = parse_json(zeros, {.max_memory = 100000});
  ASSERT_FALSE(refused.has_value());
  // Only the beginning is compared, which leaves open the byte at which the cap is reached.
  EXPECT_TRUE(refused.error().starts_with("its values take more than 100000 bytes (at byte "))
      << refused.error();
}

TEST(JsonTree, NestingStopsAtTheLimit) {
  // The limit is inclusive: ten levels pass with a limit of 10. With 9, the tenth bracket, at byte
  // 9, is the one refused.
  const std::string nested = std::string(10, '[') + std::string(10, ']');
  EXPECT_TRUE(parse_json(nested, {.max_depth = 10}).has_value());
  EXPECT_EQ(parse_json(nested, {.max_depth = 9}).error(),
            "nesting deeper than 9 levels (at byte 9)");
}

TEST(JsonTree, ReadsFromAnInputAndReportsItsError) {
  program_test::ScratchDir scratch;
  const std::string text = R"({"a": [1, 2]})";
  // The compressed JSON is complete and valid, so the refusal can come only from the four bytes
  // after the gzip stream. The input's own message must reach the caller, not a syntax error or a
  // finished tree.
  const std::string path = scratch.write("doc.json.gz", program_test::gzip(text) + "tail");
  auto input = kro_runtime::InputBytes::open(path);
  ASSERT_TRUE(input.has_value());
  const auto tree = kro_runtime::read_json(*input);
  ASSERT_FALSE(tree.has_value());
  EXPECT_EQ(tree.error(), "gzip: data after the end of the compressed stream");

  // The document ends after 13 bytes, well within the cap of 50; only the blanks behind it go
  // over. The reader thus has to read to the end of the input before it may hand out a tree.
  auto capped = kro_runtime::InputBytes::open(
      scratch.write("big.json", text + std::string(100, ' ')), {.max_bytes = 50});
  const auto refused = kro_runtime::read_json(*capped);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "more than 50 bytes");
}

}  // namespace
