// Table catalogue commands: list the tables of a ref, show one table's
// columns, drop a table from a branch (its data files stay in storage) and
// revert a table in a branch to its state in another ref.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands/commands.h"
#include "cli/frame/catalog_client.h"
#include "cli/frame/frame.h"
#include "cli/frame/output.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"

namespace keldra {

using lib::Context;
using lib::Error;
using lib::cli::Command;

namespace {

// The JSON document of `table ls` and `table get`.
struct CmdTableState {
  // Filled by `table get` from the service's answer. `table ls` leaves it empty, as its document
  // carries just the namespace asked for and the ref.
  std::string name;
  std::string namespace_;
  std::string branch;  // the ref the service resolved, else the requested one
  // Unset means that no table was loaded, which is a different state from a table with an empty
  // column list: the first becomes null in the document, the second is passed through the list
  // conversion.
  std::optional<std::vector<APITableField>> fields;
};

// Writes the four keys in each case, so a reader of the document can rely on their presence and
// need only test `fields` for null.
lib::json::Json toJSON(const CmdTableState& s) {
  lib::json::Json j = lib::json::Json::object();
  j["name"] = s.name;
  j["namespace"] = s.namespace_;
  j["branch"] = s.branch;
  j["fields"] = s.fields ? toJSONList(*s.fields, false) : lib::json::Json(nullptr);
  return j;
}

}  // namespace

// Lists tables in three steps: resolve the ref and filters from flags and profile, collect the
// pages, then write the rows. The frame must be opened first, because the profile, the catalogue
// client and the context are taken from it. When no ref can be determined, an empty one goes into
// the first request.
Error cmdTable(const Seams& s, const Context& ctx, Command& cmd) {
  Frame f(s, ctx, cmd, {.span = "cmdTable"});
  if (Error e = f.open()) return e;
  CmdTableState state;
  state.branch = getOptionalRef(cmd, "ref", f.profile()).value_or("");
  state.namespace_ = cmd.str("namespace");
  const int64_t limit = cmd.int64("limit");
  f.debug("Fetching tables", {{"ref", state.branch}, {"namespace", state.namespace_}, {"limit", limit}});

  const CatalogClient& client = f.catalog();
  // Each answer names the ref it was resolved against; later pages and the
  // document use that name, so "-" or a moving branch stays one snapshot.
  PageFetcher<APIEntry> fetch = [&](int64_t size, const std::string& token) -> lib::Result<CatalogPage<APIEntry>> {
    // Reads `state.branch` at the time of the call, not when the lambda is made. The first request
    // carries the ref the user asked for; once an answer names the resolved ref, the next request
    // carries that one. The lambda holds references to locals of this function, so it must not be
    // kept beyond it.
    auto r = client.GetTables(f.ctx(), state.branch, state.namespace_, size, token);
    if (!r) return lib::fail(r.error());
    if (r->ref) state.branch = r->ref->name;
    return CatalogPage<APIEntry>{std::move(r->data), std::move(*r->metadata)};
  };
  // The pages are gathered before the header is written, so a failure on a later page returns the
  // error without leaving half a table on the screen.
  auto entries = collectPages(limit, fetch);
  if (!entries) return entries.error();

  AlignedStdout w(s.terminal, 4);
  Outputter& out = f.out();
  out.Fprintf(w, "NAMESPACE\tNAME\tKIND\n");
  for (const auto& e : *entries) out.Fprintf(w, "%s\t%s\t%s\n", e.namespace_, e.name, e.kind);
  // Comes before the JSON test so that rows held back for alignment are written out on both ways
  // of leaving the function.
  w.flush();
  if (f.jsonOutput()) return f.printJSON(JSONLayout::Compact, toJSON(state));
  return {};
}

// Shows the columns of one table. The state begins with the requested ref and is then overwritten
// by what the service answers, so the document describes the table that was really read. Name and
// namespace are not set from the argument: without a table in the answer they stay empty.
Error cmdTableGet(const Seams& s, const Context& ctx, Command& cmd) {
  Frame f(s, ctx, cmd, {.span = "cmdTableGet"});
  if (Error e = f.open()) return e;
  CmdTableState state;
  state.branch = getOptionalRef(cmd, "ref", f.profile()).value_or("");
  const std::string table = cmd.arg("TABLE_NAME");
  if (table.empty()) return Error("table name cannot be empty");
  f.debug("Loading table", {{"ref", state.branch}, {"table", table}});

  auto r = f.catalog().GetTable(f.ctx(), state.branch, table);
  if (!r) return r.error();
  // An answer without the table shows no columns rather than failing.
  if (r->data) {
    state.fields = r->data->fields;
    state.name = r->data->name;
    state.namespace_ = r->data->namespace_;
  }
  // Done whether or not the answer held a table, so the document names the resolved ref even when
  // its `fields` is null.
  if (r->ref) state.branch = r->ref->name;

  AlignedStdout w(s.terminal, 2);
  f.out().Fprintf(w, "NAME\tREQUIRED\tTYPE\n");
  // An unset list prints the header alone, the same as a table without columns; the two cases can
  // be told apart in the JSON document, where the first is null.
  if (state.fields) {
    for (const auto& field : *state.fields) {
      f.out().Fprintf(w, "%s\t%s\t%s\n", field.name, field.required ? "true" : "false", field.type);
    }
  }
  w.flush();
  if (f.jsonOutput()) return f.printJSON(JSONLayout::Compact, toJSON(state));
  return {};
}

// Drops one table from one branch. Unlike the two reading commands, which accept a missing ref,
// this one changes the catalogue and stops with an error if no branch name can be determined. The
// table name is checked before the request goes out.
Error cmdTableRm(const Seams& s, const Context& ctx, Command& cmd) {
  Frame f(s, ctx, cmd, {.span = "cmdTableRm"});
  if (Error e = f.open()) return e;
  auto branch = getCatalogBranchName(cmd, "branch", f.profile());
  if (!branch) return branch.error();
  const std::string commit_body = lib::trim(cmd.str("commit-body"));
  const std::string table = cmd.arg("TABLE_NAME");
  if (table.empty()) return Error("table name is required");
  const bool if_exists = cmd.flag("if-exists");
  f.debug("Removing table",
          {{"branch", *branch}, {"table", table}, {"ifExists", if_exists}, {"commitBody", commit_body}});

  auto r = f.catalog().DropTable(f.ctx(), *branch, table, commit_body);
  if (!r) {
    // Both conditions are needed. `--if-exists` forgives the one error type TABLE_NOT_FOUND, which
    // becomes a warning and a successful exit; another failure, such as a refused request, is
    // still returned with the flag set. Without the flag a missing table is an error too.
    if (if_exists && isCatalogAPIErrorType(r.error(), "TABLE_NOT_FOUND")) {
      f.out().Warn(lib::format("Table %q does not exist in branch %q", table, *branch));
      return {};
    }
    return r.error();
  }
  // The service's names win; an answer lacking them falls back to what was asked.
  const std::string fqn = r->data ? r->data->FQN() : table;
  // The message names the branch the service says it worked on. If `dev` was asked for and the
  // answer has no ref, it says `dev`.
  const std::string into = r->ref ? r->ref->name : *branch;
  f.out().Info(lib::format("Table %q removed successfully from branch %q", fqn, into));
  return {};
}

// Brings a table in the target branch to its state in `source-ref`. Flags and properties are read
// and checked in full before the request, so a malformed property stops the command with nothing
// changed in the catalogue.
Error cmdTableRevert(const Seams& s, const Context& ctx, Command& cmd) {
  Frame f(s, ctx, cmd, {.span = "cmdTableRevert"});
  if (Error e = f.open()) return e;
  const std::string table = cmd.arg("TABLE_NAME");
  if (table.empty()) return Error("table name is required");
  const std::string source = cmd.str("source-ref");
  if (source.empty()) return Error("source-ref is required");
  // An empty target is left to the URL builder, which refuses it.
  auto into = getCatalogBranchName(cmd, "into-branch", f.profile());
  if (!into) return into.error();
  const bool replace = cmd.flag("replace");
  const std::string commit_body = lib::trim(cmd.str("commit-body"));
  std::map<std::string, std::string> properties;
  for (const auto& p : cmd.list("commit-property")) {
    std::string key, value;
    // A property without "=" is refused, naming the offending text. When a key is given twice the
    // later one replaces the earlier: `owner=a` followed by `owner=b` sends the single entry owner
    // = b.
    if (!lib::cut(p, "=", &key, &value))
      return lib::errorf("invalid commit property format: %s (expected key=value)", p);
    properties[key] = value;
  }
  f.debug("Reverting table", {{"table", table},
                              {"sourceRef", source},
                              {"intoBranch", *into},
                              {"replace", replace},
                              {"commitBody", commit_body},
                              {"commitProperties", properties}});

  auto r = f.catalog().RevertTable(f.ctx(), source, table, *into, replace, commit_body, properties);
  if (!r) return r.error();
  // The target is reported as the service resolved it, with the requested branch as the fallback,
  // while the source appears in the message exactly as the user typed it.
  const std::string target = r->ref ? r->ref->name : *into;
  f.out().Info(lib::format("Table %q reverted from %q into branch %q", table, source, target));
  return {};
}

// ---------------------------------------------------------------- definition

std::vector<lib::cli::Flag> tableCreateFlags() {
  // The flags shared by `create` and `create-plan`. Both commands read them by these literal names
  // through NewTableCreatePlan, so renaming a flag here means changing the lookup there as well.
  // Each call returns a new vector, which lets the two callers append their own flags without
  // affecting one another.
  return {
      required(textFlag("name", {}, "Name of the table to create")),
      required(textFlag("search-uri", {},
                        "Uri search string to s3 bucket containing parquet files to import e.g s3://bucket/path/a/*")),
      textFlag("branch", {"b"}, "Branch in which to create the table in. defaults to active branch"),
      textFlag("namespace", {"n"},
               "Namespace the table is in. If not set, the default namespace in your account will be used"),
      textFlag("partitioned-by", {}, "Partition the table by the given columns"),
      switchFlag("replace", {"r"}, "Replace the existing table, if it exists"),
  };
}

// Builds the `table` group with its subcommands and ties each to its action through `bind`. Names
// of flags and arguments are the contract with those actions: "TABLE_NAME", for example, is what
// `get`, `rm` and `revert` pass to `cmd.arg`.
CommandPtr tableCommand(const Seams& s) {
  auto create_flags = tableCreateFlags();
  create_flags.push_back(jobArgsFlag());
  create_flags.push_back(priorityFlag());

  // `create-plan` must have a file to save to, and takes job arguments but no priority. The shared
  // job code allows for this by asking whether a priority was set before it reads one.
  auto plan_flags = tableCreateFlags();
  plan_flags.push_back(required(textFlag("save-plan", {"p"}, "A filename to write the plan to")));
  plan_flags.push_back(jobArgsFlag());

  // Neither `metadata-json-uri` nor `search-pattern` is marked required, because exactly one of
  // them has to be given and a per-flag mark cannot express that. The rule is kept by the `before`
  // hook attached below. The flags described as parquet only are read by that mode's function and
  // not by the metadata one.
  auto external = command(
      "create-external", {}, "Create an external read-only Iceberg table from existing data with any copies", {},
      {
          required(textFlag("name", {}, "Name of the external table to create")),
          textFlag("metadata-json-uri", {}, "URI to Iceberg metadata.json file (e.g., s3://bucket/metadata.json)"),
          listFlag(
              "search-pattern", {},
              "Search pattern for parquet files (e.g., s3://bucket/2025/*.parquet). Can be specified multiple times."),
          textFlag("branch", {"b"}, "Branch in which to create the table (defaults to active branch)"),
          textFlag("namespace", {"n"}, "Namespace for the table"),
          switchFlag("overwrite", {}, "Overwrite the table if it already exists"),
          switchFlag("detach", {"d"}, "Run the job in the background (only for parquet mode)"),
          jobArgsFlag("Arguments to pass to the job (only for parquet mode). Format: key=value"),
          priorityFlag("Set the job priority (1-10, where 10 is highest priority) (only for parquet mode)"),
      },
      bind(s, cmdTableCreateExternal));
  // This check makes the action's choice of mode unambiguous: the action looks at the metadata URI
  // alone and takes its absence to mean Parquet mode.
  external->before = bind(s, validateCreateExternal);
  external->description =
      "Two modes:\n1. FROM METADATA: Create an external table that points to the metadata of an existing Iceberg "
      "table.\n   > keldra table create-external --name my_table --metadata-json-uri s3://bucket/metadata.json "
      "--namespace ns\n\n2. FROM PARQUET: Create table by scanning parquet files mathching a search pattern. This will "
      "create a table in your datalake that points\n   directly to the parquet files found inside the search "
      "pattern.\n\n   > keldra table create-external --name events --search-pattern \"s3://bucket/data/*.parquet\" "
      "--namespace ns";

  // The empty description after "TABLE_NAME" leaves the argument without help text. The commands
  // that work on an existing table in the catalogue live in this source file; the `create` family
  // and `import` are actions that run jobs.
  return group(
      "table", "Manage tables",
      {
          command(
              "ls", {"list"}, "List all available tables", {},
              {textFlag("namespace", {"n"}, "Namespace to get the table from"),
               textFlag("ref", {"r"}, "Ref or branch name to get the tables from; it defaults to the active branch"),
               intFlag(lib::cli::FlagKind::Int64, "limit", {}, "Limit the number of tables to show", "0")},
              bind(s, cmdTable)),
          command(
              "get", {}, "Get information about a table", {{"TABLE_NAME", ""}},
              {textFlag("ref", {"r"}, "Ref or branch name to get the table from; it defaults to the active branch")},
              bind(s, cmdTableGet)),
          command("rm", {"delete", "drop"}, "Drop a table from the data catalog (does not free up storage)",
                  {{"TABLE_NAME", ""}},
                  {textFlag("branch", {"b"}, "Branch to delete the table from; it defaults to the active branch"),
                   textFlag("commit-body", {}, "Optinal commit body to append to the commit message"),
                   switchFlag("if-exists", {}, "Do not fail if the table does not exist")},
                  bind(s, cmdTableRm)),
          command("create", {}, "create a new table", {}, create_flags, bind(s, cmdTableCreateV2)),
          command("create-plan", {}, "create a plan for a new table", {}, plan_flags, bind(s, cmdTableCreatePlanV2)),
          command("create-plan-apply", {}, "apply a table create plan manually", {},
                  {required(textFlag("plan", {}, "apply this plan")), jobArgsFlag(), priorityFlag()},
                  bind(s, cmdTableCreatePlanApplyV2)),
          external,
          command(
              "import", {}, "import data to an existing table. Use `keldra table create` to create", {},
              {
                  required(textFlag("name", {}, "Name of table where data will be imported into")),
                  textFlag("branch", {"b"}, "Overwrite ref if needed. it defaults to active branch"),
                  required(textFlag("search-uri", {}, "Uri search string e.g s3://bucket/path/a/*")),
                  switchFlag("continue-on-error", {}, "Don't fail the command even if 1/N files failes to import"),
                  switchFlag("import-duplicate-files", {},
                             "Force importing of files without checking what was already imported. likely result in "
                             "duplicate rows being imported"),
                  switchFlag("best-effort", {},
                             "Set to ignore new columns. if an import file  has column aa, bb, and parquet has col aa, "
                             "bb, cc, columns aa and bb will be imported"),
                  textFlag("namespace", {"n"},
                           "Namespace the table is in. If not set, the default namespace in your acconnt will be "
                           "used"),
                  switchFlag("detach", {"d"}, "Run the job in the background"),
                  jobArgsFlag(),
                  priorityFlag(),
              },
              bind(s, cmdTableDataImportV2)),
          command(
              "revert", {}, "Revert a table to a previous state from a source ref", {{"TABLE_NAME", ""}},
              {
                  required(textFlag("source-ref", {"s"}, "The ref (branch or tag) to revert the table from")),
                  textFlag("into-branch", {"i"}, "The branch to revert the table into (defaults to the active branch)"),
                  switchFlag("replace", {}, "Replace the destination table if it exists"),
                  textFlag("commit-body", {}, "Optional commit body to append to the commit message"),
                  listFlag("commit-property", {}, "Commit properties as key=value pairs (can be used multiple times)"),
              },
              bind(s, cmdTableRevert)),
      });
}

}  // namespace keldra
