// Number texts read exactly: checked against the C library's correctly rounding strtod, an
// independent conversion, over texts of every shape the JSON grammar allows.
#include "kro_runtime/json_number.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kro_runtime/json_tree.hpp"

#include "kro_runtime/splitmix64.hpp"

namespace {

using kro_runtime::json_double;
using kro_runtime::json_unsigned;
using kro_runtime::JsonNumberError;

// strtod's reading of a JSON number: the nearest double, or nothing beyond the largest one.
std::optional<double> reference(const std::string& text) {
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  EXPECT_EQ(end, text.c_str() + text.size()) << text;
  if (std::isinf(value)) return std::nullopt;
  return value;
}

std::string digits(kro_runtime::SplitMix64& random, std::size_t count, bool leading_nonzero) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    const char first = leading_nonzero && i == 0 ? '1' : '0';
    out += static_cast<char>(first + random.below(static_cast<std::uint64_t>('9' - first + 1)));
  }
  return out;
}

// A random JSON number: zero or not, integer part of 1 to 25 digits, fraction of 0 to 40 digits
// (many leading zeros at times), exponent of any sign up to 6 digits (at times huge).
std::string random_number(kro_runtime::SplitMix64& random) {
  std::string text;
  if (random.below(2) == 0) text += '-';
  if (random.below(4) == 0) {
    text += '0';
  } else {
    text += digits(random, 1 + random.below(25), true);
  }
  if (random.below(2) == 0) {
    text += '.';
    if (random.below(3) == 0) text += std::string(random.below(330), '0');
    text += digits(random, 1 + random.below(40), false);
  }
  if (random.below(3) != 0) {
    text += random.below(2) == 0 ? 'e' : 'E';
    const std::uint64_t sign = random.below(3);
    if (sign == 1) text += '+';
    if (sign == 2) text += '-';
    const std::uint64_t width = random.below(8) == 0 ? 6 : 1 + random.below(3);
    text += digits(random, width, false);
  }
  return text;
}

TEST(JsonNumber, EveryShapeReadsAsTheCorrectlyRoundedDouble) {
  kro_runtime::SplitMix64 random(20261213);
  for (int i = 0; i < 200000; ++i) {
    const std::string text = random_number(random);
    const auto value = json_double(text);
    const auto expected = reference(text);
    if (!expected) {
      ASSERT_FALSE(value.has_value()) << text;
      EXPECT_EQ(value.error(), JsonNumberError::TooLarge) << text;
      continue;
    }
    ASSERT_TRUE(value.has_value()) << text;
    // Bit for bit, the sign of a zero included.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*value), std::bit_cast<std::uint64_t>(*expected))
        << text;
  }
}

// The whole path of a reader: numbers inside a document, read into the tree and converted from
// the text it keeps, equal std::from_chars on the number as written (a negative zero written as
// an integer reads as 0: integers carry no sign of zero). A number beyond the largest double
// refuses the document (JsonTree's tests), so those are left out here.
TEST(JsonNumber, ThroughADocumentEveryNumberReadsAsWritten) {
  kro_runtime::SplitMix64 random(7);
  for (int batch = 0; batch < 100; ++batch) {
    std::vector<std::string> texts;
    std::string document = "[";
    while (texts.size() < 500) {
      std::string text = random_number(random);
      if (!reference(text)) continue;
      document += (texts.empty() ? "" : ",") + text;
      texts.push_back(std::move(text));
    }
    document += "]";
    const auto tree = kro_runtime::parse_json(document);
    ASSERT_TRUE(tree.has_value()) << tree.error();
    const auto elements = tree->root().elements();
    ASSERT_EQ(elements.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const std::string& text = texts[i];
      double expected = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), expected);
      ASSERT_EQ(end, text.data() + text.size()) << text;
      const auto value = json_double(elements[i].text());
      if (error == std::errc::result_out_of_range) expected = *reference(text);  // underflow: 0
      ASSERT_TRUE(value.has_value()) << text;
      if (expected == 0) {
        EXPECT_EQ(*value, 0) << text;
      } else {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(*value), std::bit_cast<std::uint64_t>(expected))
            << text;
      }
    }
  }
}

TEST(JsonNumber, EdgesOfTheRange) {
  const double min_subnormal = std::numeric_limits<double>::denorm_min();
  struct Case {
    const char* text;
    std::optional<double> value;  // nothing: beyond the largest double
  };
  const Case cases[] = {
      {"0e-310", 0.0},
      {"0e-400", 0.0},
      {"0e99999999999999999999", 0.0},
      {"0.000e+400", 0.0},
      {"-0", -0.0},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"10e-325", 0.0},
      {"5e-324", min_subnormal},
      {"2.4703282292062328e-324", min_subnormal},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"1.7976931348623159e308", std::nullopt},
      {"1e400", std::nullopt},
      {"-1e400", std::nullopt},
      {"0.00000000000000000000000001e430", std::nullopt},
      {"1000000000000000000000000000000000000000e-40", 0.1},
      {"123456789012345678901234567890", 1.2345678901234568e29},
  };
  for (const Case& c : cases) {
    const auto value = json_double(c.text);
    if (!c.value) {
      EXPECT_FALSE(value.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(value.has_value()) << c.text;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*value), std::bit_cast<std::uint64_t>(*c.value))
        << c.text;
  }
}

TEST(JsonNumber, OnlyTheJsonGrammarIsANumber) {
  for (const char* text : {"", "-", "+1", "01", "1.", ".5", "1e", "1e+", "0x10", "inf", "nan", "1 ",
                           " 1", "1.5.2", "--1", "1e5e5"}) {
    EXPECT_EQ(json_double(text).error(), JsonNumberError::NotANumber) << text;
  }
}

TEST(JsonNumber, UnsignedIntegersArePlainDigitsInRange) {
  EXPECT_EQ(json_unsigned("0"), 0u);
  EXPECT_EQ(json_unsigned("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  for (const char* text : {"18446744073709551616", "-1", "-0", "1.0", "1e2", "01", "", "x"}) {
    EXPECT_FALSE(json_unsigned(text).has_value()) << text;
  }
}

}  // namespace
