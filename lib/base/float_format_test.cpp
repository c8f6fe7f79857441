/*
 * Pins the text of formatFloat() to fixed strings, then uses it as the reference for
 * appendFloatShortest(), which builds its text with separate code. The second test feeds both with
 * hand-picked values and random ones, many of them near the points where the append path changes
 * method or form.
 */
#include "lib/base/float_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace lib {
namespace {

TEST(FormatFloat, GoForms) {
  struct Case {
    double f;
    char fmt;
    int prec, bits;
    std::string want;
  };
  // Width matters to the shortest form: 0.1 as 32 bits needs one digit, while the same float
  // widened to 64 bits needs 17. 1e39 is beyond a float's range and becomes infinite, and an
  // unknown verb comes back after a percent sign.
  const Case cases[] = {
      {1.5, 'g', -1, 64, "1.5"},
      {1e6, 'g', -1, 64, "1e+06"},
      {1e21, 'g', -1, 64, "1e+21"},
      {1e6, 'f', -1, 64, "1000000"},
      {0.1, 'g', -1, 32, "0.1"},
      {static_cast<double>(0.1f), 'g', -1, 64, "0.10000000149011612"},
      {123456789, 'e', -1, 64, "1.23456789e+08"},
      {0, 'e', -1, 64, "0e+00"},
      {1, 'e', 3, 64, "1.000e+00"},
      {1e100, 'g', -1, 64, "1e+100"},
      {1.5e-300, 'e', -1, 64, "1.5e-300"},
      {0.000012345, 'g', 3, 64, "1.23e-05"},
      {123456, 'g', 3, 64, "1.23e+05"},
      {1e-10, 'G', -1, 64, "1E-10"},
      {1e39, 'g', -1, 32, "+Inf"},
      {2.5, 'z', -1, 64, "%z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatFloat(c.f, c.fmt, c.prec, c.bits), c.want) << c.f << " " << c.fmt << c.prec;
  }
  // One digit with dp -6 gives 1 + 6 = 7 decimals.
  EXPECT_EQ(formatFloat(1e-7, 'f', -1, 64), "0.0000001");
}

TEST(FormatFloat, AppendFloatShortestAgreesWithFormatFloat) {
  std::vector<double> values = {0.0,
                                -0.0,
                                1,
                                -1,
                                0.1,
                                1e6,
                                999999,
                                1e-4,
                                1e-5,
                                0.00012345,
                                123456.7,
                                1234567,
                                1e21,
                                1e-7,
                                5e-324,
                                1.7976931348623157e308,
                                16777216,
                                0.099975586,
                                std::nan(""),
                                HUGE_VAL,
                                -HUGE_VAL};
  std::mt19937_64 rng(7);
  for (int k = 0; k < 20000; ++k) {
    // Raw bit patterns reach NaN and extreme exponents that arithmetic on small numbers would
    // miss.
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, 8);
    values.push_back(v);
    values.push_back(static_cast<double>(static_cast<int64_t>(rng() % 2000000) - 1000000) / 1000.0);
    // A few decimals, around where the text takes an exponent, and one decimal too many.
    static constexpr double kScales[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
    // Scales past 1e6 can need more than six decimals, which sends the value from the short path
    // to the general one.
    const double scale = kScales[rng() % 9];
    values.push_back(static_cast<double>(rng() % 100000000) / scale);
    values.push_back(-static_cast<double>(rng() % 1000) / scale);
    values.push_back(static_cast<double>(999000 + rng() % 2000) + static_cast<double>(rng() % 100) / 100);
    // Runs from 0 to 0.000199, across the 1e-4 limit.
    values.push_back(static_cast<double>(rng() % 200) / 1e6);
  }
  for (double v : {1e-4, 0.00009, 0.0001, 0.00011, 999999.0, 999999.5, 1e6, 999999.999999, 0.5, 2.5, -0.0, 0.1 + 0.2,
                   1.0 / 3, 123456.789, 0.000123456, 4503599627370495.5, 9007199254740993.0}) {
    values.push_back(v);
  }
  for (double v : values) {
    for (int size : {64, 32}) {
      // The leading x shows that text is appended and the existing content kept.
      std::string got = "x";
      appendFloatShortest(got, v, size);
      EXPECT_EQ(got, "x" + formatFloat(v, 'g', -1, size)) << v << " bits " << size;
    }
  }
}

}  // namespace
}  // namespace lib
