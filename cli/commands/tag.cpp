// Tag commands: list, create, delete and rename the catalog's read-only refs.
#include <algorithm>
#include <string>

#include "cli/commands/commands.h"
#include "cli/frame/catalog_client.h"
#include "cli/frame/frame.h"
#include "cli/frame/output.h"

namespace keldra {

using lib::Context;
using lib::Error;
using lib::cli::Command;

Error cmdTag(const Seams& s, const Context& ctx, Command& cmd) {
  Frame f(s, ctx, cmd, {.span = "cmdTag"});
  if (Error e = f.open()) return e;
  // The service matches the filter (a regular expression is allowed).
  const std::string name_filter = cmd.str("name");
  // The raw value goes on to collectPages, while the debug line shows a negative limit as 0: for
  // -5 it logs 0.
  const int64_t limit = cmd.int64("limit");
  f.debug("Get tags", {{"filterByName", name_filter}, {"limit", std::max<int64_t>(limit, 0)}});

  // All pages are collected before the first line is printed, so an error on a later page ends the
  // command without leaving half a table on the terminal.
  auto tags = collectPages(limit, tagPages(f.ctx(), f.catalog(), name_filter));
  if (!tags) return tags.error();

  // The empty first cell puts NAME above the hash column.
  AlignedStdout w(s.terminal, 2);
  f.out().Fprintf(w, "\tNAME\tHASH\n");
  for (const auto& tag : *tags) f.out().Fprintf(w, "%s\t%s\n", tag.name, tag.hash);
  w.flush();
  return {};
}

// The name is checked after the frame is open but before the request, so a missing name never
// reaches the catalog.
Error cmdTagCreate(const Seams& s, const Context& ctx, Command& cmd) {
  Frame f(s, ctx, cmd, {.span = "cmdTagCreate"});
  if (Error e = f.open()) return e;
  const std::string name = cmd.arg("TAG_NAME");
  if (name.empty()) return Error("tag name is required");
  // When no ref can be determined an empty string is sent, and the choice of the source is left to
  // the catalog.
  const std::string from = getOptionalRef(cmd, "from-ref", f.profile()).value_or("");
  const bool if_not_exists = cmd.flag("if-not-exists");
  f.debug("Creating tag", {{"tag", name}, {"fromRef", from}, {"ifNotExists", if_not_exists}});

  auto r = f.catalog().CreateTag(f.ctx(), name, from);
  if (!r) {
    // Both conditions are needed: without the flag an existing tag is an error, and with it any
    // other refusal still is. The existing tag is left as it is and is not compared with from-ref,
    // so it may point to another commit than the one asked for.
    if (if_not_exists && isCatalogAPIErrorType(r.error(), "TAG_EXISTS")) {
      f.out().Warn("Tag already exists", {{"tag", name}});
      return {};
    }
    return r.error();
  }
  f.out().Info("Created tag", {{"tag", name}});
  return {};
}

// Mirrors cmdTagCreate: a required name, one request, and a single kind of refusal that a flag can
// turn into a warning.
Error cmdTagRm(const Seams& s, const Context& ctx, Command& cmd) {
  Frame f(s, ctx, cmd, {.span = "cmdTagRm"});
  if (Error e = f.open()) return e;
  const std::string name = cmd.arg("TAG_NAME");
  if (name.empty()) return Error("tag name is required");
  const bool if_exists = cmd.flag("if-exists");
  f.debug("Deleting tag", {{"tag", name}, {"ifExists", if_exists}});

  auto r = f.catalog().DeleteTag(f.ctx(), name);
  if (!r) {
    // Only TAG_NOT_FOUND is forgiven. A failed login or connection still ends in an error, so
    // success here means that the tag is gone or was never there.
    if (if_exists && isCatalogAPIErrorType(r.error(), "TAG_NOT_FOUND")) {
      f.out().Warn("Tag does not exist", {{"tag", name}});
      return {};
    }
    return r.error();
  }
  f.out().Info("Deleted tag", {{"name", name}});
  return {};
}

Error cmdTagRename(const Seams& s, const Context& ctx, Command& cmd) {
  Frame f(s, ctx, cmd, {.span = "cmdTagRename"});
  if (Error e = f.open()) return e;
  const std::string old_name = cmd.arg("TAG_NAME");
  if (old_name.empty()) return Error("old tag name is required");
  const std::string new_name = cmd.arg("NEW_TAG_NAME");
  // Each argument has its own message, so the user can tell which one is missing. Equal names are
  // not caught here and go to the catalog as they are.
  if (new_name.empty()) return Error("new tag name is required");
  f.debug("Renaming tag", {{"tag", old_name}, {"newTag", new_name}});

  auto r = f.catalog().RenameTag(f.ctx(), old_name, new_name);
  if (!r) return r.error();
  // The rename has happened even when the answer carries no ref; the hash is then empty.
  const std::string hash = r->data ? r->data->hash : std::string();
  f.out().Info("Renamed tag", {{"tag", old_name}, {"newTag", new_name}, {"hash", hash}});
  return {};
}

// ---------------------------------------------------------------- definition

CommandPtr tagCommand(const Seams& s) {
  // The flag and argument names are plain strings that the handlers repeat when reading them, so a
  // name changed here must be changed there as well. The kind must fit too: limit is declared as
  // Int64 because cmdTag reads it with int64.
  return group(
      "tag", "Manage tags",
      {
          command("ls", {"list"}, "List all available tags (default action)", {},
                  {textFlag("name", {}, "Filter by name (can be a regex)"),
                   intFlag(lib::cli::FlagKind::Int64, "limit", {}, "Limit the number of tags to show", "0")},
                  bind(s, cmdTag)),
          command("create", {}, "Create a new tag", {{"TAG_NAME", "<TAG_NAME>"}},
                  {textFlag("from-ref", {}, "Ref from which to create. If not specified, default is active branch"),
                   switchFlag("if-not-exists", {}, "Do not fail if the tag already exists")},
                  bind(s, cmdTagCreate)),
          command("rm", {"delete"}, "Delete a tag", {{"TAG_NAME", "<TAG_NAME>"}},
                  {switchFlag("if-exists", {}, "Do not fail if the tag does not exist")}, bind(s, cmdTagRm)),
          command("rename", {}, "Rename a tag", {{"TAG_NAME", "<TAG_NAME>"}, {"NEW_TAG_NAME", " <NEW_TAG_NAME>"}}, {},
                  bind(s, cmdTagRename)),
      });
}

}  // namespace keldra
