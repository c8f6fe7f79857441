// A lexical look at SQLite SQL: tokens (comments, literals and quoted names
// understood), the table names a statement reads (the names after FROM, JOIN
// and the commas of a FROM list, optionally "namespace.table"), and a
// rewrite of those names. It never runs SQL; a model's dependencies and a
// query's catalog tables are found with it, and the SQL itself stays the
// user's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keldra::local {

struct SqlToken {
  enum class Kind { Ident, QuotedIdent, String, Number, Param, Punct };
  Kind kind;
  std::string_view text;  // as written
  std::string value;      // identifiers unquoted; other tokens as written
  size_t begin = 0, end = 0;

  bool isName() const { return kind == Kind::Ident || kind == Kind::QuotedIdent; }
  // An unquoted identifier equal to `word` in any letter case.
  bool isWord(std::string_view word) const;
};

std::vector<SqlToken> tokenize(std::string_view sql);

// A table a statement reads: `ns` is empty for a bare name.
struct TableRef {
  std::string ns;
  std::string name;
  size_t begin = 0, end = 0;  // the span of the name in the text
};

std::vector<TableRef> tableRefs(std::string_view sql);

// `sql` with each span replaced by its text; spans must not overlap.
std::string replaceSpans(std::string_view sql, std::vector<std::pair<TableRef, std::string>> replacements);

// ASCII case-insensitive equality, as SQLite compares names.
bool sameName(std::string_view a, std::string_view b);

}  // namespace keldra::local
