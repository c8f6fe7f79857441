#include "lib/base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace lib {
namespace {

using namespace std::chrono_literals;
using StrList = std::vector<std::string>;
using StrMap = std::map<std::string, std::string>;

struct FormatCase {
  std::string fmt;
  std::vector<Value> args;
  std::string want;
};

void runCases(const std::vector<FormatCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(vformat(c.fmt, c.args), c.want) << "format " << quote(c.fmt);
  }
}

TEST(Format, ReferenceExamples) {
  runCases({
      {"%q", {"\x1b[0m\xc3\xa9\xff\xc2\xa0\t"}, R"("\x1b[0mé\xff\u00a0\t")"},
      {"%v/%v/%v/%v/%v",
       {100000.0, 1000000.0, 123456789.0, 0.0001, 0.00001},
       "100000/1e+06/1.23456789e+08/0.0001/1e-05"},
      {"%v; %v", {StrList{"a=1", "b=2"}, StrMap{{"b", "2"}, {"a", "1"}}}, "[a=1 b=2]; map[a:1 b:2]"},
      {"%.2f/%.2f/%.2f/%.2f/%.2f", {0.125, 0.375, 1.005, 2.675, 0.005}, "0.12/0.38/1.00/2.67/0.01"},
      {"[%-6s]", {"日本"}, "[日本    ]"},
      {"[%-6s]", {"é"}, "[é     ]"},
      {"%-35s|", {"\x1b[32mProfile\x1b[0m"}, "\x1b[32mProfile\x1b[0m" + std::string(19, ' ') + "|"},
      {"%s\n", {"one", "two"}, "one\n%!(EXTRA string=two)"},
  });
}

TEST(Format, Strings) {
  runCases({
      {"%s|%v|%q", {"a b", "a b", "a b"}, R"(a b|a b|"a b")"},
      {"%6s|%-6s", {"ab", "ab"}, "    ab|ab    "},
      {"%.2s|%5.1s|%.0s|", {"héllo", "héllo", "x"}, "hé|    h||"},
      {"%x|%X|% x|%#x|% #X", {"hi", "hi", "hi", "hi", "hi"}, "6869|6869|68 69|0x6869|0X68 0X69"},
      {"[%4x]", {""}, "[    ]"},
      {"%+q|%#q|%#q", {"é", "a\"b", "a`b"}, R"("\u00e9"|`a"b`|"a`b")"},
      {"%v", {std::optional<std::string>()}, "<nil>"},
      {"%v", {std::optional<std::string>("x")}, "x"},
      {"%d", {"abc"}, "%!d(string=abc)"},
  });
}

TEST(Format, Quote) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"\a\b\f\n\r\t\v\\\"", R"("\a\b\f\n\r\t\v\\\"")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xe6\x97", R"("\xe6\x97")"},          // truncated sequence: each byte escaped
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate is invalid
      {"\xc2\x85\xe2\x80\x8b\xe2\x80\xa8\xef\xbb\xbf", R"("\u0085\u200b\u2028\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xc2\xad", R"("\u00ad")"},                     // soft hyphen is a format character
      {"é日本😀e\xcc\x81'`", "\"é日本😀e\xcc\x81'`\""},  // printable, incl. a combining mark
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},            // a real U+FFFD is printable
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
  EXPECT_EQ(quoteASCII("é😀"), R"("\u00e9\U0001f600")");
}

TEST(Format, Integers) {
  runCases({
      {"%d|%v|%5d|%-5d|%05d|%+d|% d", {42, 42, 42, 42, -42, 5, 5}, "42|42|   42|42   |-0042|+5| 5"},
      {"%x|%X|%#x|%o|%#o|%O|%b", {-255, 255, 255, 8, 8, 8, 5}, "-ff|FF|0xff|10|010|0o10|101"},
      {"%.3d|[%.0d]|%8.3d|%08.3d|%-08d|", {5, 0, 5, 5, 5}, "005|[]|     005|     005|5       |"},
      {"%#08x", {255}, "0x000000ff"},
      {"%d|%d",
       {std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max()},
       "-9223372036854775808|18446744073709551615"},
      {"%c|%c|%q|%q|%+q", {0x65e5, 0x110000, 'a', '\'', 0xe9}, "日|\xef\xbf\xbd|'a'|'\\''|'\\u00e9'"},
      {"%U|%#U|%#U", {0x1F600, 'x', 0x7f}, "U+1F600|U+0078 'x'|U+007F"},
      {"%#v|%#v", {uint64_t{255}, -3}, "0xff|-3"},
      {"%s|%t", {42, 1}, "%!s(int32=42)|%!t(int32=1)"},
      {"%s|%T|%T|%T", {int64_t{7}, 7, uint8_t{7}, int64_t{7}}, "%!s(int64=7)|int32|uint8|int64"},
  });
}

TEST(Format, Floats) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  runCases({
      {"%v|%v|%v|%v|%v", {1e21, 1e20, 123456.7, 1234567.0, 3.0}, "1e+21|1e+20|123456.7|1.234567e+06|3"},
      {"%v|%v|%v|%v",
       {0.1 + 0.2, -0.0, 5e-324, 1.7976931348623157e308},
       "0.30000000000000004|-0|5e-324|1.7976931348623157e+308"},
      {"%v|%v|%v|%+v|% v", {nan, inf, -inf, nan, inf}, "NaN|+Inf|-Inf|NaN| Inf"},
      {"[%5v]|[%05v]|[%-6v]", {nan, -inf, inf}, "[  NaN]|[ -Inf]|[+Inf  ]"},
      {"%.2f|%8.3f|%-8.2f|%08.3f|%+.1f|% .2f",
       {-0.001, 3.14159, 2.5, -3.14159, 2.25, 1.0},
       "-0.00|   3.142|2.50    |-003.142|+2.2| 1.00"},
      {"%f|%.0f|%.0f|%.1f|%.1f", {1.0, 2.5, 3.5, 0.25, 0.35}, "1.000000|2|4|0.2|0.3"},
      {"%e|%.2e|%+.1e|%E|%e",
       {1234.5678, 1234.5678, 12345.0, 1e-10, 0.0},
       "1.234568e+03|1.23e+03|+1.2e+04|1.000000E-10|0.000000e+00"},
      {"%g|%g|%.3g|%.3g|%.3g|%G", {0.0001, 1e-7, 1234.5678, 1.0, 100.0, 1e21}, "0.0001|1e-07|1.23e+03|1|100|1E+21"},
      {"%#g|%#.3g|%#.0f|%#v", {1.0, 1.0, 3.0, 2.0}, "1.00000|1.00|3.|2"},
      {"%x|%X|%.1x|%b", {1.5, -0.25, 1.96875, 1.0}, "0x1.8p+00|-0X1P-02|0x1.0p+01|4503599627370496p-52"},
      {"%v|%v|%.3f", {0.1f, 16777216.0f, 0.1f}, "0.1|1.6777216e+07|0.100"},
      {"%d|%s", {1.5, 1.5}, "%!d(float64=1.5)|%!s(float64=1.5)"},
      {"%T|%T", {1.5, 1.5f}, "float64|float32"},
  });
}

TEST(Format, FormatFloat) {
  struct Case {
    double f;
    char fmt;
    int prec, bits;
    std::string want;
  };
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
  EXPECT_EQ(formatFloat(1e-7, 'f', -1, 64), "0.0000001");
}

TEST(Format, AppendFloatShortestAgreesWithFormatFloat) {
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
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, 8);
    values.push_back(v);
    values.push_back(static_cast<double>(static_cast<int64_t>(rng() % 2000000) - 1000000) / 1000.0);
    // A few decimals, around where the text takes an exponent, and one decimal too many.
    static constexpr double kScales[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
    const double scale = kScales[rng() % 9];
    values.push_back(static_cast<double>(rng() % 100000000) / scale);
    values.push_back(-static_cast<double>(rng() % 1000) / scale);
    values.push_back(static_cast<double>(999000 + rng() % 2000) + static_cast<double>(rng() % 100) / 100);
    values.push_back(static_cast<double>(rng() % 200) / 1e6);
  }
  for (double v : {1e-4, 0.00009, 0.0001, 0.00011, 999999.0, 999999.5, 1e6, 999999.999999, 0.5, 2.5, -0.0, 0.1 + 0.2,
                   1.0 / 3, 123456.789, 0.000123456, 4503599627370495.5, 9007199254740993.0}) {
    values.push_back(v);
  }
  for (double v : values) {
    for (int size : {64, 32}) {
      std::string got = "x";
      appendFloatShortest(got, v, size);
      EXPECT_EQ(got, "x" + formatFloat(v, 'g', -1, size)) << v << " bits " << size;
    }
  }
}

TEST(Format, BoolNilErrorDuration) {
  Error boom("boom");
  runCases({
      {"%t|%v|%6t|%d", {true, false, true, true}, "true|false|  true|%!d(bool=true)"},
      {"%v|%s|%d|%T|%5v|", {nullptr, nullptr, Value(), nullptr, nullptr}, "<nil>|%!s(<nil>)|%!d(<nil>)|<nil>|<nil>|"},
      {"%v|%s|%q|%x|%8v|", {boom, boom, boom, boom, boom}, "boom|boom|\"boom\"|626f6f6d|    boom|"},
      {"%d|%T|%#v", {boom, boom, boom}, "&{%!d(string=boom)}|*errors.errorString|&errors.errorString{s:\"boom\"}"},
      {"%v|%s", {Error(), Error()}, "<nil>|%!s(<nil>)"},
      {"%v|%v|%v|%v|%v", {1500ms, 150ms, 2min, 1h, 0ns}, "1.5s|150ms|2m0s|1h0m0s|0s"},
      {"%d|%q|%T|%6v|", {1500ms, 1500ms, 1500ms, 2s}, "1500000000|\"1.5s\"|time.Duration|    2s|"},
      {"%t", {1500ms}, "%!t(time.Duration=1500000000)"},
  });
}

TEST(Format, Composites) {
  const ValueList mixed{"a", 1, nullptr, true, 2.5, Error("e"), 1s, ValueList{"x", "y"}};
  runCases({
      {"%v|%v|%v", {StrList{"a b", ""}, StrList{}, StrMap{}}, "[a b ]|[]|map[]"},
      {"%q|%q", {StrList{"a", "b"}, StrMap{{"k", "v 1"}}}, R"(["a" "b"]|map["k":"v 1"])"},
      {"%d", {StrList{"a"}}, "[%!d(string=a)]"},
      {"%3v", {StrList{"a", "b"}}, "[  a   b]"},
      {"%x", {StrList{"a", "b"}}, "[61 62]"},
      {"%v", {mixed}, "[a 1 <nil> true 2.5 e 1s [x y]]"},
      {"%#v", {StrList{"a", "b"}}, R"([]string{"a", "b"})"},
      {"%#v", {StrMap{{"b", "2"}, {"a", "1"}}}, R"(map[string]string{"a":"1", "b":"2"})"},
      {"%#v", {ValueList{"a", 1, nullptr}}, R"([]interface {}{"a", 1, interface {}(nil)})"},
      {"%T|%T|%T", {StrList{}, StrMap{}, ValueList{}}, "[]string|map[string]string|[]interface {}"},
      {"%T", {Value(StrMap{}).typed("map[string]interface {}")}, "map[string]interface {}"},
  });
}

TEST(Format, Mismatches) {
  runCases({
      {"%s %d", {"a"}, "a %!d(MISSING)"},
      {"%d", {1, "a", nullptr, 2.5}, "1%!(EXTRA string=a, <nil>, float64=2.5)"},
      {"%z|%!", {3, 4}, "%!z(int32=3)|%!!(int32=4)"},
      {"%5z", {3}, "%!z(int32=    3)"},
      {"abc%", {}, "abc%!(NOVERB)"},
      {"100%%|%5%|%-%", {}, "100%|%|%"},
      {"%[2]d %[1]d", {1, 2}, "2 1"},
      {"%[3]d|%[0]d|%[x]d", {1}, "%!d(BADINDEX)|%!d(BADINDEX)|%!d(BADINDEX)"},
      {"%[1]d %d", {1, 2}, "1 2"},
      {"%*d|%-*d|%*d|", {5, 42, 4, 42, -4, 7}, "   42|42  |7   |"},
      {"%.*f|%*.*f", {2, 3.14159, 8, 3, 3.14159}, "3.14|   3.142"},
      {"%*d", {"x", 5}, "%!(BADWIDTH)5"},
      {"%.*d", {-1, 5}, "%!(BADPREC)5"},
      {"%ä", {1}, "%!ä(int32=1)"},
  });
}

TEST(Format, Errorf) {
  Error inner("inner");
  Error e = errorf("outer: %w", inner);
  EXPECT_EQ(e.text(), "outer: inner");
  EXPECT_TRUE(e.wraps(inner));

  Error plain = errorf("x=%d", 3);
  EXPECT_EQ(plain.text(), "x=3");
  EXPECT_FALSE(plain.cause());

  EXPECT_EQ(errorf("%w", "text").text(), "%!w(string=text)");
  EXPECT_EQ(errorf("%w", Error()).text(), "%!w(<nil>)");
  EXPECT_FALSE(errorf("%w", "text").cause());

  // The first error consumed by %w is the cause; %w of a wrapped error prints its whole text.
  Error two = errorf("%w; %w", Error("a"), Error("b"));
  EXPECT_EQ(two.text(), "a; b");
  EXPECT_EQ(two.cause().text(), "a");
  EXPECT_EQ(errorf("top: %w", e).text(), "top: outer: inner");
  EXPECT_TRUE(errorf("top: %w", e).wraps(inner));

  EXPECT_EQ(format("%w", inner), "inner");
}

TEST(Format, PrintAndPrintln) {
  EXPECT_EQ(sprint("a", "b", 1, 2, "c", 3.5, true), "ab1 2c3.5 true");
  EXPECT_EQ(sprint(Error("x"), Error("y"), nullptr), "x y <nil>");
  EXPECT_EQ(sprint(), "");
  EXPECT_EQ(sprintln("a", "b", 1), "a b 1\n");
  EXPECT_EQ(sprintln(), "\n");
  EXPECT_EQ(sprintln("Detached", "\nline"), "Detached \nline\n");
}

TEST(Format, ToString) {
  EXPECT_EQ(to_string(1e6), "1e+06");
  EXPECT_EQ(to_string(StrMap{{"a", "1"}}), "map[a:1]");
  EXPECT_EQ(to_string(Value()), "<nil>");
}

TEST(Duration, GoForm) {
  using std::chrono::nanoseconds;
  struct Case {
    nanoseconds d;
    std::string want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\xc2\xb5s"},
      {1500us, "1.5ms"},
      {999999999ns, "999.999999ms"},
      {1250ms, "1.25s"},
      {2min, "2m0s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {-1500ms, "-1.5s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want);
}

}  // namespace
}  // namespace lib
