#include "tests/fakes/fake_catalog.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "lib/http/http.h"

namespace {

using fakes::CatalogReply;
using fakes::CatalogScript;
using fakes::FakeCatalog;
using lib::Context;
using nlohmann::json;
using namespace std::chrono_literals;
namespace http = lib::http;

// Drops the client's kept-alive connections so the fake stops at once.
struct FakeWithClient {
  FakeCatalog fake;
  ~FakeWithClient() { http::closeIdleConnections(); }
};

lib::Result<http::Response> call(const FakeCatalog& fake, std::string method, std::string path,
                                 std::optional<std::string> body = std::nullopt,
                                 const Context& ctx = Context::background()) {
  http::Request req{std::move(method),
                    fake.baseURL() + path,
                    {{"Content-Type", "application/json"}, {"Authorization", "Bearer key-1"}},
                    std::move(body)};
  return http::send(ctx, req);
}

TEST(FakeCatalogScripts, MatchByMethodPathAndQuery) {
  struct Case {
    std::string name;
    CatalogScript script;
    std::string method, path;
    bool matched;
  };
  auto script = [](std::string m, std::string p, std::optional<std::map<std::string, std::string>> q = {}) {
    CatalogScript s;
    s.method = std::move(m);
    s.path = std::move(p);
    s.query = std::move(q);
    s.reply = CatalogReply::json(R"({"metadata":{}})");
    return s;
  };
  const Case cases[] = {
      {"decoded path", script("GET", "v0/refs/a/b"), "GET", "/v0/refs/a%2Fb", true},
      {"raw path", script("GET", "v0/refs/a%2Fb"), "GET", "/v0/refs/a%2Fb", true},
      {"whole raw path", script("GET", "/catalog/v0/refs/a%2Fb"), "GET", "/v0/refs/a%2Fb", true},
      {"any method", script("", "v0/tags"), "DELETE", "/v0/tags", true},
      {"method differs", script("POST", "v0/tags"), "GET", "/v0/tags", false},
      {"path differs", script("GET", "v0/tags"), "GET", "/v0/tags/x", false},
      {"query equal", script("GET", "v0/branches", {{{"filter_by_user", "~"}, {"max_records", "500"}}}), "GET",
       "/v0/branches?max_records=500&filter_by_user=%7E", true},
      {"query differs", script("GET", "v0/branches", {{{"max_records", "500"}}}), "GET",
       "/v0/branches?max_records=500&filter_by_user=%7E", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWithClient f;
    f.fake.expect(c.script);
    auto resp = call(f.fake, c.method, c.path);
    ASSERT_TRUE(resp.has_value()) << resp.error().text();
    EXPECT_EQ(resp->status, c.matched ? 200 : 599);
    EXPECT_EQ(f.fake.unusedScripts().empty(), c.matched);
    EXPECT_EQ(f.fake.unexpectedRequests().size(), c.matched ? 0u : 1u);
  }
}

TEST(FakeCatalogScripts, RecordsRequestsAndReportsLeftovers) {
  FakeWithClient f;
  auto& fake = f.fake;
  CatalogScript twice;
  twice.method = "POST";
  twice.path = "v0/branches";
  twice.reply = CatalogReply::error(409, "BRANCH_EXISTS", "branch exists");
  twice.times = 2;
  fake.expect(twice);
  fake.expect("GET", "v0/refs/x y/tables", CatalogReply::ok(json::array(), json{{"name", "x y"}, {"hash", "h"}}));
  fake.expect("DELETE", "v0/tags/t", CatalogReply::json("{}"));

  auto resp = call(fake, "POST", "/v0/branches", R"({"branch_name":"b"})");
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->status, 409);
  EXPECT_EQ(json::parse(resp->body)["error"]["type"], "BRANCH_EXISTS");
  resp = call(fake, "GET", "/v0/refs/x%20y/tables?filter_by_namespace=a+b&max_records=500");
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(json::parse(resp->body)["ref"]["name"], "x y");
  resp = call(fake, "GET", "/v0/jobs/j/snapshot");
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->status, 599);
  EXPECT_EQ(resp->body, "fake catalog: no script for GET /catalog/v0/jobs/j/snapshot");

  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, R"({"branch_name":"b"})");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer key-1");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[1].raw_path, "/catalog/v0/refs/x%20y/tables");
  EXPECT_EQ(reqs[1].base, "catalog");
  EXPECT_EQ(reqs[1].segments, (std::vector<std::string>{"v0", "refs", "x y", "tables"}));
  EXPECT_EQ(reqs[1].raw_query, "filter_by_namespace=a+b&max_records=500");
  EXPECT_EQ(reqs[1].query,
            (std::map<std::string, std::string>{{"filter_by_namespace", "a b"}, {"max_records", "500"}}));
  EXPECT_FALSE(reqs[1].unexpected);
  EXPECT_TRUE(reqs[2].unexpected);

  EXPECT_EQ(fake.unusedScripts(),
            (std::vector<std::string>{"POST v0/branches (1 of 2 left)", "DELETE v0/tags/t (1 of 1 left)"}));
  EXPECT_EQ(fake.check(),
            "unexpected request: GET /catalog/v0/jobs/j/snapshot\n"
            "unused script: POST v0/branches (1 of 2 left)\n"
            "unused script: DELETE v0/tags/t (1 of 1 left)\n");
}

TEST(FakeCatalogScripts, HangingReplyEndsWhenTheClientGoesAway) {
  FakeWithClient f;
  auto& fake = f.fake;
  CatalogReply hang;
  hang.hang = true;
  fake.expect("GET", "v0/branches", hang);
  CatalogReply slow = CatalogReply::json(R"({"metadata":{}})");
  slow.delay = 30s;
  fake.expect("GET", "v0/tags", slow);

  auto ctx = Context::background().withCancel();
  auto pending = std::async(std::launch::async, [&] { return call(fake, "GET", "/v0/branches", {}, ctx); });
  ASSERT_TRUE(fake.waitForRequests(1, 20s));
  ctx.cancel();
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto resp = pending.get();
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(Context::isCanceled(resp.error()));
  EXPECT_TRUE(fake.waitForDisconnects(1, 20s));

  // A delayed reply outlasts a short deadline; stopping the fake cuts the delay short.
  resp = call(fake, "GET", "/v0/tags", {}, Context::background().withTimeout(100ms));
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(Context::isDeadlineExceeded(resp.error()));
  http::closeIdleConnections();
  fake.stop();
}

class FakeCatalogState : public ::testing::Test {
 protected:
  void SetUp() override { fake.setStateful(); }
  void TearDown() override { http::closeIdleConnections(); }

  // The decoded envelope of a request that must reach the fake.
  json api(const std::string& method, const std::string& path, std::optional<std::string> body = std::nullopt,
           int want_status = 200) {
    auto resp = call(fake, method, path, std::move(body));
    EXPECT_TRUE(resp.has_value()) << resp.error().text();
    if (!resp) return nullptr;
    EXPECT_EQ(resp->status, want_status) << method << " " << path << ": " << resp->body;
    json j = json::parse(resp->body);
    EXPECT_EQ(j["metadata"]["username"], "alice");
    EXPECT_TRUE(j["metadata"].contains("request_id"));
    return j;
  }

  FakeCatalog fake;
};

TEST_F(FakeCatalogState, BranchLifecycleAndErrors) {
  auto& st = fake.state();
  st.addTable("main", "sales", "orders", {{1, "id", true, "long"}, {2, "note", false, "string"}});
  auto main_hash = st.get_ref("main")->hash;

  json created = api("POST", "/v0/branches", R"({"from_ref":"-","branch_name":"alice.dev"})");
  EXPECT_EQ(created["data"]["name"], "alice.dev");
  EXPECT_EQ(created["data"]["hash"], main_hash);
  EXPECT_EQ(created["ref"]["name"], "main");

  struct ErrorCase {
    std::string method, path;
    std::optional<std::string> body;
    int status;
    std::string type, message;
  };
  const ErrorCase errors[] = {
      {"POST", "/v0/branches", R"({"from_ref":"main","branch_name":"alice.dev"})", 409, "BRANCH_EXISTS",
       "branch \"alice.dev\" already exists"},
      {"DELETE", "/v0/branches/nope", std::nullopt, 404, "BRANCH_NOT_FOUND", "branch \"nope\" not found"},
      {"GET", "/v0/refs/nope", std::nullopt, 404, "BRANCH_NOT_FOUND", "branch \"nope\" not found"},
      {"DELETE", "/v0/tags/nope", std::nullopt, 404, "TAG_NOT_FOUND", "tag \"nope\" not found"},
      {"POST", "/v0/branches/-/namespaces", R"({"namespace_name":"sales"})", 409, "NAMESPACE_EXISTS",
       "namespace \"sales\" in branch \"main\" already exists"},
      {"DELETE", "/v0/branches/-/namespaces/none", "{}", 404, "NAMESPACE_NOT_FOUND",
       "namespace \"none\" in branch \"main\" not found"},
      {"GET", "/v0/refs/-/tables/sales.none", std::nullopt, 404, "TABLE_NOT_FOUND",
       "table \"sales.none\" in ref \"main\" not found"},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.method + " " + e.path);
    json j = api(e.method, e.path, e.body, e.status);
    EXPECT_EQ(j["error"], (json{{"code", e.status}, {"type", e.type}, {"message", e.message}}));
    EXPECT_FALSE(j.contains("data"));
  }

  json got = api("GET", "/v0/refs/-/tables/sales.orders");
  EXPECT_EQ(got["data"]["fields"][0], (json{{"id", 1}, {"name", "id"}, {"required", true}, {"type", "long"}}));
  EXPECT_EQ(got["ref"]["name"], "main");

  // Changing a branch makes a commit there and leaves the others alone.
  json dropped = api("DELETE", "/v0/branches/alice.dev/tables/sales.orders", "{}");
  EXPECT_EQ(dropped["data"]["name"], "orders");
  EXPECT_EQ(dropped["ref"]["name"], "alice.dev");
  EXPECT_NE(dropped["ref"]["hash"], main_hash);
  EXPECT_EQ(st.tableCount("alice.dev"), 0u);
  EXPECT_EQ(st.tableCount("main"), 1u);

  // The namespace outlives its last table; a missing one is reported in the
  // metadata of an otherwise successful answer.
  json listed = api("GET", "/v0/refs/alice.dev/tables?filter_by_namespace=sales");
  EXPECT_EQ(listed["data"], json::array());
  EXPECT_FALSE(listed["metadata"].contains("error"));
  listed = api("GET", "/v0/refs/alice.dev/tables?filter_by_namespace=gone");
  EXPECT_EQ(listed["data"], json::array());
  EXPECT_EQ(listed["metadata"]["error"], "namespace \"gone\" not found in ref \"alice.dev\"");

  json renamed = api("PATCH", "/v0/branches/alice.dev", R"({"branch_name":"alice.next"})");
  EXPECT_EQ(renamed["data"]["name"], "alice.next");
  json merged = api("POST", "/v0/refs/alice.next/merge/main", R"({"commit_message":"bring it in"})");
  EXPECT_FALSE(merged.contains("data"));
  EXPECT_EQ(merged["ref"]["name"], "main");
  json commits = api("GET", "/v0/refs/main/commits?max_records=1");
  ASSERT_EQ(commits["data"].size(), 1u);
  EXPECT_EQ(commits["data"][0]["message"], "bring it in");
  EXPECT_EQ(commits["data"][0]["parent_hashes"].size(), 2u);
  EXPECT_NE(commits["metadata"]["pagination_token"], "");

  api("DELETE", "/v0/branches/alice.next");
  EXPECT_EQ(st.branchCount(), 1u);
}

TEST_F(FakeCatalogState, BranchListingPagesAndFilters) {
  auto& st = fake.state();
  std::set<std::string> own = {"main"};
  for (int i = 0; i < 1203; ++i) {
    std::string n = std::to_string(i);
    st.add_branch("alice.b" + n);
    st.add_branch("bob.b" + n);
    own.insert("alice.b" + n);
  }

  std::set<std::string> seen;
  std::string token;
  int pages = 0;
  do {
    std::map<std::string, std::string> q = {{"max_records", "500"}, {"filter_by_user", "~"}};
    if (!token.empty()) q["pagination_token"] = token;
    json page = api("GET", http::addQuery("/v0/branches", q));
    EXPECT_LE(page["data"].size(), 500u);
    for (auto& r : page["data"]) EXPECT_TRUE(seen.insert(r["name"].get<std::string>()).second) << r;
    token = page["metadata"].value("pagination_token", "");
    ++pages;
  } while (!token.empty() && pages < 10);
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(seen, own);

  json bobs = api("GET", "/v0/branches?filter_by_user=bob&filter_by_name=b120");
  std::vector<std::string> names;
  for (auto& r : bobs["data"]) names.push_back(r["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"bob.b120", "bob.b1200", "bob.b1201", "bob.b1202"}));

  json bad = api("GET", "/v0/branches?pagination_token=zz", std::nullopt, 400);
  EXPECT_EQ(bad["error"]["type"], "BAD_REQUEST");
}

TEST(CatalogState, TenThousandTablesPageInOrder) {
  fakes::CatalogState st;
  for (int i = 0; i < 10000; ++i) st.addTable("main", "ns" + std::to_string(i % 7), "t" + std::to_string(i));
  std::vector<std::string> fqns;
  fakes::PageRequest page{500, ""};
  int pages = 0;
  do {
    auto r = st.listTables("-", "", page);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    for (auto& t : r->page.items) fqns.push_back(t.fqn());
    page.token = r->page.next_token;
    ++pages;
  } while (!page.token.empty());
  EXPECT_EQ(pages, 20);
  ASSERT_EQ(fqns.size(), 10000u);
  EXPECT_TRUE(std::is_sorted(fqns.begin(), fqns.end()));
  EXPECT_EQ(std::set<std::string>(fqns.begin(), fqns.end()).size(), 10000u);

  // Seeding after a branch was taken from main leaves that branch as it was.
  st.add_branch("dev");
  st.addTable("main", "ns0", "late");
  EXPECT_EQ(st.tableCount("main"), 10001u);
  EXPECT_EQ(st.tableCount("dev"), 10000u);
}

}  // namespace

namespace {

// The API layer alone, one operation after another on one catalog.
TEST(CatalogApi, TagsNamespacesRevertAndCommits) {
  fakes::CatalogState st;
  fakes::CatalogApi api(st);
  st.addTable("main", "sales", "orders", {{1, "id", true, "long"}});
  st.add_branch("alice.dev");
  fakes::CommitSpec load;
  load.message = "load data\n\nmore";
  load.authors = {{"Bob", "bob@example.com", "bob"}};
  load.properties = {{"job", "42"}};
  st.addCommit("alice.dev", load);
  st.setJobSnapshot("j1", "bucket", "key");

  struct Step {
    std::string method;
    std::vector<std::string> segments;
    std::map<std::string, std::string> query;
    std::string body;
    int status;
    std::function<void(const json&)> check;
  };
  auto names = [](const json& list) {
    std::vector<std::string> out;
    for (auto& e : list) out.push_back(e.value("name", ""));
    return out;
  };
  const Step steps[] = {
      {"POST",
       {"v0", "tags"},
       {},
       R"({"from_ref":"-","tag_name":"v1"})",
       200,
       [](const json& j) { EXPECT_EQ(j["data"]["name"], "v1"); }},
      {"POST",
       {"v0", "tags"},
       {},
       R"({"from_ref":"-","tag_name":"v1"})",
       409,
       [](const json& j) { EXPECT_EQ(j["error"]["type"], "TAG_EXISTS"); }},
      {"PATCH",
       {"v0", "tags", "v1"},
       {},
       R"({"tag_name":"v2"})",
       200,
       [](const json& j) { EXPECT_EQ(j["data"]["name"], "v2"); }},
      {"GET",
       {"v0", "tags"},
       {{"filter_by_name", "v"}},
       "",
       200,
       [&](const json& j) { EXPECT_EQ(names(j["data"]), std::vector<std::string>{"v2"}); }},
      {"POST",
       {"v0", "branches", "alice.dev", "namespaces"},
       {},
       R"({"namespace_name":"hr"})",
       200,
       [](const json& j) {
         EXPECT_EQ(j["data"], (json{{"name", "hr"}}));
         EXPECT_EQ(j["ref"]["name"], "alice.dev");
       }},
      {"GET",
       {"v0", "refs", "alice.dev", "namespaces"},
       {},
       "",
       200,
       [&](const json& j) {
         EXPECT_EQ(names(j["data"]), (std::vector<std::string>{"hr", "sales"}));
       }},
      {"DELETE",
       {"v0", "branches", "alice.dev", "namespaces", "sales"},
       {},
       "{}",
       409,
       [](const json& j) { EXPECT_EQ(j["error"]["type"], "NAMESPACE_NOT_EMPTY"); }},
      {"DELETE",
       {"v0", "branches", "alice.dev", "namespaces", "hr"},
       {},
       R"({"commit_body":"bye"})",
       200,
       [](const json& j) { EXPECT_FALSE(j.contains("data")); }},
      {"DELETE", {"v0", "branches", "alice.dev", "tables", "sales.orders"}, {}, "{}", 200, nullptr},
      {"POST", {"v0", "refs", "v2", "tables", "sales.orders", "revert", "alice.dev"}, {}, "{}", 200, nullptr},
      {"POST",
       {"v0", "refs", "v2", "tables", "sales.orders", "revert", "alice.dev"},
       {},
       "{}",
       409,
       [](const json& j) { EXPECT_EQ(j["error"]["type"], "TABLE_EXISTS"); }},
      {"POST",
       {"v0", "refs", "-", "tables", "orders", "revert", "alice.dev"},
       {},
       R"({"replace":true,"commit_properties":{"why":"undo"}})",
       200,
       [](const json& j) { EXPECT_EQ(j["ref"]["name"], "alice.dev"); }},
      {"GET",
       {"v0", "refs", "alice.dev", "commits"},
       {{"filter_by_properties", R"({"why":"undo"})"}},
       "",
       200,
       [](const json& j) {
         ASSERT_EQ(j["data"].size(), 1u);
         EXPECT_EQ(j["data"][0]["properties"], (json{{"why", "undo"}}));
       }},
      {"GET",
       {"v0", "refs", "alice.dev", "commits"},
       {{"filter_by_author_username", "^bo"}, {"max_records", "5"}},
       "",
       200,
       [](const json& j) {
         ASSERT_EQ(j["data"].size(), 1u);
         EXPECT_EQ(j["data"][0]["message"], "load data\n\nmore");
         EXPECT_EQ(j["data"][0]["authors"][0], (json{{"name", "Bob"}, {"email", "bob@example.com"}}));
       }},
      {"GET",
       {"v0", "refs", "alice.dev", "commits"},
       {{"filter_by_message", "^drop"}},
       "",
       200,
       [](const json& j) { EXPECT_EQ(j["data"].size(), 1u); }},
      {"DELETE", {"v0", "tags", "v2"}, {}, "", 200, nullptr},
      {"GET",
       {"v0", "jobs", "j1", "snapshot"},
       {},
       "",
       200,
       [](const json& j) {
         EXPECT_EQ(j["data"], (json{{"bucket", "bucket"}, {"key", "key"}}));
       }},
      {"GET", {"v0", "nothing"}, {}, "", 404, [](const json& j) { EXPECT_EQ(j["error"]["type"], "NOT_FOUND"); }},
      {"POST",
       {"v0", "branches"},
       {},
       "not json",
       400,
       [](const json& j) { EXPECT_EQ(j["error"]["type"], "BAD_REQUEST"); }},
  };
  for (const auto& s : steps) {
    std::string trace = s.method;
    for (auto& seg : s.segments) trace += "/" + seg;
    SCOPED_TRACE(trace);
    auto resp = api.handle({s.method, s.segments, s.query, s.body});
    EXPECT_EQ(resp.status, s.status) << resp.body;
    json j = json::parse(resp.body);
    EXPECT_EQ(j["metadata"]["username"], "alice");
    if (s.check) s.check(j);
  }
  EXPECT_EQ(st.tableCount("alice.dev"), 1u);
}

}  // namespace

namespace {

TEST_F(FakeCatalogState, IcebergRegisterAddsTheTableOnce) {
  auto& st = fake.state();
  st.add_namespace("main", "lake");
  const std::string base = fake.icebergURL();
  auto post = [&](const std::string& path, const std::string& body) {
    auto resp = http::send(Context::background(),
                           http::Request{"POST", base + path, {{"Content-Type", "application/json"}}, body});
    EXPECT_TRUE(resp.has_value());
    return resp ? *resp : http::Response{};
  };
  const std::string body = R"({"metadata-location":"s3://b/m.json","name":"ev","overwrite":false})";
  auto ok = post("/v1/main/namespaces/lake/register", body);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(json::parse(ok.body)["metadata-location"], "s3://b/m.json");
  auto t = st.getTable("main", "lake.ev");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->second.metadata_location, "s3://b/m.json");
  EXPECT_EQ(t->first.head.message, "register table lake.ev");

  struct Case {
    std::string name, path, body;
    int status;
    std::string type;
  } cases[] = {
      {"again without overwrite", "/v1/main/namespaces/lake/register", body, 409, "AlreadyExistsException"},
      {"unknown namespace", "/v1/main/namespaces/none/register", body, 404, "NoSuchNamespaceException"},
      {"unknown branch", "/v1/nope/namespaces/lake/register", body, 404, "NoSuchBranchException"},
      {"not JSON", "/v1/main/namespaces/lake/register", "<html>", 400, "BadRequestException"},
      {"other route", "/v1/main/namespaces/lake/tables", body, 404, "NotFoundException"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post(c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    json j = json::parse(r.body);
    EXPECT_EQ(j["error"]["type"], c.type);
    EXPECT_EQ(j["error"]["code"], c.status);
  }
  // Overwrite replaces the registered metadata in a new commit.
  auto again = post("/v1/main/namespaces/lake/register",
                    R"({"metadata-location":"s3://b/m2.json","name":"ev","overwrite":true})");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(st.getTable("main", "lake.ev")->second.metadata_location, "s3://b/m2.json");
  EXPECT_TRUE(fake.unexpectedRequests().empty());
}

}  // namespace
