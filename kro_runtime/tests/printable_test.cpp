// Text from files made safe for a terminal: controls and invalid UTF-8 escaped, the rest kept.
#include "kro_runtime/printable.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using kro_runtime::EscapeStyle;
using kro_runtime::printable;
using kro_runtime::printable_excerpt;

TEST(Printable, EscapesControlsAndInvalidUtf8Only) {
  struct Case {
    std::string text;
    std::string terminal;
    std::string json;
  };
  const Case cases[] = {
      {"plain s.json", "plain s.json", "plain s.json"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"x\nFAILED phase 0", "x\\nFAILED phase 0", "x\\u000aFAILED phase 0"},
      {"\x1b[2J\t\r", "\\u001b[2J\\t\\r", "\\u001b[2J\\u0009\\u000d"},
      {std::string("a\0b", 3), "a\\u0000b", "a\\u0000b"},
      {"del\x7f", "del\\u007f", "del\\u007f"},
      // C1 controls as UTF-8 (U+0085, U+009B: a one-byte CSI on some terminals).
      {"\xc2\x85\xc2\x9b", "\\u0085\\u009b", "\\u0085\\u009b"},
      // Stray bytes, an overlong '/', a surrogate, a cut sequence.
      {"\xff\x9b", "\\xff\\x9b", "\\xff\\x9b"},
      {"\xc0\xaf", "\\xc0\\xaf", "\\xc0\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
      {"\xe2\x82", "\\xe2\\x82", "\\xe2\\x82"},
      {"say \"hi\" \\", "say \"hi\" \\", "say \\\"hi\\\" \\\\"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(printable(c.text), c.terminal) << c.text;
    EXPECT_EQ(printable(c.text, EscapeStyle::JsonString), c.json) << c.text;
  }
}

TEST(Printable, AnExcerptIsCutAtACharacterBoundary) {
  EXPECT_EQ(printable_excerpt("short", 8), "short");
  EXPECT_EQ(printable_excerpt(std::string(100, 'x'), 8), "xxxxxxxx...");
  // The cut would split the two-byte e-acute: it goes before it.
  EXPECT_EQ(printable_excerpt("abcdefg\xc3\xa9xyz", 8), "abcdefg...");
  EXPECT_EQ(printable_excerpt(std::string(100, '\x1b'), 2), "\\u001b\\u001b...");
}

}  // namespace
