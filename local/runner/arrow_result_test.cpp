/*
 * Checks how rows stepped from an in-memory SQLite database become Arrow batches, both collected
 * whole and streamed as they are made. `collect` runs a query through collectArrow and flattens
 * the batches into type names and cell texts, so that a case can compare plain strings. `stream`
 * takes the other path: declaredSchema fixes the types, streamArrow pushes batches into a
 * ResultStream, and they are read back by index once the stream is finished. `cellsOf` flattens
 * batches from either path into the same shape, which lets a streamed result be compared with a
 * collected one.
 */
#include "local/runner/arrow_result.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "lib/arrow/builder.h"
#include "lib/arrow/text.h"

namespace keldra::local {
namespace {

namespace arrow = lib::arrow;

// A result flattened for comparison: cells run on across batch borders, so where the batches were
// cut shows only in `batchRows`.
struct Collected {
  std::vector<std::string> types;               // per column
  std::vector<std::vector<std::string>> cells;  // per column, every row across batches ("null" for nulls)
  std::vector<int64_t> batchRows;
};

// Returns what it has so far when a step fails, after recording the failure with EXPECT; the
// ASSERT macros need a function returning void. A caller that indexes `types` or `cells` has to
// check their size first.
Collected collect(const std::string& sql, ResultLimits limits = {}) {
  Collected out;
  auto db = Db::open(":memory:");
  EXPECT_TRUE(db) << db.error().text();
  if (!db) return out;
  auto stmt = (*db)->prepare(sql);
  EXPECT_TRUE(stmt) << stmt.error().text();
  if (!stmt) return out;
  auto r = collectArrow(*stmt, lib::Context::background(), limits);
  EXPECT_TRUE(r) << r.error().text();
  if (!r) return out;
  for (const auto& f : r->schema->fields) out.types.push_back(f.type->to_string());
  out.cells.resize(r->schema->fields.size());
  int64_t rows = 0;
  for (const auto& b : r->batches) {
    out.batchRows.push_back(b->num_rows);
    rows += b->num_rows;
    for (size_t c = 0; c < b->columns.size(); ++c) {
      // validate returns an error, which converts to true on failure, so EXPECT_FALSE means the
      // array is well formed. The same reading holds for exec.
      EXPECT_FALSE(arrow::validate(*b->columns[c]));
      for (int64_t i = 0; i < b->num_rows; ++i) {
        out.cells[c].push_back(b->columns[c]->is_null(i) ? "null" : arrow::cellText(*b->columns[c], i));
      }
    }
  }
  // The result's own row count must agree with the sum over its batches, which shows that none was
  // lost between chunks.
  EXPECT_EQ(rows, r->rows);
  return out;
}

// A column's type follows all its values; values of another storage class
// in it are converted as SQLite would show them.
TEST(ArrowResultTest, ColumnTypesFollowTheirValues) {
  struct Case {
    std::string values;  // a VALUES list of one column
    std::string type;
    std::vector<std::string> cells;
  };
  // A lone 2.5 turns integers into float64, and 1 then prints as "1" because the cell is a real
  // double. Among texts a number becomes text by SQLite's rules instead, so 2.0 keeps its ".0".
  // One blob makes the column binary, whose cells print as base64: the bytes 00 ff give "AP8=",
  // and the text 't' is kept as its byte and gives "dA==".
  const Case cases[] = {
      {"(1),(2),(-3)", "int64", {"1", "2", "-3"}},
      {"(1.5),(NULL),(0.25)", "float64", {"1.5", "null", "0.25"}},
      {"(1),(2.5)", "float64", {"1", "2.5"}},
      {"('a'),(''),(NULL),('ü')", "utf8", {"a", "", "null", "ü"}},
      {"('a'),(7),(NULL),(2.0),(1.5e20)", "utf8", {"a", "7", "null", "2.0", "1.5e+20"}},
      {"(x'00ff'),('t'),(NULL)", "binary", {"AP8=", "dA==", "null"}},
      {"(NULL),(NULL)", "utf8", {"null", "null"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values);
    // A column of a VALUES subquery has no declared type, so the values alone decide; with nothing
    // but nulls the choice falls through to utf8.
    Collected got = collect("SELECT column1 AS v FROM (VALUES " + c.values + ")");
    ASSERT_EQ(got.types.size(), 1u);
    EXPECT_EQ(got.types[0], c.type);
    EXPECT_EQ(got.cells[0], c.cells);
  }
}

TEST(ArrowResultTest, DeclaredBooleansAndNullOnlyColumns) {
  auto db = Db::open(":memory:");
  ASSERT_TRUE(db);
  // Columns i, r, x and s receive only nulls, so their declarations pick the type. Column o gets a
  // 2, which rules out bool and leaves int64 through its integer values.
  ASSERT_FALSE((*db)->exec("CREATE TABLE t (b BOOLEAN, n BOOLEAN, i INTEGER, r REAL, x BLOB, s TEXT, o BOOLEAN)"));
  ASSERT_FALSE(
      (*db)->exec("INSERT INTO t VALUES (1, 0, NULL, NULL, NULL, NULL, 2), (0, NULL, NULL, NULL, NULL, "
                  "NULL, 1), (NULL, 1, NULL, NULL, NULL, NULL, 0)"));
  auto stmt = (*db)->prepare("SELECT * FROM t");
  ASSERT_TRUE(stmt);
  auto r = collectArrow(*stmt, lib::Context::background());
  ASSERT_TRUE(r) << r.error().text();
  std::vector<std::string> types;
  for (const auto& f : r->schema->fields) types.push_back(f.type->to_string());
  // A declared boolean holding another number than 0 and 1 is a number.
  EXPECT_EQ(types, (std::vector<std::string>{"bool", "bool", "int64", "float64", "binary", "utf8", "int64"}));
  ASSERT_EQ(r->batches.size(), 1u);
  const auto& b = *r->batches[0];
  EXPECT_EQ(arrow::cellText(*b.columns[0], 0), "true");
  EXPECT_EQ(arrow::cellText(*b.columns[0], 1), "false");
  EXPECT_TRUE(b.columns[0]->is_null(2));
  EXPECT_EQ(b.columns[0]->null_count, 1);
  EXPECT_EQ(b.columns[2]->null_count, 3);
}

// Batches are cut at the row and byte limits, and every row arrives once, in order.
TEST(ArrowResultTest, BatchesAreCutAtTheirLimits) {
  // Column t mixes nulls, integers and texts, so its arrays are rebuilt from the chunks rather
  // than moved. The test on 3 comes before the one on 5, so row 15 is null and not a number.
  const std::string sql =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
      "SELECT i, CASE WHEN i % 3 = 0 THEN NULL WHEN i % 5 = 0 THEN i ELSE 'r' || i END AS t, i / 2.0 AS h FROM n";
  struct Case {
    ResultLimits limits;
    std::vector<int64_t> batches;
  };
  // A new chunk is opened only when a further row arrives, so a limit of exactly 1000 gives one
  // batch and no empty one. With 999, the last batch holds just row 1000, whose t is an integer,
  // yet it is still utf8 because the type follows all rows. The byte limit is tested after a row
  // is in: 108 rows make 4212 + 174 = 4386 bytes, below 4400, and row 109 brings 4429, so the
  // first batch has 109 rows.
  const Case cases[] = {
      {{.maxBatchRows = 65536}, {1000}},
      {{.maxBatchRows = 300}, {300, 300, 300, 100}},
      {{.maxBatchRows = 1000}, {1000}},
      {{.maxBatchRows = 999}, {999, 1}},
      // 39 bytes a row for its three cells, and the bytes of a text (numbers and nulls count none).
      {{.maxBatchRows = 65536, .maxBatchBytes = 4400}, {109, 108, 107, 107, 107, 107, 107, 107, 108, 33}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limits.maxBatchRows);
    Collected got = collect(sql, c.limits);
    EXPECT_EQ(got.batchRows, c.batches);
    ASSERT_EQ(got.types, (std::vector<std::string>{"int64", "utf8", "float64"}));
    ASSERT_EQ(got.cells[0].size(), 1000u);
    for (int i = 1; i <= 1000; ++i) {
      EXPECT_EQ(got.cells[0][static_cast<size_t>(i - 1)], std::to_string(i));
      std::string t = i % 3 == 0 ? "null" : i % 5 == 0 ? std::to_string(i) : "r" + std::to_string(i);
      EXPECT_EQ(got.cells[1][static_cast<size_t>(i - 1)], t);
    }
    EXPECT_EQ(got.cells[2][999], "500");
    EXPECT_EQ(got.cells[2][0], "0.5");
  }
}

TEST(ArrowResultTest, AnEmptyResultHasItsSchemaAndNoBatches) {
  // Without a row no value is seen, and neither expression has a declared type, so even the column
  // selecting 1 comes out as utf8.
  Collected got = collect("SELECT 1 AS a, 'x' AS b WHERE 0");
  EXPECT_EQ(got.types, (std::vector<std::string>{"utf8", "utf8"}));
  EXPECT_TRUE(got.batchRows.empty());
}

TEST(ArrowResultTest, AResultLargerThanItsBoundFails) {
  auto db = Db::open(":memory:");
  ASSERT_TRUE(db);
  auto stmt = (*db)->prepare(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) SELECT i FROM n");
  ASSERT_TRUE(stmt);
  // An integer cell counts 13 bytes, so the bound of 1048576 is passed at row 80660 (1048580
  // bytes), well before the 100000 rows end.
  auto r = collectArrow(*stmt, lib::Context::background(), {.maxTotalBytes = size_t{1} << 20});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "the result is larger than keldra-local keeps in memory (1 MiB); add a LIMIT or select fewer columns");
}

// A table as the service stores it: one column of each storage type it
// writes, with nulls, over `rows` rows.
std::unique_ptr<Db> storedTable(int rows) {
  auto db = Db::open(":memory:");
  EXPECT_TRUE(db);
  if (!db) return nullptr;
  EXPECT_FALSE((*db)->exec("CREATE TABLE t (i INTEGER, r REAL, s TEXT, x BLOB, b BOOLEAN)"));
  // The recursive part yields k = 1 even when `rows` is 0, so the last WHERE is what leaves the
  // table empty in that case. CAST gives the hex digits the blob storage class; as plain text they
  // would not match the BLOB declaration.
  const std::string fill =
      "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < " + std::to_string(rows) +
      ") INSERT INTO t SELECT CASE WHEN k % 7 = 0 THEN NULL ELSE k * 1000003 - 5000 END, "
      "CASE WHEN k % 5 = 0 THEN NULL ELSE k / 8.0 END, CASE WHEN k % 6 = 0 THEN NULL ELSE 'ü' || k END, "
      "CASE WHEN k % 4 = 0 THEN NULL ELSE CAST(printf('%x', k) AS BLOB) END, "
      "CASE WHEN k % 3 = 0 THEN NULL ELSE k % 2 END FROM n WHERE k <= " +
      std::to_string(rows);
  EXPECT_FALSE((*db)->exec(fill.c_str()));
  return std::move(*db);
}

// Takes the types from `schema` and not from a batch, so an empty result still reports its
// columns.
Collected cellsOf(const std::shared_ptr<const arrow::Schema>& schema,
                  const std::vector<std::shared_ptr<const arrow::RecordBatch>>& batches) {
  Collected out;
  for (const auto& f : schema->fields) out.types.push_back(f.type->to_string());
  out.cells.resize(schema->fields.size());
  for (const auto& b : batches) {
    out.batchRows.push_back(b->num_rows);
    for (size_t c = 0; c < b->columns.size(); ++c) {
      EXPECT_FALSE(arrow::validate(*b->columns[c]));
      for (int64_t i = 0; i < b->num_rows; ++i) {
        out.cells[c].push_back(b->columns[c]->is_null(i) ? "null" : arrow::cellText(*b->columns[c], i));
      }
    }
  }
  return out;
}

// Both parts are kept because a failed stream still hands over the batches pushed before the
// error.
struct Streamed {
  Collected got;
  lib::Error error;
};

Streamed stream(Db& db, const std::string& sql, ResultLimits limits) {
  Streamed out;
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt) << stmt.error().text();
  if (!stmt) return out;
  // The types are fixed here, before the first step, and a null schema means the query cannot be
  // streamed. Only queries over plain stored columns belong in this helper.
  auto schema = declaredSchema(*stmt, sql);
  EXPECT_NE(schema, nullptr);
  if (schema == nullptr) return out;
  ResultStream rs(schema);
  out.error = streamArrow(*stmt, lib::Context::background(), rs, limits);
  // finish has to come before the reads: streamArrow does not end the stream itself, and without
  // it the index past the last batch would report neither a batch nor an end.
  rs.finish(out.error);
  std::vector<std::shared_ptr<const arrow::RecordBatch>> batches;
  for (size_t i = 0;; ++i) {
    // A wait of zero is enough since writing is over. Batches come first by index, and the end
    // with its error shows only past the last one.
    ResultStream::Next next = rs.next(i, std::chrono::milliseconds(0));
    if (next.end) {
      EXPECT_EQ(next.error.text(), out.error.text());
      break;
    }
    EXPECT_NE(next.batch, nullptr);
    // Neither a batch nor an end would mean a wait that ran out; leaving the loop keeps the test
    // from spinning.
    if (next.batch == nullptr) break;
    batches.push_back(next.batch);
  }
  out.got = cellsOf(schema, batches);
  // The row count is given only for a stream that finished without error.
  EXPECT_EQ(rs.rows().has_value(), !out.error);
  return out;
}

// Rows streamed batch by batch with types fixed up front are the rows
// collected first and typed after: same types, same cells, same batches.
TEST(ArrowResultTest, StreamedRowsEqualCollectedRows) {
  struct Case {
    int rows;
    ResultLimits limits;
    std::vector<int64_t> batches;
  };
  // 600 rows at 300 give two batches and no empty third. An empty list with rows present means the
  // exact cuts are not spelled out: the streamed ones must equal the collected ones and number
  // more than two.
  const Case cases[] = {
      {1000, {.maxBatchRows = 300}, {300, 300, 300, 100}},
      {600, {.maxBatchRows = 300}, {300, 300}},
      {1, {}, {1}},
      {0, {}, {}},
      {2000, {.maxBatchRows = 65536, .maxBatchBytes = 20000}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    auto db = storedTable(c.rows);
    ASSERT_NE(db, nullptr);
    const std::string sql = "SELECT * FROM t";
    Streamed s = stream(*db, sql, c.limits);
    ASSERT_FALSE(s.error) << s.error.text();
    auto stmt = db->prepare(sql);
    ASSERT_TRUE(stmt);
    auto r = collectArrow(*stmt, lib::Context::background(), c.limits);
    ASSERT_TRUE(r) << r.error().text();
    Collected want = cellsOf(r->schema, r->batches);
    // With 0 rows the collected types come from the declarations alone, and they must still match
    // the schema fixed up front.
    EXPECT_EQ(s.got.types, (std::vector<std::string>{"int64", "float64", "utf8", "binary", "bool"}));
    EXPECT_EQ(s.got.types, want.types);
    EXPECT_EQ(s.got.cells, want.cells);
    EXPECT_EQ(s.got.batchRows, want.batchRows);
    if (!c.batches.empty() || c.rows == 0) {
      EXPECT_EQ(s.got.batchRows, c.batches);
    } else {
      EXPECT_GT(s.got.batchRows.size(), 2u);
    }
  }
}

// Types are fixed up front only for plain columns of stored tables; an
// expression, a compound statement or a type the service never writes
// leaves them to the values.
TEST(ArrowResultTest, DeclaredSchemaOnlyForPlainStoredColumns) {
  auto db = storedTable(10);
  ASSERT_NE(db, nullptr);
  ASSERT_FALSE(db->exec("CREATE TABLE m AS SELECT i, s, i + 1 AS e FROM t"));
  struct Case {
    std::string sql;
    bool declared;
  };
  // The compound check looks at every word of the statement, so VALUES inside an IN list is enough
  // to refuse it. A subquery or join passes a column's declaration through, while max(i) or i + 1
  // has none. Matching is exact: "INT" is not "INTEGER".
  const Case cases[] = {
      {"SELECT * FROM t", true},
      {"SELECT s, i FROM t WHERE i > 3 ORDER BY r", true},
      {"SELECT q.s FROM (SELECT s FROM t) AS q", true},
      {"SELECT a.i, b.b FROM t AS a JOIN t AS b ON a.i = b.i", true},
      {"SELECT i + 1 FROM t", false},
      {"SELECT i, 'x' FROM t", false},
      {"SELECT max(i) FROM t", false},
      {"SELECT i FROM t UNION ALL SELECT s FROM t", false},
      {"SELECT i FROM t EXCEPT SELECT i FROM t", false},
      {"SELECT i FROM t WHERE i IN (VALUES (1))", false},
      {"SELECT * FROM m", false},  // a table made from a query: "INT", "TEXT" and ""
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto stmt = db->prepare(c.sql);
    ASSERT_TRUE(stmt) << stmt.error().text();
    EXPECT_EQ(declaredSchema(*stmt, c.sql) != nullptr, c.declared);
  }
}

// A stored value not of its column's declared type is never converted in
// a stream: the batches before it are kept, and the stream ends in an error.
TEST(ArrowResultTest, AStreamEndsAtAValueOfAnotherType) {
  struct Case {
    std::string value;  // into one column of its own type, after 400 good rows
    std::string column;
    std::string error;
  };
  // Each value keeps its storage class despite the column's affinity: 'x' is no number, and a blob
  // is not turned into text. A number is not used for s, since SQLite would store it there as
  // text. The 2 is an integer as booleans are, but lies outside 0 and 1.
  const Case cases[] = {
      {"'x'", "i",
       "the column \"i\" holds a value that is not of its declared type INTEGER; select it through an "
       "expression such as CAST to read it"},
      {"'x'", "r",
       "the column \"r\" holds a value that is not of its declared type REAL; select it through an "
       "expression such as CAST to read it"},
      {"x'01'", "s",
       "the column \"s\" holds a value that is not of its declared type TEXT; select it through an "
       "expression such as CAST to read it"},
      {"7", "x",
       "the column \"x\" holds a value that is not of its declared type BLOB; select it through an "
       "expression such as CAST to read it"},
      {"2", "b",
       "the column \"b\" holds a value that is not of its declared type BOOLEAN; select it through an "
       "expression such as CAST to read it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    auto db = storedTable(400);
    ASSERT_NE(db, nullptr);
    // The other columns of this row stay null, which fits any type, so only the named column can
    // raise the error.
    const std::string ins = "INSERT INTO t (" + c.column + ") VALUES (" + c.value + ")";
    ASSERT_FALSE(db->exec(ins.c_str()));
    Streamed s = stream(*db, "SELECT * FROM t", {.maxBatchRows = 100});
    EXPECT_EQ(s.error.text(), c.error);
    // The bad value is row 401. Its arrival first flushes the full fourth batch, and it then sits
    // alone in a fifth, which is refused when flushed at the end of the rows.
    EXPECT_EQ(s.got.batchRows, (std::vector<int64_t>{100, 100, 100, 100}));
  }
}

}  // namespace
}  // namespace keldra::local
