// Namespace commands: list the namespaces of a ref, create and drop them in a
// branch.
#include <optional>
#include <string>
#include <vector>

#include "cli/commands/commands.h"
#include "cli/frame/catalog_client.h"
#include "cli/frame/frame.h"
#include "cli/frame/output.h"
#include "lib/base/strings.h"
#include "lib/base/format.h"

namespace keldra {

using lib::Context;
using lib::Error;
using lib::cli::Command;

namespace {

// The namespace list command's JSON document: what was asked for, not the
// namespaces found. `fields` is never filled here and writes as null.
struct CmdNamespaceState {
  std::string table_name;
  std::string namespace_;
  std::string branch;
  std::optional<std::vector<APITableField>> fields;
};

// The key written for `namespace_` is plain "namespace"; the member carries an underscore because
// that word is reserved in C++.
lib::json::Json toJSON(const CmdNamespaceState& s) {
  lib::json::Json j = lib::json::Json::object();
  j["table_name"] = s.table_name;
  j["namespace"] = s.namespace_;
  j["branch"] = s.branch;
  // An unset optional becomes an explicit null, so the key stays in the document instead of
  // disappearing.
  j["fields"] = s.fields ? toJSONList(*s.fields, false) : lib::json::Json(nullptr);
  return j;
}

// What create and rm resolve before calling the service, in the order the
// user's mistakes are reported: the branch's "@" first, then the name.
struct NamespaceTarget {
  std::string branch;  // "" when neither the option nor the active branch gave one
  std::string commit_body;
  std::string name;
};

// Gathers the target for create and rm and fails on the first mistake found: a branch that
// getCatalogBranchName refuses is reported even when the name is missing too. On success the name
// is never empty, while the branch and the commit body may be.
lib::Result<NamespaceTarget> namespaceTarget(const Command& cmd, const ConfigProfile& profile) {
  NamespaceTarget t;
  auto branch = getCatalogBranchName(cmd, "branch", profile);
  if (!branch) return lib::fail(branch.error());
  t.branch = std::move(*branch);
  // A body made of blanks alone becomes an empty string here.
  t.commit_body = lib::trim(cmd.str("commit-body"));
  t.name = cmd.arg("NAMESPACE");
  // An empty name stops here, before either command calls the service.
  if (t.name.empty()) return lib::fail(Error("namespace is required"));
  return t;
}

}  // namespace

// Resolves the ref, collects the namespaces, prints them as a table and, with JSON output on, adds
// the request's own document. Unlike in create and rm, an empty NAMESPACE is no error here: it
// goes to namespacePages as it stands.
Error cmdNamespace(const Seams& s, const Context& ctx, Command& cmd) {
  Frame f(s, ctx, cmd, {.span = "cmdNamespace"});
  if (Error e = f.open()) return e;
  CmdNamespaceState state;
  // When no ref can be resolved, "" is passed on instead of failing the command.
  state.branch = getOptionalRef(cmd, "ref", f.profile()).value_or("");
  state.namespace_ = cmd.arg("NAMESPACE");
  const int64_t limit = cmd.int64("limit");
  f.debug("Fetching namespaces", {{"ref", state.branch}, {"namespace", state.namespace_}, {"limit", limit}});

  // The pages are collected before the table is started, so a listing that fails partway returns
  // its error with no header or partial rows printed.
  auto namespaces = collectPages(limit, namespacePages(f.ctx(), f.catalog(), state.branch, state.namespace_));
  if (!namespaces) return namespaces.error();

  AlignedStdout w(s.terminal, 4);
  f.out().Fprintf(w, "NAME\tKIND\n");
  for (const auto& ns : *namespaces) f.out().Fprintf(w, "%s\t%s\n", ns.name, "NAMESPACE");
  // Flushed before printJSON, so that table text still waiting for its alignment cannot come out
  // behind the document.
  w.flush();
  if (f.jsonOutput()) return f.printJSON(JSONLayout::Compact, toJSON(state));
  return {};
}

// Creates one namespace from the target that namespaceTarget has checked. The service's answer
// tells whether the name was taken; there is no lookup beforehand, so a namespace created by
// someone else in the meantime is handled like any other duplicate.
Error cmdNamespaceCreate(const Seams& s, const Context& ctx, Command& cmd) {
  Frame f(s, ctx, cmd, {.span = "cmdNamespaceCreate"});
  if (Error e = f.open()) return e;
  auto t = namespaceTarget(cmd, f.profile());
  if (!t) return t.error();
  const bool if_not_exists = cmd.flag("if-not-exists");
  f.debug("Creating namespace", {{"namespace", t->name}, {"branch", t->branch}, {"ifNotExists", if_not_exists}});

  auto r = f.catalog().CreateNamespace(f.ctx(), t->branch, t->name, t->commit_body);
  if (!r) {
    // Both conditions must hold. The option forgives this one error type, so any other failure
    // still fails the command even with --if-not-exists given. A forgiven duplicate gives a
    // warning and an empty Error, which counts as success.
    if (if_not_exists && isCatalogAPIErrorType(r.error(), "NAMESPACE_EXISTS")) {
      f.out().Warn(lib::format("Namespace %q already exists in branch %q", t->name, t->branch));
      return {};
    }
    return r.error();
  }
  f.out().Info(lib::format("Namespace %q create successfully in branch %q", t->name, t->branch));
  return {};
}

// The counterpart of cmdNamespaceCreate: the same target checks, then one drop call whose error
// decides the outcome.
Error cmdNamespaceRm(const Seams& s, const Context& ctx, Command& cmd) {
  Frame f(s, ctx, cmd, {.span = "cmdNamespaceRm"});
  if (Error e = f.open()) return e;
  auto t = namespaceTarget(cmd, f.profile());
  if (!t) return t.error();
  const bool if_exists = cmd.flag("if-exists");
  f.debug("Removing namespace", {{"branch", t->branch}, {"namespace", t->name}, {"ifExists", if_exists}});

  auto r = f.catalog().DropNamespace(f.ctx(), t->branch, t->name, t->commit_body);
  if (!r) {
    // With --if-exists a namespace that is already gone is a warning and a success; without it the
    // same answer is returned as the command's error.
    if (if_exists && isCatalogAPIErrorType(r.error(), "NAMESPACE_NOT_FOUND")) {
      f.out().Warn(lib::format("Namespace %q does not exist in branch %q", t->name, t->branch));
      return {};
    }
    return r.error();
  }
  f.out().Info(lib::format("Namespace %q removed successfully from branch %q", t->name, t->branch));
  return {};
}

// ---------------------------------------------------------------- definition

CommandPtr namespaceCommand(const Seams& s) {
  // One help text shared by create and rm, which both read this option through namespaceTarget.
  const char* body = "Optinal commit body to append to the commit message";
  return group(
      "namespace", "Manage namespaces",
      {
          command("ls", {"list"}, "List available namespaces", {{"NAMESPACE", "<NAMESPACE>"}},
                  {textFlag("ref", {"r"},
                            "Ref or branch name to get the namespaces from; it defaults to the active branch"),
                   intFlag(lib::cli::FlagKind::Int64, "limit", {}, "Limit the number of namespaces to show", "0")},
                  bind(s, cmdNamespace)),
          command("create", {}, "Create a new namespace", {{"NAMESPACE", "<NAMESPACE>"}},
                  {textFlag("branch", {"b"}, "Branch to create the namespace in; it defaults to the active branch"),
                   textFlag("commit-body", {}, body),
                   switchFlag("if-not-exists", {}, "Do not fail if the namespace already exists")},
                  bind(s, cmdNamespaceCreate)),
          command("rm", {"delete", "drop"}, "Drop a namespace from the data catalog", {{"NAMESPACE", "<NAMESPACE>"}},
                  {textFlag("branch", {"b"}, "Branch to delete the namespace from; it defaults to the active branch"),
                   textFlag("commit-body", {}, body),
                   switchFlag("if-exists", {}, "Do not fail if the namespace does not exist")},
                  bind(s, cmdNamespaceRm)),
      });
}

}  // namespace keldra
