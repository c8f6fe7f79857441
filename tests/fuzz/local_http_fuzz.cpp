// keldra-local's catalog routes on hostile requests, in-process: up to eight
// requests per input against a fresh catalog in memory, so earlier requests
// (a branch, a namespace) set up state for later ones. Each request is a
// method, a target and a body: the target either raw, through the server's
// own target parsing, or one of the real routes with names from the input.
// Every answer is one JSON object carrying the catalog's envelope, and no
// request makes the service fail with an internal error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "lib/json/json.h"
#include "local/catalog/catalog_api.h"
#include "local/catalog/http_server.h"
#include "local/store/catalog_store.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

constexpr int kMaxRequests = 8;

struct Route {
  const char* method;
  const char* base;
  std::vector<const char*> segments;  // "*" takes a name from the input
};

const Route kRoutes[] = {
    {"GET", "catalog", {"v0", "refs", "*"}},
    {"GET", "catalog", {"v0", "branches"}},
    {"POST", "catalog", {"v0", "branches"}},
    {"DELETE", "catalog", {"v0", "branches", "*"}},
    {"PATCH", "catalog", {"v0", "branches", "*"}},
    {"POST", "catalog", {"v0", "refs", "*", "merge", "*"}},
    {"GET", "catalog", {"v0", "tags"}},
    {"POST", "catalog", {"v0", "tags"}},
    {"DELETE", "catalog", {"v0", "tags", "*"}},
    {"PATCH", "catalog", {"v0", "tags", "*"}},
    {"GET", "catalog", {"v0", "refs", "*", "namespaces"}},
    {"POST", "catalog", {"v0", "branches", "*", "namespaces"}},
    {"DELETE", "catalog", {"v0", "branches", "*", "namespaces", "*"}},
    {"GET", "catalog", {"v0", "refs", "*", "tables"}},
    {"GET", "catalog", {"v0", "refs", "*", "tables", "*"}},
    {"DELETE", "catalog", {"v0", "branches", "*", "tables", "*"}},
    {"POST", "catalog", {"v0", "refs", "*", "tables", "*", "revert", "*"}},
    {"GET", "catalog", {"v0", "refs", "*", "commits"}},
    {"GET", "catalog", {"v0", "jobs", "*", "snapshot"}},
    {"POST", "iceberg", {"v1", "*", "namespaces", "*", "register"}},
};

const char* const kNames[] = {"main", "dev", "ns", "t", "ns.t", "", "a/b", "x y"};
const char* const kQueryKeys[] = {"page_size", "pagination_token", "filter_by_name", "filter_by_user", "x"};
const char* const kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD"};

std::string name(fuzz::Input& in) {
  // Mostly names that exist or could, sometimes anything.
  return in.byte() < 200 ? std::string(in.pick(kNames)) : in.str(24);
}

keldra::local::ApiRequest request(fuzz::Input& in) {
  keldra::local::ApiRequest req;
  if (in.byte() % 4 == 0) {
    req.method = in.pick(kMethods);
    if (!keldra::local::parseRequestTarget(in.str(120), req) || req.base.empty()) req.base = "catalog";
  } else {
    const Route& r = in.pick(kRoutes);
    req.method = r.method;
    req.base = r.base;
    for (const char* s : r.segments) req.segments.push_back(std::string(s) == "*" ? name(in) : s);
    for (size_t n = in.below(3); n > 0; --n) req.query[in.pick(kQueryKeys)] = in.str(12);
  }
  req.body = in.str(512);
  return req;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  auto store = keldra::local::CatalogStore::open(":memory:", {"ada", "ada@localhost", "ada"});
  if (!store) std::abort();
  keldra::local::CatalogApi api(**store);
  for (int i = 0; i < kMaxRequests && !in.empty(); ++i) {
    auto res = api.handle(request(in));
    if (res.status < 200 || res.status >= 500) std::abort();
    auto body = lib::json::parse(res.body);
    if (!body || !body->is_object()) std::abort();
  }
  return 0;
}
