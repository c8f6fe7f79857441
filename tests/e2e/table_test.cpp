// `table ls/get/rm/revert` through the real binary against the fake catalog
// service: requests, tables, log lines, tolerated refusals, JSON documents
// and exit statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/e2e/catalog_fixture.h"

namespace keldra::e2e {
namespace {

using fakes::CatalogReply;
using ::testing::EndsWith;

// Builds the data array of a table listing answer. Each pair is namespace first, name second, so
// {"b", "t2"} becomes {"name":"t2","namespace":"b",...}. The array is created explicitly, so an
// empty list yields [] and not null.
Json entries(std::vector<std::pair<std::string, std::string>> ns_name) {
  Json a = Json::array();
  for (auto& [ns, n] : ns_name) {
    a.push_back(Json{{"name", n}, {"namespace", ns}, {"kind", "TABLE"}, {"metadata", Json{{"type", "ICEBERG"}}}});
  }
  return a;
}

// The hash is derived from the name, so ref("main@h9") carries "h-main@h9" and two different names
// can't share a hash.
Json ref(const std::string& name) { return Json{{"name", name}, {"hash", "h-" + name}}; }

// seed() has to be called by the test itself. Tests that script their answers with fake.expect()
// skip it and start without these tables.
class Tables : public CatalogCommandTest {
 protected:
  // main: sales.orders, sales.items, raw.events; dev was branched before them.
  void seed() {
    // Branching dev before the tables are added keeps it empty. The header-only listing of dev and
    // the first revert into dev, which passes without --replace, both depend on that; moving this
    // line down breaks them.
    stateful().addBranch("dev");
    // The column order matters: `table get` in JSON shows these as ids 1, 2 and 3.
    stateful().addTable("main", "sales", "orders",
                        {{"id", "long", true}, {"amount", "decimal(10,2)", false}, {"note", "string", false}});
    // Added without columns on purpose, since the get test needs a table whose fields come back as
    // [].
    stateful().addTable("main", "sales", "items");
    stateful().addTable("main", "raw", "events");
  }
};

// ---------------------------------------------------------------------------
// table ls

TEST_F(Tables, ListShowsEntriesAndTheResolvedRef) {
  seed();
  auto r = runDebug({"table", "ls"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Rows come out ordered by namespace and then name, not in seeding order. Each column is as wide
  // as its longest cell plus four blanks: NAMESPACE has 9 characters, so NAME starts after 13.
  EXPECT_EQ(r.out,
            "NAMESPACE    NAME      KIND\n"
            "raw          events    TABLE\n"
            "sales        items     TABLE\n"
            "sales        orders    TABLE\n");
  // With no ref and no limit the log shows "" and 0, while the request below carries "-" and 500.
  // attr() takes the value as it is printed, so the quotes of an empty value are written out here.
  EXPECT_EQ(debugLine(r.err, "Fetching tables"),
            expectedDebug("Fetching tables", attr("ref", "\"\"") + attr("namespace", "\"\"") + attr("limit", "0")));
  auto req = onlyRequest();
  EXPECT_EQ(req.method, "GET");
  // "-" fills the ref segment when neither an option nor the profile names a ref.
  EXPECT_EQ(req.path(), "v0/refs/-/tables");
  EXPECT_EQ(req.query, (Query{{"max_records", "500"}}));
  EXPECT_EQ(req.header("authorization"), "Bearer k");

  // Without a ref the document names the ref the service resolved.
  r = run({"-o", "json", "table", "ls"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The seeded tables don't appear in the JSON document. It describes the request, with the
  // resolved ref as branch and fields as null.
  EXPECT_EQ(r.out, R"({"name":"","namespace":"","branch":"main","fields":null})"
                   "\n");
  EXPECT_EQ(r.err, "");

  // The namespace filter travels as given; an empty listing prints the header alone.
  fake.clearRequests();
  // The blanks around the ref are trimmed before it goes into the path, so " main " asks for
  // v0/refs/main/tables.
  r = run({"-o", "json", "table", "list", "-n", "sales", "--ref", " main "});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"({"name":"","namespace":"sales","branch":"main","fields":null})"
                   "\n");
  req = onlyRequest();
  EXPECT_EQ(req.path(), "v0/refs/main/tables");
  EXPECT_EQ(req.query, (Query{{"filter_by_namespace", "sales"}, {"max_records", "500"}}));

  // The active branch takes the place of "-" when no --ref is given. As dev holds no tables, the
  // NAME column shrinks to the width of its own heading.
  profile("    active_branch: dev\n");
  fake.clearRequests();
  r = run({"table", "ls"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "NAMESPACE    NAME    KIND\n");
  EXPECT_EQ(onlyRequest().path(), "v0/refs/dev/tables");
}

// Paging is driven by scripts here: the limit is counted down from page to page, and the ref comes
// from the answers. The JSON run proves the ref handling, the table run proves the cut.
TEST_F(Tables, ListFollowsTheResolvedRefAcrossPages) {
  // The limit of 3 is sent as max_records. One entry comes back with the token p2, so the next
  // request asks for 3 - 1 = 2.
  fake.expect("GET", "v0/refs/-/tables", Query{{"max_records", "3"}},
              CatalogReply::ok(entries({{"a", "t1"}}), ref("main"), "p2"));
  // The second page asks the ref the first answer named.
  fake.expect("GET", "v0/refs/main/tables", Query{{"max_records", "2"}, {"pagination_token", "p2"}},
              CatalogReply::ok(entries({{"b", "t2"}, {"", "t3"}, {"c", "t4"}}), ref("main@h9")));
  auto r = run({"-o", "json", "table", "ls", "--limit", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The branch is the ref of the last page, main@h9, and not the main of the first one.
  EXPECT_EQ(r.out, R"({"name":"","namespace":"","branch":"main@h9","fields":null})"
                   "\n");
  // Checked before more scripts are added, so that a complaint belongs to the run above and not to
  // a later one.
  ASSERT_EQ(fake.check(), "");

  // A limit of 1 shows exactly one entry even from a larger page.
  fake.expect("GET", "v0/refs/dev/tables", Query{{"max_records", "1"}},
              CatalogReply::ok(entries({{"a", "t1"}, {"b", "t2"}}), ref("dev"), "more"));
  r = run({"table", "ls", "-r", "dev", "--limit", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The page holds two entries and the token "more". With the limit of 1 already met, t2 is
  // dropped and the token is not followed.
  EXPECT_EQ(r.out, "NAMESPACE    NAME    KIND\na            t1      TABLE\n");
  ASSERT_EQ(fake.check(), "");

  // An answer without a ref keeps the requested one.
  fake.expect("GET", "v0/refs/x%2Fy/tables", CatalogReply::ok(entries({})));
  // The slash is escaped to x%2Fy in the request path, but the document shows the ref as it was
  // typed.
  r = run({"-o", "json", "table", "ls", "--ref", "x/y"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"({"name":"","namespace":"","branch":"x/y","fields":null})"
                   "\n");
}

TEST_F(Tables, ListFailures) {
  // Each err is the text between the error prefix and the final line feed. A service error prints
  // its own message; an empty body and a body without "metadata" are both reported as undecodable,
  // together with the HTTP status.
  struct Case {
    CatalogReply reply;
    std::string err;
  } cases[] = {
      {CatalogReply::error(404, "BRANCH_NOT_FOUND", "ref \"nope\" not found"), "ref \"nope\" not found"},
      {CatalogReply::json("", 503),
       "could not decode upstream response.\nError text: \"unexpected end of JSON input\"\n"
       "Status code: 503"},
      {CatalogReply::json(R"({"data":[],"ref":{"name":"main"}})"),
       "could not decode upstream response.\nError text: "
       "\"{\\\"data\\\":[],\\\"ref\\\":{\\\"name\\\":\\\"main\\\"}}\"\n"
       "Status code: 200"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.err);
    // Every case uses the same path, so its script is added right before its run and answers just
    // that run.
    fake.expect("GET", "v0/refs/nope/tables", c.reply);
    auto r = run({"-o", "tty", "table", "ls", "--ref", "nope"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kErr + c.err + "\n");
  }
  // A service that never answers is given up on at the client time limit.
  fakes::CatalogReply hang;
  // The script accepts the request but holds back the answer, which leaves the client's own limit
  // as the way out.
  hang.hang = true;
  fake.expect("GET", "v0/refs/slow/tables", hang);
  auto slow = run({"--client-timeout", "1", "table", "ls", "--ref", "slow"});
  EXPECT_EQ(slow.status, 1);
  EXPECT_EQ(slow.out, "");
  // The message quotes the full URL, query included, so it also shows that the default page size
  // of 500 was requested.
  EXPECT_EQ(slow.err,
            kErr + "Get \"" + fake.baseURL() + "/v0/refs/slow/tables?max_records=500\": context deadline exceeded\n");

  // A success status does not matter: a 500 with a good envelope succeeds.
  fake.expect("GET", "v0/refs/-/tables", CatalogReply::json(R"({"data":[],"metadata":{}})", 500));
  auto r = run({"table", "ls"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Here the envelope has "metadata" and an empty data list, which is enough for a normal, empty
  // table in spite of the 500.
  EXPECT_EQ(r.out, "NAMESPACE    NAME    KIND\n");
}

// ---------------------------------------------------------------------------
// table get

TEST_F(Tables, GetPrintsColumnsAndWritesThem) {
  seed();
  auto r = runDebug({"table", "get", "sales.orders"});
  ASSERT_EQ(r.status, 0) << r.err;
  // This table pads with two blanks where the listing pads with four: "amount" has 6 characters,
  // so REQUIRED starts after 8.
  EXPECT_EQ(r.out,
            "NAME    REQUIRED  TYPE\n"
            "id      true      long\n"
            "amount  false     decimal(10,2)\n"
            "note    false     string\n");
  EXPECT_EQ(debugLine(r.err, "Loading table"),
            expectedDebug("Loading table", attr("ref", "\"\"") + attr("table", "sales.orders")));
  auto req = onlyRequest();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path(), "v0/refs/-/tables/sales.orders");

  // The dotted argument comes back split, "sales" as namespace and "orders" as name, and each
  // field gains its id.
  r = run({"-o", "json", "table", "get", "sales.orders", "--ref", "main"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The amount line uses the delimiter js because decimal(10,2)" contains )" and would end a plain
  // raw string too early.
  EXPECT_EQ(r.out, R"({"name":"orders","namespace":"sales","branch":"main","fields":[)"
                   R"({"id":1,"name":"id","required":true,"type":"long"},)"
                   R"js({"id":2,"name":"amount","required":false,"type":"decimal(10,2)"},)js"
                   R"({"id":3,"name":"note","required":false,"type":"string"}]})"
                   "\n");

  // A table without columns: an empty list stays a list; an absent one is null
  // and, without a ref in the answer, the branch is the requested ref.
  r = run({"-o", "json", "table", "get", "items", "-r", "main"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"({"name":"items","namespace":"sales","branch":"main","fields":[]})"
                   "\n");
  // The name is sent as UTF-8 and escaped byte by byte: the blank becomes %20 and the two bytes of
  // the accented letter become %C3%A9. The answer has neither fields nor a ref, which gives null
  // and the active branch below.
  fake.expect("GET", "v0/refs/dev/tables/t%20%C3%A9",
              CatalogReply::ok(Json{{"id", "x"}, {"name", "t \xc3\xa9"}, {"namespace", ""}, {"last_updated_at", 0}}));
  profile("    active_branch: dev\n");
  r = run({"-o", "json", "table", "get", "t \xc3\xa9"});
  ASSERT_EQ(r.status, 0) << r.err;
  // An ordinary literal instead of a raw one, because \xc3\xa9 has to be processed as escapes.
  EXPECT_EQ(r.out, "{\"name\":\"t \xc3\xa9\",\"namespace\":\"\",\"branch\":\"dev\",\"fields\":null}\n");
  fake.expect("GET", "v0/refs/dev/tables/t", CatalogReply::ok(Json{{"name", "t"}}));
  r = run({"table", "get", "t"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Absent fields print like an empty list in table form: the heading and no rows.
  EXPECT_EQ(r.out, "NAME  REQUIRED  TYPE\n");
}

TEST_F(Tables, GetFailures) {
  seed();
  auto r = run({"table", "get", "sales.nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // No ref was given, yet the message names main. The text is the service's own, passed on
  // unchanged.
  EXPECT_EQ(r.err, kErr + "table \"sales.nope\" in ref \"main\" not found\n");

  // Forgets the request made above, so that the empty check after the loop proves the name is
  // refused before anything is sent.
  fake.clearRequests();
  for (auto args : std::vector<std::vector<std::string>>{{"table", "get"}, {"table", "get", ""}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kErr + "table name cannot be empty\n");
  }
  EXPECT_TRUE(fake.requests().empty());

  // A mistyped member is a decode error, not a crash.
  fake.expect("GET", "v0/refs/-/tables/t",
              CatalogReply::json(R"({"data":{"name":"t","fields":[{"id":"one"}]},"metadata":{}})"));
  r = run({"table", "get", "t"});
  EXPECT_EQ(r.status, 1);
  // The id is a string where a number belongs. Just the start and the end of the message are
  // compared, which leaves the wording about the target type open.
  EXPECT_THAT(r.err, ::testing::StartsWith(kErr + "could not decode upstream response.\nError text: \"json: cannot "
                                                  "unmarshal string into "));
  EXPECT_THAT(r.err, EndsWith("\"\nStatus code: 200\n"));
}

// ---------------------------------------------------------------------------
// table rm

TEST_F(Tables, RemoveDropsFromTheBranch) {
  seed();
  auto r = runDebug({"table", "rm", "sales.orders"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(debugLine(r.err, "Removing table"),
            expectedDebug("Removing table", attr("branch", "\"\"") + attr("table", "sales.orders") +
                                                attr("ifExists", "false") + attr("commitBody", "\"\"")));
  // The command was given no branch and sent "-", so the "main" in this message comes from the
  // answer.
  EXPECT_THAT(withoutDebug(r.err),
              EndsWith(kInf + "Table \"sales.orders\" removed successfully from branch \"main\"\n"));
  auto req = onlyRequest();
  EXPECT_EQ(req.method, "DELETE");
  EXPECT_EQ(req.path(), "v0/branches/-/tables/sales.orders");
  // The body is an empty object when no commit body is given, not an empty string as with `tag
  // rm`.
  EXPECT_EQ(req.body, "{}");
  // Looks into the fake's store directly, since a success message alone would not prove that the
  // table is gone.
  EXPECT_FALSE(stateful().store().getTable("main", "sales.orders"));

  // The returned table's full name, the commit body trimmed, the option's branch.
  fake.clearRequests();
  // The table is added to dev alone, so removing the bare name "logs" works only if the option's
  // branch is used.
  stateful().addTable("dev", "raw", "logs");
  r = runDebug({"table", "drop", "logs", "-b", " dev ", "--commit-body", " clean up ", "--if-exists"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A value with a blank in it is quoted in the log line, while the trimmed dev stays bare.
  EXPECT_EQ(debugLine(r.err, "Removing table"),
            expectedDebug("Removing table", attr("branch", "dev") + attr("table", "logs") + attr("ifExists", "true") +
                                                attr("commitBody", "\"clean up\"")));
  EXPECT_THAT(withoutDebug(r.err), EndsWith(kInf + "Table \"raw.logs\" removed successfully from branch \"dev\"\n"));
  req = onlyRequest();
  EXPECT_EQ(req.path(), "v0/branches/dev/tables/logs");
  EXPECT_EQ(req.body, R"({"commit_body":"clean up"})");
}

TEST_F(Tables, RemoveRefusals) {
  seed();
  profile("    active_branch: dev\n");
  // The same missing table gives a warning and status 0 with --if-exists, and an error and status
  // 1 without it. A missing branch stays an error even with --if-exists.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"table", "delete", "sales.gone", "--if-exists"},
       0,
       kWrn + "Table \"sales.gone\" does not exist in branch \"dev\"\n"},
      {{"table", "rm", "sales.gone"}, 1, kErr + "table \"sales.gone\" in ref \"dev\" not found\n"},
      {{"table", "rm", "sales.gone", "-b", "nope", "--if-exists"}, 1, kErr + "branch \"nope\" not found\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[2];
    EXPECT_EQ(r.err, c.err);
  }

  // With no branch anywhere the warning names the empty branch.
  profile("");
  auto r = run({"table", "rm", "sales.gone", "--if-exists"});
  EXPECT_EQ(r.status, 0);
  // A refusal brings no branch name to print, so the warning repeats the requested one, here
  // empty. A successful removal prints the branch the service named.
  EXPECT_EQ(r.err, kWrn + "Table \"sales.gone\" does not exist in branch \"\"\n");

  // Argument checks: the branch's "@" before the table name.
  fake.clearRequests();
  // The first case breaks both rules at once, an empty name and a branch with "@", so its message
  // shows which check runs first.
  struct Arg {
    std::vector<std::string> args;
    std::string err;
  } args[] = {
      {{"table", "rm", "", "--branch", "main@abc"},
       "--branch: branch name cannot contain references (@), provide branch name only"},
      {{"table", "rm", "--branch", "main"}, "table name is required"},
      {{"table", "rm", ""}, "table name is required"},
  };
  for (auto& a : args) {
    SCOPED_TRACE(::testing::PrintToString(a.args));
    r = run(a.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kErr + a.err + "\n");
  }
  EXPECT_TRUE(fake.requests().empty());
}

// ---------------------------------------------------------------------------
// table revert

TEST_F(Tables, RevertSendsReplaceAndPropertiesOnlyWhenGiven) {
  seed();
  auto r = runDebug({"table", "revert", "sales.orders", "--source-ref", "main", "--into-branch", "dev"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The log line lists every setting, even false and empty ones, while the request body below
  // leaves them out and is just {}.
  EXPECT_EQ(debugLine(r.err, "Reverting table"),
            expectedDebug("Reverting table", attr("table", "sales.orders") + attr("sourceRef", "main") +
                                                 attr("intoBranch", "dev") + attr("replace", "false") +
                                                 attr("commitBody", "\"\"") + attr("commitProperties", "map[]")));
  EXPECT_THAT(withoutDebug(r.err),
              EndsWith(kInf + "Table \"sales.orders\" reverted from \"main\" into branch \"dev\"\n"));
  auto req = onlyRequest();
  EXPECT_EQ(req.method, "POST");
  // Source ref, table and target branch all travel in the path; the body is left for the replace
  // flag and the commit details.
  EXPECT_EQ(req.path(), "v0/refs/main/tables/sales.orders/revert/dev");
  EXPECT_EQ(req.body, "{}");
  // dev had no tables after seed(), so finding the table here proves the copy. The next run relies
  // on it being there.
  EXPECT_TRUE(stateful().store().getTable("dev", "sales.orders"));

  // The table exists now: the service wants replace.
  r = run({"table", "revert", "sales.orders", "-s", "main", "-i", "dev"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kErr + "table \"sales.orders\" already exists in branch \"dev\"; use replace to overwrite it\n");

  // The runs below give no --into-branch and take the target from the active branch.
  profile("    active_branch: dev\n");
  fake.clearRequests();
  // A repeated key keeps its last value, so a=b=c is overwritten by a=z. "ticket=" is valid and
  // sends an empty value, and " undo " is trimmed.
  r = runDebug({"table", "revert", "sales.orders", "--source-ref", "main", "--replace", "--commit-body", " undo ",
                "--commit-property", "a=b=c", "--commit-property", "ticket=", "--commit-property", "a=z"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The properties are printed as a map sorted by key. The blank between the two entries makes the
  // log quote it, unlike the bare map[] of the first run.
  EXPECT_EQ(debugLine(r.err, "Reverting table"),
            expectedDebug("Reverting table", attr("table", "sales.orders") + attr("sourceRef", "main") +
                                                 attr("intoBranch", "dev") + attr("replace", "true") +
                                                 attr("commitBody", "undo") +
                                                 attr("commitProperties", "\"map[a:z ticket:]\"")));
  req = onlyRequest();
  EXPECT_EQ(req.path(), "v0/refs/main/tables/sales.orders/revert/dev");
  EXPECT_EQ(req.body, R"({"commit_body":"undo","commit_properties":{"a":"z","ticket":""},"replace":true})");
  auto log = stateful().store().listCommits("dev", {}, {});
  // Stops here on failure, since the next line dereferences the result. The commit made by the
  // revert is expected at the front of the list.
  ASSERT_TRUE(log);
  EXPECT_EQ(log->second.items.front().properties, (Query{{"a", "z"}, {"ticket", ""}}));

  // The value keeps everything after the first "=".
  fake.clearRequests();
  // The a=b=c above was overwritten and could not show how a value is split. Here k=b=c must
  // arrive as key k with the value b=c.
  r = run({"table", "revert", "sales.items", "--source-ref", "main", "--replace", "--commit-property", "k=b=c"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(onlyRequest().body, R"({"commit_properties":{"k":"b=c"},"replace":true})");
}

TEST_F(Tables, RevertArgumentChecksInOrder) {
  // The "@" in the active branch triggers the third case, which gives no -i. The message names
  // --into-branch although the value came from the profile.
  profile("    active_branch: main@abc\n");
  // Each case repairs the fault the one before it reported, which fixes the order of the checks:
  // table name, source ref, target branch, then properties. In the last case a=1 passes and the
  // blank property fails; the three blanks in the message are the one after the colon, the
  // property itself and the one before the bracket.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"table", "revert", "", "--source-ref", "", "--commit-property", "x"}, "table name is required"},
      {{"table", "revert", "t", "--source-ref", "", "--commit-property", "x"}, "source-ref is required"},
      {{"table", "revert", "t", "--source-ref", "main", "--commit-property", "x"},
       "--into-branch: branch name cannot contain references (@), provide branch name only"},
      {{"table", "revert", "t", "--source-ref", "main", "-i", "dev", "--commit-property", "x"},
       "invalid commit property format: x (expected key=value)"},
      {{"table", "revert", "t", "--source-ref", "main", "-i", "dev", "--commit-property", "a=1", "--commit-property",
        " "},
       "invalid commit property format:   (expected key=value)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kErr + c.err + "\n");
  }
  EXPECT_TRUE(fake.requests().empty());

  // No target branch anywhere: the URL builder refuses the empty segment.
  profile("");
  // `table rm` sends "-" when there is no branch, but revert has no such fallback for its target
  // and fails before a request is made.
  auto r = run({"table", "revert", "t", "--source-ref", "main"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kErr + "catalog URL error: invalid URL segment: empty string\n");
  EXPECT_TRUE(fake.requests().empty());

  // A source ref with a hash and a name with a slash travel as single segments.
  fake.expect("POST", "v0/refs/main@h1/tables/a%2Fb/revert/dev",
              CatalogReply::json(R"({"metadata":{},"ref":{"name":"dev","hash":"h2"}})"));
  // "/" is escaped to %2F while "@" stays as it is, so the hash remains part of the ref segment.
  // The answer holds no table, and the message uses the names as typed.
  r = run({"table", "revert", "a/b", "--source-ref", "main@h1", "--into-branch", "dev"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kInf + "Table \"a/b\" reverted from \"main@h1\" into branch \"dev\"\n");
}

}  // namespace
}  // namespace keldra::e2e
