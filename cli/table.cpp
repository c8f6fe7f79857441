// Table catalogue commands: list the tables of a ref, show one table's
// columns, drop a table from a branch (its data files stay in storage) and
// revert a table in a branch to its state in another ref.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/catalog.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/strutil.h"
#include "lib/base/gofmt.h"

namespace keldra {

namespace {

// The JSON document of `table ls` and `table get`.
struct CmdTableState {
  std::string name;
  std::string namespace_;
  std::string branch;  // the ref the service resolved, else the requested one
  std::optional<std::vector<APITableField>> fields;
};

lib::json::Json toJSON(const CmdTableState& s) {
  lib::json::Json j = lib::json::Json::object();
  j["name"] = s.name;
  j["namespace"] = s.namespace_;
  j["branch"] = s.branch;
  j["fields"] = s.fields ? toJSONList(*s.fields, false) : lib::json::Json(nullptr);
  return j;
}

bool jsonOutput(const CatalogFrame& f) { return f.profile().Output == "json"; }

}  // namespace

Error cmdTable(const Context& ctx, Command& cmd) {
  CatalogFrame f(ctx, cmd, "cmdTable");
  if (Error e = f.open()) return e;
  CmdTableState state;
  state.branch = getOptionalRef(cmd, "ref", f.profile()).value_or("");
  state.namespace_ = cmd.str("namespace");
  const int64_t limit = cmd.int64("limit");
  f.debug("Fetching tables", {{"ref", state.branch}, {"namespace", state.namespace_}, {"limit", limit}});

  const CatalogClient& client = f.client();
  // Each answer names the ref it was resolved against; later pages and the
  // document use that name, so "-" or a moving branch stays one snapshot.
  PageFetcher<APIEntry> fetch = [&](int64_t size, const std::string& token) -> lib::Result<CatalogPage<APIEntry>> {
    auto r = client.GetTables(f.ctx(), state.branch, state.namespace_, size, token);
    if (!r) return lib::fail(r.error());
    if (r->ref) state.branch = r->ref->name;
    return CatalogPage<APIEntry>{std::move(r->data), std::move(*r->metadata)};
  };
  auto entries = collectPages(limit, fetch);
  if (!entries) return entries.error();

  AlignedStdout w(4);
  Outputter& out = f.out();
  out.Fprintf(w, "NAMESPACE\tNAME\tKIND\n");
  for (const auto& e : *entries) out.Fprintf(w, "%s\t%s\t%s\n", e.namespace_, e.name, e.kind);
  w.flush();
  if (jsonOutput(f)) return printJSONDocument(toJSON(state));
  return {};
}

Error cmdTableGet(const Context& ctx, Command& cmd) {
  CatalogFrame f(ctx, cmd, "cmdTableGet");
  if (Error e = f.open()) return e;
  CmdTableState state;
  state.branch = getOptionalRef(cmd, "ref", f.profile()).value_or("");
  const std::string table = cmd.arg("TABLE_NAME");
  if (table.empty()) return Error("table name cannot be empty");
  f.debug("Loading table", {{"ref", state.branch}, {"table", table}});

  auto r = f.client().GetTable(f.ctx(), state.branch, table);
  if (!r) return r.error();
  // An answer without the table shows no columns rather than failing.
  if (r->data) {
    state.fields = r->data->fields;
    state.name = r->data->name;
    state.namespace_ = r->data->namespace_;
  }
  if (r->ref) state.branch = r->ref->name;

  AlignedStdout w(2);
  f.out().Fprintf(w, "NAME\tREQUIRED\tTYPE\n");
  if (state.fields) {
    for (const auto& field : *state.fields) {
      f.out().Fprintf(w, "%s\t%s\t%s\n", field.name, field.required ? "true" : "false", field.type);
    }
  }
  w.flush();
  if (jsonOutput(f)) return printJSONDocument(toJSON(state));
  return {};
}

Error cmdTableRm(const Context& ctx, Command& cmd) {
  CatalogFrame f(ctx, cmd, "cmdTableRm");
  if (Error e = f.open()) return e;
  auto branch = getCatalogBranchName(cmd, "branch", f.profile());
  if (!branch) return branch.error();
  const std::string commit_body = trim(cmd.str("commit-body"));
  const std::string table = cmd.arg("TABLE_NAME");
  if (table.empty()) return Error("table name is required");
  const bool if_exists = cmd.flag("if-exists");
  f.debug("Removing table",
          {{"branch", *branch}, {"table", table}, {"ifExists", if_exists}, {"commitBody", commit_body}});

  auto r = f.client().DropTable(f.ctx(), *branch, table, commit_body);
  if (!r) {
    if (if_exists && isCatalogAPIErrorType(r.error(), "TABLE_NOT_FOUND")) {
      f.out().Warn(lib::format("Table %q does not exist in branch %q", table, *branch));
      return {};
    }
    return r.error();
  }
  // The service's names win; an answer lacking them falls back to what was asked.
  const std::string fqn = r->data ? r->data->FQN() : table;
  const std::string into = r->ref ? r->ref->name : *branch;
  f.out().Info(lib::format("Table %q removed successfully from branch %q", fqn, into));
  return {};
}

Error cmdTableRevert(const Context& ctx, Command& cmd) {
  CatalogFrame f(ctx, cmd, "cmdTableRevert");
  if (Error e = f.open()) return e;
  const std::string table = cmd.arg("TABLE_NAME");
  if (table.empty()) return Error("table name is required");
  const std::string source = cmd.str("source-ref");
  if (source.empty()) return Error("source-ref is required");
  // An empty target is left to the URL builder, which refuses it.
  auto into = getCatalogBranchName(cmd, "into-branch", f.profile());
  if (!into) return into.error();
  const bool replace = cmd.flag("replace");
  const std::string commit_body = trim(cmd.str("commit-body"));
  std::map<std::string, std::string> properties;
  for (const auto& p : cmd.list("commit-property")) {
    std::string key, value;
    if (!cut(p, "=", &key, &value)) return lib::errorf("invalid commit property format: %s (expected key=value)", p);
    properties[key] = value;
  }
  f.debug("Reverting table", {{"table", table},
                              {"sourceRef", source},
                              {"intoBranch", *into},
                              {"replace", replace},
                              {"commitBody", commit_body},
                              {"commitProperties", properties}});

  auto r = f.client().RevertTable(f.ctx(), source, table, *into, replace, commit_body, properties);
  if (!r) return r.error();
  const std::string target = r->ref ? r->ref->name : *into;
  f.out().Info(lib::format("Table %q reverted from %q into branch %q", table, source, target));
  return {};
}

}  // namespace keldra
