/*
 * Exercises the HTTP front end to end over a real loopback socket. The fixture builds a fresh
 * catalog database in a temporary directory, a CatalogApi over it and an HttpServer on a free
 * port, so tests share no state. Requests go out through call(), and most answers are decoded with
 * the client's own record types, so a test fails if either the HTTP status or the envelope stops
 * matching what the client reads. Teardown drops client connections, stops the server and then
 * removes the directory, in that order.
 */
#include "local/catalog/http_server.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "api/catalog/records.h"
#include "lib/http/http.h"

namespace keldra::local {
namespace {

// The key the fixture's server expects; call() sends it unless a test passes another Authorization
// value.
constexpr const char* kKey = "kll_test_key";

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kl-http-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto s = CatalogStore::open(dir_ + "/catalog.db", Author{"ada", "ada@localhost", "ada"});
    ASSERT_TRUE(s.has_value());
    store_ = std::move(*s);
    api_ = std::make_unique<CatalogApi>(*store_);
    // Port 0 asks for any free port, which call() reads back through port(). The body limit is cut
    // to 4096 bytes so that a small request can exceed it.
    server_ = std::make_unique<HttpServer>(*api_, HttpOptions{"127.0.0.1", 0, kKey, false, 4096});
    // lib::Error tests true when it holds an error, so false here means the server is listening.
    ASSERT_FALSE(server_->start());
  }
  void TearDown() override {
    // The client keeps connections open for reuse; idle ones are closed first so that none lingers
    // towards a server that is stopping.
    lib::http::closeIdleConnections();
    server_->stop();
    // The store is still open at this point, because gtest destroys the fixture's members after
    // TearDown. POSIX allows removing a file that is open.
    std::filesystem::remove_all(dir_);
  }

  // Sends one request and returns whatever status came back, error statuses included. Passing
  // std::nullopt as `auth` leaves the header out altogether, which differs from sending an empty
  // one. A transport failure is recorded as a test failure and yields a default Response, so the
  // caller's own checks still run.
  lib::http::Response call(const std::string& method, const std::string& path, std::optional<std::string> body = {},
                           std::optional<std::string> auth = std::string("Bearer ") + kKey) {
    lib::http::Request r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(server_->port()) + path;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", "application/json");
    if (auth) r.headers.emplace_back("Authorization", *auth);
    auto resp = lib::http::send(lib::Context::background(), std::move(r));
    EXPECT_TRUE(resp.has_value()) << resp.error().text();
    return resp ? *resp : lib::http::Response{};
  }

  // Each object below is built from the one above it; destruction runs in reverse, so the server
  // goes before the api and the store it uses.
  std::string dir_;
  std::unique_ptr<CatalogStore> store_;
  std::unique_ptr<CatalogApi> api_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(HttpServerTest, RequestsWithoutTheKeyAreRefusedWithTheCatalogEnvelope) {
  // In order: no header, a wrong key, the scheme in lower case, the key without a scheme, the
  // right key with one character added, and an empty token. The match is exact, so a prefix or a
  // near miss is refused like no key at all.
  const std::optional<std::string> cases[] = {
      std::nullopt, "Bearer wrong", std::string("bearer ") + kKey, kKey, std::string("Bearer ") + kKey + "x",
      "Bearer "};
  for (const auto& auth : cases) {
    SCOPED_TRACE(auth.value_or("(none)"));
    auto r = call("GET", "/catalog/v0/branches", std::nullopt, auth);
    EXPECT_EQ(r.status, 401);
    auto env = decodeCatalogResponse<APIGetBranchesResponse>(r.body, r.status, "APIGetBranchesResponse");
    ASSERT_FALSE(env.has_value());
    EXPECT_TRUE(isCatalogAPIErrorType(env.error(), "UNAUTHENTICATED")) << env.error().text();
  }
  // The key is checked for the Iceberg route too, not just for the catalog.
  EXPECT_EQ(call("GET", "/iceberg/v1/main/namespaces", std::nullopt, std::nullopt).status, 401);
}

TEST_F(HttpServerTest, AnOversizedBodyIsRefusedInTheEnvelope) {
  // The JSON around the name adds 18 bytes, so the body is 5018 bytes against the limit of 4096.
  auto r = call("POST", "/catalog/v0/branches", "{\"branch_name\":\"" + std::string(5000, 'a') + "\"}");
  EXPECT_EQ(r.status, 413);
  auto env = decodeCatalogResponse<APICreateBranchResponse>(r.body, r.status, "APICreateBranchResponse");
  ASSERT_FALSE(env.has_value());
  EXPECT_TRUE(isCatalogAPIErrorType(env.error(), "REQUEST_TOO_LARGE")) << env.error().text();
}

TEST_F(HttpServerTest, AnswersDecodeWithTheClientsRecords) {
  auto created = call("POST", "/catalog/v0/branches", R"({"branch_name":"feature/x","from_ref":"-"})");
  auto c = decodeCatalogResponse<APICreateBranchResponse>(created.body, created.status, "APICreateBranchResponse");
  ASSERT_TRUE(c.has_value()) << c.error().text();
  ASSERT_TRUE(c->data.has_value());
  EXPECT_EQ(c->data->name, "feature/x");
  EXPECT_EQ(c->data->hash.size(), 64u);

  // A name with a slash travels as one escaped segment.
  auto got = call("GET", "/catalog/v0/refs/feature%2Fx");
  auto g = decodeCatalogResponse<APIGetBranchResponse>(got.body, got.status, "APIGetBranchResponse");
  ASSERT_TRUE(g.has_value()) << g.error().text();
  EXPECT_EQ(g->data->hash, c->data->hash);
  ASSERT_TRUE(g->data->metadata.has_value());
  // The branch has had no change of its own yet; the one commit counted is the one it started
  // from.
  EXPECT_EQ(g->data->metadata->num_total_commits, 1);

  auto ns = call("POST", "/catalog/v0/branches/feature%2Fx/namespaces", R"({"namespace_name":"sales"})");
  auto n = decodeCatalogResponse<APICreateNamespaceResponse>(ns.body, ns.status, "APICreateNamespaceResponse");
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_EQ(n->data->name, "sales");

  // Two branches exist by now, main and feature/x. With one record per page the first answer must
  // carry a token, and the second, being the last page, an empty one.
  auto page = call("GET", "/catalog/v0/branches?max_records=1&filter_by_user=~");
  auto p = decodeCatalogResponse<APIGetBranchesResponse>(page.body, page.status, "APIGetBranchesResponse");
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->data.size(), 1u);
  EXPECT_EQ(p->data[0].name, "feature/x");
  ASSERT_FALSE(p->metadata->pagination_token.empty());
  auto next = call("GET", "/catalog/v0/branches?max_records=1&pagination_token=" + p->metadata->pagination_token);
  auto p2 = decodeCatalogResponse<APIGetBranchesResponse>(next.body, next.status, "APIGetBranchesResponse");
  ASSERT_EQ(p2->data.size(), 1u);
  EXPECT_EQ(p2->data[0].name, "main");
  EXPECT_TRUE(p2->metadata->pagination_token.empty());

  auto commits = call("GET", "/catalog/v0/refs/feature%2Fx/commits?max_records=10");
  auto cm = decodeCatalogResponse<APIGetCommitsResponse>(commits.body, commits.status, "APIGetCommitsResponse");
  ASSERT_TRUE(cm.has_value()) << cm.error().text();
  // Newest first: the namespace creation, then the commit the branch started from.
  ASSERT_EQ(cm->data.size(), 2u);
  EXPECT_EQ(cm->data[0].Subject(), "create namespace sales");
  // The author is the one SetUp passed to CatalogStore::open; the request itself names nobody.
  EXPECT_EQ(cm->data[0].authors->at(0).PrettyName(), "ada <ada@localhost>");
  EXPECT_EQ(cm->data[0].parent_hashes->size(), 1u);
}

TEST_F(HttpServerTest, RefusalsCarryTheTypeCodesTheCommandsTolerate) {
  struct Case {
    std::string method, path, body, type;
    int status;
  };
  // These leave a branch, a tag and a namespace behind, so that repeating the same requests in the
  // table below hits duplicates. Their answers are not checked here; a failure would show up as a
  // wrong status below.
  call("POST", "/catalog/v0/branches", R"({"branch_name":"dev"})");
  call("POST", "/catalog/v0/tags", R"({"tag_name":"v1"})");
  call("POST", "/catalog/v0/branches/dev/namespaces", R"({"namespace_name":"ns"})");
  // The namespace ns exists on dev, so the lookups of ns.t miss because of the table alone.
  const Case cases[] = {
      {"POST", "/catalog/v0/branches", R"({"branch_name":"dev"})", "BRANCH_EXISTS", 409},
      {"DELETE", "/catalog/v0/branches/nope", "", "BRANCH_NOT_FOUND", 404},
      {"GET", "/catalog/v0/refs/nope", "", "BRANCH_NOT_FOUND", 404},
      {"POST", "/catalog/v0/tags", R"({"tag_name":"v1"})", "TAG_EXISTS", 409},
      {"DELETE", "/catalog/v0/tags/nope", "", "TAG_NOT_FOUND", 404},
      {"POST", "/catalog/v0/branches/dev/namespaces", R"({"namespace_name":"ns"})", "NAMESPACE_EXISTS", 409},
      {"DELETE", "/catalog/v0/branches/dev/namespaces/zz", "{}", "NAMESPACE_NOT_FOUND", 404},
      {"DELETE", "/catalog/v0/branches/dev/tables/ns.t", "{}", "TABLE_NOT_FOUND", 404},
      {"GET", "/catalog/v0/refs/dev/tables/ns.t", "", "TABLE_NOT_FOUND", 404},
      {"POST", "/catalog/v0/branches", R"({"branch_name":"x'; DROP TABLE branches;--"})", "INVALID_NAME", 400},
      {"POST", "/catalog/v0/branches", R"({"branch_name":7})", "BAD_REQUEST", 400},
      {"POST", "/catalog/v0/branches", "not json", "BAD_REQUEST", 400},
      {"GET", "/catalog/v0/branches?max_records=-1", "", "BAD_REQUEST", 400},
      {"GET", "/catalog/v9/nothing", "", "NOT_FOUND", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // An empty `body` means that no body is sent, while "{}" sends an empty JSON object.
    auto r = call(c.method, c.path, c.body.empty() ? std::nullopt : std::optional<std::string>(c.body));
    EXPECT_EQ(r.status, c.status);
    // One record type serves every route here, since only the error part of the envelope is looked
    // at.
    auto env = decodeCatalogResponse<APINoOpResponse>(r.body, r.status, "APINoOpResponse");
    ASSERT_FALSE(env.has_value());
    EXPECT_TRUE(isCatalogAPIErrorType(env.error(), c.type)) << env.error().text();
  }
  // The catalog is intact after the hostile name.
  EXPECT_TRUE(store_->getRef("dev").has_value());
}

TEST_F(HttpServerTest, IcebergRegisterRecordsAnExternalTable) {
  // The namespace lake was not created beforehand, and registering into it still succeeds.
  auto r = call("POST", "/iceberg/v1/main/namespaces/lake/register",
                R"({"metadata-location":"s3://b/t/metadata/v1.json","name":"events","overwrite":false})");
  EXPECT_EQ(r.status, 200) << r.body;
  auto again = call("POST", "/iceberg/v1/main/namespaces/lake/register",
                    R"({"metadata-location":"s3://b/t/metadata/v2.json","name":"events","overwrite":false})");
  EXPECT_EQ(again.status, 409);
  // Compared as raw text, because this route answers errors in the Iceberg form, an "error" object
  // with message, type and code, and not in the catalog envelope. The order of the keys is
  // therefore part of what is tested.
  EXPECT_EQ(
      again.body,
      R"({"error":{"message":"table \"lake.events\" in branch \"main\" already exists","type":"AlreadyExistsException","code":409}})");
  auto over = call("POST", "/iceberg/v1/main/namespaces/lake/register",
                   R"({"metadata-location":"s3://b/t/metadata/v2.json","name":"events","overwrite":true})");
  EXPECT_EQ(over.status, 200);
  auto list = call("GET", "/catalog/v0/refs/main/tables");
  auto l = decodeCatalogResponse<APIGetTablesResponse>(list.body, list.status, "APIGetTablesResponse");
  ASSERT_TRUE(l.has_value());
  // Three registrations, one of them refused, leave a single table; the overwrite moved it from
  // v1.json to v2.json.
  ASSERT_EQ(l->data.size(), 1u);
  EXPECT_EQ(l->data[0].FQN(), "lake.events");
  EXPECT_EQ(l->data[0].kind, "EXTERNAL");
  EXPECT_EQ(l->data[0].metadata.metadata_location, "s3://b/t/metadata/v2.json");
  // The segment after v1 is the branch, and an unknown one gives 404.
  EXPECT_EQ(
      call("POST", "/iceberg/v1/nope/namespaces/lake/register", R"({"metadata-location":"s3://x","name":"t"})").status,
      404);
}

}  // namespace
}  // namespace keldra::local
