/*
 * Compares what the formatting functions return with exact expected strings. The tests that are
 * driven by tables build a list of format, operands and result and hand it to runCases, which
 * calls vformat on each row. The error, print and to_string tests call the variadic functions
 * directly, so they also cover the packing of arguments into Values. The tests share no state and
 * can run in any order.
 */
#include "lib/base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lib/base/quote.h"

namespace lib {
namespace {

using namespace std::chrono_literals;
using StrList = std::vector<std::string>;
using StrMap = std::map<std::string, std::string>;

// The operands are consumed from left to right unless the format holds an index or a star.
struct FormatCase {
  std::string fmt;
  std::vector<Value> args;
  std::string want;
};

// Calls vformat rather than format, because the operand count varies from row to row at run time.
// The format is quoted in the failure message so that control characters in it stay visible.
void runCases(const std::vector<FormatCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(vformat(c.fmt, c.args), c.want) << "format " << quote(c.fmt);
  }
}

// Padding counts runes, not bytes or screen columns: the coloured "Profile" has 5 + 7 + 4 = 16
// runes with its escape sequences, so width 35 adds 19 blanks. Rounding works on the stored binary
// value: 0.125 is an exact tie and goes to the even 0.12, while 1.005 is stored slightly below its
// decimal text and gives 1.00.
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

// Precision cuts before width pads, so %5.1s of "héllo" keeps one rune and adds four blanks. %#q
// uses backquotes only where the text allows them; "a`b" holds one and falls back to double
// quotes.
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

// Zero padding goes between the sign and the digits (-42 in width 5 is -0042) and is dropped when
// a precision or '-' is given. With %#08x the prefix is not counted, so 255 gets eight digits
// after 0x. A plain int literal reports its type as int32, which the mismatch markers show.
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

// %v changes to exponent form at a decimal exponent of 6 or below -4: 123456.7 stays plain,
// 1234567 becomes 1.234567e+06. NaN and infinities are padded with blanks even under the '0' flag.
// A float keeps its own shortest digits, so 0.1f prints 0.1 and not the longer digits of its
// double value.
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

// An empty Error prints like nullptr. %d of a duration gives its nanoseconds, so 1500ms becomes
// 1500000000, while %v and %q use the readable text.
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

// The verb, with its width and flags, applies to each element rather than to the whole list: %3v
// of a and b gives "[  a   b]". An element with the wrong type gets its own marker inside the
// brackets. Plain %v does not show where elements end, as "[a b ]" for the two elements "a b" and
// "" shows.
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

// After an explicit index, counting goes on from there: "%[1]d %d" prints operands 1 and 2. Once
// an index is used, unread operands get no EXTRA marker. A negative star width means left
// alignment, so -4 prints "7   ", but a negative star precision is an error. A bad star operand is
// still consumed, and the verb then takes the next one.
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
  // The text alone would match even if the cause were lost, so the link to the wrapped error is
  // checked separately.
  EXPECT_TRUE(e.wraps(inner));

  Error plain = errorf("x=%d", 3);
  EXPECT_EQ(plain.text(), "x=3");
  EXPECT_FALSE(plain.cause());

  // An operand of %w that is no error prints a marker, and no cause is set.
  EXPECT_EQ(errorf("%w", "text").text(), "%!w(string=text)");
  EXPECT_EQ(errorf("%w", Error()).text(), "%!w(<nil>)");
  EXPECT_FALSE(errorf("%w", "text").cause());

  // The first error consumed by %w is the cause; %w of a wrapped error prints its whole text.
  Error two = errorf("%w; %w", Error("a"), Error("b"));
  EXPECT_EQ(two.text(), "a; b");
  EXPECT_EQ(two.cause().text(), "a");
  EXPECT_EQ(errorf("top: %w", e).text(), "top: outer: inner");
  // The search follows the chain through two levels, from "top" over "outer" to "inner".
  EXPECT_TRUE(errorf("top: %w", e).wraps(inner));

  EXPECT_EQ(format("%w", inner), "inner");
}

TEST(Format, PrintAndPrintln) {
  // Only the pairs 1, 2 and 3.5, true get a blank, since every other neighbouring pair includes a
  // string.
  EXPECT_EQ(sprint("a", "b", 1, 2, "c", 3.5, true), "ab1 2c3.5 true");
  // An Error operand does not count as a string here, so blanks appear between these operands.
  EXPECT_EQ(sprint(Error("x"), Error("y"), nullptr), "x y <nil>");
  EXPECT_EQ(sprint(), "");
  EXPECT_EQ(sprintln("a", "b", 1), "a b 1\n");
  EXPECT_EQ(sprintln(), "\n");
  // The blank is added even where the next operand starts with a line break.
  EXPECT_EQ(sprintln("Detached", "\nline"), "Detached \nline\n");
}

TEST(Format, ToString) {
  EXPECT_EQ(to_string(1e6), "1e+06");
  EXPECT_EQ(to_string(StrMap{{"a", "1"}}), "map[a:1]");
  EXPECT_EQ(to_string(Value()), "<nil>");
}

}  // namespace
}  // namespace lib
