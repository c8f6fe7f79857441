// The catalog service's JSON API over a CatalogState: routes a request (method,
// decoded path segments, query, body) to the state and renders the answer
// envelope (data, metadata, ref, error). Transport-free, so the fake HTTP
// server and a future local service share it; it never touches sockets.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/fakes/catalog_state.h"

namespace fakes {

struct ApiRequest {
  std::string method;                        // upper-case
  std::vector<std::string> segments;         // decoded, below the base URL: {"v0", "refs", "main"}
  std::map<std::string, std::string> query;  // decoded
  std::string body;
};

struct ApiResponse {
  int status = 200;
  std::string body;  // one JSON object
};

class CatalogApi {
 public:
  explicit CatalogApi(CatalogState& state) : state_(state) {}
  ApiResponse handle(const ApiRequest& req);

 private:
  CatalogState& state_;
  std::atomic<uint64_t> requests_{0};
};

// JSON forms of the records, for tests that script answers by hand.
nlohmann::ordered_json refJSON(const RefInfo& ref, bool withMetadata = true);
nlohmann::ordered_json entryJSON(const Table& table);
nlohmann::ordered_json tableJSON(const Table& table);
nlohmann::ordered_json commitJSON(const Commit& commit, const std::string& ref_name);

// A success envelope: `data` (left out when null), `ref` (left out when
// null) and metadata naming the request and the user.
std::string okEnvelope(const nlohmann::ordered_json& data, const nlohmann::ordered_json& ref = nullptr,
                       const std::string& username = "alice", const std::string& next_token = "");
// A refusal envelope with the error record.
std::string errorEnvelope(int code, const std::string& type, const std::string& message,
                          const std::string& username = "alice");

}  // namespace fakes
