/*
 * Finds the tables a SQL text reads and replaces their names, working on tokens instead of a full
 * parse. tokenize cuts the text into tokens that remember their byte offsets, tableRefs walks them
 * with a small state machine, and replaceSpans uses the offsets to rewrite the text. Offsets fit
 * only the exact string that was scanned, so scanning and replacing must be given the same one.
 */
#include "local/runner/sql_scan.h"

#include <algorithm>
#include <cctype>

namespace keldra::local {

namespace {

// Bytes from 0x80 up belong to UTF-8 characters, which SQLite accepts in names, so they count as
// letters. The unsigned parameter keeps the value in the range isalpha allows.
bool identStart(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool identChar(unsigned char c) { return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80; }

// Words that end a FROM list at their nesting level.
bool endsFrom(const SqlToken& t) {
  static constexpr std::string_view kWords[] = {"where",  "group",  "having", "order",     "limit",
                                                "window", "union",  "except", "intersect", "on",
                                                "using",  "select", "values", "returning", "set"};
  // A quoted name such as "order" is never a keyword, so it cannot end the list.
  if (t.kind != SqlToken::Kind::Ident) return false;
  return std::any_of(std::begin(kWords), std::end(kWords), [&](std::string_view w) { return t.isWord(w); });
}

}  // namespace

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool SqlToken::isWord(std::string_view word) const { return kind == Kind::Ident && sameName(value, word); }

std::vector<SqlToken> tokenize(std::string_view s) {
  std::vector<SqlToken> out;
  size_t i = 0;
  const size_t n = s.size();
  auto push = [&](SqlToken::Kind k, size_t b, size_t e, std::string value) {
    out.push_back(SqlToken{k, s.substr(b, e - b), std::move(value), b, e});
  };
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (std::isspace(c)) {
      ++i;
    } else if (c == '-' && i + 1 < n && s[i + 1] == '-') {
      while (i < n && s[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      size_t e = s.find("*/", i + 2);
      i = e == std::string_view::npos ? n : e + 2;
    } else if (c == '\'' || c == '"' || c == '`' || c == '[') {
      const char close = c == '[' ? ']' : static_cast<char>(c);
      size_t b = i++;
      std::string value;
      while (i < n) {
        if (s[i] == close) {
          // A doubled closing quote stands for one such character: "a""b" has the value a"b.
          // Brackets have no such escape, so the first ] ends the name.
          if (close != ']' && i + 1 < n && s[i + 1] == close) {
            value += close;
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        value += s[i++];
      }
      if (c == '\'') {
        push(SqlToken::Kind::String, b, i, std::string(s.substr(b, i - b)));
      } else {
        push(SqlToken::Kind::QuotedIdent, b, i, std::move(value));
      }
    } else if (identStart(c)) {
      size_t b = i;
      while (i < n && identChar(static_cast<unsigned char>(s[i]))) ++i;
      push(SqlToken::Kind::Ident, b, i, std::string(s.substr(b, i - b)));
    } else if (std::isdigit(c) || (c == '.' && i + 1 < n && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
      size_t b = i;
      // In 1.5e-3 the minus belongs to the number because an e stands before it; in 2-1 it does
      // not, and the number ends after the 2.
      while (i < n) {
        unsigned char d = static_cast<unsigned char>(s[i]);
        if (std::isalnum(d) || d == '.' || d == '_') {
          ++i;
        } else if ((d == '+' || d == '-') && (s[i - 1] == 'e' || s[i - 1] == 'E')) {
          ++i;
        } else {
          break;
        }
      }
      push(SqlToken::Kind::Number, b, i, std::string(s.substr(b, i - b)));
    } else if (c == '?' || c == ':' || c == '@' || c == '$') {
      size_t b = i++;
      while (i < n && identChar(static_cast<unsigned char>(s[i]))) ++i;
      // A lone ? is a complete parameter, while a lone :, @ or $ names nothing and becomes
      // punctuation.
      if (i == b + 1 && c != '?') {
        push(SqlToken::Kind::Punct, b, i, std::string(1, static_cast<char>(c)));
      } else {
        push(SqlToken::Kind::Param, b, i, std::string(s.substr(b, i - b)));
      }
    } else {
      push(SqlToken::Kind::Punct, i, i + 1, std::string(1, static_cast<char>(c)));
      ++i;
    }
  }
  return out;
}

// `expect` is true only where a table name may come next. In "FROM a x, b", FROM sets it, a is
// taken and clears it, the alias x is passed over, the comma sets it again and b is taken. CTE
// names are returned like tables, so callers must accept names they cannot find.
std::vector<TableRef> tableRefs(std::string_view sql) {
  std::vector<SqlToken> t = tokenize(sql);
  std::vector<TableRef> out;
  std::vector<bool> inFrom{false};  // per nesting level
  bool expect = false;
  for (size_t i = 0; i < t.size(); ++i) {
    const SqlToken& tok = t[i];
    if (tok.kind == SqlToken::Kind::Punct && tok.value == "(") {
      // Each parenthesis gets its own level, so the comma in f(a, b) does not announce a table,
      // and after a subquery closes, the outer FROM list goes on where it was.
      inFrom.push_back(false);
      expect = false;
      continue;
    }
    if (tok.kind == SqlToken::Kind::Punct && tok.value == ")") {
      // The outermost level stays even with a surplus ")", so back() always has an element.
      if (inFrom.size() > 1) inFrom.pop_back();
      expect = false;
      continue;
    }
    if (tok.kind == SqlToken::Kind::Punct && tok.value == ",") {
      expect = inFrom.back();
      continue;
    }
    if (tok.isWord("from") || tok.isWord("join")) {
      inFrom.back() = true;
      expect = true;
      continue;
    }
    if (endsFrom(tok)) {
      inFrom.back() = false;
      expect = false;
      continue;
    }
    if (!expect || !tok.isName()) {
      expect = false;
      continue;
    }
    expect = false;
    TableRef ref;
    ref.begin = tok.begin;
    ref.end = tok.end;
    ref.name = tok.value;
    size_t last = i;
    // Name, dot, name is a qualified reference, and its span covers all three tokens so that
    // replaceSpans swaps them as one.
    if (i + 2 < t.size() && t[i + 1].kind == SqlToken::Kind::Punct && t[i + 1].value == "." && t[i + 2].isName()) {
      ref.ns = tok.value;
      ref.name = t[i + 2].value;
      ref.end = t[i + 2].end;
      last = i + 2;
    }
    // A name followed by "(" is a table-valued function, not a table.
    if (last + 1 < t.size() && t[last + 1].kind == SqlToken::Kind::Punct && t[last + 1].value == "(") continue;
    i = last;
    out.push_back(std::move(ref));
  }
  return out;
}

namespace {

// Characters that continue a name or a quoted name: two of them side by side
// are one token ("t""x" is the name t"x, not t and its alias x).
bool glues(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return std::isalnum(u) || u >= 0x80 || c == '_' || c == '$' || c == '"' || c == '`' || c == '[' || c == ']' ||
         c == '\'';
}

}  // namespace

std::string replaceSpans(std::string_view sql, std::vector<std::pair<TableRef, std::string>> r) {
  // Replacements go from left to right, since `pos` only moves forward through the original text.
  std::sort(r.begin(), r.end(), [](const auto& a, const auto& b) { return a.first.begin < b.first.begin; });
  std::string out;
  size_t pos = 0;
  for (const auto& [ref, text] : r) {
    // A span that starts inside one already replaced is skipped; its start would lie before `pos`.
    if (ref.begin < pos) continue;
    out.append(sql.substr(pos, ref.begin - pos));
    // A blank keeps the new name from running into the text around it, which
    // the old one did not touch (FROM sales.orders"o" is the table and its alias).
    if (!text.empty() && !out.empty() && glues(out.back()) && glues(text.front())) out += ' ';
    out += text;
    pos = ref.end;
    // In FROM sales.orders"o" the span is 5 to 17. The new name ends in a quote and the alias
    // starts with one, so without the blank SQLite would read the two quotes as an escaped one.
    if (!text.empty() && pos < sql.size() && glues(text.back()) && glues(sql[pos])) out += ' ';
  }
  out.append(sql.substr(pos));
  return out;
}

}  // namespace keldra::local
