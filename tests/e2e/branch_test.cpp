// Branch commands and the branch diff through the real binary against the
// fake catalog: requests sent, tables, log lines, JSON documents, errors,
// the stored active branch and the diff's concurrent fetches.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <regex>

#include "tests/e2e/catalog_fixture.h"
#include "tests/fakes/fake_otlp.h"

namespace keldra::e2e {
namespace {

using fakes::CatalogReply;
using fakes::CatalogRequest;
using fakes::CatalogScript;
using ::testing::HasSubstr;
using ::testing::Not;

// Ends inside the default profile, so a test can append a line indented by four spaces, such as an
// output or branch_prefix setting, and it becomes another key of that profile.
const std::string kConfig = "profiles:\n  default:\n    api_key: key-1\n    active_branch: alice.dev\n";

Json ref(const std::string& name, const std::string& hash) { return Json{{"name", name}, {"hash", hash}}; }

Json entry(const std::string& ns, const std::string& name, const std::string& kind = "TABLE") {
  return Json{{"name", name}, {"namespace", ns}, {"kind", kind}};
}

// Starts from an empty array and appends, so the result is an array for no items and for one item
// too, whatever the items are.
Json list(std::initializer_list<Json> items) {
  Json a = Json::array();
  for (const auto& i : items) a.push_back(i);
  return a;
}

// A reply whose metadata carries an error text (the service's way of saying
// a namespace filter found nothing).
CatalogReply withMetadataError(const Json& data, const std::string& error) {
  // The data travels beside the error text, so a case can send rows and an error in the same reply
  // and show which of the two the command heeds.
  Json env{{"data", data}, {"metadata", {{"error", error}, {"request_id", "r"}}}};
  return CatalogReply::json(env.dump());
}

// Pads to the aligner's column width (byte counts: the cells here are ASCII
// or escape sequences).
std::string pad(const std::string& cell, size_t width) { return cell + std::string(width - cell.size(), ' '); }

class Branches : public CatalogCommandTest {
 protected:
  // Each test starts with the active branch alice.dev in the default profile. A test that needs
  // other settings overwrites the file with m.config before its run.
  void SetUp() override {
    CatalogCommandTest::SetUp();
    m.config(kConfig);
  }

  // The list keeps growing over the runs of one test, so a test that looks at index 0 or at the
  // count after a later run calls fake.clearRequests() first.
  std::vector<CatalogRequest> requests() const { return fake.requests(); }
};

// ---------------------------------------------------------------- list

TEST_F(Branches, ListMarksTheActiveBranchWithZones) {
  // The zone is the part of the name before the first dot: bob.x.y gives bob, while main and dev
  // have no dot and give N/A. Only the active branch gets the star.
  auto refs = list({ref("main", "h1"), ref("alice.dev", "h2"), ref("dev", "h3"), ref("bob.x.y", "h4")});
  // With no options the command still sends a user filter of "~" and a page size of 500.
  fake.expect("GET", "v0/branches", Query{{"filter_by_user", "~"}, {"max_records", "500"}}, CatalogReply::ok(refs));
  auto r = run({"branch", "ls"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "  NAME       ZONE   HASH\n"
            "  main       N/A    h1\n"
            "* alice.dev  alice  h2\n"
            "  dev        N/A    h3\n"
            "  bob.x.y    bob    h4\n");
  EXPECT_EQ(r.err, "");
  auto req = requests().at(0);
  EXPECT_EQ(req.header("authorization"), "Bearer key-1");
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_EQ(req.body, "");

  // On a terminal the name cells are coloured and the aligner counts the escapes.
  fake.expect("GET", "v0/branches", CatalogReply::ok(list({ref("main", "h1"), ref("alice.dev", "h2")})));
  r = run({"branch", "list"}, {.tty = true});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string header = "  \x1b[37mNAME\x1b[0m", main_cell = "  \x1b[37mmain\x1b[0m",
                    active = "* \x1b[32malice.dev\x1b[0m";
  // The active cell is the longest: 2 + 5 + 9 + 4 = 20 bytes with its escapes, so w is 22. The
  // header and main cells are 15 bytes and get 7 spaces. No cell may be longer than w, because the
  // subtraction in pad is unsigned and would wrap.
  const size_t w = active.size() + 2;
  EXPECT_EQ(r.out,
            pad(header, w) + "ZONE   HASH\n" + pad(main_cell, w) + "N/A    h1\n" + pad(active, w) + "alice  h2\n");
}

TEST_F(Branches, ListWithoutActiveBranchMarksMain) {
  // Replaces the fixture's profile with one that has no active_branch key.
  m.config("profiles:\n  default:\n    api_key: key-1\n");
  // main comes second in the reply, so the star can't come from the row's position, and the
  // printed order must be the order of the reply.
  fake.expect("GET", "v0/branches", CatalogReply::ok(list({ref("dev", "h0"), ref("main", "h1")})));
  auto r = run({"branch", "ls"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "  NAME  ZONE  HASH\n  dev   N/A   h0\n* main  N/A   h1\n");
}

TEST_F(Branches, ListFiltersAndZones) {
  // Each case pairs the options with the exact query they must produce. --all-zones drops the user
  // filter, but a named user wins over it. Values lose only their outer spaces, so " dev x " is
  // sent as "dev x", and a name filter leaves the default user filter in place.
  struct Case {
    std::vector<std::string> args;
    Query query;
  } cases[] = {
      {{}, {{"filter_by_user", "~"}, {"max_records", "500"}}},
      {{"--all-zones"}, {{"max_records", "500"}}},
      {{"-u", " bob "}, {{"filter_by_user", "bob"}, {"max_records", "500"}}},
      {{"-a", "--user", "bob"}, {{"filter_by_user", "bob"}, {"max_records", "500"}}},
      {{"-n", " dev x ", "--limit", "7"}, {{"filter_by_name", "dev x"}, {"filter_by_user", "~"}, {"max_records", "7"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // An empty page is enough here, since the query is what the case checks. No branches is still
    // a success and prints the header alone.
    fake.expect("GET", "v0/branches", c.query, CatalogReply::ok(Json::array()));
    std::vector<std::string> args = {"branch", "ls"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "  NAME  ZONE  HASH\n");
  }
}

TEST_F(Branches, ListPagesUpToTheLimit) {
  // The limit counts down over the pages. The first request asks for 3 and gets 2, so the second
  // asks for the 1 that is left.
  fake.expect("GET", "v0/branches", Query{{"filter_by_user", "~"}, {"max_records", "3"}},
              CatalogReply::ok(list({ref("a.1", "1"), ref("a.2", "2")}), nullptr, "t1"));
  fake.expect("GET", "v0/branches", Query{{"filter_by_user", "~"}, {"max_records", "1"}, {"pagination_token", "t1"}},
              CatalogReply::ok(list({ref("a.3", "3"), ref("a.4", "4")}), nullptr, "t2"));
  // The second page brings two rows where one was asked for. a.4 must be cut off and the token t2
  // must not be followed, as the limit of 3 is reached.
  auto r = run({"branch", "ls", "--limit", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "  NAME  ZONE  HASH\n  a.1   a     1\n  a.2   a     2\n  a.3   a     3\n");

  // Without a limit: pages of 500 until the token is empty.
  fake.expect("GET", "v0/branches", Query{{"filter_by_user", "~"}, {"max_records", "500"}},
              CatalogReply::ok(list({ref("a.1", "1")}), nullptr, "p2"));
  fake.expect("GET", "v0/branches", Query{{"filter_by_user", "~"}, {"max_records", "500"}, {"pagination_token", "p2"}},
              CatalogReply::ok(list({ref("a.2", "2")})));
  // The page size stays 500 on the second request, because without a limit nothing is counted
  // down. The second reply carries no token, which ends the loop.
  r = run({"branch", "ls"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "  NAME  ZONE  HASH\n  a.1   a     1\n  a.2   a     2\n");
}

TEST_F(Branches, ListJsonDocument) {
  Json full = ref("alice.dev", "h<2>");
  // Known metadata fields are written in a fixed order even when they are zero or an empty array,
  // while "unknown" is dropped. main has no metadata in the reply, so its entry must leave the key
  // out altogether.
  full["metadata"] = Json{{"message", "m"},         {"committer", "c"},       {"authors", list({"a"})},
                          {"commit_time", "t"},     {"author_time", "u"},     {"parent_commit_hashes", Json::array()},
                          {"num_commits_ahead", 0}, {"num_total_commits", 3}, {"unknown", true}};
  fake.expect("GET", "v0/branches", CatalogReply::ok(list({ref("main", "h1"), full})));
  auto r = run({"--output", "json", "branch", "ls"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"({"data":[{"name":"main","hash":"h1"},{"name":"alice.dev","hash":"h\u003c2\u003e","metadata":{)"
                   R"("message":"m","committer":"c","authors":["a"],"commit_time":"t","author_time":"u",)"
                   R"("parent_commit_hashes":[],"num_commits_ahead":0,"num_total_commits":3}}]})"
                   "\n");
  EXPECT_EQ(r.err, "");

  // Nothing collected: null, even when the service sent an empty list; the
  // profile's output setting chooses JSON as well.
  m.config(kConfig + "    output: json\n");
  fake.expect("GET", "v0/branches", CatalogReply::ok(Json::array()));
  r = run({"branch", "ls"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"data\":null}\n");
}

// ---------------------------------------------------------------- tables of a branch

TEST_F(Branches, TablesOfABranch) {
  // With this prefix the name dev typed below is looked up as alice.dev, which is the path the
  // fake expects.
  m.config(kConfig + "    branch_prefix: alice\n");
  // The list command given a name applies the prefix; pages are fetched until the token is empty.
  fake.expect("GET", "v0/refs/alice.dev/tables", Query{{"max_records", "500"}},
              CatalogReply::ok(list({entry("raw", "events"), entry("", "loose", "VIEW")}), nullptr, "p2"));
  fake.expect("GET", "v0/refs/alice.dev/tables", Query{{"max_records", "500"}, {"pagination_token", "p2"}},
              CatalogReply::ok(list({entry("analytics", "daily_summary")})));
  auto r = run({"branch", "ls", "dev"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Rows keep the order of the pages, and a table without a namespace leaves its first cell blank.
  // The column widths come from both pages together: daily_summary, from the second page, sets the
  // width of NAME.
  EXPECT_EQ(r.out,
            "NAMESPACE  NAME           KIND\n"
            "raw        events         TABLE\n"
            "           loose          VIEW\n"
            "analytics  daily_summary  TABLE\n");

  // A name that already has the prefix is kept; JSON mode fetches, prints no table, writes the empty document.
  fake.expect("GET", "v0/refs/alice.dev/tables", Query{{"max_records", "500"}},
              CatalogReply::ok(list({entry("raw", "events")})));
  // The prefix must not be added twice: the path stays alice.dev and does not become
  // alice.alice.dev.
  r = run({"-o", "json", "branch", "ls", "alice.dev"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"data\":null}\n");

  // `branch get` applies no prefix and passes the namespace filter on unchanged.
  fake.expect("GET", "v0/refs/dev/tables", Query{{"filter_by_namespace", " raw"}, {"max_records", "500"}},
              CatalogReply::ok(list({entry("raw", "events")})));
  // The leading space of " raw" must reach the query, unlike the user and name filters of the
  // branch list, which are trimmed. The prefix alice is still configured here, yet the path is
  // plain dev.
  r = run({"branch", "get", "dev", "--namespace", " raw"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "NAMESPACE  NAME    KIND\nraw        events  TABLE\n");

  // JSON mode: `branch get` prints nothing at all.
  fake.expect("GET", "v0/refs/dev/tables", CatalogReply::ok(list({entry("raw", "events")})));
  r = run({"-o", "json", "branch", "get", "dev"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The fetch still has to succeed, but unlike `branch ls` with a name, no document is written,
  // not even an empty one.
  EXPECT_EQ(r.out, "");
}

TEST_F(Branches, TablesOfABranchFailures) {
  // A branch without tables is a failure with status 1, whereas an empty list of branches is a
  // success.
  fake.expect("GET", "v0/refs/dev/tables", CatalogReply::ok(Json::array()));
  auto r = run({"branch", "get", "dev"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kErr + "no tables in branch \"dev\"\n");

  fake.expect("GET", "v0/refs/gone/tables", CatalogReply::error(404, "BRANCH_NOT_FOUND", "Branch gone not found"));
  // In JSON mode the error goes to standard output as a document holding the service's message. No
  // prefix is configured here, so the name is sent as typed.
  r = run({"-o", "json", "branch", "ls", "gone"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\"error\":\"Branch gone not found\"}\n");

  // The name is checked before any request, so no reply is set up for this run.
  r = run({"branch", "get"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kErr + "branch name is required\n");
}

// ---------------------------------------------------------------- create, rm

TEST_F(Branches, Create) {
  // The source of the new branch is chosen in this order: a --from-ref that is not blank, trimmed
  // at both ends; then the profile's active branch; then "-" when there is neither.
  struct Case {
    std::string name;
    std::string config;
    std::vector<std::string> args;
    std::string body;
  } cases[] = {
      {"from the active branch",
       kConfig,
       {"branch", "create", "dev"},
       R"({"branch_name":"dev","from_ref":"alice.dev"})"},
      {"from a ref",
       kConfig,
       {"branch", "create", "dev", "--from-ref", " main@abc "},
       R"({"branch_name":"dev","from_ref":"main@abc"})"},
      {"blank from-ref falls back",
       kConfig,
       {"branch", "create", "dev", "--from-ref", "  "},
       R"({"branch_name":"dev","from_ref":"alice.dev"})"},
      {"no active branch",
       "profiles:\n  default:\n    api_key: key-1\n",
       {"branch", "create", "dev"},
       R"({"branch_name":"dev","from_ref":"-"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m.config(c.config);
    // Forgets the requests of the earlier cases, so the count of 1 and the index 0 below refer to
    // this case alone.
    fake.clearRequests();
    fake.expect("POST", "v0/branches", CatalogReply::ok(ref("dev", "h9")));
    auto r = run(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // Both lines are log lines on standard error; standard output stays empty. The second only
    // suggests a checkout, as creating a branch does not switch to it.
    EXPECT_EQ(r.err, kInf + "Created branch" + attr("branch", "dev") + "\n" + kInf +
                         "To make it the active branch, run: \"keldra checkout dev\"\n");
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0].body, c.body);
  }
}

TEST_F(Branches, CreateRefusals) {
  // The same refusal is used twice: with --if-not-exists it becomes a warning and status 0,
  // without it the service's message is shown and the status is 1.
  const auto exists = CatalogReply::error(409, "BRANCH_EXISTS", "Branch dev already exists");
  fake.expect("POST", "v0/branches", exists);
  auto r = run({"branch", "create", "dev", "--if-not-exists"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kWrn + "Branch already exists" + attr("branch", "dev") + "\n");

  fake.expect("POST", "v0/branches", exists);
  r = run({"branch", "create", "dev"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kErr + "Branch dev already exists\n");

  // Only that type is tolerated.
  fake.expect("POST", "v0/branches", CatalogReply::error(404, "REF_NOT_FOUND", "Ref nope not found"));
  // The failure here is about the source ref, not the new branch, so --if-not-exists must not hide
  // it.
  r = run({"branch", "create", "dev", "--if-not-exists", "--from-ref", "nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kErr + "Ref nope not found\n");

  // A name made of spaces counts as no name.
  r = run({"branch", "create", " "});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kErr + "branch name is required\n");
}

TEST_F(Branches, Remove) {
  // The reply has metadata but no data, and the command must accept that as a success.
  fake.expect("DELETE", "v0/branches/dev", CatalogReply::json(R"({"metadata":{}})"));
  auto r = run({"branch", "rm", "dev"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kInf + "Deleted branch" + attr("name", "dev") + "\n");
  EXPECT_EQ(requests().at(0).body, "");

  const auto missing = CatalogReply::error(404, "BRANCH_NOT_FOUND", "Branch dev not found");
  fake.expect("DELETE", "v0/branches/dev", missing);
  // `delete` is another spelling of `rm`. With --if-exists a BRANCH_NOT_FOUND answer becomes a
  // warning and the status stays 0.
  r = run({"branch", "delete", "dev", "--if-exists"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kWrn + "Branch does not exist" + attr("branch", "dev") + "\n");

  fake.expect("DELETE", "v0/branches/dev", missing);
  // The same answer without --if-exists is an error with the service's text.
  r = run({"branch", "rm", "dev"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kErr + "Branch dev not found\n");

  // The active branch is refused locally, whatever the options.
  fake.clearRequests();
  r = run({"branch", "rm", "alice.dev", "--if-exists"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kErr + "cannot delete active branch\n");
  r = run({"branch", "rm"});
  EXPECT_EQ(r.err, kErr + "branch name is required\n");
  // Covers both runs since clearRequests: neither the active branch nor a missing name may lead to
  // a call.
  EXPECT_TRUE(requests().empty());
}

// ---------------------------------------------------------------- checkout

TEST_F(Branches, CheckoutStoresTheActiveBranch) {
  // The second profile is there to show that saving the active branch of one profile keeps the
  // others and their keys.
  m.config("profiles:\n  default:\n    api_key: key-1\n    active_branch: alice.dev\n  other:\n    api_key: key-2\n");
  // Each odd character tests the path escaping: the slash must not split the segment, the percent
  // sign must itself be escaped, and the last letter is two bytes in UTF-8.
  const std::string odd = "a/b c%@é";
  // The expected path is written in escaped form: slash as %2F, space as %20, percent as %25, and
  // the last letter byte by byte as %C3%A9. The at sign stays as it is.
  fake.expect("GET", "/catalog/v0/refs/a%2Fb%20c%25@%C3%A9", CatalogReply::ok(ref(odd, "h1")));
  auto r = run({"branch", "checkout", odd});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kInf + "Switched to branch \"" + odd + "\" in profile \"default\"\n");
  std::string cfg = m.config();
  // The file gets the name as the user typed it, not its escaped form.
  EXPECT_THAT(cfg, HasSubstr("active_branch: " + odd));
  EXPECT_THAT(cfg, HasSubstr("other:"));
  EXPECT_THAT(cfg, HasSubstr("key-2"));
  // The file holds API keys, so after the rewrite only its owner may read or write it.
  EXPECT_EQ(m.home().mode(".keldra/config.yml"), 0600);

  // A missing branch ends with the service's message and leaves the file alone.
  fake.expect("GET", "v0/refs/nope", CatalogReply::error(404, "BRANCH_NOT_FOUND", "Branch nope not found"));
  r = run({"checkout", "nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kErr + "Branch nope not found\n");
  // The whole file is compared with the text read after the first checkout, so the active branch
  // is still the odd name.
  EXPECT_EQ(m.config(), cfg);

  r = run({"branch", "checkout"});
  EXPECT_EQ(r.err, kErr + "branch name is required\n");
}

TEST_F(Branches, CheckoutWithoutConfigFileCreatesOne) {
  // A second machine without a configuration file. It takes over the environment of m so that its
  // run reaches the same fake, whose first request is read below.
  Machine fresh;
  fresh.env = m.env;
  fake.expect("GET", "v0/refs/dev", CatalogReply::ok(ref("dev", "h1")));
  RunOptions opts;
  // The key is given only through the environment; there is no file it could come from.
  opts.env = {{"KELDRA_API_KEY", "env-key"}};
  auto r = fresh.run({"checkout", "dev"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fake.requests().at(0).header("authorization"), "Bearer env-key");
  std::string cfg = fresh.config();
  // The new file must contain a default profile with the branch, although no profile existed
  // before.
  EXPECT_THAT(cfg, HasSubstr("default:"));
  EXPECT_THAT(cfg, HasSubstr("active_branch: dev"));
  // A key that came only from the environment is not written to disk.
  EXPECT_THAT(cfg, Not(HasSubstr("env-key")));
  EXPECT_THAT(cfg, Not(HasSubstr("api_key")));
  EXPECT_EQ(fresh.home().mode(".keldra/config.yml"), 0600);
}

TEST_F(Branches, CheckoutKeepsTheStoredKey) {
  m.config("profiles:\n  default:\n    api_key: key-1\n");
  fake.expect("GET", "v0/refs/dev", CatalogReply::ok(ref("dev", "h1")));
  // The key on the command line differs from the stored one, which tells apart the key used for
  // the request and the key kept in the file.
  auto r = run({"--api-key", "one-off-key", "checkout", "dev"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fake.requests().at(0).header("authorization"), "Bearer one-off-key");
  EXPECT_THAT(m.config(), HasSubstr("api_key: key-1"));
  // Saving the branch rewrites the profile, and the key of this one run must not replace key-1
  // there.
  EXPECT_THAT(m.config(), Not(HasSubstr("one-off-key")));
  EXPECT_THAT(m.config(), HasSubstr("active_branch: dev"));
}

TEST_F(Branches, CheckoutFailedSaveKeepsThePreviousFile) {
  // A file-size limit of zero makes the configuration write fail even for
  // root; standard output and errors are a pipe, which the limit spares.
  fake.expect("GET", "v0/refs/dev", CatalogReply::ok(ref("dev", "h1")));
  // Taken before the failing run, to be compared with the file afterwards.
  const std::string cfg = m.config();
  // env -i clears the environment, so what the binary needs is passed by name. A write over the
  // limit raises SIGXFSZ, which would kill the process; the empty trap ignores it, exec keeps it
  // ignored, and the write fails with an error instead. The last argument becomes $0, the binary
  // to run, and exec makes its exit status the shell's. The paths stand in single quotes, so they
  // must not contain one.
  std::string cmd = "env -i HOME='" + m.home().path() + "' PATH=/usr/bin:/bin KELDRA_CATALOG_ENDPOINT='" +
                    fake.baseURL() + "' OTEL_SDK_DISABLED=true sh -c 'trap \"\" XFSZ; ulimit -f 0; exec \"$0\" " +
                    "branch checkout dev' '" + keldraBin() + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The pipe is read to its end first, so the child can't block on a full pipe. pclose returns a
  // wait status, from which the exit code has to be extracted.
  int st = pclose(p);
  EXPECT_EQ(WEXITSTATUS(st), 1);
  // This output came through popen and not through run(), so the log times are masked here before
  // the comparison.
  EXPECT_EQ(maskLogTimes(out), kErr + "write " + m.home().path() + "/.keldra/config.yml: File too large\n");
  // A failed save must leave the old content whole, neither cut short nor emptied.
  EXPECT_EQ(m.config(), cfg);
}

TEST_F(Branches, CheckoutShortcutCreates) {
  // The shortcut makes two calls, one to create the branch and one to look it up as an ordinary
  // checkout does, so both need a reply.
  fake.expect("POST", "v0/branches", CatalogReply::ok(ref("feat", "h1")));
  fake.expect("GET", "v0/refs/feat", CatalogReply::ok(ref("feat", "h1")));
  auto r = run({"--verbose", "checkout", "-b", "feat", "--from-ref", "main"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Outside the command frame: no span, so the request lines show no trace id.
  EXPECT_THAT(r.err, HasSubstr("TIME DBG Creating and checking out branch" + attr("profile", "default") +
                               attr("branch", "feat") + attr("fromRef", "main") + "\n"));
  EXPECT_THAT(r.err, HasSubstr("TIME DBG Catalog service HTTP request" + attr("traceID", "\"not set\"")));
  EXPECT_THAT(r.err, HasSubstr(kInf + "Created branch" + attr("branch", "feat") + "\n"));
  EXPECT_THAT(r.err, ::testing::EndsWith(kInf + "Switched to branch \"feat\" in profile \"default\"\n"));
  auto reqs = requests();
  // The order matters: the branch has to be created before it can be looked up and stored as
  // active.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, R"({"branch_name":"feat","from_ref":"main"})");
  EXPECT_EQ(reqs[1].path(), "v0/refs/feat");
  EXPECT_THAT(m.config(), HasSubstr("active_branch: feat"));

  // An empty --from-ref means the active branch; "already exists" is not tolerated here.
  fake.clearRequests();
  fake.expect("POST", "v0/branches", CatalogReply::error(409, "BRANCH_EXISTS", "Branch feat2 already exists"));
  r = run({"checkout", "-b", "feat2", "--from-ref", ""});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kErr + "Branch feat2 already exists\n");
  // The source is feat, not the fixture's alice.dev, because the first run of this test made feat
  // the active branch.
  EXPECT_EQ(requests().at(0).body, R"({"branch_name":"feat2","from_ref":"feat"})");

  // An empty name is refused in the short and the long spelling with the same message, and
  // --from-ref is refused when no branch is being created.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } refusals[] = {
      {{"checkout", "-b", ""}, "branch name is required when using -b flag"},
      {{"checkout", "--branch="}, "branch name is required when using -b flag"},
      {{"checkout", "dev", "--from-ref", "main"},
       "argument --from-ref can only be used with --branch as a shortcut to create a new branch from a ref"},
  };
  fake.clearRequests();
  for (const auto& c : refusals) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kErr + c.err + "\n");
  }
  // All the refusals must happen before any call to the service.
  EXPECT_TRUE(requests().empty());
}

// ---------------------------------------------------------------- merge, rename

TEST_F(Branches, Merge) {
  // The branch named on the command line is the source and comes first in the path; the active
  // branch is the target.
  fake.expect("POST", "v0/refs/dev/merge/alice.dev", CatalogReply::json(R"({"metadata":{}})"));
  auto r = run({"branch", "merge", "dev", "--commit-message", "  ship it  "});
  ASSERT_EQ(r.status, 0) << r.err;
  // The result goes to standard output, unlike the messages of create, rm and rename, which are
  // log lines on standard error.
  EXPECT_EQ(r.out, "Merged branch \"dev\" into \"alice.dev\"\n");
  // The spaces around the message are trimmed, those inside it stay.
  EXPECT_EQ(requests().at(0).body, R"({"commit_message":"ship it"})");

  fake.clearRequests();
  fake.expect("POST", "v0/refs/dev/merge/alice.dev", CatalogReply::error(409, "MERGE_CONFLICT", "conflict on ns.t"));
  r = run({"branch", "merge", "dev"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kErr + "conflict on ns.t\n");
  // Without a message the body is an empty object, not an empty body and not a blank
  // commit_message.
  EXPECT_EQ(requests().at(0).body, "{}");

  r = run({"branch", "merge"});
  EXPECT_EQ(r.err, kErr + "branch name to merge in is required\n");

  // With no active branch there is no target. Merge does not fall back to main as the branch list
  // does; the empty name is refused while the URL is built.
  m.config("profiles:\n  default:\n    api_key: key-1\n");
  r = run({"branch", "merge", "dev"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kErr + "catalog URL error: invalid URL segment: empty string\n");
}

TEST_F(Branches, Rename) {
  fake.expect("PATCH", "v0/branches/dev", CatalogReply::ok(ref("dev2", "h7")));
  // Kept to show that renaming a branch other than the active one does not touch the file.
  const std::string cfg = m.config();
  auto r = run({"branch", "rename", "dev", "dev2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            kInf + "Renamed branch" + attr("branch", "dev") + attr("newBranch", "dev2") + attr("hash", "h7") + "\n");
  // The old name is in the path only; the body carries just the new one.
  EXPECT_EQ(requests().at(0).body, R"({"branch_name":"dev2"})");
  EXPECT_EQ(m.config(), cfg);

  // Renaming the active branch moves the profile along; an answer without the ref shows an empty hash.
  fake.expect("PATCH", "v0/branches/alice.dev", CatalogReply::json(R"({"metadata":{}})"));
  r = run({"branch", "rename", "alice.dev", "alice.main"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Two log lines are expected in this order: the rename itself, then the change to the profile.
  // The hash is shown as a quoted empty string because the reply had no data.
  EXPECT_EQ(r.err, kInf + "Renamed branch" + attr("branch", "alice.dev") + attr("newBranch", "alice.main") +
                       attr("hash", "\"\"") + "\n" + kInf + "Updated active branch in profile" +
                       attr("profile", "default") + attr("newActiveBranch", "alice.main") + "\n");
  EXPECT_THAT(m.config(), HasSubstr("active_branch: alice.main"));

  // The old name is checked before the new one, so no arguments at all gives the message about the
  // old name.
  r = run({"branch", "rename"});
  EXPECT_EQ(r.err, kErr + "old branch name is required\n");
  r = run({"branch", "rename", "x"});
  EXPECT_EQ(r.err, kErr + "new branch name is required\n");
}

// ---------------------------------------------------------------- frame

TEST_F(Branches, DebugLinesShareTheCommandTrace) {
  fake.expect("GET", "v0/branches", CatalogReply::ok(Json::array()));
  auto r = run({"--verbose", "branch", "ls"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch mt;
  // The pattern starts at the first byte of the output, so the command's own line must come before
  // the request lines. It captures the trace id of 32 hex digits. The branch attribute is empty
  // because `branch ls` was given no name.
  ASSERT_TRUE(std::regex_search(r.err, mt,
                                std::regex("^TIME DBG Get branches \x1b\\[2mtraceID=\x1b\\[0m([0-9a-f]{32}) "
                                           "\x1b\\[2mprofile=\x1b\\[0mdefault \x1b\\[2mbranch=\x1b\\[0m\"\"\n")))
      << r.err;
  // The match refers to the characters of r.err, which the next run replaces, so the id is copied
  // into a string here.
  const std::string tid = mt[1];
  // Request and response lines must follow each other directly and carry the id captured from the
  // command's line, which ties the three together.
  EXPECT_THAT(r.err, HasSubstr("\nTIME DBG Catalog service HTTP request" + attr("traceID", tid) +
                               attr("request_method", "GET") + attr("request_url", fake.baseURL() + "/v0/branches") +
                               attr("request_params", "\"map[filter_by_user:~ max_records:500]\"") +
                               "\nTIME DBG Catalog service HTTP response" + attr("traceID", tid) +
                               attr("response_status", "200") + "\n"));

  // In JSON mode the command's own debug line is silent, but the request
  // lines come from the logger itself and still show.
  fake.expect("GET", "v0/branches", CatalogReply::ok(Json::array()));
  r = run({"--verbose", "-o", "json", "branch", "ls"});
  ASSERT_EQ(r.status, 0) << r.err;
  // StartsWith shows that nothing is logged ahead of the request line, so the command's own line
  // is gone and not merely moved.
  EXPECT_THAT(r.err, ::testing::StartsWith("TIME DBG Catalog service HTTP request"));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Get branches")));
  EXPECT_EQ(r.out, "{\"data\":null}\n");
}

TEST_F(Branches, RequestsAreTracedAndCarryTraceContext) {
  // A local collector that receives the spans the binary exports. The options of the run turn
  // tracing on and point the exporter at it.
  fakes::FakeOtlp otlp;
  fake.expect("GET", "v0/refs/dev", CatalogReply::ok(ref("dev", "h1"), nullptr));
  auto r = run({"branch", "checkout", "dev"}, {.env = {{"OTEL_SDK_DISABLED", "false"},
                                                       {"OTEL_EXPORTER_OTLP_ENDPOINT", otlp.httpEndpoint()},
                                                       {"OTEL_EXPORTER_OTLP_PROTOCOL", "http/protobuf"}}});
  ASSERT_EQ(r.status, 0) << r.err;
  // Waits up to 10 seconds for the two spans, one for the command and one for its single request.
  auto spans = otlp.waitForSpans(2, 10s);
  ASSERT_EQ(spans.size(), 2u);
  const fakes::OtlpSpan *cmd = nullptr, *http = nullptr;
  // The span named after the command goes to cmd and any other to http. If both had the same kind
  // of name, one pointer would stay null and the check below would fail. The pointers refer to
  // elements of spans, so that vector must stay unchanged while they are used.
  for (const auto& s : spans) (s.name == "cmdBranchCheckout" ? cmd : http) = &s;
  ASSERT_TRUE(cmd && http);
  EXPECT_EQ(http->name, "HTTP GET");
  EXPECT_EQ(http->kind, 3);  // client
  EXPECT_EQ(http->trace_id, cmd->trace_id);
  // The request is a child of the command's span, not a trace of its own.
  EXPECT_EQ(http->parent_span_id, cmd->span_id);
  EXPECT_EQ(http->attributes.at("http.response.status_code"), "200");
  // The header follows the W3C form: version 00, trace id, span id, flags 01 for sampled. The span
  // id must be that of the request, so that the service's own spans would hang below it.
  EXPECT_EQ(requests().at(0).header("traceparent"), "00-" + http->trace_id + "-" + http->span_id + "-01");
}

TEST_F(Branches, UndecodableAnswers) {
  // The start of each message below; after it come the error text in quotes and the HTTP status.
  const std::string pre = "could not decode upstream response.\nError text: ";
  // The cases cover bodies that are not JSON, are cut off, or have a field of the wrong type.
  // "null" and "{}" parse but lack the envelope, so the body itself is quoted as the error. In the
  // last case the odd byte in the key is passed over and only the trailing x is reported.
  struct Case {
    int status;
    std::string body;
    std::string err;
  } cases[] = {
      {502, "<html><body>502 Bad Gateway</body></html>",
       pre + "\"invalid character '<' looking for beginning of value\"\nStatus code: 502"},
      {200, "", pre + "\"unexpected end of JSON input\"\nStatus code: 200"},
      {200, R"({"data":{"name":"dev")", pre + "\"unexpected end of JSON input\"\nStatus code: 200"},
      {200, "null", pre + "\"null\"\nStatus code: 200"},
      {200, "{}", pre + "\"{}\"\nStatus code: 200"},
      {200, R"({"data":"dev","metadata":{}})",
       pre + "\"json: cannot unmarshal string into Go struct field APIGetBranchResponse.data of type cli.APIRef\"\n"
             "Status code: 200"},
      {500, R"({"data":{},"metadata":[]})",
       pre + "\"json: cannot unmarshal array into Go struct field APIGetBranchResponse.metadata of type "
             "cli.APIResponseMetadata\"\nStatus code: 500"},
      {200, "{\"\xff\":1}x", pre + "\"invalid character 'x' after top-level value\"\nStatus code: 200"},
  };
  // No case may change the stored branch, since none gave a usable answer.
  const std::string cfg = m.config();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake.expect("GET", "v0/refs/dev", CatalogReply::json(c.body, c.status));
    auto r = run({"branch", "checkout", "dev"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kErr + c.err + "\n");
  }
  EXPECT_EQ(m.config(), cfg);

  // A well-formed envelope is a success whatever the status.
  fake.expect("GET", "v0/refs/dev", CatalogReply::json(R"({"data":{"name":"dev"},"metadata":{}})", 500));
  // The status 500 is ignored because both data and metadata decode, so the checkout goes through.
  auto r = run({"branch", "checkout", "dev"});
  EXPECT_EQ(r.status, 0) << r.err;
}

// ---------------------------------------------------------------- diff

class Diff : public Branches {
 protected:
  // Holds the reply back until both sides' first requests have arrived, so
  // a test passes only when the two fetches overlap.
  CatalogReply held(CatalogReply reply) {
    // The wait ends when two requests have arrived, or after 10 seconds without counting. If the
    // sides were fetched one after the other, the second request would not come while the first is
    // held, and overlapped would stay too low.
    reply.before = [this] {
      if (fake.waitForRequests(2, 10s)) ++overlapped;
    };
    return reply;
  }
  // Atomic because the replies to the two sides may be prepared at the same time.
  std::atomic<int> overlapped{0};
};

TEST_F(Diff, PrintsTablesFoundOnOneSide) {
  fake.expect("GET", "v0/refs/main/tables", Query{{"max_records", "500"}},
              held(CatalogReply::ok(
                  list({entry("ns", "t"), entry("ns", "old"), entry("", "loose", "VIEW"), entry("ns", "old")}))));
  fake.expect("GET", "v0/refs/alice.dev/tables", Query{{"max_records", "500"}},
              held(CatalogReply::ok(list({entry("ns", "new"), entry("ns", "t"), entry("", "loose", "VIEW")}))));
  auto r = run({"branch", "diff", "main"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Both replies were held and both saw two requests, so neither fetch waited for the other.
  EXPECT_EQ(overlapped, 2);
  // Additions come before removals. ns.t and the view are on both sides and are left out. ns.old
  // appears twice in the reply for main and is printed twice, so duplicates are not merged.
  EXPECT_EQ(r.out, "diff --keldra a/main b/alice.dev\n+TABLE ns.new\n-TABLE ns.old\n-TABLE ns.old\n");

  fake.expect("GET", "v0/refs/x/tables", Query{{"filter_by_namespace", "ns"}, {"max_records", "500"}},
              CatalogReply::ok(list({entry("ns", "a")})));
  fake.expect("GET", "v0/refs/y/tables", Query{{"filter_by_namespace", "ns"}, {"max_records", "500"}},
              CatalogReply::ok(list({entry("ns", "b")})));
  // Two names replace the default for side b, and the namespace filter goes to both sides. On a
  // terminal the reset code of each table line comes after its newline, as the expected text
  // shows.
  r = run({"branch", "diff", "x", "y", "-n", "ns"}, {.tty = true});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "\x1b[37;1mdiff --keldra a/x b/y\x1b[0;22m\n"
            "\x1b[32m+TABLE ns.b\n\x1b[0m"
            "\x1b[31m-TABLE ns.a\n\x1b[0m");

  // JSON mode fetches and checks, and prints nothing.
  fake.expect("GET", "v0/refs/x/tables", CatalogReply::ok(list({entry("ns", "a")})));
  fake.expect("GET", "v0/refs/y/tables", CatalogReply::ok(list({entry("ns", "b")})));
  r = run({"-o", "json", "branch", "diff", "x", "y"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(Diff, SidesDefaultAndMustDiffer) {
  // Without an active branch both sides default to main, so a diff without names compares main
  // with itself and is refused.
  m.config("profiles:\n  default:\n    api_key: key-1\n");
  auto r = run({"branch", "diff"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kErr + "can not compare branch \"main\" with itself\n");
  r = run({"branch", "diff", "dev", "dev"});
  EXPECT_EQ(r.err, kErr + "can not compare branch \"dev\" with itself\n");
  // Equal sides are refused before anything is fetched.
  EXPECT_TRUE(requests().empty());

  // Only side a given: side b is the active branch, else main.
  fake.expect("GET", "v0/refs/dev/tables", CatalogReply::ok(list({entry("ns", "t")})));
  fake.expect("GET", "v0/refs/main/tables", CatalogReply::ok(list({entry("ns", "t")})));
  r = run({"--debug", "branch", "diff", "dev"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Sides with the same tables are a success, and only the heading is printed.
  EXPECT_EQ(r.out, "diff --keldra a/dev b/main\n");
  EXPECT_THAT(r.err, HasSubstr(attr("profile", "default") + attr("branch1", "dev") + attr("branch2", "main") +
                               attr("namespace", "\"\"") + "\n"));
}

TEST_F(Diff, FailingSideEndsAtOnceWhileTheOtherHangs) {
  CatalogReply hang = CatalogReply::json("");
  hang.hang = true;
  CatalogScript hanging;
  hanging.method = "GET";
  hanging.path = "v0/refs/alice.dev/tables";
  hanging.reply = hang;
  // The script stays in force for the rest of the test, so it also answers the second run below.
  hanging.times = 0;  // any number of requests
  fake.expect(hanging);
  fake.expect("GET", "v0/refs/gone/tables",
              held(CatalogReply::error(404, "BRANCH_NOT_FOUND", "Branch gone not found")));
  // Side b defaults to alice.dev, the side that never answers. The 404 for gone is held until both
  // requests are in, so the failure comes while the other fetch is pending.
  auto r = run({"branch", "diff", "gone"});
  EXPECT_EQ(r.status, 1);
  // Only the reply for gone was wrapped in held, so the count is 1 here and not 2.
  EXPECT_EQ(overlapped, 1);
  // The service's own text for the 404 is not shown; the diff reports one general message for a
  // failed or timed-out fetch.
  EXPECT_EQ(r.err, kErr + "timeout or error getting branch info\n");
  // The abandoned request was aborted, not waited for.
  EXPECT_TRUE(fake.waitForDisconnects(1, 10s));

  // The client time limit ends the wait the same way.
  hanging.path = "v0/refs/main/tables";
  fake.expect(hanging);
  // Now both sides hang, main by the new script and alice.dev by the first, so only the time limit
  // can end the run.
  r = run({"--client-timeout", "1", "branch", "diff", "main"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kErr + "timeout or error getting branch info\n");
}

TEST_F(Diff, MetadataErrorsAndEmptySides) {
  // Differs in wording and letter case from the "namespace not found" used below; both must be
  // taken as a missing namespace.
  const std::string missing = "Namespace raw Not Found in ref";
  // A namespace missing on one side is only a warning, and that side counts as having no tables,
  // so t1 and t2 show up as removed. Missing on both sides it is an error after the two warnings.
  // Any other metadata error ends the diff, even when the reply also carries rows.
  struct Case {
    std::string name;
    CatalogReply a, b;
    int status;
    std::string out, err;
  } cases[] = {
      {"namespace missing on side b", CatalogReply::ok(list({entry("raw", "t1"), entry("raw", "t2")})),
       withMetadataError(Json::array(), missing), 0, "diff --keldra a/main b/alice.dev\n-TABLE raw.t1\n-TABLE raw.t2\n",
       kWrn + "error in branch diff: " + missing + "\n"},
      {"namespace missing on both sides", withMetadataError(nullptr, missing),
       withMetadataError(Json::array(), "namespace not found"), 1, "",
       kWrn + "error in branch diff: " + missing + "\n" + kWrn + "error in branch diff: namespace not found\n" + kErr +
           "error in branch diff: namespace \"raw\" not found in branch \"main\" and \"alice.dev\"\n"},
      {"another metadata error", CatalogReply::ok(list({entry("raw", "t1")})),
       withMetadataError(list({entry("raw", "t1")}), "index out of date"), 1, "",
       kErr + "error in branch diff \"alice.dev\": index out of date\n"},
      {"side a empty", CatalogReply::ok(Json::array()), CatalogReply::ok(list({entry("raw", "t1")})), 1, "",
       kErr + "error getting branch data for \"main\"\n"},
      {"side b empty", CatalogReply::ok(list({entry("raw", "t1")})), CatalogReply::ok(nullptr), 1, "",
       kErr + "error getting branch data for \"alice.dev\"\n"},
  };
  // The last two cases have a side that is empty without a metadata error. This is a failure
  // naming that side, whether the data is an empty array or null.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.expect("GET", "v0/refs/main/tables", c.a);
    fake.expect("GET", "v0/refs/alice.dev/tables", c.b);
    auto r = run({"branch", "diff", "main", "-n", "raw"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    // The whole text is compared, so in the case with two warnings the one for side a must come
    // first, although the sides are fetched at the same time.
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(Diff, SidesCollectEveryPage) {
  fake.expect("GET", "v0/refs/main/tables", Query{{"max_records", "500"}},
              CatalogReply::ok(list({entry("ns", "a1")}), nullptr, "next"));
  fake.expect("GET", "v0/refs/main/tables", Query{{"max_records", "500"}, {"pagination_token", "next"}},
              CatalogReply::ok(list({entry("ns", "a2")})));
  fake.expect("GET", "v0/refs/alice.dev/tables", CatalogReply::ok(list({entry("ns", "a2")})));
  // ns.a2 is on the second page of main. Were only the first page read, the diff would wrongly add
  // +TABLE ns.a2; with both pages only ns.a1 differs.
  auto r = run({"branch", "diff", "main"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "diff --keldra a/main b/alice.dev\n-TABLE ns.a1\n");
}

}  // namespace
}  // namespace keldra::e2e
