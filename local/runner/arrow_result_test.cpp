#include "local/runner/arrow_result.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/arrow/builder.h"
#include "lib/arrow/text.h"

namespace keldra::local {
namespace {

namespace arrow = lib::arrow;

struct Collected {
  std::vector<std::string> types;               // per column
  std::vector<std::vector<std::string>> cells;  // per column, every row across batches ("null" for nulls)
  std::vector<int64_t> batchRows;
};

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
      EXPECT_FALSE(arrow::validate(*b->columns[c]));
      for (int64_t i = 0; i < b->num_rows; ++i) {
        out.cells[c].push_back(b->columns[c]->is_null(i) ? "null" : arrow::cellText(*b->columns[c], i));
      }
    }
  }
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
    Collected got = collect("SELECT column1 AS v FROM (VALUES " + c.values + ")");
    ASSERT_EQ(got.types.size(), 1u);
    EXPECT_EQ(got.types[0], c.type);
    EXPECT_EQ(got.cells[0], c.cells);
  }
}

TEST(ArrowResultTest, DeclaredBooleansAndNullOnlyColumns) {
  auto db = Db::open(":memory:");
  ASSERT_TRUE(db);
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
  const std::string sql =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
      "SELECT i, CASE WHEN i % 3 = 0 THEN NULL WHEN i % 5 = 0 THEN i ELSE 'r' || i END AS t, i / 2.0 AS h FROM n";
  struct Case {
    ResultLimits limits;
    std::vector<int64_t> batches;
  };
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
  auto r = collectArrow(*stmt, lib::Context::background(), {.maxTotalBytes = size_t{1} << 20});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "the result is larger than keldra-local keeps in memory (1 MiB); add a LIMIT or select fewer columns");
}

}  // namespace
}  // namespace keldra::local
