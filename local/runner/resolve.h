// Catalog names in user SQL: each table a statement reads ("orders" or
// "sales.orders") is found in the ref's tree (or among the run's own new
// tables) and offered to SQLite as a temporary view over that table
// version's data, so the user's SQL runs unchanged apart from qualified names
// becoming their view's quoted name. Names it cannot find are left for
// SQLite to report, except qualified ones, which are refused clearly here.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "local/runner/data_store.h"
#include "local/store/catalog_store.h"

namespace keldra::local {

struct ResolveScope {
  const Tree* tree = nullptr;
  std::string ns;       // the namespace bare names are looked for first
  std::string refName;  // for messages
  // A table the job itself made, by bare name (case-insensitive).
  std::function<std::optional<TableVersion>(const std::string& name)> staged;
};

// Creates the views `sql` needs on `conn` (dropping those of the previous
// statement, listed in `views`) and returns the SQL to prepare.
lib::Result<std::string> bindTables(JobConnection& conn, CatalogStore& catalog, std::string_view sql,
                                    const ResolveScope& scope, std::set<std::string>& views);

// A table key of the tree by name, ignoring letter case as SQLite does.
std::optional<TableKey> findKey(const Tree& tree, std::string_view ns, std::string_view name);

}  // namespace keldra::local
