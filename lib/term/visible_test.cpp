/*
 * Runs tables of input and expected text through caretNotation and keepColours. The rows are exact
 * bytes, with C1 controls both in their two-byte UTF-8 form and as lone bytes. The caret table
 * also checks that hasControls is true just when the text changes.
 */
#include "lib/term/visible.h"

#include <gtest/gtest.h>

namespace lib::term {
namespace {

TEST(Visible, CaretNotation) {
  struct Case {
    // A std::string built with a length keeps the NUL inside "nul\0x", where a bare literal would
    // end.
    std::string in, want;
  } cases[] = {
      {"plain name", "plain name"},
      {"tab\tand\nline", "tab\tand\nline"},
      {"\x1b]0;owned\a", "^[]0;owned^G"},
      {"\x1b[2J\x1b[H", "^[[2J^[[H"},
      {std::string("nul\0x", 5), "nul^@x"},
      {"cr\rback\b", "cr^Mback^H"},
      {"del\x7f", "del^?"},
      {"csi\xc2\x9b"
       "31m",
       "csiM-^[31m"},
      {"nel\xc2\x85", "nelM-^E"},
      {"lone\x9b", "loneM-^["},
      {"Zürich ü €", "Zürich ü €"},  // continuation bytes 0x80-0x9f inside valid runes stay
      {"\xe2\x80\x9c quoted \xe2\x80\x9d", "\xe2\x80\x9c quoted \xe2\x80\x9d"},
      {"bad\xff\xfe", "bad\xff\xfe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // For C2 9B the code is 0x9B - 0x80 = 0x1B, shown as "M-" and then "^[" like ESC.
    EXPECT_EQ(caretNotation(c.in), c.want);
    EXPECT_EQ(hasControls(c.in), c.in != c.want);
  }
}

TEST(Visible, KeepColoursDropsOtherSequences) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\x1b[31mred\x1b[0m", "\x1b[31mred\x1b[0m"},
      {"\x1b[1;32mok\x1b[0m done", "\x1b[1;32mok\x1b[0m done"},
      {"\x1b[2Jcleared", "cleared"},
      {"\x1b]0;title\atext", "text"},
      {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "link"},
      {"a\x1b"
       "cb",
       "ab"},
      {"up\x1b[1A\rover", "up^Mover"},
      {"unterminated \x1b]0;title", "unterminated "},
      {"trailing \x1b", "trailing "},
      {"line\n\tindent", "line\n\tindent"},
      {"\x1b[38:2::255:0:0mrgb", "\x1b[38:2::255:0:0mrgb"},
      // Only digits and separators make a colour: private and malformed
      // sequences ending in "m" are dropped (the rest of a malformed one shows).
      {"\x1b[?1mx", "x"},
      {"\x1b[>4;2mx", "x"},
      {"\x1b[!5mx", "5mx"},
      {"\x1b[#1mx", "1mx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // In "\x1b[!5mx" the digit after "!" cannot continue the sequence, so only "\x1b[!" is dropped
    // and "5mx" stays.
    EXPECT_EQ(keepColours(c.in), c.want);
  }
}

}  // namespace
}  // namespace lib::term
