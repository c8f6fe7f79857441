/*
 * Runs the number and boolean parsers over tables of inputs and compares values and full error
 * texts. In the two number tables, a row with an empty error must parse to the expected value, and
 * any other row must fail with a message rebuilt from the function name, the quoted input and the
 * row's error tail. The looser boolean words have no error text, so their table holds an optional
 * for each mode. The tests share no state and can run in any order.
 */
#include "lib/base/strconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "lib/base/quote.h"

namespace lib {
namespace {

// Many inputs appear under both base 10 and base 0, because only base 0 reads prefixes and
// underscores. "010" is 10 in base 10 but 8 in base 0, where "08" then fails because 8 is no octal
// digit.
TEST(Parse, Int) {
  struct Case {
    std::string in;
    int base, bits;
    // Compared only when the row is expected to succeed; failing rows just put 0 here.
    int64_t want;
    std::string err;  // "" when it succeeds
  };
  const std::string syntax = "invalid syntax", range = "value out of range";
  // The width sets the range: 8 bits hold -128 to 127, so "-128" fits while "128" and "0x80" (also
  // 128) are out of range. In base 0 an underscore must sit between digits or directly after a
  // prefix, which is why "0x_1f" parses and "_1", "1_" and "1__0" do not. The last two rows expect
  // a bad base or width to be reported in the error, though the digits are fine.
  const Case cases[] = {
      {"1e3", 10, 64, 0, syntax},
      {"+5", 10, 64, 5, ""},
      {" 5", 10, 64, 0, syntax},
      {"0x10", 10, 64, 0, syntax},
      {"010", 10, 64, 10, ""},
      {"1_000", 10, 64, 0, syntax},
      {"inf", 10, 64, 0, syntax},
      {"", 10, 64, 0, syntax},
      {"-", 10, 64, 0, syntax},
      {"9223372036854775807", 10, 64, std::numeric_limits<int64_t>::max(), ""},
      {"9223372036854775808", 10, 64, 0, range},
      {"-9223372036854775808", 10, 64, std::numeric_limits<int64_t>::min(), ""},
      {"-9223372036854775809", 10, 64, 0, range},
      {"99999999999999999999999", 10, 64, 0, range},
      {"127", 10, 8, 127, ""},
      {"128", 10, 8, 0, range},
      {"-128", 10, 8, -128, ""},
      {"2147483648", 10, 32, 0, range},
      {"1e3", 0, 64, 0, syntax},
      {"0x10", 0, 64, 16, ""},
      {"-0X1f", 0, 64, -31, ""},
      {"010", 0, 64, 8, ""},
      {"08", 0, 64, 0, syntax},
      {"0", 0, 64, 0, ""},
      {"0b101", 0, 64, 5, ""},
      {"0o17", 0, 64, 15, ""},
      {"1_000", 0, 64, 1000, ""},
      {"0x_1f", 0, 64, 31, ""},
      {"1__0", 0, 64, 0, syntax},
      {"_1", 0, 64, 0, syntax},
      {"1_", 0, 64, 0, syntax},
      {"0x", 0, 64, 0, syntax},
      {"ff", 16, 64, 255, ""},
      {"0x80", 0, 8, 0, range},
      {"5", 1, 64, 0, "invalid base 1"},
      {"5", 10, 65, 0, "invalid bit size 65"},
  };
  for (const auto& c : cases) {
    auto r = parseInt(c.in, c.base, c.bits);
    if (c.err.empty()) {
      // ASSERT leaves the test at once, so the next line never dereferences a failed result.
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().text();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().text(), "strconv.ParseInt: parsing " + quote(c.in) + ": " + c.err);
    }
  }
  // Spelled out in full, without quote(), so that a mistake in quote() cannot hide on both sides
  // of the comparison.
  EXPECT_EQ(parseInt("9223372036854775808", 10, 64).error().text(),
            "strconv.ParseInt: parsing \"9223372036854775808\": value out of range");

  EXPECT_EQ(*parseUint("18446744073709551615", 10, 64), std::numeric_limits<uint64_t>::max());
  // A sign is a syntax error for the unsigned parser, not a range error, even though the digits
  // are valid.
  EXPECT_EQ(parseUint("-1", 10, 64).error().text(), "strconv.ParseUint: parsing \"-1\": invalid syntax");
  EXPECT_EQ(parseUint("256", 10, 8).error().text(), "strconv.ParseUint: parsing \"256\": value out of range");
}

// Covers decimal and hexadecimal forms, the spellings of infinity, and both ends of the double
// range.
TEST(Parse, Float) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string in;
    double want;
    std::string err;
  };
  const std::string syntax = "invalid syntax", range = "value out of range";
  // A hexadecimal number needs a p exponent, so "0x10" fails while "0x1.8p1" is 1.5 * 2 = 3. Too
  // large a magnitude is a range error ("1e400"), but too small a one quietly becomes 0
  // ("1e-400"), and "4e-320" must survive as a subnormal.
  const Case cases[] = {
      {"1e3", 1000, ""},      {"+5", 5, ""},           {" 5", 0, syntax},
      {"5 ", 0, syntax},      {"0x10", 0, syntax},     {"010", 10, ""},
      {"1_000", 1000, ""},    {"1_000.5", 1000.5, ""}, {"1__0", 0, syntax},
      {"_1", 0, syntax},      {"1_", 0, syntax},       {".5", 0.5, ""},
      {"5.", 5, ""},          {"-.5e1", -5, ""},       {".", 0, syntax},
      {"", 0, syntax},        {"e5", 0, syntax},       {"1e", 0, syntax},
      {"1e+", 0, syntax},     {"1.2.3", 0, syntax},    {"12a", 0, syntax},
      {"0.1", 0.1, ""},       {"1.5e-3", 0.0015, ""},  {"123456789012345678901234567890", 1.2345678901234568e29, ""},
      {"0x1p-2", 0.25, ""},   {"0x1.8p1", 3, ""},      {"-0X1P+2", -4, ""},
      {"0x1_0p0", 16, ""},    {"inf", inf, ""},        {"+Inf", inf, ""},
      {"-inf", -inf, ""},     {"infinity", inf, ""},   {"INFINITY", inf, ""},
      {"infin", 0, syntax},   {"infx", 0, syntax},     {"-NaN", 0, syntax},
      {"1e400", 0, range},    {"-1e400", 0, range},    {"0x1p2000", 0, range},
      {"1e-400", 0, ""},      {"0x1p-2000", 0, ""},    {"0e99999", 0, ""},
      {"4e-320", 4e-320, ""},
  };
  for (const auto& c : cases) {
    auto r = parseFloat(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().text();
      // Exact equality on purpose: the parser must yield the very double the compiler makes of the
      // literal, with no tolerance.
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in << " gave " << *r;
      EXPECT_EQ(r.error().text(), "strconv.ParseFloat: parsing " + quote(c.in) + ": " + c.err);
    }
  }
  // NaN is unequal to itself, so it cannot be a row of the table above, which compares with
  // EXPECT_EQ.
  for (const char* s : {"nan", "NaN", "NAN"}) {
    auto r = parseFloat(s);
    ASSERT_TRUE(r.has_value()) << s;
    EXPECT_TRUE(std::isnan(*r));
  }
  auto neg_zero = parseFloat("-0");
  ASSERT_TRUE(neg_zero.has_value());
  // -0 compares equal to 0, so only the sign bit shows that the minus was kept.
  EXPECT_TRUE(std::signbit(*neg_zero));
}

TEST(Parse, Bool) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(parseBool(s), true) << s;
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(parseBool(s), false) << s;
  // parseBoolWord takes "yes", "on" and "tRuE"; the strict parser must refuse them.
  for (const char* s : {"yes", "on", "tRuE", "", " true"}) {
    auto r = parseBool(s);
    ASSERT_FALSE(r.has_value()) << s;
    EXPECT_EQ(r.error().text(), "strconv.ParseBool: parsing " + quote(s) + ": invalid syntax");
  }
}

TEST(Parse, BoolWords) {
  struct Case {
    std::string in;
    std::optional<bool> words, with_letters;
  };
  // Stands for a rejected word, which is distinct from a word that means false.
  const std::optional<bool> none;
  const Case cases[] = {
      {"1", true, true},     {"true", true, true},    {"TRUE", true, true},    {"tRuE", true, true},
      {"yes", true, true},   {"YES", true, true},     {"on", true, true},      {"On", true, true},
      {"0", false, false},   {"false", false, false}, {"False", false, false}, {"no", false, false},
      {"NO", false, false},  {"off", false, false},   {"OFF", false, false},   {"t", none, true},
      {"T", none, true},     {"f", none, false},      {"F", none, false},      {"", none, none},
      {" true", none, none}, {"true ", none, none},   {"2", none, none},       {"maybe", none, none},
      {"y", none, none},     {"n", none, none},       {"enable", none, none},  {"01", none, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Leaving out the mode must give the same answer as kWords, so this line pins the default
    // argument.
    EXPECT_EQ(parseBoolWord(c.in), c.words);
    EXPECT_EQ(parseBoolWord(c.in, BoolWords::kWords), c.words);
    EXPECT_EQ(parseBoolWord(c.in, BoolWords::kWordsAndLetters), c.with_letters);
  }
}

}  // namespace
}  // namespace lib
