// CSV reading, type inference, the zip reader and the object-storage folder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "local/runner/csv.h"
#include "local/runner/object_store.h"
#include "local/runner/test_util.h"
#include "local/runner/zip_reader.h"

namespace keldra::local {
namespace {

// Flattens a CsvReader into owned rows. next() has three outcomes: an error, true with a record in
// f, or false at the end of the data. An error is recorded as a test failure and ends the loop, so
// the rows read before it are still returned and compared. The views in f are copied into strings,
// so the rows do not depend on the reader, which dies here.
std::vector<std::vector<std::string>> readAll(std::string_view data, char delim = ',') {
  CsvReader r(data, delim);
  std::vector<std::vector<std::string>> out;
  std::vector<std::string_view> f;
  while (true) {
    auto more = r.next(f);
    EXPECT_TRUE(more.has_value()) << more.error().text();
    if (!more || !*more) break;
    out.emplace_back(f.begin(), f.end());
  }
  return out;
}

// Each input goes through readAll and is compared row by row, so a case pins down both the field
// text and how many records come out.
TEST(CsvTest, ReadsRecordsAsPeopleWriteThem) {
  using Rows = std::vector<std::vector<std::string>>;
  struct Case {
    std::string what, data;
    Rows want;
  };
  // In the "bom" case the literal is split because a hex escape takes as many hex digits as
  // follow, and the "a" would join \xBF. Inside quotes a doubled quote stands for one, so "say
  // ""hi""" reads as say "hi", and text after a closing quote joins the field: "c"x gives cx. A
  // blank line yields no record, while ",," yields three empty fields.
  const Case cases[] = {
      {"plain", "a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}},
      {"no final newline", "a,b\n1,2", {{"a", "b"}, {"1", "2"}}},
      {"crlf", "a,b\r\n1,2\r\n", {{"a", "b"}, {"1", "2"}}},
      {"bom",
       "\xEF\xBB\xBF"
       "a\n1\n",
       {{"a"}, {"1"}}},
      {"quotes", "a,b\n\"x,y\",\"say \"\"hi\"\"\"\n", {{"a", "b"}, {"x,y", "say \"hi\""}}},
      {"several escaped fields", "\"a\"\"1\",\"b\"\"2\",\"c\"x\n", {{"a\"1", "b\"2", "cx"}}},
      {"newline in quotes", "a\n\"line1\nline2\"\n", {{"a"}, {"line1\nline2"}}},
      {"empty fields", "a,b,c\n,,\n", {{"a", "b", "c"}, {"", "", ""}}},
      {"blank lines", "a\n\n1\n\n", {{"a"}, {"1"}}},
      {"trailing delimiter", "a,\n", {{"a", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(readAll(c.data), c.want);
  }
  // The delimiter is the caller's choice; the same parsing has to hold for tabs.
  EXPECT_EQ(readAll("a\tb\n1\t2\n", '\t'), (Rows{{"a", "b"}, {"1", "2"}}));
}

TEST(CsvTest, AnUnclosedQuoteFailsWithItsLine) {
  CsvReader r("a\n1\n\"open\n", ',');
  std::vector<std::string_view> f;
  // The two good records must still be delivered before the failure. The star unwraps the result,
  // so the assertion checks that a record was read, not just that no error occurred.
  ASSERT_TRUE(*r.next(f));
  ASSERT_TRUE(*r.next(f));
  auto bad = r.next(f);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "line 3: a quoted field is never closed");
}

// A guess widens as values arrive: whole numbers stay long, and one fraction or exponent makes the
// column double. Mixing kinds, as in "true" and "1", falls back to string, as does having no
// values at all. An empty value is noted separately and leaves the type alone, so "" and "7" give
// long with sawEmpty set.
TEST(CsvTest, TypeGuessesTakeTheNarrowestTypeThatHoldsEveryValue) {
  struct Case {
    std::vector<std::string> values;
    std::string type;
    bool empty;
  };
  // 9223372036854775808 is 2^63, one more than an int64 can hold, so it must become double instead
  // of overflowing. "nan" stays a string although many number parsers accept it.
  const Case cases[] = {
      {{"1", "-2", "+3"}, "long", false},
      {{"1", "2.5"}, "double", false},
      {{"1e3", "4"}, "double", false},
      {{"true", "FALSE"}, "boolean", false},
      {{"true", "1"}, "string", false},
      {{"1", "x"}, "string", false},
      {{"9223372036854775808"}, "double", false},
      {{"", "7"}, "long", true},
      {{"nan"}, "string", false},
      {{}, "string", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.values));
    // The guess accumulates over see() calls, so each case needs a fresh one.
    TypeGuess g;
    for (const auto& v : c.values) g.see(v);
    EXPECT_EQ(g.type(), c.type);
    EXPECT_EQ(g.sawEmpty(), c.empty);
  }
}

// The same three entries are read back in both storage methods and in the order they were written.
// The 100000 equal bytes shrink greatly when deflated, which makes the output far larger than its
// input, and the empty file covers an entry with no data.
TEST(ZipReaderTest, ReadsDeflatedAndStoredEntries) {
  for (bool deflate : {true, false}) {
    SCOPED_TRACE(deflate);
    std::string big(100000, 'x');
    auto z = readZip(testing::makeZip({{"a.sql", "SELECT 1"}, {"b.py", big}, {"empty.txt", ""}}, deflate));
    ASSERT_TRUE(z.has_value()) << z.error().text();
    ASSERT_EQ(z->size(), 3u);
    EXPECT_EQ((*z)[0].name, "a.sql");
    EXPECT_EQ((*z)[0].content, "SELECT 1");
    EXPECT_EQ((*z)[1].content, big);
    EXPECT_EQ((*z)[2].content, "");
  }
}

// The archive is stored, not deflated, so its bytes can be damaged at a known place and the
// checksum is what notices. Each refusal is matched on its full message.
TEST(ZipReaderTest, RefusesDamagedOrOversizedArchives) {
  std::string good = testing::makeZip({{"a.sql", "SELECT 1 FROM somewhere"}}, false);
  std::string flipped = good;
  flipped[40] ^= 0x20;  // a byte of the stored data: the checksum no longer matches
  struct Case {
    std::string what, zip, error;
    ZipLimits limits;
  };
  // Cutting 30 bytes removes the whole end record, which takes 22 bytes when it has no comment.
  // The first limit counts entries and the second the bytes of one entry: {10000, 4, 100} refuses
  // the 23 bytes of a.sql, and {0, 100, 100} refuses even a single entry.
  const Case cases[] = {
      {"empty", "", "the snapshot is not a readable zip archive: too short", {}},
      {"not a zip",
       std::string(100, 'z'),
       "the snapshot is not a readable zip archive: no end of central directory",
       {}},
      {"truncated",
       good.substr(0, good.size() - 30),
       "the snapshot is not a readable zip archive: no end of central "
       "directory",
       {}},
      {"checksum", flipped, "the snapshot is not a readable zip archive: checksum mismatch in a.sql", {}},
      {"entry too large", good, "the snapshot file \"a.sql\" is too large (at most 4 bytes)", {10000, 4, 100}},
      {"too many", good, "the snapshot is not a readable zip archive: too many entries", {0, 100, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto z = readZip(c.zip, c.limits);
    ASSERT_FALSE(z.has_value());
    EXPECT_EQ(z.error().text(), c.error);
  }
}

// Builds a fresh folder per test with the store root in "s3" and a sibling "outside" that searches
// must not reach.
class ObjectStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/kl-s3-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = dir_ + "/s3";
    for (const char* f : {"b/sales/a.csv", "b/sales/b.csv", "b/sales/notes.txt", "b/sales/sub/c.csv", "b/one.csv",
                          "outside/secret.csv"}) {
      // Names beginning with "outside" land beside the root, the others under it: "b/one.csv"
      // becomes <dir_>/s3/b/one.csv.
      std::filesystem::path p =
          std::filesystem::path(f).string().starts_with("outside") ? dir_ + "/" + f : root_ + "/" + f;
      std::filesystem::create_directories(p.parent_path());
      std::ofstream(p) << "x\n1\n";
    }
    // The link's target exists on purpose. A dangling link would be left out because it cannot be
    // resolved, and the check against the root would go untested.
    std::filesystem::create_symlink(dir_ + "/outside/secret.csv", root_ + "/b/sales/link.csv");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Returns the URIs in the order findFiles gives them, so the tests also fix the sorting.
  std::vector<std::string> uris(const std::string& search) {
    auto f = findFiles(root_, search);
    EXPECT_TRUE(f.has_value()) << f.error().text();
    std::vector<std::string> out;
    if (f) {
      for (auto& x : *f) out.push_back(x.uri);
    }
    return out;
  }

  std::string dir_, root_;
};

// A folder search lists its direct files of any extension, but neither the "sub" folder nor what
// lies in it. A search that matches nothing is an empty list, not an error, and blanks around the
// search are ignored.
TEST_F(ObjectStoreTest, SearchesMatchFilesFoldersAndPatterns) {
  using V = std::vector<std::string>;
  EXPECT_EQ(uris("s3://b/sales/*.csv"), (V{"s3://b/sales/a.csv", "s3://b/sales/b.csv"}));
  EXPECT_EQ(uris("s3://b/sales/"), (V{"s3://b/sales/a.csv", "s3://b/sales/b.csv", "s3://b/sales/notes.txt"}));
  EXPECT_EQ(uris("s3://b/one.csv"), (V{"s3://b/one.csv"}));
  EXPECT_EQ(uris("s3://b/sales/?.csv"), (V{"s3://b/sales/a.csv", "s3://b/sales/b.csv"}));
  EXPECT_EQ(uris("s3://b/nothing/*.csv"), V{});
  EXPECT_EQ(uris("  s3://b/one.csv "), (V{"s3://b/one.csv"}));
}

TEST_F(ObjectStoreTest, NothingOutsideTheRootIsEverRead) {
  struct Case {
    std::string search, error;
  };
  // These are refused from the text of the search alone, so the outcome does not depend on which
  // files exist.
  const Case cases[] = {
      {"s3://b/../outside/secret.csv",
       "\"s3://b/../outside/secret.csv\" is not a plain object path (empty, \".\" or "
       "\"..\" parts)"},
      {"s3://b/./one.csv", "\"s3://b/./one.csv\" is not a plain object path (empty, \".\" or \"..\" parts)"},
      {"s3://b//one.csv", "\"s3://b//one.csv\" is not a plain object path (empty, \".\" or \"..\" parts)"},
      {"s3:///x", "\"s3:///x\" names no bucket"},
      {"file:///etc/passwd", "search string must be an S3 path: \"file:///etc/passwd\""},
      {"s3://b/*/a.csv", "\"s3://b/*/a.csv\": wildcards work only in the last part of the path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.search);
    auto f = findFiles(root_, c.search);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().text(), c.error);
  }
  // The link leading out of the root is not followed.
  EXPECT_EQ(uris("s3://b/sales/link.csv"), std::vector<std::string>{});
}

// The extension is compared without regard to case, and a name without one is Other.
TEST(ObjectStoreKindTest, FileKindsFollowTheExtension) {
  EXPECT_EQ(fileKind("s3://b/a.CSV"), FileKind::Csv);
  EXPECT_EQ(fileKind("s3://b/a.tsv"), FileKind::Tsv);
  EXPECT_EQ(fileKind("s3://b/a.parquet"), FileKind::Parquet);
  EXPECT_EQ(fileKind("s3://b/a.json"), FileKind::Other);
  EXPECT_EQ(fileKind("s3://b/noext"), FileKind::Other);
}

}  // namespace
}  // namespace keldra::local
