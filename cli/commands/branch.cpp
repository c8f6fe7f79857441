// Branch commands: list, show, create, delete, check out, merge, rename and
// compare branches of the catalog, and the top-level `checkout` shortcut.
#include <optional>
#include <unordered_set>

#include "cli/commands/commands.h"
#include "cli/frame/catalog_client.h"
#include "cli/frame/config.h"
#include "cli/frame/frame.h"
#include "cli/frame/output.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/base/task_group.h"
#include "lib/term/color.h"

namespace keldra {

using lib::Context;
using lib::Error;
using lib::cli::Command;

namespace {

using lib::term::Bold;
using lib::term::FgGreen;
using lib::term::FgRed;
using lib::term::FgWhite;

// The list command's JSON document (`CmdBranchState`): the refs under "data",
// null when none were collected.
Error printBranchState(const Frame& f, const std::vector<APIRef>& refs) {
  lib::json::Json doc = lib::json::Json::object();
  doc["data"] = toJSONList(refs, true);
  return f.printJSON(JSONLayout::Compact, doc);
}

// The part of the name before the first ".", or "N/A" without one.
std::string zoneOf(const std::string& name) {
  // Only the first dot counts: "alice.dev.x" gives "alice" and "main" gives "N/A". A name that
  // starts with a dot gives an empty zone, since the dot is then at position 0.
  auto dot = name.find('.');
  return dot == std::string::npos ? std::string("N/A") : name.substr(0, dot);
}

void printBranches(Outputter& out, Writer& w, const std::vector<APIRef>& refs, const std::string& active) {
  for (const auto& ref : refs) {
    // Cells are coloured on the text-building path, so the aligner measures
    // the escape bytes as part of the cell, as it always has.
    const std::string name = shown(ref.name);
    // The active branch is found by comparing raw names; only the displayed copy goes through
    // shown(). Both cases put a two-character prefix outside the colour and one colour around the
    // name, so marked and unmarked names line up.
    Styled marked{ref.name == active ? "* " + lib::term::sprint({FgGreen}, name)
                                     : "  " + lib::term::sprint({FgWhite}, name)};
    out.Fprintf(w, "%s\t%s\t%s\n", marked, zoneOf(ref.name), ref.hash);
  }
}

// Table listing of one ref (`getBranch`): every page, then a 2-gap table.
Error getBranch(Frame& f, const std::string& ref, const std::string& namespace_filter) {
  // The limit of 0 means no limit, the same value that `ls --limit` has by default.
  auto entries = collectPages<APIEntry>(0, tablePages(f.ctx(), f.catalog(), ref, namespace_filter));
  if (!entries) return entries.error();
  // An empty listing is an error, and it is caught before the table exists, so no lone header is
  // printed. A namespace filter that matches nothing ends here too, with the same message.
  if (entries->empty()) return lib::errorf("no tables in branch %q", ref);
  AlignedStdout table(f.terminal(), 2);
  f.out().Fprintf(table, "NAMESPACE\tNAME\tKIND\n");
  for (const auto& e : *entries) f.out().Fprintf(table, "%s\t%s\t%s\n", e.namespace_, e.name, e.kind);
  table.flush();
  return {};
}

// Turns an empty argument into an error that the caller can return at once. For a non-empty value
// it returns a default Error, which tests false, so the caller's `if` falls through.
Error required(const std::string& value, const char* message) { return value.empty() ? Error(message) : Error(); }

// Shared by cmdBranchCheckout and checkoutWithCreate so both report a switch in the same words.
// The profile shown is the value of the "profile" option, not the Name field of the loaded
// profile.
std::string switchedText(const std::string& branch, const lib::cli::Command& cmd) {
  return lib::format("Switched to branch %q in profile %q", branch, cmd.str("profile"));
}

}  // namespace

// Works in two modes: with BRANCH_NAME it lists the tables of that branch through getBranch, and
// without it, it lists the branches themselves. The filter and limit flags are read only in the
// second mode.
Error cmdBranch(const Seams& s, const Context& ctx, Command& cmd) {
  Frame f(s, ctx, cmd, {.span = "cmdBranch"});
  if (Error e = f.open()) return e;
  const std::string name = cmd.arg("BRANCH_NAME");
  f.debug("Get branches", {{"branch", name}});

  if (!name.empty()) {
    std::string full = name;
    const std::string& prefix = f.profile().BranchPrefix;
    // A short name is completed with the profile's prefix: with prefix "alice", "dev" becomes
    // "alice.dev", while "alice.dev" is kept as typed. Without a prefix the name is used
    // unchanged.
    if (!prefix.empty() && !lib::startsWith(name, prefix)) full = prefix + "." + name;
    if (Error e = getBranch(f, full, "")) return e;
    if (f.jsonOutput()) return printBranchState(f, {});
    return {};
  }

  // After trimming, a filter made only of spaces is the same as one that was not given.
  const std::string name_filter = lib::trim(cmd.str("name"));
  const std::string user_filter = lib::trim(cmd.str("user"));
  auto refs = collectPages<APIRef>(cmd.int64("limit"),
                                   branchPages(f.ctx(), f.catalog(), cmd.flag("all-zones"), name_filter, user_filter));
  if (!refs) return refs.error();

  // The fallback to "main" only decides which row gets the "* " marker; it neither changes the
  // profile nor filters the listing.
  const std::string active = f.profile().ActiveBranch.empty() ? std::string("main") : f.profile().ActiveBranch;
  AlignedStdout table(s.terminal, 2);
  // The heading is indented by two spaces and coloured like the names below it. Because the
  // aligner counts escape bytes, a plain heading would be measured shorter than it should be and
  // the next column would shift.
  f.out().Fprintf(table, "  %s\tZONE\tHASH\n", Styled{lib::term::sprint({FgWhite}, "NAME")});
  printBranches(f.out(), table, *refs, active);
  // The table has to be flushed before the JSON document is printed, so that its rows do not come
  // out after it.
  table.flush();
  if (f.jsonOutput()) return printBranchState(f, *refs);
  return {};
}

// Unlike cmdBranch with a name, this takes the name exactly as typed, without adding the profile's
// prefix, and can narrow the tables to one namespace.
Error cmdBranchGet(const Seams& s, const Context& ctx, Command& cmd) {
  Frame f(s, ctx, cmd, {.span = "cmdBranchGet"});
  if (Error e = f.open()) return e;
  const std::string name = cmd.arg("BRANCH_NAME");
  if (Error e = required(name, "branch name is required")) return e;
  const std::string ns = cmd.str("namespace");
  f.debug("Loading branch", {{"branch", name}, {"namespace", ns}});
  return getBranch(f, name, ns);
}

Error cmdBranchCreate(const Seams& s, const Context& ctx, Command& cmd) {
  Frame f(s, ctx, cmd, {.span = "cmdBranchCreate"});
  if (Error e = f.open()) return e;
  const std::string name = cmd.arg("BRANCH_NAME");
  if (Error e = required(name, "branch name is required")) return e;
  // When no ref is resolved, an empty string goes to the catalog in its place.
  const std::string from = getOptionalRef(cmd, "from-ref", f.profile()).value_or("");
  const bool if_not_exists = cmd.flag("if-not-exists");
  f.debug("Creating branch", {{"branch", name}, {"fromRef", from}, {"ifNotExists", if_not_exists}});

  auto created = f.catalog().CreateBranch(f.ctx(), name, from);
  if (!created) {
    // The flag forgives just the BRANCH_EXISTS error; other failures are still returned. The
    // existing branch is left as it is, and nothing checks whether it came from the requested ref.
    if (if_not_exists && isCatalogAPIErrorType(created.error(), "BRANCH_EXISTS")) {
      f.out().Warn("Branch already exists", {{"branch", name}});
      return {};
    }
    return created.error();
  }
  f.out().Info("Created branch", {{"branch", name}});
  // Creating a branch leaves the profile alone, hence the hint; `checkout --branch` does both
  // steps in one command.
  f.out().Info(lib::format("To make it the active branch, run: \"keldra checkout %s\"", name));
  return {};
}

Error cmdBranchRm(const Seams& s, const Context& ctx, Command& cmd) {
  Frame f(s, ctx, cmd, {.span = "cmdBranchRm"});
  if (Error e = f.open()) return e;
  const std::string name = cmd.arg("BRANCH_NAME");
  if (Error e = required(name, "branch name is required")) return e;
  // Checked before any request is sent, so the profile is not left pointing at a deleted branch.
  // With no active branch stored the test cannot match, because the name is known to be non-empty
  // here.
  if (name == f.profile().ActiveBranch) return Error("cannot delete active branch");
  const bool if_exists = cmd.flag("if-exists");
  f.debug("Deleting branch", {{"branch", name}, {"ifExists", if_exists}});

  auto deleted = f.catalog().DeleteBranch(f.ctx(), name);
  if (!deleted) {
    // With the flag, a branch that is already gone counts as success with a warning, so repeated
    // deletes do not fail. Other errors still end the command.
    if (if_exists && isCatalogAPIErrorType(deleted.error(), "BRANCH_NOT_FOUND")) {
      f.out().Warn("Branch does not exist", {{"branch", name}});
      return {};
    }
    return deleted.error();
  }
  f.out().Info("Deleted branch", {{"name", name}});
  return {};
}

Error cmdBranchCheckout(const Seams& s, const Context& ctx, Command& cmd) {
  Frame f(s, ctx, cmd, {.span = "cmdBranchCheckout"});
  if (Error e = f.open()) return e;
  const std::string name = cmd.arg("BRANCH_NAME");
  if (Error e = required(name, "branch name is required")) return e;
  f.debug("Checkout branch", {{"branch", name}});

  // The lookup proves that the branch exists before the profile is written. If it fails, the old
  // active branch stays in place; the returned branch data is not otherwise used.
  auto branch = f.catalog().GetBranch(f.ctx(), name);
  if (!branch) return branch.error();
  if (Error e = storeActiveBranch(cmd, f.profile(), name)) return e;
  f.out().Info(switchedText(name, cmd));
  return {};
}

Error cmdBranchMerge(const Seams& s, const Context& ctx, Command& cmd) {
  Frame f(s, ctx, cmd, {.span = "cmdBranchMerge"});
  if (Error e = f.open()) return e;
  const std::string name = cmd.arg("BRANCH_NAME");
  if (Error e = required(name, "branch name to merge in is required")) return e;
  const std::string message = lib::trim(cmd.str("commit-message"));
  const std::string& into = f.profile().ActiveBranch;
  f.debug("Merging branch", {{"from", name}, {"into", into}});

  // The target comes first and the source second: the active branch receives the changes of the
  // named one. Swapping the two would merge in the opposite direction.
  auto merged = f.catalog().MergeBranch(f.ctx(), into, name, message);
  if (!merged) return merged.error();
  f.out().Printf("Merged branch %q into %q\n", name, into);
  return {};
}

Error cmdBranchRename(const Seams& s, const Context& ctx, Command& cmd) {
  Frame f(s, ctx, cmd, {.span = "cmdBranchRename"});
  if (Error e = f.open()) return e;
  const std::string old_name = cmd.arg("BRANCH_NAME");
  if (Error e = required(old_name, "old branch name is required")) return e;
  const std::string new_name = cmd.arg("NEW_BRANCH_NAME");
  if (Error e = required(new_name, "new branch name is required")) return e;
  f.debug("Renaming branch", {{"branch", old_name}, {"newBranch", new_name}});

  auto renamed = f.catalog().RenameBranch(f.ctx(), old_name, new_name);
  if (!renamed) return renamed.error();
  // An answer without the renamed ref shows an empty hash rather than failing:
  // the rename itself has happened.
  const std::string hash = renamed->data ? renamed->data->hash : std::string();
  f.out().Info("Renamed branch", {{"branch", old_name}, {"newBranch", new_name}, {"hash", hash}});

  // Without this step the profile would keep naming a branch that no longer exists under that
  // name. The rename is already done by now, so a failure to store the new name returns an error
  // but does not undo it.
  if (old_name == f.profile().ActiveBranch) {
    if (Error e = storeActiveBranch(cmd, f.profile(), new_name)) return e;
    f.out().Info("Updated active branch in profile", {{"profile", cmd.str("profile")}, {"newActiveBranch", new_name}});
  }
  return {};
}

namespace {

// `checkout --branch`: a frame without a command span.
Error checkoutWithCreate(const Seams& s, const Context& ctx, Command& cmd, const std::string& name) {
  // Creates the branch, looks it up, and only then stores it as active. If a later step fails, the
  // new branch remains in the catalog while the profile keeps its old active branch. An existing
  // branch is an error here, since there is no if-not-exists option.
  Frame f(s, ctx, cmd, {});
  if (Error e = f.open()) return e;
  std::string from = f.profile().ActiveBranch;
  // An empty --from-ref counts as not given, so the active branch remains the starting point.
  if (cmd.isSet("from-ref") && !cmd.str("from-ref").empty()) from = cmd.str("from-ref");
  f.out().Debug("Creating and checking out branch",
                {{"profile", f.profile().Name}, {"branch", name}, {"fromRef", from}});

  auto created = f.catalog().CreateBranch(f.ctx(), name, from);
  if (!created) return created.error();
  f.out().Info("Created branch", {{"branch", name}});
  auto branch = f.catalog().GetBranch(f.ctx(), name);
  if (!branch) return branch.error();
  if (Error e = storeActiveBranch(cmd, f.profile(), name)) return e;
  f.out().Info(switchedText(name, cmd));
  return {};
}

}  // namespace

// Sends the command to one of two paths: with --branch it creates and switches, otherwise it acts
// as `branch checkout`. The test is isSet rather than a non-empty value, so `-b ""` gets its own
// error instead of falling through to the positional name, which the --branch path does not read.
Error cmdCheckout(const Seams& s, const Context& ctx, Command& cmd) {
  if (cmd.isSet("branch")) {
    const std::string name = cmd.str("branch");
    if (name.empty()) return Error("branch name is required when using -b flag");
    return checkoutWithCreate(s, ctx, cmd, name);
  }
  // A starting ref has no meaning when switching to an existing branch, so it is refused rather
  // than silently ignored.
  if (cmd.isSet("from-ref")) {
    return lib::errorf("argument --%s can only be used with --%s as a shortcut to create a new branch from a ref",
                       "from-ref", "branch");
  }
  return cmdBranchCheckout(s, ctx, cmd);
}

// ---------------------------------------------------------------- diff

namespace {

// What one side's fetch hands over: every entry, and the last page's metadata.
struct SideResult {
  // A fetch can succeed and still carry an error text in its metadata, so cmdBranchDiff has to
  // look at both fields before it trusts the entries.
  std::vector<APIEntry> entries;
  APIResponseMetadata metadata;
};

// Side fetcher (`getBranchAsync`): all pages of the ref's listing. Its error
// ends the diff's task group, which cancels the other side.
lib::Result<SideResult> getBranchAsync(const lib::Context& ctx, const CatalogClient& client, const std::string& ref,
                                       const std::string& namespace_filter) {
  // Filled in by collectPages through the pointer argument, then moved into the result together
  // with the entries.
  APIResponseMetadata last;
  auto entries = collectPages<APIEntry>(0, tablePages(ctx, client, ref, namespace_filter), &last);
  if (!entries) return lib::fail(entries.error());
  return SideResult{std::move(*entries), std::move(last)};
}

// Recognises the case by the wording of the error, ignoring letter case: "Namespace x Not Found"
// matches, and an empty error does not. A change in that wording would turn the warning in
// cmdBranchDiff into a failure.
bool namespaceMissing(const SideResult& r) {
  std::string e = lib::toLower(r.metadata.error);
  return lib::contains(e, "namespace") && lib::contains(e, "not found");
}

}  // namespace

Error cmdBranchDiff(const Seams& s, const Context& ctx, Command& cmd) {
  Frame f(s, ctx, cmd, {.span = "cmdBranchDiff"});
  if (Error e = f.open()) return e;
  const std::string arg_a = cmd.arg("BRANCH_NAME_A");
  const std::string a = arg_a.empty() ? std::string("main") : arg_a;
  // The second side falls back to the active branch and then to "main". With no arguments and
  // "main" active, both sides are "main" and the check below rejects the comparison, so the check
  // must run on the resolved names.
  const std::string b = ConfigProfile::FirstNonEmpty(cmd.arg("BRANCH_NAME_B"), f.profile().ActiveBranch, "main");
  const std::string ns = cmd.str("namespace");
  if (a == b) return lib::errorf("can not compare branch %q with itself", a);
  f.debug("Comparing branches", {{"branch1", a}, {"branch2", b}, {"namespace", ns}});

  // One slot per side, 0 for a and 1 for b. The fetches may finish in either order, so each result
  // is stored by its task number, not by arrival.
  std::optional<SideResult> results[2];
  {
    // The fetches end on their own once the group's context is cancelled
    // (their requests abort at once), so the group going away never waits on
    // a fetch whose result is no longer wanted.
    lib::TaskGroup<SideResult> fetches(f.ctx());
    auto client = f.sharedCatalog();
    for (const std::string& ref : {a, b}) {
      // The lambda holds its own copies of the client pointer, the ref and the namespace, so a
      // fetch does not depend on the loop variable or on this function's locals. It uses the
      // group's context, so cancelling the group reaches its requests.
      auto started = fetches.spawn([client, ref, ns](const Context& c) { return getBranchAsync(c, *client, ref, ns); });
      if (!started) return lib::errorf("cannot start branch fetch: %s", started.error().text());
    }
    for (int n = 0; n < 2; ++n) {
      auto side = fetches.next();
      // The first failure ends the command with one general message. Getting past the loop means
      // both slots are filled, which the dereferences after this block rely on.
      if (!side) return Error("timeout or error getting branch info");
      results[side->task] = std::move(side->value);
    }
  }
  SideResult& ra = *results[0];
  SideResult& rb = *results[1];

  Outputter& out = f.out();
  const bool missing_a = namespaceMissing(ra);
  const bool missing_b = namespaceMissing(rb);
  // A namespace missing on one side is only a warning, and that side counts as empty. If it is
  // missing in a, all tables of b appear as "+" lines; if missing in b, all tables of a appear as
  // "-" lines.
  if (missing_a) {
    out.Warn(lib::format("error in branch diff: %s", ra.metadata.error));
    ra.entries.clear();
  }
  if (missing_b) {
    out.Warn(lib::format("error in branch diff: %s", rb.metadata.error));
    rb.entries.clear();
  }
  if (missing_a && missing_b) {
    return lib::errorf("error in branch diff: namespace %q not found in branch %q and %q", ns, a, b);
  }
  // Metadata errors other than a missing namespace are fatal, and so is a side with no entries and
  // no such error. These tests must follow the warnings above, which empty a side on purpose.
  if (!missing_a && !ra.metadata.error.empty()) return lib::errorf("error in branch diff %q: %s", a, ra.metadata.error);
  if (!missing_b && !rb.metadata.error.empty()) return lib::errorf("error in branch diff %q: %s", b, rb.metadata.error);
  if (!missing_a && ra.entries.empty()) return lib::errorf("error getting branch data for %q", a);
  if (!missing_b && rb.entries.empty()) return lib::errorf("error getting branch data for %q", b);

  // Sets make each lookup cheap, while the printing loops walk the original vectors and so keep
  // the listing order. Only FQN() decides a match: if a has x and y and b has y and z, the output
  // is "+" for z, then "-" for x, and nothing for y.
  std::unordered_set<std::string> keys_a, keys_b;
  keys_a.reserve(ra.entries.size());
  keys_b.reserve(rb.entries.size());
  for (const auto& e : ra.entries) keys_a.insert(e.FQN());
  for (const auto& e : rb.entries) keys_b.insert(e.FQN());

  // Text-building colours: bold white resets with "\x1b[0;22m"; the +/- lines
  // carry their line feed inside the colour.
  out.Print(lib::term::sprint({FgWhite, Bold}, lib::format("diff --keldra a/%s b/%s", shown(a), shown(b))) + "\n");
  for (const auto& e : rb.entries) {
    std::string key = e.FQN();
    if (!keys_a.contains(key))
      out.Print(lib::term::sprint({FgGreen}, lib::format("+%s %s\n", shown(e.kind), shown(key))));
  }
  for (const auto& e : ra.entries) {
    std::string key = e.FQN();
    if (!keys_b.contains(key))
      out.Print(lib::term::sprint({FgRed}, lib::format("-%s %s\n", shown(e.kind), shown(key))));
  }
  return {};
}

// ---------------------------------------------------------------- definition

CommandPtr branchCommand(const Seams& s) {
  // Flag and argument names here must match the strings the actions read, such as
  // cmd.flag("all-zones") or cmd.arg("BRANCH_NAME_B"); the compiler does not check this. The bound
  // actions also repeat the check for required names themselves.
  return group(
      "branch", "Manage branches",
      {
          command("ls", {"list"}, "List all available branches (default action)", {{"BRANCH_NAME", "[BRANCH_NAME]"}},
                  {switchFlag("all-zones", {"a"}, "Show all branches, including those from other namespaces (users)"),
                   textFlag("name", {"n"}, "Filter by name"), textFlag("user", {"u"}, "Filter by user"),
                   intFlag(lib::cli::FlagKind::Int64, "limit", {}, "Limit the number of branches to show", "0")},
                  bind(s, cmdBranch)),
          command("create", {}, "Create a new branch", {{"BRANCH_NAME", "<BRANCH_NAME>"}},
                  {textFlag("from-ref", {}, "Ref from which to create. If not specified, default is active branch"),
                   switchFlag("if-not-exists", {}, "Do not fail if the branch already exists")},
                  bind(s, cmdBranchCreate)),
          command("rm", {"delete"}, "Delete a branch", {{"BRANCH_NAME", "<BRANCH_NAME>"}},
                  {switchFlag("if-exists", {}, "Do not fail if the branch does not exist")}, bind(s, cmdBranchRm)),
          command("get", {}, "Get information about a branch", {{"BRANCH_NAME", "<BRANCH_NAME>"}},
                  {textFlag("namespace", {"n"}, "Filter by namespace")}, bind(s, cmdBranchGet)),
          command("checkout", {}, "Set the active branch", {{"BRANCH_NAME", "<BRANCH_NAME>"}}, {},
                  bind(s, cmdBranchCheckout)),
          command("diff", {}, "Show the diff between the active branch and another branch",
                  {{"BRANCH_NAME_A", "<BRANCH_NAME_A>"}, {"BRANCH_NAME_B", " [BRANCH_NAME_B]"}},
                  {textFlag("namespace", {"n"}, "Filter by namespace")}, bind(s, cmdBranchDiff)),
          command("merge", {}, "Merge a branch into the active branch", {{"BRANCH_NAME", "<BRANCH_NAME>"}},
                  {textFlag("commit-message", {}, "Optinal commit message")}, bind(s, cmdBranchMerge)),
          command("rename", {}, "Rename a branch",
                  {{"BRANCH_NAME", "<BRANCH_NAME>"}, {"NEW_BRANCH_NAME", " <NEW_BRANCH_NAME>"}}, {},
                  bind(s, cmdBranchRename)),
      });
}

// Top-level shortcut that shares its name with `branch checkout` but adds --branch and --from-ref,
// and is bound to cmdCheckout, which tells the cases apart.
CommandPtr checkoutCommand(const Seams& s) {
  return command("checkout", {}, "Set the active branch", {{"BRANCH_NAME", "<BRANCH_NAME>"}},
                 {textFlag("branch", {"b"}, "Create a new branch (alias for \"branch create\")"),
                  textFlag("from-ref", {},
                           "Ref from which to create when using --branch. If not specified, default is active branch")},
                 bind(s, cmdCheckout));
}

}  // namespace keldra
