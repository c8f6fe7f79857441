/*
 * Checks the catalog client from the outside: what it puts on the wire, how it reads the envelopes
 * that come back, and how the record, paging and option helpers around it behave. Tests on the
 * fixture script a reply on a fake service, call one operation, then compare the recorded request,
 * the returned error, the debug lines or the finished spans. The record, paging and option tests
 * need no server and feed bodies, lambdas or command-line arguments straight to the functions.
 * Endpoint variables, log setup, trace provider and propagator belong to the whole process, so a
 * test that changes them must put them back before it ends.
 */
#include "cli/frame/catalog_client.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <thread>

#include "cli/frame/options.h"
#include "lib/base/format.h"
#include "lib/base/quote.h"
#include "lib/base/strconv.h"
#include "lib/base/utf8.h"
#include "lib/http/http.h"
#include "lib/log/log.h"
#include "lib/trace/propagation.h"
#include "lib/trace/trace.h"
#include "tests/fakes/fake_catalog.h"

namespace keldra {
namespace {

using fakes::CatalogReply;
using fakes::CatalogRequest;
using fakes::FakeCatalog;
using lib::Context;
using lib::json::Json;
using namespace std::chrono_literals;

// Later assertions spell the header out as "Bearer key-123", so a new value here has to be carried
// over to them.
const char* kKey = "key-123";
// The smallest envelope the operations accept: the metadata object is required, while data may be
// missing. That lets one reply serve operations with quite different response types.
const std::string kOk = R"({"metadata":{"request_id":"r1"}})";

// A fake catalog the environment points at; kept-alive connections are
// dropped at the end so the fake stops at once.
class CatalogClientTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so the client exists before its endpoint is known. That
  // works because the client holds only the key and the environment name. The last argument of
  // setenv makes it replace a value already present in the environment.
  void SetUp() override {
    setenv("KELDRA_CATALOG_ENDPOINT", fake.baseURL().c_str(), 1);
    setenv("KELDRA_ICEBERG_ENDPOINT", fake.icebergURL().c_str(), 1);
  }
  // Clears the variables so that a later test cannot be pointed at a fake that no longer exists.
  void TearDown() override {
    unsetenv("KELDRA_CATALOG_ENDPOINT");
    unsetenv("KELDRA_ICEBERG_ENDPOINT");
    lib::http::closeIdleConnections();
    // An empty string means the fake has no complaint. This runs after each fixture test, so a
    // test can fail here although its own assertions passed.
    EXPECT_EQ(fake.check(), "");
  }

  // The only request the fake saw.
  CatalogRequest onlyRequest() {
    // An ASSERT cannot be used in a function that returns a value, so a wrong count is only
    // recorded and execution goes on.
    auto reqs = fake.requests();
    EXPECT_EQ(reqs.size(), 1u);
    // With nothing recorded, front() would be undefined behaviour. A blank request makes the
    // caller's comparisons fail in a readable way instead.
    return reqs.empty() ? CatalogRequest{} : reqs.front();
  }

  // The test framework builds a new fixture for each test, so scripted replies and recorded
  // requests do not carry over from one test to the next.
  FakeCatalog fake;
  // The environment is "prod", yet requests reach the fake because the endpoint variables from
  // SetUp are in place.
  catalogClient client{kKey, "prod"};
};

// ---------------------------------------------------------------- requests

TEST_F(CatalogClientTest, EveryOperationBuildsItsRequest) {
  using Op = std::function<lib::Error(const catalogClient&)>;
  // Folds the differently typed results into one lib::Error so that all operations fit the same
  // table. A default-constructed Error means success and converts to false.
  auto ok = [](auto r) { return r ? lib::Error() : r.error(); };
  const Context ctx;
  struct Case {
    std::string name;
    Op op;
    std::string method;
    std::string raw_path;   // below the base
    std::string raw_query;  // as sent
    std::string body;       // "" means none sent
  } cases[] = {
      {"get branch, empty ref", [&](auto& c) { return ok(c.GetBranch(ctx, "")); }, "GET", "v0/refs/-", "", ""},
      {"get branch, odd name travels as one segment", [&](auto& c) { return ok(c.GetBranch(ctx, "a/b c%@é")); }, "GET",
       "v0/refs/a%2Fb%20c%25@%C3%A9", "", ""},
      {"branches, own zone", [&](auto& c) { return ok(c.GetBranches(ctx, false, "", "", 0, "")); }, "GET",
       "v0/branches", "filter_by_user=~", ""},
      {"branches, all zones with filters and paging",
       [&](auto& c) { return ok(c.GetBranches(ctx, true, "a b&c", "", 3, "t/1")); }, "GET", "v0/branches",
       "filter_by_name=a+b%26c&max_records=3&pagination_token=t%2F1", ""},
      {"branches, user filter wins over zones",
       [&](auto& c) { return ok(c.GetBranches(ctx, true, "", "bob", -1, "")); }, "GET", "v0/branches",
       "filter_by_user=bob", ""},
      {"create branch from the default ref", [&](auto& c) { return ok(c.CreateBranch(ctx, "dev<1>", "")); }, "POST",
       "v0/branches", "", R"({"branch_name":"dev\u003c1\u003e","from_ref":"-"})"},
      {"create branch from a ref", [&](auto& c) { return ok(c.CreateBranch(ctx, "dev", "main@abc")); }, "POST",
       "v0/branches", "", R"({"branch_name":"dev","from_ref":"main@abc"})"},
      {"delete branch sends no body", [&](auto& c) { return ok(c.DeleteBranch(ctx, "alice.dev")); }, "DELETE",
       "v0/branches/alice.dev", "", ""},
      {"rename branch", [&](auto& c) { return ok(c.RenameBranch(ctx, "old", "new")); }, "PATCH", "v0/branches/old", "",
       R"({"branch_name":"new"})"},
      {"merge without message", [&](auto& c) { return ok(c.MergeBranch(ctx, "main", "", "")); }, "POST",
       "v0/refs/-/merge/main", "", "{}"},
      {"merge with message", [&](auto& c) { return ok(c.MergeBranch(ctx, "main", "dev", "m \"1\"")); }, "POST",
       "v0/refs/dev/merge/main", "", R"({"commit_message":"m \"1\""})"},
      {"tags", [&](auto& c) { return ok(c.GetTags(ctx, "v", 500, "")); }, "GET", "v0/tags",
       "filter_by_name=v&max_records=500", ""},
      {"tags, no filters", [&](auto& c) { return ok(c.GetTags(ctx, "", 0, "")); }, "GET", "v0/tags", "", ""},
      {"create tag", [&](auto& c) { return ok(c.CreateTag(ctx, "v1", "")); }, "POST", "v0/tags", "",
       R"({"from_ref":"-","tag_name":"v1"})"},
      {"delete tag sends no body", [&](auto& c) { return ok(c.DeleteTag(ctx, "v1")); }, "DELETE", "v0/tags/v1", "", ""},
      {"rename tag", [&](auto& c) { return ok(c.RenameTag(ctx, "v1", "v2")); }, "PATCH", "v0/tags/v1", "",
       R"({"tag_name":"v2"})"},
      {"namespaces", [&](auto& c) { return ok(c.GetNamespaces(ctx, "", "raw", 2, "p")); }, "GET",
       "v0/refs/-/namespaces", "filter_by_name=raw&max_records=2&pagination_token=p", ""},
      {"create namespace", [&](auto& c) { return ok(c.CreateNamespace(ctx, "", "ns", "")); }, "POST",
       "v0/branches/-/namespaces", "", R"({"namespace_name":"ns"})"},
      {"create namespace with commit body", [&](auto& c) { return ok(c.CreateNamespace(ctx, "b", "ns", "why")); },
       "POST", "v0/branches/b/namespaces", "", R"({"commit_body":"why","namespace_name":"ns"})"},
      {"drop namespace sends {}", [&](auto& c) { return ok(c.DropNamespace(ctx, "b", "ns", "")); }, "DELETE",
       "v0/branches/b/namespaces/ns", "", "{}"},
      {"tables", [&](auto& c) { return ok(c.GetTables(ctx, "main", "ns", 500, "")); }, "GET", "v0/refs/main/tables",
       "filter_by_namespace=ns&max_records=500", ""},
      {"table", [&](auto& c) { return ok(c.GetTable(ctx, "", "ns.t")); }, "GET", "v0/refs/-/tables/ns.t", "", ""},
      {"drop table sends {}", [&](auto& c) { return ok(c.DropTable(ctx, "", "ns.t", "")); }, "DELETE",
       "v0/branches/-/tables/ns.t", "", "{}"},
      {"revert table, every member",
       [&](auto& c) {
         // The blanks in " k" and "v " must survive: a revert sends its commit properties as
         // given, whereas the commit filters below are trimmed.
         return ok(c.RevertTable(ctx, "main@h", "ns.t", "dev", true, "b", {{" k", "v "}}));
       },
       "POST", "v0/refs/main@h/tables/ns.t/revert/dev", "",
       R"({"commit_body":"b","commit_properties":{" k":"v "},"replace":true})"},
      {"revert table, nothing optional", [&](auto& c) { return ok(c.RevertTable(ctx, "", "t", "dev", false, "", {})); },
       "POST", "v0/refs/-/tables/t/revert/dev", "", "{}"},
      {"commits, trimmed filters and properties",
       [&](auto& c) {
         // Text filters are trimmed, so " fix " travels as fix, and the empty author name adds no
         // parameter. Of the three properties only " k " with " v " remains, as {"k":"v"}: one of
         // the others has an empty key, the other a blank value. The JSON text is then
         // form-encoded into a single parameter.
         return ok(c.GetCommits(ctx, "", " fix ", " u ", "", " e@x ", {{" k ", " v "}, {"", "x"}, {"y", " "}}, 3));
       },
       "GET", "v0/refs/-/commits",
       "filter_by_author_email=e%40x&filter_by_author_username=u&filter_by_message=fix&filter_by_properties=%7B%22k%"
       "22%3A%22v%22%7D&max_records=3",
       ""},
      {"commits, every property dropped",
       [&](auto& c) {
         // The blank key drops the only property, but the filter is still sent, as an empty object
         // (%7B%7D). The blank message, by contrast, disappears altogether, and limit 0 sends no
         // max_records.
         return ok(c.GetCommits(ctx, "main", "  ", "", "", "", {{"  ", "v"}}, 0));
       },
       "GET", "v0/refs/main/commits", "filter_by_properties=%7B%7D", ""},
      {"job snapshot", [&](auto& c) { return ok(c.GetJobSnapshot(ctx, "j-1")); }, "GET", "v0/jobs/j-1/snapshot", "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One fake serves the whole table. Without this, onlyRequest would count the requests of
    // earlier cases as well.
    fake.clearRequests();
    // The reply has to be scripted before the call. The path is given in its encoded form, as the
    // request will carry it.
    fake.expect(c.method, "/catalog/" + c.raw_path, CatalogReply::json(kOk));
    // The operation hands back an Error, so false is the good outcome here.
    EXPECT_FALSE(c.op(client));
    CatalogRequest r = onlyRequest();
    EXPECT_EQ(r.method, c.method);
    // Compared while still percent-encoded, which is what proves that a name stays one segment:
    // the slash in "a/b c%@é" must arrive as %2F and the blank as %20, while @ stays as it is.
    EXPECT_EQ(r.raw_path, "/catalog/" + c.raw_path);
    // The query follows form encoding rather than path encoding: "a b&c" becomes a+b%26c, with a
    // plus for the blank. Parameters come in sorted order, so the text can be compared whole.
    EXPECT_EQ(r.raw_query, c.raw_query);
    // An empty object and no body at all are different outcomes: dropping a namespace or table
    // without a commit body sends {}, deleting a branch or tag sends nothing.
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("authorization"), "Bearer key-123");
    EXPECT_EQ(r.header("traceparent"), "");  // no propagator installed
  }
}

// An empty ref in GetBranch is replaced by "-", but the name of a branch or tag to delete or
// rename has no such default. It must be refused while the URL is built, since a dropped segment
// would address the whole collection.
TEST_F(CatalogClientTest, EmptyRequiredSegmentFailsBeforeSending) {
  auto r = client.DeleteBranch(Context(), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "catalog URL error: invalid URL segment: empty string");
  auto t = client.RenameTag(Context(), "", "x");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "catalog URL error: invalid URL segment: empty string");
  // The empty log shows that both errors arose before anything was sent.
  EXPECT_TRUE(fake.requests().empty());
}

// Both request builders must encode the body before they send, so a value that cannot be encoded
// leaves no trace at the service.
TEST_F(CatalogClientTest, BodyEncodingFailures) {
  // NaN has no representation in JSON, which makes it a simple way to force the encoder to fail.
  BodyMap bad{{"n", Json(std::nan(""))}};
  auto c = makeCatalogRequest(Context(), client, "PATCH", {"v0", "x"}, std::nullopt, bad);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "failed to create JSON body for POST request");
  // Unlike the catalog builder, this one appends the encoder's own message to its error. It also
  // takes key and environment directly instead of a client.
  auto i = makeCatalogIcebergRequest(Context(), kKey, "prod", "POST", std::nullopt, {"v1", "x"}, bad);
  ASSERT_FALSE(i);
  EXPECT_EQ(i.error().text(), "failed to create JSON body for request: json: unsupported value: NaN");
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(CatalogClientTest, IcebergRequestAndDebugLines) {
  std::vector<std::string> lines;
  // The sink keeps a reference to the local vector, so it must not stay installed after this test
  // returns.
  lib::log::setup({.level = lib::log::Level::Debug, .sink = [&](std::string_view l) { lines.emplace_back(l); }});
  // Written from the server root because it lies outside the catalog base. The catalog path on the
  // next line is relative to that base.
  fake.expect("POST", "/iceberg/v1/dev/namespaces/ns/register", CatalogReply::json("{\"x\":1}", 409));
  fake.expect("GET", "v0/branches", CatalogReply::json(kOk, 503));
  auto i = makeCatalogIcebergRequest(Context(), kKey, "prod", "POST", QueryMap{{"b", "2"}},
                                     {"v1", "dev", "namespaces", "ns", "register"}, BodyMap{{"name", "t"}});
  auto c = client.GetBranches(Context(), false, "", "", 500, "");
  // Restores the logger before the first ASSERT. A failing ASSERT returns at once and would leave
  // the sink writing to a destroyed vector.
  lib::log::setup({});
  ASSERT_TRUE(i);
  // A 409 still comes back as a successful result, because the caller of an Iceberg request judges
  // status and body itself.
  EXPECT_EQ(i->status, 409);
  EXPECT_EQ(i->body, "{\"x\":1}");
  // The 503 does not matter either: the envelope decodes and holds no error, so the operation
  // succeeds.
  ASSERT_TRUE(c);
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].raw_query, "b=2");
  EXPECT_EQ(reqs[0].body, R"({"name":"t"})");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer key-123");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");

  // Terminal codes that dim the key of each log field together with its equals sign and then
  // reset, so that the value prints normally.
  const std::string k = "\x1b[2m", e = "=\x1b[0m";
  const std::string base = fake.baseURL(), ice = fake.icebergURL();
  // Two lines for each request, one before and one after. This is an ASSERT because the checks
  // below index the vector.
  ASSERT_EQ(lines.size(), 4u);
  // Searches inside the line because more text comes before the level, which is not compared.
  // Values without blanks, such as map[b:2], are printed bare.
  EXPECT_NE(
      lines[0].find(" DBG Catalog iceberg HTTP request " + k + "request_method" + e + "POST " + k + "request_url" + e +
                    ice + "/v1/dev/namespaces/ns/register " + k + "request_params" + e + "map[b:2]\n"),
      std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(" DBG Catalog iceberg HTTP response " + k + "response_status" + e + "409\n"),
            std::string::npos)
      << lines[1];
  // Catalog lines carry a trace ID, which the Iceberg lines do not. Without a span it reads "not
  // set", in quotes because it contains a blank, and the two-entry parameter map is quoted for the
  // same reason. The URL is logged without its query, which appears as request_params.
  EXPECT_NE(lines[2].find(" DBG Catalog service HTTP request " + k + "traceID" + e + "\"not set\" " + k +
                          "request_method" + e + "GET " + k + "request_url" + e + base + "/v0/branches " + k +
                          "request_params" + e + "\"map[filter_by_user:~ max_records:500]\"\n"),
            std::string::npos)
      << lines[2];
  EXPECT_NE(lines[3].find(" DBG Catalog service HTTP response " + k + "traceID" + e + "\"not set\" " + k +
                          "response_status" + e + "503\n"),
            std::string::npos)
      << lines[3];
}

// Records finished spans.
class Collect : public lib::trace::SpanProcessor {
 public:
  // Nothing is taken at the start, since a span gets its status code attribute only once the reply
  // is there.
  void onStart(lib::trace::Span&, const Context&) override {}
  // Stores a copy in the order in which spans end, an order the test below relies on.
  void onEnd(const lib::trace::SpanData& s) override {
    std::lock_guard l(mu);
    spans.push_back(s);
  }
  // Guards additions to the list. The test reads the list without it, after both of its spans have
  // ended.
  std::mutex mu;
  std::vector<lib::trace::SpanData> spans;
};

TEST_F(CatalogClientTest, EachRequestIsAClientSpanCarryingTraceContext) {
  auto collect = std::make_shared<Collect>();
  // The always-on sampler makes sure that both the command span and the HTTP span are recorded.
  lib::trace::setGlobalProvider(
      std::make_shared<lib::trace::TracerProvider>(std::vector<std::shared_ptr<lib::trace::SpanProcessor>>{collect},
                                                   lib::trace::alwaysOn(), lib::trace::Resource{}));
  // Needed for the headers: without an installed propagator no traceparent is sent, as the request
  // table above checks.
  lib::trace::setGlobalPropagator(lib::trace::Propagator(true, true));
  std::vector<std::string> lines;
  lib::log::setup({.level = lib::log::Level::Debug, .sink = [&](std::string_view l) { lines.emplace_back(l); }});

  // The returned context carries the new span. Passing it to the client is what makes the HTTP
  // span a child of this one.
  auto [ctx, cmd_span] = lib::trace::startSpan(Context(), "cmdBranch");
  // A 404 shows two things at once: the status reaches the span's attributes, and the call still
  // succeeds on its envelope.
  fake.expect("GET", "v0/refs/main", CatalogReply::json(kOk, 404));
  auto r = client.GetBranch(ctx, "main");
  // Ended by hand while the collector is still installed, so that it is delivered as the second
  // span.
  cmd_span->end();

  // The three process-wide settings go back before any ASSERT can leave the test early, so that
  // later tests start without tracing or captured logs.
  lib::log::setup({});
  lib::trace::setGlobalPropagator(lib::trace::Propagator());
  lib::trace::setGlobalProvider(nullptr);

  ASSERT_TRUE(r);
  const std::string tid = cmd_span->context().traceIDHex();
  auto req = onlyRequest();
  std::string tp = req.header("traceparent");
  // The traceparent layout is fixed: 2 characters of version, 32 of trace ID, 16 of span ID and 2
  // of flags, joined by three dashes, which makes 55.
  ASSERT_EQ(tp.size(), 55u) << tp;
  // The first 36 characters are "00-", the 32 digits of the trace ID and a dash. The span ID fills
  // positions 36 to 51.
  EXPECT_EQ(tp.substr(0, 36), "00-" + tid + "-");
  // The flags 01 mark the trace as sampled, as the always-on sampler requires.
  EXPECT_EQ(tp.substr(52), "-01");

  ASSERT_EQ(collect->spans.size(), 2u);
  // The HTTP span ends inside GetBranch, before the command span is ended, and so comes first.
  const auto& http_span = collect->spans[0];
  EXPECT_EQ(http_span.name, "HTTP GET");
  EXPECT_EQ(http_span.kind, lib::trace::SpanKind::Client);
  EXPECT_EQ(http_span.context.traceIDHex(), tid);
  EXPECT_EQ(http_span.parent_span_id, cmd_span->context().span_id);
  // The header names the HTTP span, not the command span, so work recorded by the service hangs
  // below the exchange that caused it.
  EXPECT_EQ(tp.substr(36, 16), http_span.context.spanIDHex());
  // Gives a marker text for a missing attribute, so that the comparison fails visibly instead of
  // following a null pointer.
  auto attr = [&](const char* key) {
    auto* v = lib::trace::findAttribute(http_span.attributes, key);
    return v ? v->to_string() : std::string("<none>");
  };
  EXPECT_EQ(attr("http.request.method"), "GET");
  EXPECT_EQ(attr("url.full"), fake.baseURL() + "/v0/refs/main");
  EXPECT_EQ(attr("http.response.status_code"), "404");

  ASSERT_EQ(lines.size(), 2u);
  // With a span in the context its trace ID takes the place of "not set". The blank at the end
  // makes sure the whole value was matched.
  EXPECT_NE(lines[0].find("traceID=\x1b[0m" + tid + " "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("traceID=\x1b[0m" + tid + " "), std::string::npos) << lines[1];
}

TEST_F(CatalogClientTest, CancellationAbortsARequestInFlight) {
  CatalogReply hang = CatalogReply::json("");
  // The reply is held back, so the call can end only through its context.
  hang.hang = true;
  fake.expect("GET", "v0/refs/main", hang);
  fake.expect("GET", "v0/refs/dev", hang);

  Context ctx = Context().withCancel();
  // Waits until the fake has seen the request, so the cancellation hits a transfer under way and
  // not one still to be started. If no request arrives within 30 seconds, nothing is cancelled.
  std::thread canceller([&] {
    if (fake.waitForRequests(1, 30s)) ctx.cancel();
  });
  auto r = client.GetBranch(ctx, "main");
  // Joined before the first ASSERT: returning with a joinable thread would terminate the process,
  // and the thread uses the local context by reference.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Context::isCanceled(r.error())) << r.error().text();
  // The text names the method, the quoted URL and the cause, in that order.
  EXPECT_EQ(r.error().text(), "Get \"" + fake.baseURL() + "/v0/refs/main\": context canceled");
  // The aborted transfer closed its connection: the hanging reply noticed.
  EXPECT_TRUE(fake.waitForDisconnects(1, 30s));

  // Here no second thread is needed, as the deadline itself ends the wait. The error must be
  // recognisable as an expired deadline and not as a cancellation.
  Context expiring = Context().withTimeout(200ms);
  auto d = client.GetBranch(expiring, "dev");
  ASSERT_FALSE(d);
  EXPECT_TRUE(Context::isDeadlineExceeded(d.error())) << d.error().text();
}

// ---------------------------------------------------------------- envelopes

TEST_F(CatalogClientTest, EnvelopeOutcomes) {
  // The quoted text after this prefix depends on how far decoding got. A body that parses but
  // lacks metadata is quoted itself, such as "{}"; for malformed JSON or a member of the wrong
  // type the decoder's message is quoted. The HTTP status follows on its own line.
  const std::string decode_prefix = "could not decode upstream response.\nError text: ";
  struct Case {
    std::string name;
    // Does not decide the outcome: a 500 with a good envelope succeeds, and a 200 with an empty
    // object fails.
    int status;
    std::string body;
    std::string want_error;  // "" for success
    // Metadata is required even for a refusal: an error record with metadata gives
    // CatalogAPIError, one without it gives ErrorCatalogAPIDecode.
    std::string want_kind;
  } cases[] = {
      {"a refusal status with a good envelope is a success", 500, R"({"data":[],"metadata":{}})", "", ""},
      {"error null is no error", 200, R"({"error":null,"metadata":{}})", "", ""},
      {"empty object lacks metadata", 200, "{}", decode_prefix + "\"{}\"\nStatus code: 200", "ErrorCatalogAPIDecode"},
      {"metadata null", 201, R"({"metadata":null})", decode_prefix + "\"{\\\"metadata\\\":null}\"\nStatus code: 201",
       "ErrorCatalogAPIDecode"},
      {"top-level null", 200, "null", decode_prefix + "\"null\"\nStatus code: 200", "ErrorCatalogAPIDecode"},
      {"empty body", 502, "", decode_prefix + "\"unexpected end of JSON input\"\nStatus code: 502",
       "ErrorCatalogAPIDecode"},
      {"blank body", 200, " \n", decode_prefix + "\"unexpected end of JSON input\"\nStatus code: 200",
       "ErrorCatalogAPIDecode"},
      {"truncated", 200, R"({"data":[{"name":"a")",
       decode_prefix + "\"unexpected end of JSON input\"\nStatus code: 200", "ErrorCatalogAPIDecode"},
      {"HTML error page", 503, "<html><body>Bad gateway</body></html>",
       decode_prefix + "\"invalid character '<' looking for beginning of value\"\nStatus code: 503",
       "ErrorCatalogAPIDecode"},
      {"trailing data", 200, "{} x",
       decode_prefix + "\"invalid character 'x' after top-level value\"\nStatus code: 200", "ErrorCatalogAPIDecode"},
      {"data is a string", 200, R"({"data":"x","metadata":{}})",
       decode_prefix + "\"json: cannot unmarshal string into Go struct field APIGetBranchesResponse.data of type "
                       "[]cli.APIRef\"\nStatus code: 200",
       "ErrorCatalogAPIDecode"},
      {"metadata is a list", 200, R"({"data":[],"metadata":[]})",
       decode_prefix + "\"json: cannot unmarshal array into Go struct field APIGetBranchesResponse.metadata of type "
                       "cli.APIResponseMetadata\"\nStatus code: 200",
       "ErrorCatalogAPIDecode"},
      {"nested member of the wrong type", 200, R"({"data":[{"name":"a"},{"name":7}],"metadata":{}})",
       decode_prefix +
           "\"json: cannot unmarshal number into Go struct field APIRef.data.name of type string\"\nStatus code: 200",
       "ErrorCatalogAPIDecode"},
      {"deeper path", 200, R"({"data":[{"metadata":{"num_commits_ahead":"3"}}],"metadata":{}})",
       decode_prefix +
           "\"json: cannot unmarshal string into Go struct field APIRefMetadata.data.metadata.num_commits_ahead of "
           "type int64\"\nStatus code: 200",
       "ErrorCatalogAPIDecode"},
      {"fraction into an integer", 200, R"({"metadata":{"request_ms":1.5}})",
       decode_prefix +
           "\"json: cannot unmarshal number 1.5 into Go struct field APIResponseMetadata.metadata.request_ms of type "
           "int64\"\nStatus code: 200",
       "ErrorCatalogAPIDecode"},
      {"integer beyond int64", 200, R"({"metadata":{"request_ts":9223372036854775808}})",
       decode_prefix + "\"json: cannot unmarshal number 9223372036854775808 into Go struct field "
                       "APIResponseMetadata.metadata.request_ts of type int64\"\nStatus code: 200",
       "ErrorCatalogAPIDecode"},
      {"top-level array", 200, "[1]",
       decode_prefix +
           "\"json: cannot unmarshal array into Go value of type cli.APIGetBranchesResponse\"\nStatus code: 200",
       "ErrorCatalogAPIDecode"},
      {"refusal", 409, R"({"error":{"code":409,"type":"BRANCH_EXISTS","message":"branch \"x\" exists"},"metadata":{}})",
       "branch \"x\" exists", "CatalogAPIError"},
      {"refusal without metadata is undecodable", 409, R"({"error":{"code":409,"type":"T","message":"m"}})",
       decode_prefix + "\"{\\\"error\\\":{\\\"code\\\":409,\\\"type\\\":\\\"T\\\",\\\"message\\\":\\\"m\\\"}}\"\n"
                       "Status code: 409",
       "ErrorCatalogAPIDecode"},
      {"error record of the wrong type", 400, R"({"error":"boom","metadata":{}})",
       decode_prefix + "\"json: cannot unmarshal string into Go struct field APIGetBranchesResponse.error of type "
                       "cli.APIError\"\nStatus code: 400",
       "ErrorCatalogAPIDecode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases ask for the same path, so each scripts its own reply just before its call.
    fake.expect("GET", "v0/branches", CatalogReply::json(c.body, c.status));
    auto r = client.GetBranches(Context(), true, "", "", 0, "");
    if (c.want_error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want_error);
    EXPECT_EQ(r.error().kind(), c.want_kind);
    if (c.want_kind == "ErrorCatalogAPIDecode") {
      // A decode error keeps the HTTP status as its code, for example 502 for the empty body, so
      // callers can get at it without parsing the text.
      EXPECT_EQ(r.error().code(), c.status);
    }
  }
}

// Shows where each part of a refusal ends up: the message becomes the error text, the type its
// detail and the number its code.
TEST_F(CatalogClientTest, RefusalCarriesTypeAndCode) {
  fake.expect("POST", "v0/branches", CatalogReply::error(409, "BRANCH_EXISTS", "Branch alice.dev already exists"));
  auto r = client.CreateBranch(Context(), "alice.dev", "main");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Branch alice.dev already exists");
  EXPECT_EQ(r.error().detail(), "BRANCH_EXISTS");
  EXPECT_EQ(r.error().code(), 409);
  EXPECT_TRUE(isCatalogAPIErrorType(r.error(), "BRANCH_EXISTS"));
  // The check must look through wrapping, since callers may add their own text around a refusal.
  EXPECT_TRUE(isCatalogAPIErrorType(lib::errorf("wrapped: %w", r.error()), "BRANCH_EXISTS"));
  EXPECT_FALSE(isCatalogAPIErrorType(r.error(), "BRANCH_NOT_FOUND"));
  // An ordinary error whose text happens to equal the type must not match: the check goes by the
  // kind of error, not by its wording.
  EXPECT_FALSE(isCatalogAPIErrorType(lib::Error("BRANCH_EXISTS"), "BRANCH_EXISTS"));
}

TEST_F(CatalogClientTest, LargePageAndOddTexts) {
  Json data = Json::array();
  // Ten times the page size requested below. The client hands on what it receives, and cutting to
  // a limit is left to collectPages.
  for (int i = 0; i < 5000; ++i) {
    data.push_back(Json{{"name", "t" + std::to_string(i)}, {"namespace", "ns"}, {"kind", "TABLE"}});
  }
  std::string body = R"({"data":)" + data.dump() + R"(,"metadata":{"pagination_token":"next"}})";
  fake.expect("GET", "v0/refs/main/tables", CatalogReply::json(body));
  // Keys match case-insensitively when no exact key exists; invalid UTF-8 reads as U+FFFD.
  fake.expect("GET", "v0/refs/main",
              CatalogReply::json("{\"DATA\":{\"Name\":\"a\xff/b c@%\",\"name\":\"exact\","
                                 "\"HASH\":\"h\"},\"Metadata\":{},\"extra\":[1,{}]}"));
  auto t = client.GetTables(Context(), "main", "", 500, "");
  ASSERT_TRUE(t) << t.error().text();
  ASSERT_EQ(t->data.size(), 5000u);
  // The last record is checked so that a page decoded only in part would be noticed.
  EXPECT_EQ(t->data[4999].FQN(), "ns.t4999");
  EXPECT_EQ(t->metadata->pagination_token, "next");
  auto b = client.GetBranch(Context(), "main");
  ASSERT_TRUE(b) << b.error().text();
  // Data is optional in this response, as an envelope with metadata alone also decodes, so it is
  // tested before it is followed.
  ASSERT_TRUE(b->data);
  // Both keys fill `name`; the later one wins, as encoding/json does.
  EXPECT_EQ(b->data->name, "exact");
  // The body has only "HASH", and that inside "DATA", so both levels had to be found without
  // regard to case.
  EXPECT_EQ(b->data->hash, "h");
}

// ---------------------------------------------------------------- records

TEST(CatalogRecords, DecodeAndWriteBack) {
  // Decoding then writing gives the program's form: declaration order,
  // optional members left out, absent lists null, empty lists [].
  struct Case {
    std::string name;
    std::string in;
    std::string out;
    // Each function fixes one record type, which lets types with nothing in common share the
    // table.
    std::function<lib::Result<std::string>(const lib::http::Response&)> roundtrip;
  };
  // Follows the data member without a check, so bodies used with this function must contain one.
  // The table function below has the same need.
  auto ref_rt = [](const lib::http::Response& r) -> lib::Result<std::string> {
    auto e = decodeCatalogResponse<APIGetBranchResponse>(r.body, r.status, "APIGetBranchResponse");
    if (!e) return lib::fail(e.error());
    return lib::json::encode(toJSON(*e->data)).value();
  };
  auto table_rt = [](const lib::http::Response& r) -> lib::Result<std::string> {
    auto e = decodeCatalogResponse<APIGetTableResponse>(r.body, r.status, "APIGetTableResponse");
    if (!e) return lib::fail(e.error());
    return lib::json::encode(toJSON(*e->data)).value();
  };
  // Null data is a valid answer here and is written back as null, which the "no commits" case
  // expects.
  auto commits_rt = [](const lib::http::Response& r) -> lib::Result<std::string> {
    auto e = decodeCatalogResponse<APIGetCommitsResponse>(r.body, r.status, "APIGetCommitsResponse");
    if (!e) return lib::fail(e.error());
    return lib::json::encode(toJSONList(e->data, true)).value();
  };
  // Puts entries and page metadata into one object, so a single comparison covers both.
  auto entries_rt = [](const lib::http::Response& r) -> lib::Result<std::string> {
    auto e = decodeCatalogResponse<APIGetTablesResponse>(r.body, r.status, "APIGetTablesResponse");
    if (!e) return lib::fail(e.error());
    return lib::json::encode(Json{{"data", toJSONList(e->data, true)}, {"metadata", toJSON(*e->metadata)}}).value();
  };
  // Inputs list members out of order on purpose, such as hash before name, to show that the output
  // order comes from the record. They also separate zero from absent: "records":0 is written back,
  // while a size that was not given is left out.
  Case cases[] = {
      {"ref without metadata", R"({"data":{"hash":"h","name":"n"},"metadata":{}})", R"({"name":"n","hash":"h"})",
       ref_rt},
      {"ref with full metadata",
       R"({"data":{"name":"n","hash":"h","metadata":{"num_total_commits":4,"num_commits_behind":0,"authors":[],
           "common_ancestor_hash":"c","message":"m<>","committer":"c1","commit_time":"t1","author_time":"t2",
           "parent_commit_hashes":["p"],"num_commits_ahead":2}},"metadata":{}})",
       R"({"name":"n","hash":"h","metadata":{"message":"m\u003c\u003e","committer":"c1","authors":[],"commit_time":"t1","author_time":"t2","parent_commit_hashes":["p"],"num_commits_ahead":2,"num_commits_behind":0,"common_ancestor_hash":"c","num_total_commits":4}})",
       ref_rt},
      {"ref metadata with nothing", R"({"data":{"metadata":{"authors":null}},"metadata":{}})",
       R"({"name":"","hash":"","metadata":{"message":"","committer":"","authors":null,"commit_time":"","author_time":"","parent_commit_hashes":null,"num_total_commits":0}})",
       ref_rt},
      {"table with metadata",
       R"({"data":{"id":"i","name":"t","namespace":"ns","size":10,"last_updated_at":5,
           "fields":[{"id":1,"name":"a","required":true,"type":"long"}]},"metadata":{}})",
       R"({"id":"i","name":"t","namespace":"ns","size":10,"last_updated_at":5,"fields":[{"id":1,"name":"a","required":true,"type":"long"}]})",
       table_rt},
      {"table with every optional member", R"({"data":{"records":0,"snapshots":3,"fields":[]},"metadata":{}})",
       R"({"id":"","name":"","namespace":"","records":0,"last_updated_at":0,"fields":[],"snapshots":3})", table_rt},
      {"commits",
       R"({"data":[{"ref":{"name":"main","hash":"h"},"message":"m","authors":[{"name":"A","email":"a@x"},{"name":"B"}],
           "committer":{"name":"C","email":""},"parent_ref":{"name":"","hash":"p"},"properties":{"b":"2","a":"1"},
           "signed_off_by":[]}],"metadata":{}})",
       R"([{"ref":{"name":"main","hash":"h"},"message":"m","authors":[{"name":"A","email":"a@x"},{"name":"B"}],"authored_date":"","committer":{"name":"C","email":""},"committed_date":"","parent_ref":{"name":"","hash":"p"},"parent_hashes":null,"properties":{"a":"1","b":"2"},"signed_off_by":[]}])",
       commits_rt},
      {"no commits", R"({"data":null,"metadata":{}})", "null", commits_rt},
      {"entries and page metadata",
       R"({"data":[{"name":"t","namespace":"","kind":"TABLE","metadata":{"type":"ICEBERG","snapshot_id":9}}],
           "metadata":{"pagination_token":"x","request_ms":3,"request_id":"r","username":"u","error":"e","request_ts":1}})",
       R"({"data":[{"name":"t","namespace":"","kind":"TABLE","metadata":{"type":"ICEBERG","id":"","metadata_location":"","snapshot_id":9,"schema_id":0,"spec_id":0,"sort_order_id":0}}],"metadata":{"error":"e","pagination_token":"x","request_ms":3,"request_id":"r","request_ts":1,"username":"u"}})",
       entries_rt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls the decoder directly with a hand-made response, so no server is involved.
    auto got = c.roundtrip(lib::http::Response{200, {}, c.in});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.out);
  }
}

TEST(CatalogRecords, DerivedTexts) {
  struct Case {
    std::string message, subject, body;
  } commits[] = {
      {"", "", ""},
      {"  one line  \n", "one line", ""},
      {"\n\n subject \t\n\n body 1\nbody 2  \n\n", "subject", "body 1\nbody 2"},
      {"s\nb", "s", "b"},
      {"s\n   \n", "s", ""},
  };
  for (const auto& c : commits) {
    APICommit commit;
    commit.message = c.message;
    // The subject is the first line that is not blank, trimmed. From "\n\n subject \t\n\n body
    // 1\nbody 2  \n\n" it is "subject", and the body is "body 1\nbody 2": blanks around the body
    // go, the line break inside it stays.
    EXPECT_EQ(commit.Subject(), c.subject) << lib::quote(c.message);
    EXPECT_EQ(commit.Body(), c.body) << lib::quote(c.message);
  }
  EXPECT_EQ((APIAuthor{"Ann", std::nullopt}).PrettyName(), "Ann");
  EXPECT_EQ((APIAuthor{"Ann", "a@x"}).PrettyName(), "Ann <a@x>");
  // An email that is present but empty still prints its brackets. Only a missing one gives the
  // bare name.
  EXPECT_EQ((APIAuthor{"Ann", ""}).PrettyName(), "Ann <>");
  EXPECT_EQ((APIEntry{"t", "ns", "TABLE", {}}).FQN(), "ns.t");
  // Without a namespace the dot must go too, or the name would start with one.
  EXPECT_EQ((APIEntry{"t", "", "TABLE", {}}).FQN(), "t");
  APITableWithMetadata table;
  table.name = "t";
  EXPECT_EQ(table.FQN(), "t");
  table.namespace_ = "a.b";
  EXPECT_EQ(table.FQN(), "a.b.t");
}

// ---------------------------------------------------------------- paging

TEST(CatalogPaging, PagingRule) {
  struct Case {
    std::string name;
    int64_t limit;
    std::vector<int> page_sizes;  // what the service answers, page by page
    // The size asked for in each request, which also fixes how many requests there are. For limit
    // 3 the first asks for 3 and gets 2, the second asks for the 1 remaining and gets 2 again; the
    // total of 4 is cut to 3 and the third page is never fetched.
    std::vector<int64_t> want_requests;
    // With limit 1200 the third request asks for 200 but is answered with 500, so 300 of the 1500
    // items are cut off again.
    size_t want_items;
  } cases[] = {
      {"limit 3 against pages of 2", 3, {2, 2, 2}, {3, 1}, 3},
      {"no limit: pages of 500 until the token is empty", 0, {500, 500, 7}, {500, 500, 500}, 1007},
      {"negative limit is no limit", -4, {1}, {500}, 1},
      {"a limit above 500", 1200, {500, 500, 500}, {500, 500, 200}, 1200},
      {"a page larger than asked is cut", 2, {5}, {2}, 2},
      {"nothing at all", 0, {0}, {500}, 0},
      {"service stops early", 10, {4}, {10}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> asked;
    std::vector<std::string> tokens;
    PageFetcher<int> fetch = [&](int64_t size, const std::string& token) -> lib::Result<CatalogPage<int>> {
      asked.push_back(size);
      tokens.push_back(token);
      size_t i = asked.size() - 1;
      CatalogPage<int> p;
      // Uses at(), which throws if collectPages asks for more pages than the case has, so a loop
      // that runs on cannot go unnoticed.
      p.items.assign(static_cast<size_t>(c.page_sizes.at(i)), static_cast<int>(i));
      // Each page but the last hands out a new token. Leaving the last one empty is what ends an
      // unlimited listing.
      if (i + 1 < c.page_sizes.size()) p.metadata.pagination_token = "tok" + std::to_string(i + 1);
      return p;
    };
    APIResponseMetadata last;
    auto got = collectPages<int>(c.limit, fetch, &last);
    ASSERT_TRUE(got);
    EXPECT_EQ(asked, c.want_requests);
    EXPECT_EQ(got->size(), c.want_items);
    // The first request must carry no token, as there is no earlier page it could continue.
    EXPECT_EQ(tokens.front(), "");
    // Page 0 hands out tok1, so request 1 must send tok1, and so on: each token has to be passed
    // back unchanged.
    for (size_t i = 1; i < tokens.size(); ++i) EXPECT_EQ(tokens[i], "tok" + std::to_string(i));
  }
}

TEST(CatalogPaging, ErrorEndsCollection) {
  int calls = 0;
  PageFetcher<int> fetch = [&](int64_t, const std::string&) -> lib::Result<CatalogPage<int>> {
    // The first page arrives and the second fails. The item already collected is given up and the
    // caller gets the error alone.
    if (++calls == 2) return lib::fail(lib::Error("boom"));
    CatalogPage<int> p{{1}, {}};
    // A token that is not empty is needed here, or the listing would end well after one page.
    p.metadata.pagination_token = "more";
    return p;
  };
  auto got = collectPages<int>(0, fetch);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "boom");
  // Exactly two calls show that the failed page is not asked for again.
  EXPECT_EQ(calls, 2);
}

TEST(CatalogPaging, ARepeatedTokenEndsTheListing) {
  // A service cycling through tokens (or repeating one) would be asked forever.
  for (std::vector<std::string> cycle : {std::vector<std::string>{"same"}, {"a", "b", "c"}}) {
    SCOPED_TRACE(cycle.size());
    size_t calls = 0;
    PageFetcher<int> fetch = [&](int64_t, const std::string&) -> lib::Result<CatalogPage<int>> {
      CatalogPage<int> p{{1}, {}};
      // The increment comes after the use, so a cycle of three gives a, b, c and then a again.
      p.metadata.pagination_token = cycle[calls++ % cycle.size()];
      return p;
    };
    // With no limit and a token that is never empty, only the check for repeated tokens can end
    // this loop.
    auto got = collectPages<int>(0, fetch);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "the catalog repeated a page token");
    // The repeat shows on the first call after a full cycle: the 2nd for one token, the 4th for
    // three.
    EXPECT_EQ(calls, cycle.size() + 1);
  }
}

// ---------------------------------------------------------------- option helpers

// Runs a one-command tree with `args` and hands the parsed command to `fn`.
void withOptions(std::vector<std::string> args, const std::function<void(lib::cli::Command&)>& fn) {
  lib::cli::Command root;
  root.name = "keldra";
  auto sub = std::make_shared<lib::cli::Command>();
  sub->name = "x";
  lib::cli::Flag ref, ns, dry;
  ref.name = "ref";
  ns.name = "namespace";
  dry.name = "dry";
  // Makes this a switch that can stand alone as --dry or take a value as in --dry=false.
  dry.kind = lib::cli::FlagKind::Bool;
  sub->flags = {ref, ns, dry};
  // The checks live inside the action. Without this flag, a command that never ran would pass
  // without having checked anything.
  bool ran = false;
  sub->action = [&](const Context&, lib::cli::Command& cmd) {
    fn(cmd);
    ran = true;
    return lib::Error();
  };
  root.commands.push_back(sub);
  // Parsing starts at the program name, so it and the subcommand go in front and a case lists only
  // its options.
  args.insert(args.begin(), {"keldra", "x"});
  ASSERT_FALSE(root.run(Context(), args));
  ASSERT_TRUE(ran);
}

TEST(CatalogOptions, Helpers) {
  namespace pb = kldr_proto::commander::service::v2;
  ConfigProfile active;
  active.ActiveBranch = "alice.dev";
  active.Namespace = "raw";
  // A profile with no branch and no namespace, to show what the helpers return when there is
  // nothing to fall back on.
  const ConfigProfile none;
  using Opt = std::optional<std::string>;
  struct Case {
    std::vector<std::string> args;
    // A blank --ref is trimmed to "", which one form keeps and the other turns into no value, and
    // the ref lookup then falls back to alice.dev. Namespaces are treated differently: " n " keeps
    // its blanks, and a given "" stays "" instead of falling back to raw.
    Opt str_keep, str_drop, ref_active, ref_none, ns_active, ns_none;
    std::string branch_err;  // getOptionalBranchName with the active profile
    // Three states, so that leaving the option out can be told from --dry=false.
    pb::JobRequestOptionalBool dry;
  } cases[] = {
      {{}, {}, {}, "alice.dev", {}, "raw", {}, "", pb::JOB_REQUEST_OPTIONAL_BOOL_UNSPECIFIED},
      {{"--ref", " dev ", "--namespace", " n "},
       "dev",
       "dev",
       "dev",
       "dev",
       " n ",
       " n ",
       "",
       pb::JOB_REQUEST_OPTIONAL_BOOL_UNSPECIFIED},
      {{"--ref", "  ", "--namespace", "", "--dry"},
       "",
       {},
       "alice.dev",
       {},
       "",
       "",
       "",
       pb::JOB_REQUEST_OPTIONAL_BOOL_TRUE},
      {{"--ref", "main@abc", "--dry=false"},
       "main@abc",
       "main@abc",
       "main@abc",
       "main@abc",
       "raw",
       {},
       "--ref: branch name cannot contain references (@), provide branch name only",
       pb::JOB_REQUEST_OPTIONAL_BOOL_FALSE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // A failing ASSERT in here leaves only this lambda, so the remaining cases still run.
    withOptions(c.args, [&](lib::cli::Command& cmd) {
      EXPECT_EQ(getOptionalString(cmd, "ref", false), c.str_keep);
      EXPECT_EQ(getOptionalString(cmd, "ref", true), c.str_drop);
      EXPECT_EQ(getOptionalRef(cmd, "ref", active), c.ref_active);
      EXPECT_EQ(getOptionalRef(cmd, "ref", none), c.ref_none);
      EXPECT_EQ(getOptionalNamespace(cmd, "namespace", active), c.ns_active);
      EXPECT_EQ(getOptionalNamespace(cmd, "namespace", none), c.ns_none);
      EXPECT_EQ(getOptionalBool(cmd, "dry"), c.dry);
      auto b = getOptionalBranchName(cmd, "ref", active);
      auto cb = getCatalogBranchName(cmd, "ref", none);
      if (c.branch_err.empty()) {
        ASSERT_TRUE(b);
        // A valid branch name is resolved just like a ref, so the expected ref serves for both.
        EXPECT_EQ(*b, c.ref_active);
        ASSERT_TRUE(cb);
        // This helper returns a plain string, so having no branch shows as "" and not as a missing
        // value.
        EXPECT_EQ(*cb, c.ref_none.value_or(""));
      } else {
        ASSERT_FALSE(b);
        // "main@abc" is accepted as a ref above but refused as a branch name, because the part
        // after @ would point at a certain state of the branch.
        EXPECT_EQ(b.error().text(), c.branch_err);
        ASSERT_FALSE(cb);
        EXPECT_EQ(cb.error().text(), c.branch_err);
      }
    });
  }
}

}  // namespace
}  // namespace keldra
