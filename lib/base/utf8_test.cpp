/*
 * Checks the rune functions at the borders where encoding lengths and classes change, and on
 * malformed bytes. Encoding is tested together with decoding by a round trip, while validation and
 * trimming have tables of their own. Bad input is written as byte escapes so that the exact bytes
 * are visible.
 */
#include "lib/base/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace lib {
namespace {

TEST(Runes, CountAndPrint) {
  EXPECT_EQ(runeCount(""), 0u);
  EXPECT_EQ(runeCount("日本"), 2u);
  EXPECT_EQ(runeCount("\xff\xfe"), 2u);
  // 0xE6 announces three bytes but only two are there, so it and 0x97 count one each, plus the
  // "a".
  EXPECT_EQ(runeCount("a\xe6\x97"), 3u);
  // Escape sequences are not skipped: 5 runes for the first, 7 for the word and 4 for the last
  // make 16.
  EXPECT_EQ(runeCount("\x1b[32mProfile\x1b[0m"), 16u);

  struct Case {
    char32_t r;
    bool want;
  };
  // Among blanks only the ASCII space is printable; U+00A0, U+2028 and U+3000 are not. The
  // combining accent U+0301 is, although it has no width of its own.
  const Case cases[] = {
      {'a', true},      {' ', true},       {'~', true},     {0x7F, false},  {0x00, false},
      {0xA0, false},    {0xAD, false},     {0xE9, true},    {0x301, true},  {0x200B, false},
      {0x2028, false},  {0x3000, false},   {0xE000, false}, {0xFFFD, true}, {0x1F600, true},
      {0xE0001, false}, {0x10FFFF, false}, {0x1E4D0, true},  // Unicode 15 (Nag Mundari), as in Go 1.23
      {0x31350, true},                                       // Unicode 15 (CJK extension H)
  };
  for (const auto& c : cases) EXPECT_EQ(isPrint(c.r), c.want) << std::hex << static_cast<uint32_t>(c.r);

  for (char32_t r : {U'\t', U'\n', U' ', U'\u0085', U'\u00a0', U'\u2000', U'\u200a', U'\u2028', U'\u3000'})
    EXPECT_TRUE(isSpace(r)) << static_cast<uint32_t>(r);
  // The zero-width U+200B and U+FEFF look like blanks but are not white space, so trimming must
  // keep them.
  for (char32_t r : {U'a', U'\u200b', U'\ufeff', U'\x1b'}) EXPECT_FALSE(isSpace(r)) << static_cast<uint32_t>(r);
}

TEST(Runes, Decode) {
  // The types are spelled out so that the pairs match decodeRune's return type.
  EXPECT_EQ(decodeRune("é"), std::make_pair(char32_t{0xE9}, size_t{2}));
  EXPECT_EQ(decodeRune("\xf0\x9f\x98\x80"), std::make_pair(char32_t{0x1F600}, size_t{4}));
  EXPECT_EQ(decodeRune("\xc0\x80"), std::make_pair(char32_t{0xFFFD}, size_t{1}));          // overlong
  EXPECT_EQ(decodeRune("\xf4\x90\x80\x80"), std::make_pair(char32_t{0xFFFD}, size_t{1}));  // > U+10FFFF
  EXPECT_EQ(decodeRune(""), std::make_pair(char32_t{0xFFFD}, size_t{0}));
}

TEST(Runes, AppendAndValidity) {
  struct Case {
    char32_t r;
    bool valid;
    std::string utf8;
  };
  // 0x7FF, 0xFFFF and kMaxRune are the largest runes of two, three and four bytes, so an
  // off-by-one in a length limit shows up here.
  const Case cases[] = {
      {U'a', true, "a"},
      {0x7FF, true, "\xdf\xbf"},
      {0xE9, true, "\xc3\xa9"},
      {0xFFFF, true, "\xef\xbf\xbf"},
      {0x1F600, true, "\xf0\x9f\x98\x80"},
      {kMaxRune, true, "\xf4\x8f\xbf\xbf"},
      {0xD800, false, "\xef\xbf\xbd"},  // a surrogate becomes U+FFFD
      {kMaxRune + 1, false, "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.r));
    EXPECT_EQ(validRune(c.r), c.valid);
    // The leading "<" proves that appendRune adds to the string and does not overwrite it.
    std::string out = "<";
    appendRune(out, c.r);
    EXPECT_EQ(out, "<" + c.utf8);
    // Invalid runes are left out of the round trip because their bytes decode to U+FFFD, not to
    // the original value.
    if (c.valid) {
      EXPECT_EQ(decodeRune(c.utf8), std::make_pair(c.r, c.utf8.size()));
    }
  }
}

TEST(Runes, ValidString) {
  // The malformed rows each break a different rule, so dropping one check in the decoder fails a
  // row of its own.
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", true},
      {"\xef\xbf\xbd", true},  // U+FFFD itself is valid
      {"\xff", false},
      {"a\xc3", false},             // truncated
      {"\xc0\xaf", false},          // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
  };
  for (const auto& [s, valid] : cases) {
    SCOPED_TRACE(s);
    EXPECT_EQ(validUtf8(s), valid);
  }
}

TEST(Runes, TrimSpace) {
  struct Case {
    std::string in, want;
  };
  // Trimming works on whole runes, never on single bytes: 0x85 alone is an invalid byte and stays,
  // though the rune U+0085 is white space. Blanks between the first and last kept rune are
  // untouched.
  const Case cases[] = {
      {"", ""},
      {" \t\n ", ""},
      {"  a b  ", "a b"},
      {"\u00a0\u3000x\u2028", "x"},        // Unicode white space at both ends
      {"\u200bx\u200b", "\u200bx\u200b"},  // a zero-width space is not white space
      {"\xff a \xff", "\xff a \xff"},      // an invalid byte ends the trimming
      {"\x85x", "\x85x"},                  // a lone continuation byte is not U+0085
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The result is a view into c.in, which outlives the comparison.
    EXPECT_EQ(trimSpace(c.in), c.want);
  }
}

}  // namespace
}  // namespace lib
