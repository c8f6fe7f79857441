/*
 * Checks the quoting functions against fixed literals, chosen around the borders between raw
 * output and the different escape forms. Each table row is independent, and rune rows test the
 * normal and the ASCII form together.
 */
#include "lib/base/quote.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

namespace lib {
namespace {

TEST(Quote, GoEscapes) {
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

// The quote that needs a backslash depends on the delimiter: here it is the single one, and a
// double quote stays bare.
TEST(Quote, Runes) {
  struct Case {
    char32_t r;
    std::string want, wantASCII;
  };
  const Case cases[] = {
      {U'a', "'a'", "'a'"},
      {U'\'', R"('\'')", R"('\'')"},
      {U'"', "'\"'", "'\"'"},
      {U'\n', R"('\n')", R"('\n')"},
      {0x7F, R"('\x7f')", R"('\x7f')"},
      {U'☺', "'☺'", R"('\u263a')"},
      {0x1F600, "'😀'", R"('\U0001f600')"},
      {0xD800, "'\xef\xbf\xbd'", R"('\ufffd')"},    // a surrogate is no rune
      {0x110000, "'\xef\xbf\xbd'", R"('\ufffd')"},  // beyond Unicode
  };
  for (const auto& c : cases) {
    // Names the failing row by its number, since values such as 0xD800 have no character to print.
    SCOPED_TRACE(static_cast<uint32_t>(c.r));
    EXPECT_EQ(quoteRune(c.r), c.want);
    EXPECT_EQ(quoteRuneASCII(c.r), c.wantASCII);
  }
}

// U+0085 is accepted although it is a control character, because only single-byte controls are
// refused; the byte order mark is the one multibyte rune that is rejected.
TEST(Quote, CanBackquote) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},      {"abc é 日本", true}, {"a\tb", true},          {"a`b", false},     {"a\nb", false},
      {"\x7f", false}, {"\xff", false},      {"\xef\xbb\xbf", false}, {"\xc2\x85", true},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(canBackquote(text), want) << quote(text);
}

}  // namespace
}  // namespace lib
