/*
 * Checks the SQL scanner from three sides: which tables a statement reads, how its text splits
 * into tokens, and what comes out when names are replaced. The table cases compare flat strings
 * made by refsOf. The replacement tests hand the result of tableRefs to replaceSpans together with
 * the same text, because the spans are offsets into that text.
 */
#include "local/runner/sql_scan.h"

#include <gtest/gtest.h>

namespace keldra::local {
namespace {

// Flattens each reference to "ns.name", or to the bare name when the namespace is empty, keeping
// the order tableRefs gives.
std::vector<std::string> refsOf(std::string_view sql) {
  std::vector<std::string> out;
  for (const auto& r : tableRefs(sql)) out.push_back(r.ns.empty() ? r.name : r.ns + "." + r.name);
  return out;
}

// Names are expected in text order, inner queries included. A WITH name counts as well: that case
// gives base and then x. A table function such as json_each gives no name, nor does a FROM with
// nothing after it.
TEST(SqlScanTest, FindsTheTablesAStatementReads) {
  struct Case {
    std::string sql;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"SELECT * FROM orders", {"orders"}},
      {"select a from sales.orders o join sales.customers c on o.c = c.id", {"sales.orders", "sales.customers"}},
      {"SELECT * FROM a, b AS bb, c WHERE a.x = 1", {"a", "b", "c"}},
      {"SELECT * FROM a LEFT OUTER JOIN b USING (id) CROSS JOIN c", {"a", "b", "c"}},
      {"SELECT (SELECT max(x) FROM inner_t) FROM outer_t", {"inner_t", "outer_t"}},
      {"SELECT * FROM (SELECT * FROM deep) AS d", {"deep"}},
      {"WITH x AS (SELECT * FROM base) SELECT * FROM x", {"base", "x"}},
      {"SELECT 'FROM fake' AS s FROM real_t -- FROM commented\n", {"real_t"}},
      {"SELECT * /* FROM hidden */ FROM shown", {"shown"}},
      {R"(SELECT * FROM "My Table" JOIN [sales].[t2] ON 1)", {"My Table", "sales.t2"}},
      {"SELECT value FROM json_each('[1,2]')", {}},
      {"SELECT a.col FROM t a WHERE a.col IN (SELECT col FROM u)", {"t", "u"}},
      {"SELECT * FROM t1 UNION ALL SELECT * FROM t2 ORDER BY 1", {"t1", "t2"}},
      {"SELECT count(*) FROM t GROUP BY x HAVING x > (SELECT 1 FROM h)", {"t", "h"}},
      {"SELECT 1", {}},
      {"SELECT * FROM", {}},
      {"SELECT \"unterminated FROM x", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(refsOf(c.sql), c.want);
  }
}

TEST(SqlScanTest, ParametersAndLiteralsAreTheirOwnTokens) {
  auto t = tokenize("SELECT :min, @at, $d, ?1, 'it''s', \"a\"\"b\", 1.5e+3 FROM t");
  std::vector<std::string> values;
  for (const auto& tok : t) {
    // String values keep their quotes and doubling, so 'it''s' stays as written, while a quoted
    // name is unquoted: "a""b" becomes a"b.
    if (tok.kind != SqlToken::Kind::Punct) values.push_back(tok.value);
  }
  EXPECT_EQ(values,
            (std::vector<std::string>{"SELECT", ":min", "@at", "$d", "?1", "'it''s'", "a\"b", "1.5e+3", "FROM", "t"}));
  EXPECT_EQ(t[1].kind, SqlToken::Kind::Param);
}

TEST(SqlScanTest, ReplacesQualifiedNamesWithTheirViews) {
  std::string sql = "SELECT * FROM sales.orders o JOIN sales . items i ON o.id = i.oid";
  std::vector<std::pair<TableRef, std::string>> r;
  // The span covers the whole qualified name with the blanks around its dot, so "sales . items" is
  // replaced as one piece.
  for (const auto& ref : tableRefs(sql)) r.emplace_back(ref, "\"" + ref.ns + "." + ref.name + "\"");
  EXPECT_EQ(replaceSpans(sql, r), R"(SELECT * FROM "sales.orders" o JOIN "sales.items" i ON o.id = i.oid)");
}

TEST(SqlScanTest, ReplacedNamesDoNotRunIntoTheTextAround) {
  struct Case {
    std::string sql, want;
  } cases[] = {
      // A quoted alias right after the name: without a blank, "sales.orders""o" is one name.
      {R"(SELECT * FROM sales.orders"o")", R"(SELECT * FROM "sales.orders" "o")"},
      {"SELECT * FROM sales.orders`o`", R"(SELECT * FROM "sales.orders" `o`)"},
      {"SELECT * FROM x,sales.orders", R"(SELECT * FROM x,"sales.orders")"},
      {"SELECT * FROM sales.orders JOIN sales.items\"i\"", R"(SELECT * FROM "sales.orders" JOIN "sales.items" "i")"},
      {"SELECT * FROM sales.orders;", R"(SELECT * FROM "sales.orders";)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    std::vector<std::pair<TableRef, std::string>> r;
    for (const auto& ref : tableRefs(c.sql))
      if (!ref.ns.empty()) r.emplace_back(ref, "\"" + ref.ns + "." + ref.name + "\"");
    std::string got = replaceSpans(c.sql, r);
    EXPECT_EQ(got, c.want);
    // An equal count shows that no new name merged with an alias or hid a table from a second
    // scan.
    EXPECT_EQ(tableRefs(got).size(), tableRefs(c.sql).size());
  }
}

}  // namespace
}  // namespace keldra::local
