// `tag ls/create/rm/rename` and `namespace ls/create/rm` through the real
// binary against the fake catalog service: requests, tables, log lines,
// tolerated refusals, JSON documents and exit statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/e2e/catalog_fixture.h"

namespace keldra::e2e {
namespace {

using fakes::CatalogReply;
using fakes::CatalogScript;

// Builds the data array of a tag listing. The pair is name first, hash second, and the order given
// is the order the service answers in.
Json refs(std::vector<std::pair<std::string, std::string>> name_hash) {
  Json a = Json::array();
  for (auto& [n, h] : name_hash) a.push_back(Json{{"name", n}, {"hash", h}});
  return a;
}

// Both fixtures add nothing to the base. They exist because TEST_F uses the class name as the
// suite name, which keeps tag and namespace tests apart in filters and reports.
class Tags : public CatalogCommandTest {};
class Namespaces : public CatalogCommandTest {};

// ---------------------------------------------------------------------------
// tag ls

TEST_F(Tags, ListPutsNameAboveTheHashColumn) {
  const std::string h1 = stateful().addTag("v1");
  stateful().addBranch("dev");
  // The extra commit moves dev on before it is tagged, so the two tags have different hashes and a
  // mixed-up row would be noticed.
  const std::string h2 = stateful().addCommit("dev", "work");
  stateful().addTag("release-2024", "dev");

  auto r = run({"tag", "ls"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The heading is indented by the full width of the name column, so NAME stands above the hashes.
  // "release-2024" has 12 characters plus two blanks, hence 14 blanks before NAME.
  EXPECT_EQ(r.out,
            "              NAME  HASH\n"
            "release-2024  " +
                h2 +
                "\n"
                "v1            " +
                h1 + "\n");
  EXPECT_EQ(r.err, "");
  auto req = onlyRequest();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path(), "v0/tags");
  EXPECT_EQ(req.query, (Query{{"max_records", "500"}}));
  // A GET has no body but still carries the JSON content type checked below.
  EXPECT_EQ(req.body, "");
  EXPECT_EQ(req.header("authorization"), "Bearer k");
  EXPECT_EQ(req.header("content-type"), "application/json");

  // The alias, the name filter; JSON output prints nothing at all.
  fake.clearRequests();
  r = run({"tag", "list", "--name", "v"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The filter "v" leaves out release-2024, and the name column shrinks with it: "v1" plus two
  // blanks gives an indent of 4.
  EXPECT_EQ(r.out, "    NAME  HASH\nv1  " + h1 + "\n");
  EXPECT_EQ(onlyRequest().query, (Query{{"filter_by_name", "v"}, {"max_records", "500"}}));
  r = run({"-o", "json", "tag", "ls"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST_F(Tags, ListFollowsPagesUpToTheLimit) {
  // A limit asks for the remaining count and cuts an oversized page.
  fake.expect("GET", "v0/tags", Query{{"max_records", "3"}},
              CatalogReply::ok(refs({{"a", "1"}, {"b", "2"}}), nullptr, "tok1"));
  // The first page gave two of the three wanted entries, so this one asks for 3 - 2 = 1. The
  // answer still holds two: "d" is cut, and tok2 is not followed because the limit is reached.
  fake.expect("GET", "v0/tags", Query{{"max_records", "1"}, {"pagination_token", "tok1"}},
              CatalogReply::ok(refs({{"c", "3"}, {"d", "4"}}), nullptr, "tok2"));
  auto r = runDebug({"tag", "ls", "--limit", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "   NAME  HASH\na  1\nb  2\nc  3\n");
  EXPECT_EQ(debugLine(r.err, "Get tags"), expectedDebug("Get tags", attr("filterByName", "\"\"") + attr("limit", "3")));
  ASSERT_EQ(fake.check(), "");

  // No limit: pages of 500 until the token runs out; a negative limit logs as 0.
  fake.expect("GET", "v0/tags", Query{{"filter_by_name", "x y"}, {"max_records", "500"}},
              CatalogReply::ok(refs({{"a", "1"}}), nullptr, "p2"));
  // The filter and the page size are repeated on the second page; the token is the one thing
  // added.
  fake.expect("GET", "v0/tags", Query{{"filter_by_name", "x y"}, {"max_records", "500"}, {"pagination_token", "p2"}},
              CatalogReply::ok(refs({{"b", "2"}})));
  // A negative limit means no limit: the requests ask for full pages of 500 and both tags are
  // shown.
  r = runDebug({"tag", "ls", "--limit=-5", "--name", "x y"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "   NAME  HASH\na  1\nb  2\n");
  EXPECT_EQ(debugLine(r.err, "Get tags"),
            expectedDebug("Get tags", attr("filterByName", "\"x y\"") + attr("limit", "0")));
}

TEST_F(Tags, ListFailuresEndTheCommand) {
  // An err given here is the whole message with its line feed. An empty one means that just the
  // start is compared, which suits the type error for a numeric name, whose exact wording is left
  // open. The "{}" case fails despite status 200 because the envelope has no "metadata".
  struct Case {
    CatalogReply reply;
    std::string err;
  } cases[] = {
      {CatalogReply::error(403, "FORBIDDEN", "no access to tags"), "no access to tags\n"},
      {CatalogReply::json("<html>bad gateway</html>", 502),
       "could not decode upstream response.\nError text: \"invalid character '<' looking for beginning of value\"\n"
       "Status code: 502\n"},
      {CatalogReply::json("{}"), "could not decode upstream response.\nError text: \"{}\"\nStatus code: 200\n"},
      {CatalogReply::json("{\"metadata\":{},\"data\":[{\"name\":7}]}"), ""},
  };
  for (auto& c : cases) {
    // Cases are traced by index, worked out from the element's address, since an empty err would
    // say nothing.
    SCOPED_TRACE(::testing::Message() << "case #" << (&c - cases));
    fake.expect("GET", "v0/tags", c.reply);
    auto r = run({"tag", "ls"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, kErr + c.err);
    } else {
      EXPECT_THAT(r.err, ::testing::StartsWith(kErr + "could not decode upstream response.\nError text: \"json: "));
    }
  }
  // A page that fails after a good one shows nothing of the good one.
  fake.expect("GET", "v0/tags", Query{{"max_records", "500"}}, CatalogReply::ok(refs({{"a", "1"}}), nullptr, "p2"));
  // Answers the request for the second page, after the first page has been handed out with the
  // token p2.
  fake.expect("GET", "v0/tags", CatalogReply::error(400, "BAD_REQUEST", "invalid pagination token"));
  auto r = run({"tag", "ls"});
  EXPECT_EQ(r.status, 1);
  // "a" was already received at this point, so empty output means the table is printed after the
  // last page and not page by page.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kErr + "invalid pagination token\n");
}

// ---------------------------------------------------------------------------
// tag create

TEST_F(Tags, CreateTakesTheSourceFromOptionOrActiveBranch) {
  // dev must exist in the service, because two of the cases below tag from it.
  stateful().addBranch("dev");
  // The body is compared as text, so the order of its keys counts. In the first case no source is
  // known: the request says "-" while the log line says "".
  struct Case {
    std::string profile;
    std::vector<std::string> args;
    std::string body;
    std::string debug_attrs;
  } cases[] = {
      {"",
       {"tag", "create", "t1"},
       R"({"from_ref":"-","tag_name":"t1"})",
       attr("tag", "t1") + attr("fromRef", "\"\"") + attr("ifNotExists", "false")},
      {"    active_branch: dev\n",
       {"tag", "create", "t2"},
       R"({"from_ref":"dev","tag_name":"t2"})",
       attr("tag", "t2") + attr("fromRef", "dev") + attr("ifNotExists", "false")},
      // An option of blanks falls back to the active branch; a given one is trimmed.
      {"    active_branch: dev\n",
       {"tag", "create", "t3", "--from-ref", "  "},
       R"({"from_ref":"dev","tag_name":"t3"})",
       attr("tag", "t3") + attr("fromRef", "dev") + attr("ifNotExists", "false")},
      {"    active_branch: dev\n",
       {"tag", "create", "t4", "--from-ref", " main ", "--if-not-exists"},
       R"({"from_ref":"main","tag_name":"t4"})",
       attr("tag", "t4") + attr("fromRef", "main") + attr("ifNotExists", "true")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Written anew for each case, so an empty profile also clears the active branch a former case
    // may have left.
    profile(c.profile);
    fake.clearRequests();
    auto r = runDebug(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // The third argument is the tag name in all of these cases; a new case has to keep it there.
    const std::string name = c.args[2];
    EXPECT_EQ(debugLine(r.err, "Creating tag"), expectedDebug("Creating tag", c.debug_attrs));
    EXPECT_THAT(withoutDebug(r.err), ::testing::EndsWith(kInf + "Created tag" + attr("tag", name) + "\n"));
    auto reqs = fake.requests();
    // Has to stop the test on failure, as the lines below index the first request.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path(), "v0/tags");
    EXPECT_EQ(reqs[0].body, c.body);
  }
  // One tag for each of the four cases, so adding a case means raising this number.
  EXPECT_EQ(stateful().store().listTags("", {})->items.size(), 4u);
}

TEST_F(Tags, CreateToleratesAnExistingTagOnlyWhenAsked) {
  stateful().addTag("v1");
  auto r = run({"tag", "create", "v1", "--if-not-exists"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The whole of stderr is compared, so a tolerated refusal prints the warning and no "Created
  // tag" line after it.
  EXPECT_EQ(r.err, kWrn + "Tag already exists" + attr("tag", "v1") + "\n");

  r = run({"tag", "create", "v1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kErr + "tag \"v1\" already exists\n");

  // Another refusal is not tolerated.
  r = run({"tag", "create", "v2", "--from-ref", "nope", "--if-not-exists"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kErr + "ref \"nope\" not found\n");

  // A missing name is refused before any request.
  fake.clearRequests();
  // A missing argument and an empty one are different command lines but must give the same
  // refusal.
  for (auto args : std::vector<std::vector<std::string>>{{"tag", "create"}, {"tag", "create", ""}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kErr + "tag name is required\n");
  }
  // Requests were cleared before the loop, so an empty list proves that neither form reached the
  // service.
  EXPECT_TRUE(fake.requests().empty());
}

// ---------------------------------------------------------------------------
// tag rm

TEST_F(Tags, RemoveSendsNoBodyAndToleratesAMissingTagWhenAsked) {
  stateful().addTag("v1");
  auto r = runDebug({"tag", "rm", "v1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(debugLine(r.err, "Deleting tag"),
            expectedDebug("Deleting tag", attr("tag", "v1") + attr("ifExists", "false")));
  // The success line carries the tag under the key "name", while the debug line and the warning
  // use "tag". Scripts that read the log depend on these keys.
  EXPECT_THAT(withoutDebug(r.err), ::testing::EndsWith(kInf + "Deleted tag" + attr("name", "v1") + "\n"));
  auto req = onlyRequest();
  EXPECT_EQ(req.method, "DELETE");
  EXPECT_EQ(req.path(), "v0/tags/v1");
  // Tag removal sends no body at all, where table and namespace removal send {}.
  EXPECT_EQ(req.body, "");

  // Depends on the run above having removed v1. The same missing tag is then a warning with the
  // switch and an error without it.
  r = run({"tag", "delete", "v1", "--if-exists"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kWrn + "Tag does not exist" + attr("tag", "v1") + "\n");

  r = run({"tag", "rm", "v1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kErr + "tag \"v1\" not found\n");

  fake.clearRequests();
  // --if-exists covers a tag the service doesn't know; an empty name is still refused locally.
  r = run({"tag", "rm", "", "--if-exists"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kErr + "tag name is required\n");
  EXPECT_TRUE(fake.requests().empty());
}

// ---------------------------------------------------------------------------
// tag rename

TEST_F(Tags, RenameLogsTheNewHash) {
  // Keeps the hash of the old tag. The success line must show the same one, as a rename leaves the
  // tag on its commit.
  const std::string hash = stateful().addTag("old");
  auto r = runDebug({"tag", "rename", "old", " new "});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(debugLine(r.err, "Renaming tag"),
            expectedDebug("Renaming tag", attr("tag", "old") + attr("newTag", "new")));
  EXPECT_THAT(withoutDebug(r.err), ::testing::EndsWith(kInf + "Renamed tag" + attr("tag", "old") +
                                                       attr("newTag", "new") + attr("hash", hash) + "\n"));
  auto req = onlyRequest();
  EXPECT_EQ(req.method, "PATCH");
  EXPECT_EQ(req.path(), "v0/tags/old");
  // The old name is in the path and the new one in the body, already trimmed from " new ".
  EXPECT_EQ(req.body, R"({"tag_name":"new"})");

  // Fails because the rename above really moved the tag, so "old" no longer exists.
  r = run({"tag", "rename", "old", "newer"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kErr + "tag \"old\" not found\n");

  // An answer without a ref still renames; the hash is then empty.
  fake.expect("PATCH", "v0/tags/a", CatalogReply::ok(nullptr));
  r = run({"tag", "rename", "a", "b"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Nothing in the answer names a tag, so both names are taken from the arguments.
  EXPECT_EQ(r.err, kInf + "Renamed tag" + attr("tag", "a") + attr("newTag", "b") + attr("hash", "\"\"") + "\n");

  fake.clearRequests();
  // The old name is checked before the new one: with neither given, the message is about the old
  // name. A new name made of blanks counts as missing because it is trimmed first.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"tag", "rename"}, "old tag name is required"},
      {{"tag", "rename", "", "b"}, "old tag name is required"},
      {{"tag", "rename", "a"}, "new tag name is required"},
      {{"tag", "rename", "a", "   "}, "new tag name is required"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kErr + c.err + "\n");
  }
  EXPECT_TRUE(fake.requests().empty());
}

// Odd names travel as one escaped path segment and come back unchanged;
// nothing crashes or hangs. keldra-local refuses most of these names, so a
// script stands for a service that takes them: it answers only when the body
// or the decoded path segment carries the name as typed.
TEST_F(Tags, OddNamesRoundTrip) {
  // raw_path is the path as sent, before decoding. "/" becomes %2F, "%" becomes %25 and a blank
  // %20, while "@" stays. The accented letters are two UTF-8 bytes each, so each one gives two
  // escapes.
  struct Case {
    std::string name;
    std::string raw_path;
  } cases[] = {
      {"a/b", "/catalog/v0/tags/a%2Fb"},
      {"50%", "/catalog/v0/tags/50%25"},
      {"x y", "/catalog/v0/tags/x%20y"},
      {"v@1", "/catalog/v0/tags/v@1"},
      {"\xc3\xa9t\xc3\xa9", "/catalog/v0/tags/%C3%A9t%C3%A9"},
  };
  Json listed = Json::array();
  for (auto& c : cases) {
    // The conditions below capture this string by value, so they keep their own copy for as long
    // as the script lives.
    const std::string name = c.name;
    CatalogScript create;
    create.method = "POST";
    create.path = "v0/tags";
    // A body that doesn't parse or has no tag_name doesn't match, so a wrongly encoded name gets
    // no scripted answer and the create fails.
    create.when = [name](const fakes::CatalogRequest& req) {
      auto body = lib::json::parse(req.body);
      return body && body->value("tag_name", "") == name;
    };
    create.reply = CatalogReply::ok(Json{{"name", name}, {"hash", "h"}}, Json{{"name", "main"}, {"hash", "h"}});
    fake.expect(create);
    CatalogScript remove;
    remove.method = "DELETE";
    remove.path = c.raw_path;
    // Compares the decoded last segment. For "a/b" this holds only if the slash was escaped, since
    // a bare one would split the name and leave "b".
    remove.when = [name](const fakes::CatalogRequest& req) { return req.segments.back() == name; };
    remove.reply = CatalogReply::ok(nullptr);
    fake.expect(remove);
    listed.push_back(Json{{"name", name}, {"hash", "h"}});
  }
  // Added after the loop, because the listing must already hold all the names.
  fake.expect("GET", "v0/tags", CatalogReply::ok(listed));
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run({"tag", "create", c.name});
    ASSERT_EQ(r.status, 0) << c.name << r.err;
    // Of these names just "x y" is quoted in the log line; the slash, percent sign, "@" and
    // accented letters are printed bare.
    EXPECT_EQ(r.err, kInf + "Created tag" + attr("tag", c.name == "x y" ? "\"x y\"" : c.name) + "\n");
  }
  auto r = run({"tag", "ls"});
  ASSERT_EQ(r.status, 0);
  // The line feed in front ties the name to the start of a row, and the blank after it to its end,
  // so a part of a longer name can't match. The heading comes first, so the top row has a line
  // feed before it too.
  for (auto& c : cases) EXPECT_THAT(r.out, ::testing::HasSubstr("\n" + c.name + " ")) << c.name;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared on each round, so the path compared below is from this removal.
    fake.clearRequests();
    r = run({"tag", "rm", c.name});
    EXPECT_EQ(r.status, 0) << c.name << r.err;
    EXPECT_EQ(onlyRequest().raw_path, c.raw_path);
  }
  // A name with a line feed is quoted in the log line.
  fake.expect("DELETE", "v0/tags/a%0Ab", CatalogReply::error(404, "TAG_NOT_FOUND", "tag not found"));
  r = run({"tag", "rm", "a\nb", "--if-exists"});
  EXPECT_EQ(r.status, 0);
  // The 404 is tolerated like any missing tag. The line feed is printed as a backslash and an n,
  // which keeps the warning on one line.
  EXPECT_EQ(r.err, kWrn + "Tag does not exist" + attr("tag", "\"a\\nb\"") + "\n");
}

// ---------------------------------------------------------------------------
// namespace ls

TEST_F(Namespaces, ListPrintsTheKindAndWritesTheState) {
  // dev is branched first and gets a namespace of its own, so the two refs share none and the
  // output tells which of them was read.
  stateful().addBranch("dev");
  stateful().addNamespace("dev", "dev_only");
  stateful().addNamespace("main", "analytics");
  stateful().addNamespace("main", "raw");

  auto r = runDebug({"namespace", "ls"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "NAME         KIND\n"
            "analytics    NAMESPACE\n"
            "raw          NAMESPACE\n");
  EXPECT_EQ(debugLine(r.err, "Fetching namespaces"),
            expectedDebug("Fetching namespaces", attr("ref", "\"\"") + attr("namespace", "\"\"") + attr("limit", "0")));
  auto req = onlyRequest();
  EXPECT_EQ(req.method, "GET");
  // As with tables, "-" is sent when no ref is known.
  EXPECT_EQ(req.path(), "v0/refs/-/namespaces");
  EXPECT_EQ(req.query, (Query{{"max_records", "500"}}));

  // The active branch, then the option; the argument filters by name.
  profile("    active_branch: dev\n");
  fake.clearRequests();
  r = run({"namespace", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "NAME        KIND\ndev_only    NAMESPACE\n");
  EXPECT_EQ(onlyRequest().path(), "v0/refs/dev/namespaces");

  fake.clearRequests();
  // An explicit --ref wins over the active branch and is trimmed. A limit below 500 is sent as it
  // is.
  r = runDebug({"namespace", "ls", "ana", "--ref", " main ", "--limit", "7"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "NAME         KIND\nanalytics    NAMESPACE\n");
  req = onlyRequest();
  EXPECT_EQ(req.path(), "v0/refs/main/namespaces");
  EXPECT_EQ(req.query, (Query{{"filter_by_name", "ana"}, {"max_records", "7"}}));
  // The log key "namespace" holds the name filter, which the request sends as filter_by_name.
  EXPECT_EQ(debugLine(r.err, "Fetching namespaces"),
            expectedDebug("Fetching namespaces", attr("ref", "main") + attr("namespace", "ana") + attr("limit", "7")));

  // The JSON document holds the request, not the namespaces.
  r = run({"-o", "json", "namespace", "ls", "ana"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The first key is table_name here, where the table commands write name. The branch is the
  // active one, because no --ref was given.
  EXPECT_EQ(r.out, R"({"table_name":"","namespace":"ana","branch":"dev","fields":null})"
                   "\n");
  EXPECT_EQ(r.err, "");
  profile("");
  r = run({"-o", "json", "namespace", "ls"});
  // The branch stays empty although the service resolved a ref. `table ls` differs here and takes
  // over the ref from the answer.
  EXPECT_EQ(r.out, R"({"table_name":"","namespace":"","branch":"","fields":null})"
                   "\n");
}

TEST_F(Namespaces, ListPagesAndFails) {
  // The entries have no kind, and the table still prints NAMESPACE for each row.
  Json page1 = Json::array({Json{{"name", "a"}}, Json{{"name", "b"}}});
  Json page2 = Json::array({Json{{"name", "c"}}});
  fake.expect("GET", "v0/refs/a%2Fb/namespaces", Query{{"max_records", "2"}},
              CatalogReply::ok(page1, Json{{"name", "a/b"}, {"hash", "h"}}, "n2"));
  auto r = run({"namespace", "ls", "--ref", "a/b", "--limit", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The first page fills the limit of 2, so its token n2 is not followed.
  EXPECT_EQ(r.out, "NAME    KIND\na       NAMESPACE\nb       NAMESPACE\n");
  ASSERT_EQ(fake.check(), "");

  // The ref is not taken from the answers: the second page asks the same ref.
  fake.expect("GET", "v0/refs/-/namespaces", Query{{"max_records", "500"}},
              CatalogReply::ok(page1, Json{{"name", "main"}, {"hash", "h"}}, "n2"));
  // Still asks for "-" although the first page named main. `table ls` would have switched to the
  // named ref.
  fake.expect("GET", "v0/refs/-/namespaces", Query{{"max_records", "500"}, {"pagination_token", "n2"}},
              CatalogReply::ok(page2, Json{{"name", "main"}, {"hash", "h"}}));
  r = run({"-o", "json", "namespace", "ls"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"({"table_name":"","namespace":"","branch":"","fields":null})"
                   "\n");
  ASSERT_EQ(fake.check(), "");

  fake.expect("GET", "v0/refs/x/namespaces", CatalogReply::error(404, "BRANCH_NOT_FOUND", "branch \"x\" not found"));
  r = run({"namespace", "ls", "--ref", "x"});
  EXPECT_EQ(r.status, 1);
  // A refused listing prints no heading either, so stdout stays empty for scripts that read it.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kErr + "branch \"x\" not found\n");
}

// ---------------------------------------------------------------------------
// namespace create / rm

TEST_F(Namespaces, CreateAndRemoveSendTheBranchAndCommitBody) {
  stateful().addBranch("dev");
  // The create below gives no --branch, so its path and messages show dev from this profile.
  profile("    active_branch: dev\n");

  auto r = runDebug({"namespace", "create", "sales", "--commit-body", "  why not  "});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(debugLine(r.err, "Creating namespace"),
            expectedDebug("Creating namespace",
                          attr("namespace", "sales") + attr("branch", "dev") + attr("ifNotExists", "false")));
  EXPECT_THAT(withoutDebug(r.err),
              ::testing::EndsWith(kInf + "Namespace \"sales\" create successfully in branch \"dev\"\n"));
  auto req = onlyRequest();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path(), "v0/branches/dev/namespaces");
  // On create the name goes into the body, next to the trimmed commit body; on removal it is part
  // of the path.
  EXPECT_EQ(req.body, R"({"commit_body":"why not","namespace_name":"sales"})");

  fake.clearRequests();
  // Needs the namespace created above. The option's blanks are trimmed, so " dev " gives the same
  // path as the active branch.
  r = runDebug({"namespace", "drop", "sales", "--branch", " dev "});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(debugLine(r.err, "Removing namespace"),
            expectedDebug("Removing namespace",
                          attr("branch", "dev") + attr("namespace", "sales") + attr("ifExists", "false")));
  EXPECT_THAT(withoutDebug(r.err),
              ::testing::EndsWith(kInf + "Namespace \"sales\" removed successfully from branch \"dev\"\n"));
  req = onlyRequest();
  EXPECT_EQ(req.method, "DELETE");
  EXPECT_EQ(req.path(), "v0/branches/dev/namespaces/sales");
  // The object is sent even when it is empty, because the commit body is optional for a removal.
  EXPECT_EQ(req.body, "{}");

  // No branch anywhere: "-" on the wire, "" in the messages.
  profile("");
  fake.clearRequests();
  r = run({"namespace", "create", "ns1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The message repeats the requested branch, here empty, and doesn't take the resolved one from
  // the answer as `table rm` does.
  EXPECT_EQ(r.err, kInf + "Namespace \"ns1\" create successfully in branch \"\"\n");
  EXPECT_EQ(onlyRequest().path(), "v0/branches/-/namespaces");
  // Reads the same request a second time, so onlyRequest() must leave the record in place.
  EXPECT_EQ(onlyRequest().body, R"({"namespace_name":"ns1"})");
  fake.clearRequests();
  // Removes what the run before created. Both send "-", so both act on the same branch.
  r = run({"namespace", "delete", "ns1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kInf + "Namespace \"ns1\" removed successfully from branch \"\"\n");
  EXPECT_EQ(onlyRequest().path(), "v0/branches/-/namespaces/ns1");
}

TEST_F(Namespaces, TolerateOnlyTheNamedRefusals) {
  stateful().addNamespace("main", "ns");
  profile("    active_branch: main\n");
  // The cases share one service and run in order. None of them changes it: "ns" stays and "gone"
  // is never created, so they can be moved around freely.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"namespace", "create", "ns", "--if-not-exists"},
       0,
       kWrn + "Namespace \"ns\" already exists in branch \"main\"\n"},
      {{"namespace", "create", "ns"}, 1, kErr + "namespace \"ns\" in branch \"main\" already exists\n"},
      {{"namespace", "rm", "gone", "--if-exists"}, 0, kWrn + "Namespace \"gone\" does not exist in branch \"main\"\n"},
      {{"namespace", "rm", "gone"}, 1, kErr + "namespace \"gone\" in branch \"main\" not found\n"},
      // The switch of the other command does not help.
      {{"namespace", "rm", "gone", "--branch", "nope", "--if-exists"}, 1, kErr + "branch \"nope\" not found\n"},
  };
  // In the last case the branch is what is missing, and --if-exists covers just a missing
  // namespace, so the run ends with status 1.
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[2];
    EXPECT_EQ(r.err, c.err);
    // Warnings and errors go to stderr, so stdout is empty whether the refusal is tolerated or
    // not.
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Namespaces, ArgumentChecksComeFirst) {
  // The second case below gives no --branch and picks up this value, so a branch from the profile
  // is checked like one from the option.
  profile("    active_branch: main@abc\n");
  // The first case is wrong in both arguments, and the message about the branch wins. The last two
  // pass --branch dev to override the profile, which lets them reach the namespace check, once
  // with an empty name and once with none.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      // The "@" check of the branch comes before the namespace check.
      {{"namespace", "create", "", "--branch", "main@abc"},
       "--branch: branch name cannot contain references (@), provide branch name only"},
      {{"namespace", "rm", "ns"}, "--branch: branch name cannot contain references (@), provide branch name only"},
      {{"namespace", "create", "", "--branch", "dev"}, "namespace is required"},
      {{"namespace", "rm", "--branch", "dev"}, "namespace is required"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kErr + c.err + "\n");
  }
  // Covers all four runs at once: each was refused before a request was built and sent.
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace keldra::e2e
