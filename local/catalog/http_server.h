// The local service's HTTP front: the catalog under /catalog and the Iceberg
// register route under /iceberg, on one port. Every request must carry the
// install's API key as a bearer token; bodies are bounded; with verbose
// logging each request is logged (method, path, status, time), never its
// headers, so the key never reaches a log.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "local/catalog/catalog_api.h"

namespace keldra::local {

struct HttpOptions {
  std::string host = "127.0.0.1";
  int port = 35432;  // 0: any free port
  std::string apiKey;
  bool verbose = false;
  size_t maxBody = size_t{1} << 20;
};

// Fills `out.base`, `out.segments` and `out.query` from a request target
// ("/catalog/v0/refs/main?x=1"); false when a path segment is not validly
// escaped. A target outside /catalog and /iceberg leaves `base` empty.
bool parseRequestTarget(std::string_view target, ApiRequest& out);

// The answer to one request that passed the server's checks (key, size):
// the target parsed, anything outside /catalog and /iceberg refused, the
// rest routed through `api`. Tests that front the catalog with a scripted
// fake answer through it too.
ApiResponse answerRequest(CatalogApi& api, std::string_view method, std::string_view target, std::string body);

class HttpServer {
 public:
  HttpServer(CatalogApi& api, HttpOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and starts serving on a thread of its own.
  lib::Error start();
  int port() const;
  // Stops accepting and waits for requests in flight; idempotent.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace keldra::local
