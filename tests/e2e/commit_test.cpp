// `commit` through the real binary against the fake catalog service: the
// request and its filters, the five layouts, colour, and the checks that come
// before any request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/e2e/catalog_fixture.h"

namespace keldra::e2e {
namespace {

using fakes::CatalogReply;

// An empty email leaves the key out of the object altogether, and such an author is expected to
// print as "Author: Al" with no angle brackets.
Json author(const std::string& name, const std::string& email = "") {
  Json a = Json{{"name", name}};
  if (!email.empty()) a["email"] = email;
  return a;
}

// Input for commit(), filled with designated initializers, so a test names just the fields it
// cares about and the rest fall back to empty values.
struct CommitSpec {
  std::string hash;
  std::string message;
  Json authors = Json::array();
  // An object with an empty name rather than null; the full and fuller layouts are expected to
  // leave out the "Commit:" line for it.
  Json committer = Json{{"name", ""}};
  std::string authored = "";
  std::string committed = "";
  // The first entry also becomes the hash of parent_ref, so order matters.
  std::vector<std::string> parents;
  // A std::map sorts by key, so the reply carries k before ticket even though twoCommits() lists
  // ticket first.
  std::map<std::string, std::string> properties;
};

// Turns a spec into one commit object of the service's reply. The branch name is fixed to main.
// With no parents the parent_ref hash is "", because calling front() on an empty vector is
// undefined.
Json commit(const CommitSpec& c) {
  return Json{{"ref", Json{{"name", "main"}, {"hash", c.hash}}},
              {"message", c.message},
              {"authors", c.authors},
              {"authored_date", c.authored},
              {"committer", c.committer},
              {"committed_date", c.committed},
              {"parent_ref", Json{{"name", "main"}, {"hash", c.parents.empty() ? "" : c.parents.front()}}},
              {"parent_hashes", c.parents},
              {"properties", c.properties},
              {"signed_off_by", Json::array()}};
}

// A merge with properties and a three-line message, and a plain commit.
Json twoCommits() {
  // The values are picked for their edges: the first message has outer blanks and a blank line to
  // trim, its second author must not show up in the output, and the hashes differ in length. In
  // the oneline layout 6 characters plus 8 spaces and 10 plus 4 both put the message at column 14.
  return Json::array({
      commit({.hash = "abc123",
              .message = "  Fix\n\nDetails  \n",
              .authors = Json::array({author("Jo", "jo@x.io"), author("Al")}),
              .committer = author("CI Bot"),
              .authored = "2024-01-02T10:00:00Z",
              .committed = "2024-01-03T11:00:00Z",
              .parents = {"p1", "p2"},
              .properties = {{"ticket", "T-1"}, {"k", "v"}}}),
      commit({.hash = "def4567890",
              .message = "Initial load\nline2\nline3",
              .authors = Json::array({author("Al")}),
              .committer = Json{{"name", ""}},
              .authored = "",
              .committed = "",
              .parents = {"p0"},
              .properties = {}}),
  });
}

// Options for a run on a terminal, where colour is expected; env adds variables such as NO_COLOR
// for that run.
RunOptions onTty(std::map<std::string, std::string> env = {}) {
  RunOptions o;
  o.env = std::move(env);
  o.tty = true;
  return o;
}

class Commits : public CatalogCommandTest {};

TEST_F(Commits, DefaultIsMediumLayoutWithTenRecords) {
  // The reply carries a next-page token on purpose, so that the request count below can show that
  // one page is fetched.
  fake.expect("GET", "v0/refs/-/commits", Query{{"max_records", "10"}},
              CatalogReply::ok(twoCommits(), nullptr, "next"));
  auto r = runDebug({"commit"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Medium shows the first author and the first message line, trimmed. A missing date keeps its
  // label, so "Date: " ends in a space.
  EXPECT_EQ(r.out,
            "commit abc123\n"
            "Author: Jo <jo@x.io>\n"
            "Date: 2024-01-02T10:00:00Z\n"
            "\n"
            "    Fix\n"
            "\n"
            "commit def4567890\n"
            "Author: Al\n"
            "Date: \n"
            "\n"
            "    Initial load\n"
            "\n");
  // The trace id differs between runs, so debugLine() swaps it for TRACE before the comparison.
  // Empty strings are logged as a quoted "", the empty property map as a bare map[].
  EXPECT_EQ(
      debugLine(r.err, "Fetching commits"),
      expectedDebug("Fetching commits", attr("ref", "\"\"") + attr("filterByMessage", "\"\"") +
                                            attr("filterByAuthorUsername", "\"\"") +
                                            attr("filterByAuthorName", "\"\"") + attr("filterByAuthorEmail", "\"\"") +
                                            attr("filterByProperties", "map[]") + attr("limit", "10")));
  // Only the first page: the token is not followed.
  auto req = onlyRequest();
  // If the count was wrong, onlyRequest() has already recorded a failure but still returns a
  // request, so these lines run without touching an empty list. The bearer value k is the api_key
  // that profile() writes.
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.body, "");
  EXPECT_EQ(req.header("authorization"), "Bearer k");
}

TEST_F(Commits, Layouts) {
  // Oneline and short stop after the first message line, while full and fuller add the trimmed
  // remainder after a blank line. That remainder is indented once, at its start: "line2\nline3"
  // puts line2 four spaces in and line3 at the margin.
  struct Case {
    std::string pretty;
    std::string out;
  } cases[] = {
      {"oneline",
       "abc123        Fix\n"
       "def4567890    Initial load\n"},
      {"short",
       "commit abc123\n"
       "Author: Jo <jo@x.io>\n"
       "\n"
       "    Fix\n"
       "\n"
       "commit def4567890\n"
       "Author: Al\n"
       "\n"
       "    Initial load\n"
       "\n"},
      {"full",
       "commit abc123\n"
       "Author: Jo <jo@x.io>\n"
       "Commit: CI Bot\n"
       "Properties:\n"
       "    k = v\n"
       "    ticket = T-1\n"
       "Parent Hashes:\n"
       "    p1\n"
       "    p2\n"
       "\n"
       "    Fix\n"
       "\n"
       "    Details\n"
       "\n"
       // One parent: no parent block; no committer name: no Commit line.
       "commit def4567890\n"
       "Author: Al\n"
       "\n"
       "    Initial load\n"
       "\n"
       "    line2\n"
       "line3\n"
       "\n"},
      {"fuller",
       "commit abc123\n"
       "Author: Jo <jo@x.io>\n"
       "Author Date: 2024-01-02T10:00:00Z\n"
       "Commit: CI Bot\n"
       "Commit Date: 2024-01-03T11:00:00Z\n"
       "Properties:\n"
       "    k = v\n"
       "    ticket = T-1\n"
       "Parent Hashes:\n"
       "    p1\n"
       "    p2\n"
       "\n"
       "    Fix\n"
       "\n"
       "    Details\n"
       "\n"
       "commit def4567890\n"
       "Author: Al\n"
       "Author Date: \n"
       "Commit Date: \n"
       "\n"
       "    Initial load\n"
       "\n"
       "    line2\n"
       "line3\n"
       "\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.pretty);
    // One scripted reply per run. No query is given here; the default one is pinned by the test
    // above.
    fake.expect("GET", "v0/refs/-/commits", CatalogReply::ok(twoCommits()));
    auto r = run({"commit", "--pretty", c.pretty});
    // An ASSERT leaves the whole test, so the layouts after a failing one are not tried.
    ASSERT_EQ(r.status, 0) << c.pretty << r.err;
    EXPECT_EQ(r.out, c.out) << c.pretty;
    // run() does not pass -x, so standard error has to be empty, not merely free of errors.
    EXPECT_EQ(r.err, "");
  }

  // Commits without authors or message still print; JSON output prints nothing.
  Json bare = Json::array({Json{{"ref", Json{{"name", "main"}, {"hash", "h1"}}}}});
  // With every field but ref absent, the Author line goes away, the date labels stay with nothing
  // after them, and the empty message still yields a line of four spaces.
  fake.expect("GET", "v0/refs/-/commits", CatalogReply::ok(bare));
  auto r = run({"commit", "--pretty", "fuller"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "commit h1\nAuthor Date: \nCommit Date: \n\n    \n\n");
  fake.expect("GET", "v0/refs/-/commits", CatalogReply::ok(twoCommits()));
  r = run({"-o", "json", "commit"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // An empty list is a success with no output, not an error.
  fake.expect("GET", "v0/refs/-/commits", CatalogReply::ok(Json::array()));
  r = run({"commit"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(Commits, HashLineIsYellowOnATerminal) {
  fake.expect("GET", "v0/refs/-/commits", CatalogReply::ok(twoCommits()));
  auto r = run({"commit", "--pretty", "short"}, onTty());
  ASSERT_EQ(r.status, 0) << r.err;
  // The escape codes wrap the hash line alone and close before the newline, so colour does not run
  // into the lines below.
  EXPECT_EQ(r.out,
            "\x1b[33mcommit abc123\x1b[0m\n"
            "Author: Jo <jo@x.io>\n"
            "\n"
            "    Fix\n"
            "\n"
            "\x1b[33mcommit def4567890\x1b[0m\n"
            "Author: Al\n"
            "\n"
            "    Initial load\n"
            "\n");
  // NO_COLOR wins over the terminal; the oneline layout has no colour.
  fake.expect("GET", "v0/refs/-/commits", CatalogReply::ok(twoCommits()));
  // Both conditions are set at once: the run has a terminal and NO_COLOR, and the plain first line
  // shows which one decides.
  r = run({"commit", "--pretty", "short"}, onTty({{"NO_COLOR", "1"}}));
  EXPECT_THAT(r.out, ::testing::StartsWith("commit abc123\n"));
  fake.expect("GET", "v0/refs/-/commits", CatalogReply::ok(twoCommits()));
  r = run({"commit", "--pretty", "oneline"}, onTty());
  EXPECT_EQ(r.out, "abc123        Fix\ndef4567890    Initial load\n");
}

TEST_F(Commits, FiltersTravelTrimmed) {
  // Replaces the profile written by SetUp. With an active branch, a command without --ref asks for
  // dev, where the other tests see "-" in the path.
  profile("    active_branch: dev\n");
  // debug_attrs and query differ on purpose: the log shows filters as typed, the request as sent.
  // In the second case " ^Fix.*$ " loses its blanks, the blank username vanishes, limit 0 sends no
  // max_records, and the slash in tags/v1 becomes %2F. In the third, team is given twice and the
  // later value, core, wins.
  struct Case {
    std::vector<std::string> args;
    std::string path;
    Query query;
    std::string debug_attrs;
  } cases[] = {
      {{"commit"},
       "v0/refs/dev/commits",
       {{"max_records", "10"}},
       attr("ref", "dev") + attr("filterByMessage", "\"\"") + attr("filterByAuthorUsername", "\"\"") +
           attr("filterByAuthorName", "\"\"") + attr("filterByAuthorEmail", "\"\"") +
           attr("filterByProperties", "map[]") + attr("limit", "10")},
      {{"commit", "--ref", " tags/v1 ", "--message", " ^Fix.*$ ", "--author-username", "  ", "--author-name", " Jo ",
        "--author-email", "jo@x.io", "--limit", "0"},
       "v0/refs/tags%2Fv1/commits",
       {{"filter_by_message", "^Fix.*$"}, {"filter_by_author_name", "Jo"}, {"filter_by_author_email", "jo@x.io"}},
       attr("ref", "tags/v1") + attr("filterByMessage", "\" ^Fix.*$ \"") + attr("filterByAuthorUsername", "\"  \"") +
           attr("filterByAuthorName", "\" Jo \"") + attr("filterByAuthorEmail", "jo@x.io") +
           attr("filterByProperties", "map[]") + attr("limit", "0")},
      // Keys are trimmed here; values travel trimmed, and an entry whose
      // value is empty is dropped by the client ("{}" when nothing is left).
      {{"commit", "-n", "3", "--property", " team = data ", "--property", "env=prod", "--property", "team=core"},
       "v0/refs/dev/commits",
       {{"max_records", "3"}, {"filter_by_properties", R"({"env":"prod","team":"core"})"}},
       attr("ref", "dev") + attr("filterByMessage", "\"\"") + attr("filterByAuthorUsername", "\"\"") +
           attr("filterByAuthorName", "\"\"") + attr("filterByAuthorEmail", "\"\"") +
           attr("filterByProperties", "\"map[env:prod team:core]\"") + attr("limit", "3")},
      {{"commit", "--max-count", "2", "--property", "k="},
       "v0/refs/dev/commits",
       {{"max_records", "2"}, {"filter_by_properties", "{}"}},
       attr("ref", "dev") + attr("filterByMessage", "\"\"") + attr("filterByAuthorUsername", "\"\"") +
           attr("filterByAuthorName", "\"\"") + attr("filterByAuthorEmail", "\"\"") +
           attr("filterByProperties", "map[k:]") + attr("limit", "2")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The reply is an empty list because this test looks at the request and the log, not at
    // printed commits.
    fake.expect("GET", c.path, c.query, CatalogReply::ok(Json::array()));
    auto r = runDebug(c.args);
    ASSERT_EQ(r.status, 0) << c.path << r.err;
    EXPECT_EQ(debugLine(r.err, "Fetching commits"), expectedDebug("Fetching commits", c.debug_attrs));
    // Checking inside the loop ties a complaint from the fake to the arguments in the trace,
    // instead of leaving it to TearDown.
    ASSERT_EQ(fake.check(), "");
  }
}

TEST_F(Commits, StatefulFiltersFindTheCommit) {
  // Nothing is scripted in this test, so the stateful catalog answers. This first commit is the
  // one the filters must leave out.
  stateful().addCommit("main", "Load orders", {"Jo", "jo@x.io", "jo"}, {{"team", "data"}});
  const std::string hash = stateful().addCommit("main", "Fix orders\n\nbody", {"Al", "", "al"}, {{"team", "core"}});
  // The word "orders" occurs in both messages, so it is the property filter that singles out the
  // second commit.
  auto r = run({"commit", "--pretty", "oneline", "--property", "team=core", "--message", "orders"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, hash + "    Fix orders\n");
  // The anchors show that the username is matched as a pattern: ^al$ finds al and not jo.
  r = run({"commit", "--pretty", "short", "--author-username", "^al$"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "commit " + hash + "\nAuthor: Al\n\n    Fix orders\n\n");
  // Here the catalog itself refuses the ref, and its message reaches standard error with exit
  // status 1.
  r = run({"commit", "--ref", "nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kErr + "ref \"nope\" not found\n");
}

TEST_F(Commits, ChecksComeBeforeAnyRequest) {
  // The property error repeats the argument untrimmed, so " =v" gives two spaces after the colon.
  // Layout names are case-sensitive, an explicit empty one is refused rather than defaulted, and a
  // control character is printed as the text \x1b.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"commit", "--property", "=v"}, "invalid property: =v"},
      {{"commit", "--property", " =v"}, "invalid property:  =v"},
      {{"commit", "--property", "novalue"}, "invalid property: novalue"},
      // The property check comes before the layout check.
      {{"commit", "--property", "x", "--pretty", "bad"}, "invalid property: x"},
      {{"commit", "--pretty", "ONELINE"}, "unsupported pretty type: \"ONELINE\""},
      {{"commit", "--pretty", ""}, "unsupported pretty type: \"\""},
      {{"commit", "--pretty", "full\x1b"}, "unsupported pretty type: \"full\\x1b\""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kErr + c.err + "\n");
  }
  // Covers all the cases above at once, and has to stand before the run below, which does send a
  // request.
  EXPECT_TRUE(fake.requests().empty());

  // Service and decode failures end the command.
  fake.expect("GET", "v0/refs/-/commits", CatalogReply::json("[1,2]"));
  // The body [1,2] is valid JSON of the wrong shape, so the failure comes from decoding and not
  // from parsing.
  auto r = run({"commit"});
  EXPECT_EQ(r.status, 1);
  // Matches just the beginning, which leaves the target type named after "into" open.
  EXPECT_THAT(r.err, ::testing::StartsWith(kErr + "could not decode upstream response.\nError text: \"json: cannot "
                                                  "unmarshal array into "));
}

}  // namespace
}  // namespace keldra::e2e
