// The catalog's JSON API over the local store: routes one request (method,
// decoded path segments below /catalog or /iceberg, query, body) to the
// store and renders the answer in the catalog's envelope (data, metadata,
// ref, error) through the shared wire records. Transport-free: the HTTP
// server calls it; it never touches sockets or logs.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "local/store/catalog_store.h"

namespace keldra::local {

struct ApiRequest {
  std::string method;                        // upper-case
  std::string base;                          // "catalog" or "iceberg"
  std::vector<std::string> segments;         // decoded, below the base: {"v0", "refs", "main"}
  std::map<std::string, std::string> query;  // decoded; the first value of a repeated key
  std::string body;
};

struct ApiResponse {
  int status = 200;
  std::string body;  // one JSON object
};

class CatalogApi {
 public:
  explicit CatalogApi(CatalogStore& store) : store_(store) {}
  ApiResponse handle(const ApiRequest& req);

  // The catalog's refusal envelope, also for refusals made before routing
  // (authentication, oversized bodies).
  static std::string refusalBody(const Refusal& r, const std::string& username, const std::string& requestId);

 private:
  ApiResponse catalog(const ApiRequest& req, const std::string& requestId);
  ApiResponse iceberg(const ApiRequest& req);

  CatalogStore& store_;
  std::atomic<uint64_t> requests_{0};
};

}  // namespace keldra::local
