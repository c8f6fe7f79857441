/*
 * Checks the catalog's JSON routes against a real store in a temporary folder, looking at both the
 * answers and what the store holds afterwards. Most requests start as a method and a raw target
 * and pass through answerRequest, so target parsing is covered without a socket; the table of
 * steps calls the API with segments already decoded. Each test gets its own catalog, but within a
 * test the requests share it and run in order, so moving one can break those after it.
 */
#include "local/catalog/catalog_api.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "local/catalog/http_server.h"
#include "tests/support/local_catalog.h"

namespace keldra::local {
namespace {

using nlohmann::json;

// The catalog's routes over a store in a temporary folder, called as the HTTP
// server calls them, by the user alice.
class CatalogApiTest : public ::testing::Test {
 protected:
  // Counts the items of one listing page. The result is dereferenced unchecked, so the ref must
  // exist.
  size_t tableCount(const std::string& ref) { return store().listTables(ref, "", {})->page.items.size(); }
  CatalogStore& store() { return catalog_.store(); }

  // The decoded answer to a request below /catalog (or another base, given
  // whole), which must have the status given and name the user.
  json api(const std::string& method, const std::string& path, std::optional<std::string> body = std::nullopt,
           int want_status = 200) {
    // A path such as "/v0/tags" becomes "/catalog/v0/tags"; one that begins with "/iceberg" is
    // sent unchanged.
    const std::string target = path.starts_with("/iceberg") ? path : "/catalog" + path;
    auto resp = answerRequest(catalog_.api(), method, target, body.value_or(""));
    EXPECT_EQ(resp.status, want_status) << method << " " << path << ": " << resp.body;
    json j = json::parse(resp.body);
    // Iceberg answers put their keys at the top level, so the envelope's metadata is checked for
    // catalog paths alone.
    if (!path.starts_with("/iceberg")) {
      EXPECT_EQ(j["metadata"]["username"], "alice");
      EXPECT_TRUE(j["metadata"].contains("request_id"));
    }
    return j;
  }

  testing_support::LocalCatalog catalog_;
};

// Follows one branch from creation through a change, a rename and a merge to its deletion. The
// refused requests in the middle must leave no trace, since later steps count tables and branches.
TEST_F(CatalogApiTest, BranchLifecycleAndErrors) {
  catalog_.addTable("main", "sales", "orders", {{"id", kLong, true}, {"note", kString, false}});
  // Taken before the branch exists: a new branch must start at this hash, and the later drop must
  // move the branch away from it.
  auto main_hash = store().getRef("main")->hash;

  // "-" as the ref stands for main here, which the ref in the answer confirms.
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
  // Each row is refused, so their order does not matter; the first needs alice.dev from above, and
  // the NAMESPACE_EXISTS row needs sales, which came with the table. An unknown name below refs is
  // reported as a missing branch.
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
    // Comparing the whole object also rejects an extra key, and holds the code in the body equal
    // to the HTTP status.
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
  EXPECT_EQ(tableCount("alice.dev"), 0u);
  EXPECT_EQ(tableCount("main"), 1u);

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
  // main moves on as well, so the merge makes a merge commit rather than
  // fast-forwarding main to the branch.
  api("POST", "/v0/branches/main/namespaces", R"({"namespace_name":"hr"})");
  // The source ref comes first in the path and the target last: alice.next goes into main, and the
  // answer's ref is main.
  json merged = api("POST", "/v0/refs/alice.next/merge/main", R"({"commit_message":"bring it in"})");
  EXPECT_FALSE(merged.contains("data"));
  EXPECT_EQ(merged["ref"]["name"], "main");
  // One record asks for main's newest commit. It must be the merge with its two parents, main's
  // own head and the branch's; older commits remain for a next page, hence a token.
  json commits = api("GET", "/v0/refs/main/commits?max_records=1");
  ASSERT_EQ(commits["data"].size(), 1u);
  EXPECT_EQ(commits["data"][0]["message"], "bring it in");
  EXPECT_EQ(commits["data"][0]["parent_hashes"].size(), 2u);
  EXPECT_NE(commits["metadata"]["pagination_token"], "");

  api("DELETE", "/v0/branches/alice.next");
  EXPECT_EQ(store().listBranches("", "", {})->items.size(), 1u);
}

// A user's branches are the ones that user created.
TEST_F(CatalogApiTest, BranchListingPagesAndFilters) {
  auto bob = catalog_.openAs(Author{"Bob", "bob@example.com", "bob"});
  // main counts as alice's too, so the filtered listing must include it.
  std::set<std::string> own = {"main"};
  // Bob's branches alternate with alice's, so the filter has to work before the page is cut: alice
  // owns 1203 + 1 = 1204 of the 2407 branches.
  for (int i = 0; i < 1203; ++i) {
    std::string n = std::to_string(i);
    ASSERT_TRUE(store().createBranch("alice.b" + n, "main").has_value());
    ASSERT_TRUE(bob->createBranch("bob.b" + n, "main").has_value());
    own.insert("alice.b" + n);
  }

  std::set<std::string> seen;
  std::string token;
  int pages = 0;
  do {
    // "~" stands for the user who asks, here alice.
    std::string path = "/v0/branches?max_records=500&filter_by_user=~";
    if (!token.empty()) path += "&pagination_token=" + token;
    json page = api("GET", path);
    EXPECT_LE(page["data"].size(), 500u);
    for (auto& r : page["data"]) EXPECT_TRUE(seen.insert(r["name"].get<std::string>()).second) << r;
    // A missing token reads as an empty one, and both end the loop.
    token = page["metadata"].value("pagination_token", "");
    ++pages;
  } while (!token.empty() && pages < 10);
  // 1204 names at 500 a page make 500, 500 and 204.
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(seen, own);

  // The name filter matches inside the name: with numbers up to 1202, "b120" finds 120 itself and
  // 1200 to 1202. Alice has branches with the same numbers, which the user filter must keep out.
  json bobs = api("GET", "/v0/branches?filter_by_user=bob&filter_by_name=b120");
  std::vector<std::string> names;
  for (auto& r : bobs["data"]) names.push_back(r["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"bob.b120", "bob.b1200", "bob.b1201", "bob.b1202"}));

  json bad = api("GET", "/v0/branches?pagination_token=zz", std::nullopt, 400);
  EXPECT_EQ(bad["error"]["type"], "BAD_REQUEST");
}

// One operation after another on one catalog.
TEST_F(CatalogApiTest, TagsNamespacesRevertAndCommits) {
  catalog_.addTable("main", "sales", "orders", {{"id", kLong, true}});
  ASSERT_TRUE(store().createBranch("alice.dev", "main").has_value());
  auto bob = catalog_.openAs(Author{"Bob", "bob@example.com", "bob"});
  // This is bob's one commit on the branch, which the author filter finds later; the blank line in
  // its message must survive.
  ASSERT_TRUE(bob->commitChange("alice.dev", {}, CommitSpec{"load data\n\nmore", {{"job", "42"}}}).has_value());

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
  // The rows build on each other. The tag is made, made again in vain, renamed to v2 and then
  // serves as the source that brings sales.orders back after its drop; a second revert is refused
  // until replace is true. Dropping sales fails because the table is still in it, so that row must
  // come before the table's drop.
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
         // ASSERT leaves just this lambda, which is enough to keep the index below within the
         // array; the loop goes on with the next step.
         ASSERT_EQ(j["data"].size(), 1u);
         EXPECT_EQ(j["data"][0]["properties"], (json{{"why", "undo"}}));
       }},
      {"GET",
       {"v0", "refs", "alice.dev", "commits"},
       {{"filter_by_author_username", "^bo"}, {"max_records", "5"}},
       "",
       200,
       [](const json& j) {
         // "^bo" matches the username bob, which the answer leaves out: its author entry has name
         // and email.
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
      // Job snapshots live with the local commander, not in this catalog.
      {"GET",
       {"v0", "jobs", "j1", "snapshot"},
       {},
       "",
       404,
       [](const json& j) { EXPECT_EQ(j["error"]["type"], "JOB_NOT_FOUND"); }},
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
    // The values follow the field order of ApiRequest. Skipping the target parser lets the filters
    // hold JSON and patterns without escaping.
    auto resp = catalog_.api().handle({s.method, "catalog", s.segments, s.query, s.body});
    EXPECT_EQ(resp.status, s.status) << resp.body;
    json j = json::parse(resp.body);
    EXPECT_EQ(j["metadata"]["username"], "alice");
    // Calling an empty std::function would throw.
    if (s.check) s.check(j);
  }
  // The last revert named the table as plain "orders". One table at the end shows that it replaced
  // sales.orders and did not add another beside it.
  EXPECT_EQ(tableCount("alice.dev"), 1u);
}

TEST_F(CatalogApiTest, IcebergRegisterAddsTheTableOnce) {
  ASSERT_TRUE(store().createNamespace("main", "lake", "").has_value());
  // With overwrite false the same body succeeds once and is refused after that, so the first case
  // below reuses it.
  const std::string body = R"({"metadata-location":"s3://b/m.json","name":"ev","overwrite":false})";
  json ok = api("POST", "/iceberg/v1/main/namespaces/lake/register", body);
  EXPECT_EQ(ok["metadata-location"], "s3://b/m.json");
  auto t = store().getTable("main", "lake.ev");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->second.version.metadataLocation, "s3://b/m.json");
  EXPECT_EQ(t->first.head.message, "register external table lake.ev");

  struct Case {
    std::string name, path, body;
    int status;
    std::string type;
  } cases[] = {
      {"again without overwrite", "/iceberg/v1/main/namespaces/lake/register", body, 409, "AlreadyExistsException"},
      {"unknown branch", "/iceberg/v1/nope/namespaces/lake/register", body, 404, "NoSuchBranchException"},
      {"not JSON", "/iceberg/v1/main/namespaces/lake/register", "<html>", 400, "BadRequestException"},
      {"other route", "/iceberg/v1/main/namespaces/lake/tables", body, 404, "NoSuchOperationException"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json j = api("POST", c.path, c.body, c.status);
    EXPECT_EQ(j["error"]["type"], c.type);
    EXPECT_EQ(j["error"]["code"], c.status);
  }
  // An unknown namespace is made on the way, in the same commit.
  api("POST", "/iceberg/v1/main/namespaces/none/register", body);
  EXPECT_TRUE(store().getTable("main", "none.ev").has_value());

  // Overwrite replaces the registered metadata in a new commit.
  api("POST", "/iceberg/v1/main/namespaces/lake/register",
      R"({"metadata-location":"s3://b/m2.json","name":"ev","overwrite":true})");
  // The name stays lake.ev while the location moves from m.json to m2.json; without overwrite,
  // registering the name again got a 409.
  EXPECT_EQ(store().getTable("main", "lake.ev")->second.version.metadataLocation, "s3://b/m2.json");
}

}  // namespace
}  // namespace keldra::local
