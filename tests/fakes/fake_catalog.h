// A fake catalog service for tests and benchmarks: an HTTP server on
// 127.0.0.1 that answers from a queue of scripted replies (which can also
// misbehave: stall, hang, answer garbage) and passes what no script answers
// to a handler, the local service's catalog when a test wants a stateful one
// (tests/support/local_catalog.h). Every request is recorded. Tests only; it
// never listens beyond the loopback interface.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/json/json.h"

namespace fakes {

// One request as the server saw it.
struct CatalogRequest {
  std::string method;
  std::string raw_path;               // as sent, without the query: "/catalog/v0/refs/a%2Fb"
  std::string base;                   // "catalog", "iceberg" or "" (neither)
  std::vector<std::string> segments;  // decoded, below the base: {"v0", "refs", "a/b"}
  std::string raw_query;
  std::map<std::string, std::string> query;    // decoded; the first value of a repeated key
  std::map<std::string, std::string> headers;  // names in lower case; repeats joined by ", "
  std::string body;
  bool unexpected = false;                         // neither a script nor the handler answered
  std::chrono::steady_clock::time_point received;  // when the request was recorded

  // The decoded segments joined by "/": "v0/refs/a/b".
  std::string path() const;
  std::string header(const std::string& lower_name) const;
};

// A scripted answer.
struct CatalogReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type defaults to application/json
  std::chrono::milliseconds delay{0};                        // before answering; cut short when the fake stops
  // Sends the status and headers, then nothing of substance (a blank every
  // few milliseconds, which a JSON reader would skip) until the client goes
  // away or the fake stops.
  bool hang = false;
  // Runs before the reply is sent (and before its delay), outside the fake's
  // lock, so it may wait for other requests to arrive: a test holds one
  // answer back until a concurrent request shows up.
  std::function<void()> before;

  static CatalogReply json(std::string body, int status = 200);
  // The catalog's envelope around `data` and `ref` (each left out when null),
  // its metadata naming the user "alice".
  static CatalogReply ok(const lib::json::Json& data, const lib::json::Json& ref = nullptr,
                         const std::string& next_token = "");
  // The catalog's refusal envelope, with `code` as the status too.
  static CatalogReply error(int code, const std::string& type, const std::string& message);
};

struct CatalogScript {
  std::string method;  // "GET", ...; "" matches any
  // Relative to the base ("v0/branches") in decoded or raw (escaped) form,
  // or the whole raw path ("/catalog/v0/branches"); a leading "/" is ignored.
  std::string path;
  // When set, the decoded query must equal it exactly.
  std::optional<std::map<std::string, std::string>> query;
  // When set, must accept the request too.
  std::function<bool(const CatalogRequest&)> when;
  CatalogReply reply;
  int times = 1;  // how many requests it answers; 0 or less: any number (never reported unused)
};

class FakeCatalog {
 public:
  FakeCatalog();
  ~FakeCatalog();
  FakeCatalog(const FakeCatalog&) = delete;
  FakeCatalog& operator=(const FakeCatalog&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>/catalog": the value for KELDRA_CATALOG_ENDPOINT.
  std::string baseURL() const;
  // "http://127.0.0.1:<port>/iceberg": the value for KELDRA_ICEBERG_ENDPOINT.
  std::string icebergURL() const;

  // ---- scripted mode ----
  // Each request takes the first pending script that matches it, so scripts
  // of concurrent requests need no fixed order. Scripts are tried before the
  // handler.
  void expect(CatalogScript script);
  void expect(std::string method, std::string path, CatalogReply reply);
  void expect(std::string method, std::string path, std::map<std::string, std::string> query, CatalogReply reply);

  // ---- behind the scripts ----
  // Requests under /catalog and /iceberg that no script answers go to
  // `handler`, which runs outside the fake's lock and may be called from
  // several threads at once. Without one (the default) they get status 599
  // with a plain text body and are recorded as unexpected, as are requests
  // outside /catalog and /iceberg in any case.
  using Handler = std::function<CatalogReply(const CatalogRequest&)>;
  void setHandler(Handler handler);

  // ---- inspection ----
  std::vector<CatalogRequest> requests() const;
  std::vector<CatalogRequest> unexpectedRequests() const;
  // Scripts with answers left, e.g. "GET v0/branches (1 of 2 left)".
  std::vector<std::string> unusedScripts() const;
  // Unexpected requests and unused scripts, one line each; "" when the
  // script was followed exactly.
  std::string check() const;
  void clearRequests();
  // Waits until at least `n` requests arrived; false on timeout.
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  // Hanging replies that ended because the client went away.
  size_t disconnects() const;
  bool waitForDisconnects(size_t n, std::chrono::milliseconds timeout) const;

  // Stops the server, ending delays and hanging replies; idempotent. An idle
  // kept-alive client connection can hold it up to a second.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakes
