// The query command's printing in-process: batches handed over as the
// library hands them, output in memory, in the terminal and the JSON form.
#include "cli/commands/query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "lib/arrow/builder.h"
#include "lib/json/json.h"

namespace keldra {
namespace {

namespace arrow = lib::arrow;
using Batch = std::shared_ptr<const arrow::RecordBatch>;

// Feeds the batches to a queue from a task of its own, as the transfer does.
class Feeder {
 public:
  // The task captures its own share of the channel and its own copy of the batches, so it relies
  // on nothing the caller might let go of. Sending ends at the first batch the channel refuses.
  explicit Feeder(std::vector<Batch> batches) : ch_(std::make_shared<sdk::detail::BatchChannel>()) {
    task_ = std::thread([ch = ch_, batches = std::move(batches)] {
      size_t sent = 0;
      for (const auto& b : batches) {
        if (!ch->send(b, lib::Context::background())) break;
        ++sent;
      }
      // The close carries no error only when every batch was taken. A reader that stops early
      // leaves the count short and gives "stopped", while an empty list compares 0 with 0 and
      // closes normally.
      ch->close(sent == batches.size() ? lib::Error() : lib::Error("stopped"));
    });
  }
  // A std::thread destroyed while still joinable terminates the program, so the destructor waits
  // for the task to end.
  ~Feeder() { task_.join(); }
  sdk::RecordQueue queue() { return sdk::RecordQueue(ch_); }

 private:
  std::shared_ptr<sdk::detail::BatchChannel> ch_;
  std::thread task_;
};

std::shared_ptr<const arrow::Schema> schemaOf(std::vector<arrow::Field> fields) {
  auto s = std::make_shared<arrow::Schema>();
  s->fields = std::move(fields);
  return s;
}

// Turns rows into columns, one utf8 array for each schema field whatever type the field declares.
// Each row needs at least as many cells as the schema has fields, since r[c] is not checked.
Batch texts(const std::shared_ptr<const arrow::Schema>& schema, const std::vector<std::vector<std::string>>& rows) {
  std::vector<arrow::ArrayPtr> cols;
  for (size_t c = 0; c < schema->fields.size(); ++c) {
    arrow::ArrayBuilder b(arrow::utf8());
    for (const auto& r : rows) b.appendBytes(r[c]);
    cols.push_back(*b.finish());
  }
  return *arrow::makeBatch(schema, cols);
}

struct Printed {
  std::string out;
  RowsPrinted rows;
  QueryState state;
};

// Runs printRows over an in-memory terminal and returns the text, the counts and the state
// together. The job ID and query are fixed so that the JSON tests can look for them.
Printed print(const std::vector<Batch>& batches, RowOptions opts) {
  MemoryTerminal term(false);
  std::unique_ptr<Outputter> out = makeOutputter(term, opts.json ? "json" : "tty");
  Printed p;
  p.state.JobID = "j-1";
  p.state.Query = "select 1";
  Feeder feeder(batches);
  sdk::RecordQueue q = feeder.queue();
  p.rows = printRows(*out, term, p.state, q, opts);
  // Comes before the return because the feeder's destructor then joins its task, which should not
  // be left sending to a reader that has finished.
  q.stop();
  p.out = term.text();
  return p;
}

TEST(PrintRows, HeaderFromTheFirstBatchAlignedOverAll) {
  auto s = schemaOf({arrow::field("id", arrow::utf8()), arrow::field("größe", arrow::utf8())});
  auto p = print({texts(s, {{"1", "a"}}), texts(s, {{"22", "bbbbbb"}, {"333", ""}})}, {});
  // Widths span both batches and count characters, not bytes: "333" gives 3 + 4 = 7 columns,
  // "bbbbbb" gives 6 + 4 = 10, and the header is padded from 5 characters to the same 10.
  EXPECT_EQ(p.out,
            "ID     GRÖßE     \n"
            "1      a         \n"
            "22     bbbbbb    \n"
            "333              \n");
  EXPECT_EQ(p.rows.rows, 3);
  EXPECT_TRUE(p.rows.closed);
}

TEST(PrintRows, LimitStopsInsideABatchAndStopsTheQueue) {
  auto s = schemaOf({arrow::field("n", arrow::utf8())});
  std::vector<Batch> batches;
  for (int i = 0; i < 5; ++i) batches.push_back(texts(s, {{"a"}, {"b"}, {"c"}}));
  // Four rows are the whole first batch and one row of the second, so the limit falls inside a
  // batch with more still queued.
  auto p = print(batches, {.limit = 4});
  EXPECT_EQ(p.out, "N    \na    \nb    \nc    \na    \n");
  EXPECT_EQ(p.rows.rows, 4);
  EXPECT_FALSE(p.rows.closed);
}

TEST(PrintRows, ControlCharactersAreShownAndCellsCutAtBytes) {
  // The header is escaped like the cells and also capitalised, so its last letter turns into M.
  // Its 7 visible characters take 32 spaces to reach the width of 39.
  auto s = schemaOf({arrow::field("c\x1b[31m", arrow::utf8())});
  // 31 ASCII bytes then a two-byte rune: the cut falls inside it.
  auto p = print({texts(s, {{"\x1b[2Jboom"}, {std::string(31, 'y') + "é" + "tail"}})}, {});
  // The cut cell counts 35 runes (the broken byte one): the column is 39 wide.
  EXPECT_EQ(p.out, "C^[[31M" + std::string(32, ' ') + "\n" + "^[[2Jboom" + std::string(30, ' ') + "\n" +
                       std::string(31, 'y') + "\xc3..." + std::string(4, ' ') + "\n");
  EXPECT_TRUE(p.state.TruncationOccurred);
}

TEST(PrintRows, JsonRowsKeyedByNameInByteOrder) {
  // The name "z" appears twice on purpose: an object holds one value per name, and the last column
  // wins. "B" sorts before "z" by byte value.
  auto s =
      schemaOf({arrow::field("z", arrow::utf8()), arrow::field("B", arrow::utf8()), arrow::field("z", arrow::utf8())});
  const std::string longText(40, 'L');
  auto p = print({texts(s, {{"first z", "b<>", "last z"}}), texts(s, {{"1", longText, "\xff"}})}, {.json = true});
  EXPECT_EQ(
      p.out.substr(p.out.find("\"results\"")),
      "\"results\":[{\"B\":\"b\\u003c\\u003e\",\"z\":\"last z\"},{\"B\":\"" + longText + "\",\"z\":\"\\ufffd\"}]}\n");
  // The 40-byte value is longer than the table's cut, yet the JSON form keeps it whole, so nothing
  // is flagged.
  EXPECT_FALSE(p.state.TruncationOccurred);
  auto doc = lib::json::parse(p.out);
  ASSERT_TRUE(doc) << p.out;
  EXPECT_EQ((*doc)["job_id"], "j-1");
  EXPECT_EQ((*doc)["query"], "select 1");
}

TEST(PrintRows, JsonCellsOfEveryForm) {
  auto listType = arrow::list(arrow::field("item", arrow::utf8()));
  auto s = schemaOf({arrow::field("i", arrow::int64()), arrow::field("l", listType),
                     arrow::field("t", arrow::timestamp(arrow::TimeUnit::Milli, "+02:00")),
                     arrow::field("b", arrow::binary())});
  arrow::ArrayBuilder i(arrow::int64()), l(listType), t(s->fields[2].type), b(arrow::binary());
  i.appendInt(-7);
  // Opens one list value; the two child items appended next, a string and a null, belong to it.
  l.appendValid();
  l.child(0).appendBytes("a\"<");
  l.child(0).appendNull();
  // This is 09:50:05.120 UTC on 2024-01-15, so the +02:00 zone prints 11:50:05.12, without the
  // trailing zero.
  t.appendInt(1705312205120);
  b.appendBytes("hi");
  i.appendNull();
  l.appendNull();
  t.appendNull();
  b.appendNull();
  auto batch = *arrow::makeBatch(s, {*i.finish(), *l.finish(), *t.finish(), *b.finish()});
  auto p = print({batch}, {.json = true});
  // Every cell becomes a JSON string, numbers included. A null inside the list stays a JSON null
  // within the list's own text, while a null cell becomes "(null)".
  EXPECT_EQ(p.out.substr(p.out.find("\"results\"")),
            R"j("results":[{"b":"aGk=","i":"-7","l":"[\"a\\\"\\u003c\",null]","t":"2024-01-15T11:50:05.12+02:00"},)j"
            R"j({"b":"(null)","i":"(null)","l":"(null)","t":"(null)"}]})j"
            "\n");
}

TEST(PrintRows, JsonWithoutRowsHasNullResults) {
  auto p = print({}, {.json = true});
  EXPECT_THAT(p.out, ::testing::EndsWith(",\"results\":null}\n"));
  EXPECT_TRUE(p.rows.closed);
}

TEST(GetQueryString, ArgumentAndFileRules) {
  EXPECT_EQ(*getQueryString("  select 1 ", ""), "select 1");
  // A file option of blanks alone counts as not given, so the error is about the missing query and
  // not about a file.
  EXPECT_EQ(getQueryString("", " ").error().text(), "no query provided");
  EXPECT_EQ(getQueryString("x", "y.sql").error().text(), "cannot set both \"--file\" and the query string");
  // Either slash separates path elements: the extension is the last element's.
  EXPECT_THAT(getQueryString("", "/tmp/dir.sql\\query").error().text(), ::testing::EndsWith("is not a .sql file"));
}

}  // namespace
}  // namespace keldra
