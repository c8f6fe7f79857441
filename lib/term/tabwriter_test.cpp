/*
 * Compares the writer's output with exact expected text, running one table of cases whole, in
 * small pieces, and with lines waiting in a file. align does the common work: it feeds the input,
 * flushes and gathers what the sink receives. Other tests drive a writer by hand to see when
 * output appears and whether it can be used again after a flush. In the expected text, a column is
 * as wide as its widest cell in the block plus the padding.
 */
#include "lib/term/tabwriter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lib::term {
namespace {

// Writes `input` in pieces of `chunk` bytes (0: all at once) and flushes;
// `spill` > 0 lets lines beyond that many bytes wait in a file.
std::string align(int padding, std::string_view input, size_t chunk = 0, size_t spill = 0) {
  std::string out;
  TabWriter w([&](std::string_view s) { out += s; }, padding);
  if (spill > 0) w.spill_beyond(spill);
  // One more than the size gives a single write, and keeps the step above zero for empty input,
  // where only flush runs.
  if (chunk == 0) chunk = input.size() + 1;
  for (size_t i = 0; i < input.size(); i += chunk) w.write(input.substr(i, chunk));
  w.flush();
  return out;
}

struct Case {
  const char* name;
  int padding;
  std::string input;
  std::string want;
};

const std::vector<Case>& cases() {
  // Widths count runes, escape bytes included: "\x1b[37mNAME\x1b[0m" is 5 + 4 + 4 = 13, so with
  // padding 2 the column is 15 wide and "plain" gets 10 blanks. After a lone 0xFF, tabs and
  // newlines are plain text until the flush, so those lines come out as they went in.
  static const std::vector<Case> all = {
      {"header-only column", 2, "\tNAME\tHASH\nv1\tabc123\nrelease-2024\tdef\n",
       "              NAME  HASH\nv1            abc123\nrelease-2024  def\n"},
      {"line without tabs splits blocks", 2, "a\tb\tc\nlonger\tx\tyy\nNO TABS\nz\tq\n",
       "a       b  c\nlonger  x  yy\nNO TABS\nz  q\n"},
      {"shorter line splits inner block", 2, "a\tb\tc\nlonger\tx\nq\tw\te\n",
       "a       b  c\nlonger  x\nq       w  e\n"},
      {"commit medium", 4, "commit abc\nAuthor: Jo\nDate: 2024\n\n\tFix\n\n",
       "commit abc\nAuthor: Jo\nDate: 2024\n\n    Fix\n\n"},
      {"commit full", 4, "Properties:\n\tk = v\n\tlonger = x\n\n\tFix\n\n\tline2\nline3\n\n",
       "Properties:\n    k = v\n    longer = x\n\n    Fix\n\n    line2\nline3\n\n"},
      {"runes not bytes", 2, "日本\tx\nab\ty\néé\tz\n", "日本  x\nab  y\néé  z\n"},
      {"escape sequences count", 2, "\x1b[37mNAME\x1b[0m\tZONE\nplain\tN/A\n",
       "\x1b[37mNAME\x1b[0m  ZONE\nplain          N/A\n"},
      {"trailing tabs pad", 4, "ID\tNAME\t\n1\tAlice\t\n22\t\t\n",
       "ID    NAME     \n1     Alice    \n22             \n"},
      {"query schema", 4, "COLUMN\tTYPE\tNULLABLE\nid\tint64\ttrue\n",
       "COLUMN    TYPE     NULLABLE\nid        int64    true\n"},
      {"broken UTF-8 bytes count one each", 2, "é\xc3\tb\nxxx\tc\n", "é\xc3   b\nxxx  c\n"},
      {"truncated sequence then ASCII", 2, "\xe6\x97\tb\nx\tc\n", "\xe6\x97  b\nx   c\n"},
      {"final line without newline", 2, "a\tb\nccc\td", "a    b\nccc  d"},
      {"final trailing tab is dropped", 2, "a\tb\nc\t", "a  b\nc"},
      {"vertical tab ends a cell", 2, "a\vb\nccc\vd\n", "a    b\nccc  d\n"},
      {"form feed ends line and blocks", 2, "a\tb\flonger\tc\n", "a  b\nlonger  c\n"},
      {"escaped stretch", 2,
       "\xff"
       "a\tb\xff\tc\nxy\td\n",
       "\xff"
       "a\tb\xff  c\nxy   d\n"},
      {"lone escape byte disables alignment", 2, "a\tb\n\xffx\ty\nzz\tw\n", "a  b\n\xffx\ty\nzz\tw\n"},
      {"empty cells become blanks", 2, "\t\tx\na\tbb\ty\n", "       x\na  bb  y\n"},
      {"carriage return is text", 1, "a\r\tb\nc\td\n", "a\r b\nc  d\n"},
      {"zero padding", 0, "ab\tc\nd\te\n", "abc\nd e\n"},
      {"empty input", 2, "", ""},
      {"only newlines", 2, "\n\n", "\n\n"},
  };
  return all;
}

TEST(TabWriter, AlignsLikeGo) {
  for (const auto& c : cases()) {
    EXPECT_EQ(align(c.padding, c.input), c.want) << c.name;
  }
}

TEST(TabWriter, FragmentsDoNotChangeOutput) {
  for (const auto& c : cases()) {
    // Pieces of one byte split runes such as é; the width is still right because it is counted
    // over the buffered text once the cell ends.
    for (size_t chunk : {1, 2, 3, 7}) {
      EXPECT_EQ(align(c.padding, c.input, chunk), c.want) << c.name << " chunk " << chunk;
    }
  }
}

// Lines waiting in the spill file come out exactly as lines held in memory,
// whatever the limit (every line spilled, a few at a time, none).
TEST(TabWriter, SpilledLinesAlignTheSame) {
  for (const auto& c : cases()) {
    // Alignment survives the trip because only finished lines go to the file, while the block
    // widths stay in memory and can still grow.
    for (size_t spill : {1, 40, 1 << 20}) {
      for (size_t chunk : {0, 3}) {
        EXPECT_EQ(align(c.padding, c.input, chunk, spill), c.want)
            << c.name << " spill " << spill << " chunk " << chunk;
      }
    }
  }
}

TEST(TabWriter, SpilledTableAlignsOverAllLinesAndIsReusable) {
  std::string input;
  const int n = 50000;
  for (int i = 0; i < n; ++i) input += "k" + std::to_string(i) + "\tv\t\n";
  // The widest key comes last: the first line's padding depends on it.
  input += "the-widest-key\tw\t\n";
  std::string out;
  TabWriter w([&](std::string_view s) { out += s; }, 2);
  w.spill_beyond(4096);
  w.write(input);
  w.flush();
  EXPECT_EQ(w.error(), "");
  EXPECT_EQ(out, align(2, input));
  // The last key has 14 runes, so the first column is 14 + 2 = 16 wide; "v" takes 1 + 2 and the
  // newline one more, 20 bytes in all.
  EXPECT_EQ(out.substr(0, 20), "k0              v  \n");
  // A second table through the same writer starts afresh.
  out.clear();
  w.write("a\tb\nccc\td\n");
  w.flush();
  EXPECT_EQ(out, "a    b\nccc  d\n");
}

TEST(TabWriter, HoldsLinesUntilATablessLineOrFlush) {
  std::vector<std::string> got;
  TabWriter w([&](std::string_view s) { got.emplace_back(s); }, 2);
  w.write("a\tb\n");
  w.write("cc\td\n");
  EXPECT_TRUE(got.empty());
  // Without its newline this line could still get a tab, so it has to wait.
  w.write("plain");
  EXPECT_TRUE(got.empty());
  w.write("\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "a   b\ncc  d\nplain\n");
  w.write("e\tf\n");
  EXPECT_EQ(got.size(), 1u);
  w.write("\f");
  ASSERT_EQ(got.size(), 2u);
  // The form feed ends an empty line here and comes out as a newline, hence the second one.
  EXPECT_EQ(got[1], "e  f\n\n");
  w.flush();
  EXPECT_EQ(got.size(), 2u);
}

// A faint prefix on data rows while a header was written straight to the
// terminal: nothing may come out of the writer before its flush.
TEST(TabWriter, PreviewWithColouredPrefix) {
  const std::string prefix = "\x1b[2m => \x1b[22m";
  std::string out = " => ";
  TabWriter w([&](std::string_view s) { out += s; }, 1);
  w.write("ID\tNAME\t\n");
  w.write(prefix + "1\tAlice\t\n");
  w.write(prefix + "22\tBob\t\n");
  EXPECT_EQ(out, " => ");
  w.flush();
  // The prefix counts 4 + 4 + 5 = 13 runes, colour codes included, so "22" makes a cell of 15 and
  // the column is 16 wide: 14 blanks follow "ID".
  EXPECT_EQ(out, " => ID              NAME  \n" + prefix + "1  Alice \n" + prefix + "22 Bob   \n");
}

TEST(TabWriter, ReusableAfterFlush) {
  std::string out;
  TabWriter w([&](std::string_view s) { out += s; }, 2);
  w.write("long-name\tx\n");
  w.flush();
  w.write("a\tb\n");
  w.flush();
  EXPECT_EQ(out, "long-name  x\na  b\n");
}

TEST(TabWriter, LargeTableKeepsOneBlock) {
  std::string input;
  const int n = 100000;
  for (int i = 0; i < n; ++i) input += "k" + std::to_string(i) + "\tv\t\n";
  std::string out = align(2, input);
  // The widest key is "k99999" (6 runes), so every value starts at column 8.
  EXPECT_EQ(out.substr(0, 12), "k0      v  \n");
  EXPECT_EQ(out.size(), static_cast<size_t>(n) * 12);
  EXPECT_EQ(out.substr(out.size() - 12), "k99999  v  \n");
}

TEST(TabWriter, ManyColumnsOnOneLine) {
  // Each empty cell makes a column 0 + 1 wide, hence one blank per tab; x follows the last tab and
  // gets none.
  std::string input(200000, '\t');
  input += "x\n";
  std::string out = align(1, input);
  EXPECT_EQ(out, std::string(200000, ' ') + "x\n");
}

}  // namespace
}  // namespace lib::term
