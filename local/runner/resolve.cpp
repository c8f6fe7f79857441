/*
 * Gives user SQL its tables by creating temporary views on one connection. bindTables drops the
 * previous statement's views, then looks up each reference that tableRefs reports: staged tables
 * first, then the ref's tree through findKey, and for bare names uniqueByName last. The caller
 * keeps `views` between calls and sets its own access mode afterwards, because bindTables leaves
 * the connection on SqlAccess::Ours.
 */
#include "local/runner/resolve.h"

#include <cctype>
#include <utility>
#include <vector>

#include "lib/base/format.h"
#include "local/runner/sql_scan.h"

namespace keldra::local {

std::optional<TableKey> findKey(const Tree& tree, std::string_view ns, std::string_view name) {
  for (const auto& [k, v] : tree.tables) {
    if (sameName(k.first, ns) && sameName(k.second, name)) return k;
  }
  return std::nullopt;
}

namespace {

// The only table of that name in any namespace.
std::optional<TableKey> uniqueByName(const Tree& tree, std::string_view name) {
  std::optional<TableKey> only;
  for (const auto& [k, v] : tree.tables) {
    if (!sameName(k.second, name)) continue;
    // A second match makes the bare name ambiguous, and it then counts as not found.
    if (only) return std::nullopt;
    only = k;
  }
  return only;
}

}  // namespace

lib::Result<std::string> bindTables(JobConnection& conn, CatalogStore& catalog, std::string_view sql,
                                    const ResolveScope& scope, std::set<std::string>& views) {
  conn.setAccess(SqlAccess::Ours);
  // A name enters the set before its view is created, so a failed call can leave a name without a
  // view; IF EXISTS lets the next call carry on.
  for (const auto& v : views) {
    std::string drop = "DROP VIEW IF EXISTS temp." + quoteIdent(v);
    if (lib::Error e = conn.db().exec(drop.c_str())) return lib::fail(e);
  }
  views.clear();
  std::vector<std::pair<TableRef, std::string>> rewrites;
  for (const TableRef& ref : tableRefs(sql)) {
    std::optional<TableVersion> version;
    std::string shown = ref.ns.empty() ? ref.name : ref.ns + "." + ref.name;
    // `staged` is asked by bare name only, so a qualified name may use it only when its namespace
    // is the run's own.
    if (ref.ns.empty() || sameName(ref.ns, scope.ns)) {
      if (scope.staged) version = scope.staged(ref.name);
    }
    if (!version) {
      std::optional<TableKey> key;
      if (ref.ns.empty()) {
        key = findKey(*scope.tree, scope.ns, ref.name);
        if (!key) key = uniqueByName(*scope.tree, ref.name);
      } else {
        key = findKey(*scope.tree, ref.ns, ref.name);
      }
      if (!key) {
        if (ref.ns.empty()) continue;  // a CTE, or a name SQLite will report
        return lib::fail(lib::errorf("table %q not found in ref %q", shown, scope.refName));
      }
      auto v = catalog.version(scope.tree->tables.at(*key));
      if (!v) return lib::fail(lib::Error(v.error().message));
      version = std::move(*v);
    }
    if (version->kind == kKindExternal) {
      return lib::fail(lib::errorf("table %q is an external table: external data is not available locally", shown));
    }
    // The view for sales.orders is a single name containing a dot, so the reference must become
    // one quoted name; unquoted, SQLite would read a schema and a table.
    std::string viewName = ref.ns.empty() ? ref.name : ref.ns + "." + ref.name;
    if (!ref.ns.empty()) rewrites.emplace_back(ref, quoteIdent(viewName));
    // SQLite's names ignore ASCII letter case, so the set does too.
    std::string folded = viewName;
    for (auto& ch : folded) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (views.insert(folded).second) {
      if (lib::Error e = conn.createView(viewName, *version, catalog)) return lib::fail(e);
    }
  }
  return replaceSpans(sql, std::move(rewrites));
}

}  // namespace keldra::local
