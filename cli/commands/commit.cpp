// The commit log of a ref in one of five layouts modelled on a version-control
// log, optionally filtered by message, author or commit properties.
#include <map>
#include <string>
#include <vector>

#include "cli/commands/commands.h"
#include "cli/common/cliparams/cliparams.h"
#include "cli/frame/catalog_client.h"
#include "cli/frame/frame.h"
#include "cli/frame/output.h"
#include "lib/base/strings.h"
#include "lib/base/format.h"
#include "lib/term/color.h"

namespace keldra {

using lib::Context;
using lib::Error;
using lib::cli::Command;

namespace {

using cliparams::CommitPretty;

// The lines each multi-line layout shows besides the hash, the author and the subject.
struct PrettyLines {
  bool date = false;         // "Date"
  bool author_date = false;  // "Author Date"
  bool committer = false;    // "Commit"
  bool commit_date = false;  // "Commit Date"
  bool properties = false;
  bool parents = false;
  bool body = false;
};

PrettyLines prettyLines(CommitPretty pretty) {
  switch (pretty) {
    case CommitPretty::Medium:
      return {.date = true};
    case CommitPretty::Full:
      return {.committer = true, .properties = true, .parents = true, .body = true};
    case CommitPretty::Fuller:
      return {.author_date = true,
              .committer = true,
              .commit_date = true,
              .properties = true,
              .parents = true,
              .body = true};
    default:
      return {};
  }
}

// Each `property` value is key=value; the key is trimmed and must not be
// empty, the value is kept as given. A later key replaces an earlier one.
lib::Result<std::map<std::string, std::string>> parseProperties(const std::vector<std::string>& values) {
  std::map<std::string, std::string> out;
  for (const auto& v : values) {
    std::string key, value;
    if (!lib::cut(v, "=", &key, &value) || lib::trim(key).empty())
      return lib::fail(lib::errorf("invalid property: %s", v));
    out[lib::trim(key)] = value;
  }
  return out;
}

void printCommitOnelineList(Outputter& out, Writer& w, const std::vector<APICommit>& commits) {
  for (const auto& c : commits) out.Fprintf(w, "%s\t%s\n", c.ref.hash, c.Subject());
}

void printCommitPrettyList(Outputter& out, Writer& w, const std::vector<APICommit>& commits, CommitPretty pretty) {
  const PrettyLines show = prettyLines(pretty);
  for (const auto& c : commits) {
    // The line is built as coloured text and the line feed added after it,
    // so the reset ends the hash line rather than starting the next one.
    out.Fprint(w, lib::term::sprint({lib::term::FgYellow}, "commit " + shown(c.ref.hash)) + "\n");
    if (c.authors && !c.authors->empty()) {
      const std::string author = c.authors->front().PrettyName();
      if (!author.empty()) out.Fprintf(w, "%s: %s\n", "Author", author);
    }
    if (show.date) out.Fprintf(w, "%s: %s\n", "Date", c.authored_date);
    if (show.author_date) out.Fprintf(w, "%s: %s\n", "Author Date", c.authored_date);
    if (show.committer) {
      const std::string committer = c.committer.PrettyName();
      if (!committer.empty()) out.Fprintf(w, "%s: %s\n", "Commit", committer);
    }
    if (show.commit_date) out.Fprintf(w, "%s: %s\n", "Commit Date", c.committed_date);
    if (show.properties && c.properties && !c.properties->empty()) {
      out.Fprintf(w, "%s:\n", "Properties");
      for (const auto& [k, v] : *c.properties) out.Fprintf(w, "\t%s = %s\n", k, v);
    }
    if (show.parents && c.parent_hashes && c.parent_hashes->size() > 1) {
      out.Fprintf(w, "%s:\n", "Parent Hashes");
      for (const auto& h : *c.parent_hashes) out.Fprintf(w, "\t%s\n", h);
    }
    if (show.body) {
      out.Fprintf(w, "\n\t%s\n", c.Subject());
      const std::string body = c.Body();
      if (!body.empty()) out.Fprintf(w, "\n\t%s\n", body);
      out.Fprint(w, "\n");
    } else {
      out.Fprintf(w, "\n\t%s\n\n", c.Subject());
    }
  }
}

}  // namespace

Error cmdCommits(const Seams& s, const Context& ctx, Command& cmd) {
  Frame f(s, ctx, cmd, {.span = "cmdCommits"});
  if (Error e = f.open()) return e;
  const std::string ref = getOptionalRef(cmd, "ref", f.profile()).value_or("");
  const int64_t limit = cmd.int64("limit");
  // The client trims these and leaves out the empty ones.
  const std::string message = cmd.str("message");
  const std::string author_username = cmd.str("author-username");
  const std::string author_name = cmd.str("author-name");
  const std::string author_email = cmd.str("author-email");
  auto properties = parseProperties(cmd.list("property"));
  if (!properties) return properties.error();
  auto pretty = cliparams::GetCommitPretty(cmd.str("pretty"));
  if (!pretty) return pretty.error();

  f.debug("Fetching commits", {{"ref", ref},
                               {"filterByMessage", message},
                               {"filterByAuthorUsername", author_username},
                               {"filterByAuthorName", author_name},
                               {"filterByAuthorEmail", author_email},
                               {"filterByProperties", *properties},
                               {"limit", limit}});
  // One page only: the log shows the newest `limit` commits and stops.
  auto r =
      f.catalog().GetCommits(f.ctx(), ref, message, author_username, author_name, author_email, *properties, limit);
  if (!r) return r.error();

  AlignedStdout w(s.terminal, 4);
  if (*pretty == CommitPretty::Oneline) {
    printCommitOnelineList(f.out(), w, r->data);
  } else {
    printCommitPrettyList(f.out(), w, r->data, *pretty);
  }
  w.flush();
  return {};
}

// ---------------------------------------------------------------- definition

CommandPtr commitCommand(const Seams& s) {
  return command(
      "commit", {}, "Show commit history for a ref", {},
      {
          textFlag("ref", {"r"}, "Ref or branch name to get the commits from; it defaults to the active branch"),
          textFlag("message", {}, "Filter by message content (string or a regex like \"^something.*$\")"),
          textFlag("author-username", {}, "Filter by author username (string or a regex like \"^something.*$\")"),
          textFlag("author-name", {}, "Filter by author name (string or a regex like \"^something.*$\")"),
          textFlag("author-email", {}, "Filter by author email (string or a regex like \"^something.*$\")"),
          listFlag("property", {}, "Filter by a property. Format: key=value. Can be used multiple times."),
          intFlag(lib::cli::FlagKind::Int64, "limit", {"max-count", "n"}, "Limit the number of commits to show", "10"),
          textFlag("pretty", {},
                   lib::format("Pretty-print the contents of the commit log [%s]", cliparams::CommitPrettyList()),
                   "medium"),
      },
      bind(s, cmdCommits));
}

}  // namespace keldra
