// Tag commands: list, create, delete and rename the catalog's read-only refs.
#include <algorithm>
#include <string>

#include "cli/catalog.h"
#include "cli/commands.h"
#include "cli/output.h"

namespace keldra {

// Lists tags by collecting the pages before printing, so a failed fetch returns its error without
// leaving a partial table on the output.
Error cmdTag(const Context& ctx, Command& cmd) {
  CatalogFrame f(ctx, cmd, "cmdTag");
  if (Error e = f.open()) return e;
  // The service matches the filter (a regular expression is allowed).
  const std::string name_filter = cmd.str("name");
  const int64_t limit = cmd.int64("limit");
  // A negative limit is logged as 0, but collectPages below receives the value as given.
  f.debug("Get tags", {{"filterByName", name_filter}, {"limit", std::max<int64_t>(limit, 0)}});

  auto tags = collectPages(limit, tagPages(f.ctx(), f.client(), name_filter));
  if (!tags) return tags.error();

  // The empty first cell puts NAME above the hash column.
  AlignedStdout w(2);
  f.out().Fprintf(w, "\tNAME\tHASH\n");
  for (const auto& tag : *tags) f.out().Fprintf(w, "%s\t%s\n", tag.name, tag.hash);
  // Column widths depend on the rows, so the aligner is flushed once the last row has been
  // written.
  w.flush();
  return {};
}

// Creates a tag from an optional source ref. The name is checked before the request, so an empty
// one fails without a call to the service.
Error cmdTagCreate(const Context& ctx, Command& cmd) {
  CatalogFrame f(ctx, cmd, "cmdTagCreate");
  if (Error e = f.open()) return e;
  const std::string name = cmd.arg("TAG_NAME");
  if (name.empty()) return Error("tag name is required");
  // When getOptionalRef yields no ref, an empty string is passed to CreateTag instead of an error
  // being raised here.
  const std::string from = getOptionalRef(cmd, "from-ref", f.profile()).value_or("");
  const bool if_not_exists = cmd.flag("if-not-exists");
  f.debug("Creating tag", {{"tag", name}, {"fromRef", from}, {"ifNotExists", if_not_exists}});

  auto r = f.client().CreateTag(f.ctx(), name, from);
  if (!r) {
    // With if-not-exists, only the TAG_EXISTS error turns into a warning and a successful return;
    // other failures still reach the caller. The existing tag is not compared with from, so
    // success does not mean it points at that ref.
    if (if_not_exists && isCatalogAPIErrorType(r.error(), "TAG_EXISTS")) {
      f.out().Warn("Tag already exists", {{"tag", name}});
      return {};
    }
    return r.error();
  }
  f.out().Info("Created tag", {{"tag", name}});
  return {};
}

// Deletes a tag by sending the request straight away and sorting out a missing tag from the error,
// with no lookup beforehand.
Error cmdTagRm(const Context& ctx, Command& cmd) {
  CatalogFrame f(ctx, cmd, "cmdTagRm");
  if (Error e = f.open()) return e;
  const std::string name = cmd.arg("TAG_NAME");
  if (name.empty()) return Error("tag name is required");
  const bool if_exists = cmd.flag("if-exists");
  f.debug("Deleting tag", {{"tag", name}, {"ifExists", if_exists}});

  auto r = f.client().DeleteTag(f.ctx(), name);
  if (!r) {
    // Both conditions are needed: without if-exists a missing tag is an error, and with it any
    // failure other than TAG_NOT_FOUND is still returned.
    if (if_exists && isCatalogAPIErrorType(r.error(), "TAG_NOT_FOUND")) {
      f.out().Warn("Tag does not exist", {{"tag", name}});
      return {};
    }
    return r.error();
  }
  f.out().Info("Deleted tag", {{"name", name}});
  return {};
}

// Renames a tag with a single service call. Each name has its own check and message, so the user
// learns which one is missing, the old name being tested first.
Error cmdTagRename(const Context& ctx, Command& cmd) {
  CatalogFrame f(ctx, cmd, "cmdTagRename");
  if (Error e = f.open()) return e;
  const std::string old_name = cmd.arg("TAG_NAME");
  if (old_name.empty()) return Error("old tag name is required");
  const std::string new_name = cmd.arg("NEW_TAG_NAME");
  if (new_name.empty()) return Error("new tag name is required");
  f.debug("Renaming tag", {{"tag", old_name}, {"newTag", new_name}});

  auto r = f.client().RenameTag(f.ctx(), old_name, new_name);
  // The error must be handled before r->data is read, since a failed result holds no answer.
  if (!r) return r.error();
  // The rename has happened even when the answer carries no ref; the hash is then empty.
  const std::string hash = r->data ? r->data->hash : std::string();
  f.out().Info("Renamed tag", {{"tag", old_name}, {"newTag", new_name}, {"hash", hash}});
  return {};
}

}  // namespace keldra
