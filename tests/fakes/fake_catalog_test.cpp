/*
 * Exercises the scripted catalog server through the HTTP client, over loopback. Each test queues
 * scripts, sends requests, and compares what the client received with what the fake recorded. A
 * request can end in three ways, and the tests cover them all: a matching script answers it, the
 * handler does, or it gets status 599 and is marked unexpected. The client's idle connections are
 * dropped before each fake is destroyed.
 */
#include "tests/fakes/fake_catalog.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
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
  // A destructor body runs before the members are destroyed, so the idle connections are gone by
  // the time the fake shuts down. A kept-alive one could otherwise hold the shutdown for up to a
  // second.
  ~FakeWithClient() { http::closeIdleConnections(); }
};

// The path is appended to the base URL as it stands, so it needs its leading slash and its own
// escaping. A refusal such as 409 or 599 still comes back as a response; the error side is for
// calls that got none, such as a cancelled one.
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
  // Leaving out q gives an empty optional, so the script accepts any query; an empty map would
  // instead demand a request without parameters.
  auto script = [](std::string m, std::string p, std::optional<std::map<std::string, std::string>> q = {}) {
    CatalogScript s;
    s.method = std::move(m);
    s.path = std::move(p);
    s.query = std::move(q);
    s.reply = CatalogReply::json(R"({"metadata":{}})");
    return s;
  };
  // The first three rows write one path in the three accepted forms: %2F decodes to a slash inside
  // a segment, so a%2Fb also matches a/b. The query rows show exact comparison after decoding: %7E
  // equals ~ and the order of keys is irrelevant, but a script naming only max_records rejects a
  // request that also carries filter_by_user.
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
    // A new fake for each row keeps one row's leftover script or recorded request out of the next
    // row's counts.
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
  // Two answers are queued but only one POST is sent, which leaves the "1 of 2 left" checked
  // below.
  twice.times = 2;
  fake.expect(twice);
  fake.expect("GET", "v0/refs/x y/tables", CatalogReply::ok(json::array(), json{{"name", "x y"}, {"hash", "h"}}));
  fake.expect("DELETE", "v0/tags/t", CatalogReply::json("{}"));

  auto resp = call(fake, "POST", "/v0/branches", R"({"branch_name":"b"})");
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->status, 409);
  EXPECT_EQ(json::parse(resp->body)["error"]["type"], "BRANCH_EXISTS");
  // The path writes its space as %20 and the query as +; both must decode to a space. The script
  // sets no query, so these parameters don't prevent the match.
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
  // Cancelling before the request arrives could end the call without the server ever starting to
  // hang, so the test waits for the record first.
  ASSERT_TRUE(fake.waitForRequests(1, 20s));
  ctx.cancel();
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto resp = pending.get();
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(Context::isCanceled(resp.error()));
  // The fake notices the lost client on its own side, possibly after the client's call has
  // returned, so the count is awaited.
  EXPECT_TRUE(fake.waitForDisconnects(1, 20s));

  // A delayed reply outlasts a short deadline; stopping the fake cuts the delay short.
  resp = call(fake, "GET", "/v0/tags", {}, Context::background().withTimeout(100ms));
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(Context::isDeadlineExceeded(resp.error()));
  http::closeIdleConnections();
  fake.stop();
}

// What no script answers goes to the handler, recorded as expected; outside
// /catalog and /iceberg nothing reaches it.
TEST(FakeCatalogHandler, AnswersWhatTheScriptsLeave) {
  FakeWithClient f;
  auto& fake = f.fake;
  std::mutex mu;  // the handler runs on the fake's threads
  std::vector<std::string> handled;
  fake.setHandler([&](const fakes::CatalogRequest& req) {
    std::lock_guard lock(mu);
    handled.push_back(req.method + " " + req.base + ":" + req.path());
    return CatalogReply::json(R"({"metadata":{"request_id":"h"}})", 201);
  });
  fake.expect("GET", "v0/tags", CatalogReply::json(R"({"metadata":{}})"));

  struct Case {
    std::string method, url;
    int status;
    bool unexpected;
  };
  const std::string root = "http://127.0.0.1:" + std::to_string(fake.port());
  // The first GET uses up the only script, so the identical second one falls through to the
  // handler and gets 201. The last row lies outside both bases and gets 599 although a handler is
  // set.
  const Case cases[] = {
      {"GET", fake.baseURL() + "/v0/tags", 200, false},
      {"GET", fake.baseURL() + "/v0/tags", 201, false},
      {"POST", fake.icebergURL() + "/v1/main/namespaces/a%2Fb/register", 201, false},
      {"GET", root + "/elsewhere", 599, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    auto resp = http::send(Context::background(), http::Request{c.method, c.url, {}, std::nullopt});
    ASSERT_TRUE(resp.has_value()) << resp.error().text();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(fake.requests().back().unexpected, c.unexpected);
  }
  {
    std::lock_guard lock(mu);
    // The scripted and the outside request never reached the handler. The escaped a%2Fb shows as
    // a/b because path() joins decoded segments.
    EXPECT_EQ(handled,
              (std::vector<std::string>{"GET catalog:v0/tags", "POST iceberg:v1/main/namespaces/a/b/register"}));
  }

  // Without a handler the unscripted request is unexpected again.
  fake.setHandler(nullptr);
  auto resp = call(fake, "GET", "/v0/tags");
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 599);
  EXPECT_EQ(fake.check(), "unexpected request: GET /elsewhere\nunexpected request: GET /catalog/v0/tags\n");
}

}  // namespace
