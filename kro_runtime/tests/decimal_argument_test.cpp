// Command-line numbers: plain decimal digits only, within the type.
#include "kro_runtime/decimal_argument.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

using kro_runtime::decimal;

// Digits are all that is accepted: a sign, a blank on either side, a base prefix, an exponent or a
// point gives no value. Leading zeros are allowed and do not mean octal, so "007" is 7.
TEST(DecimalArgument, ReadsOnlyPlainDigitsThatFitTheType) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> value;
  };
  // 4294967295 is the largest 32-bit value. One more must give nothing instead of wrapping round
  // to 0.
  const Case cases[] = {
      {"0", 0u},          {"007", 7u}, {"4294967295", 4294967295u},
      {"4294967296", {}}, {"", {}},    {"-5", {}},
      {"+5", {}},         {" 5", {}},  {"5 ", {}},
      {"0x10", {}},       {"1e3", {}}, {"1.0", {}},
      {"5a", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decimal<std::uint32_t>(c.text), c.value) << "'" << c.text << "'";
  }
  EXPECT_EQ(decimal<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(decimal<std::uint64_t>("18446744073709551616"), std::nullopt);
}

TEST(DecimalArgument, FloatingPointValuesMayHaveADecimalPoint) {
  struct Case {
    std::string text;
    std::optional<double> value;
  };
  // A point needs a digit on at least one side, so ".5" and "5." are read and "." is not. The 400
  // nines lie beyond the largest double, about 1.8e308, and are refused rather than read as
  // infinity.
  const Case cases[] = {
      {"5", 5.0},     {"2.5", 2.5},
      {"0.01", 0.01}, {".5", 0.5},
      {"5.", 5.0},    {"", {}},
      {".", {}},      {"1.2.3", {}},
      {"-1", {}},     {"1e3", {}},
      {"inf", {}},    {"nan", {}},
      {"0x1p3", {}},  {std::string(400, '9'), {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decimal<double>(c.text), c.value) << "'" << c.text << "'";
  }
}

TEST(DecimalArgument, ValidatorNamesTheRangeAndTheText) {
  // A CLI11 validator answers with an empty string to accept a text and with the error message to
  // refuse it.
  const CLI::Validator validator = kro_runtime::decimal_validator<std::uint32_t>();
  std::string good = "42";
  EXPECT_EQ(validator(good), "");
  std::string negative = "-5";
  EXPECT_EQ(validator(negative), "expected a decimal integer in 0..=4294967295, got '-5'");
  std::string wide = "18446744073709551616";
  // The upper bound in the message follows the template type, here the 64-bit maximum.
  EXPECT_EQ(kro_runtime::decimal_validator<std::uint64_t>()(wide),
            "expected a decimal integer in 0..=18446744073709551615, got "
            "'18446744073709551616'");
  EXPECT_EQ(validator.get_description(), "");
}

}  // namespace
