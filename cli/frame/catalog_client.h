// The catalog service client: request building (URL, query, JSON body,
// headers, tracing, debug lines), every catalog operation behind an interface,
// the paging rule, plus what the catalog commands share (option helpers,
// command frame). It never retries, never caches and never examines the HTTP
// status.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "api/catalog/records.h"
#include "cli/frame/config.h"
#include "cli/frame/endpoints.h"
#include "cli/frame/reqctx.h"
#include "cli/frame/telemetry.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/http/http.h"
#include "lib/json/json.h"

namespace keldra {

// ---------------------------------------------------------------- requests

using QueryMap = std::map<std::string, std::string>;
// A JSON object body; keys are written in sorted order.
using BodyMap = std::map<std::string, lib::json::Json>;

// The operations every catalog command reaches the service through. The
// implementation is immutable and safe to share between threads.
class CatalogClient {
 public:
  virtual ~CatalogClient() = default;

  virtual lib::Result<APIGetBranchResponse> GetBranch(const lib::Context& ctx, const std::string& ref) const = 0;
  virtual lib::Result<APIGetBranchesResponse> GetBranches(const lib::Context& ctx, bool all_zones,
                                                          const std::string& name_filter,
                                                          const std::string& user_filter, int64_t limit,
                                                          const std::string& page_token) const = 0;
  virtual lib::Result<APICreateBranchResponse> CreateBranch(const lib::Context& ctx, const std::string& name,
                                                            const std::string& from_ref) const = 0;
  virtual lib::Result<APINoOpResponse> DeleteBranch(const lib::Context& ctx, const std::string& name) const = 0;
  virtual lib::Result<APIRenameBranchResponse> RenameBranch(const lib::Context& ctx, const std::string& old_name,
                                                            const std::string& new_name) const = 0;
  virtual lib::Result<APINoOpResponse> MergeBranch(const lib::Context& ctx, const std::string& into_branch,
                                                   const std::string& source_ref, const std::string& message) const = 0;

  virtual lib::Result<APIGetTagsResponse> GetTags(const lib::Context& ctx, const std::string& name_filter,
                                                  int64_t limit, const std::string& page_token) const = 0;
  virtual lib::Result<APICreateTagResponse> CreateTag(const lib::Context& ctx, const std::string& name,
                                                      const std::string& from_ref) const = 0;
  virtual lib::Result<APINoOpResponse> DeleteTag(const lib::Context& ctx, const std::string& name) const = 0;
  virtual lib::Result<APIRenameTagResponse> RenameTag(const lib::Context& ctx, const std::string& old_name,
                                                      const std::string& new_name) const = 0;

  virtual lib::Result<APIGetNamespacesResponse> GetNamespaces(const lib::Context& ctx, const std::string& ref,
                                                              const std::string& name_filter, int64_t limit,
                                                              const std::string& page_token) const = 0;
  virtual lib::Result<APICreateNamespaceResponse> CreateNamespace(const lib::Context& ctx, const std::string& branch,
                                                                  const std::string& ns,
                                                                  const std::string& commit_body) const = 0;
  virtual lib::Result<APINoOpResponse> DropNamespace(const lib::Context& ctx, const std::string& branch,
                                                     const std::string& ns, const std::string& commit_body) const = 0;

  virtual lib::Result<APIGetTablesResponse> GetTables(const lib::Context& ctx, const std::string& ref,
                                                      const std::string& namespace_filter, int64_t limit,
                                                      const std::string& page_token) const = 0;
  virtual lib::Result<APIGetTableResponse> GetTable(const lib::Context& ctx, const std::string& ref,
                                                    const std::string& table) const = 0;
  virtual lib::Result<APIDropTableResponse> DropTable(const lib::Context& ctx, const std::string& branch,
                                                      const std::string& table,
                                                      const std::string& commit_body) const = 0;
  virtual lib::Result<APIRevertTableResponse> RevertTable(
      const lib::Context& ctx, const std::string& source_ref, const std::string& table, const std::string& into_branch,
      bool replace, const std::string& commit_body, const std::map<std::string, std::string>& properties) const = 0;

  virtual lib::Result<APIGetCommitsResponse> GetCommits(const lib::Context& ctx, const std::string& ref,
                                                        const std::string& message, const std::string& author_username,
                                                        const std::string& author_name, const std::string& author_email,
                                                        const std::map<std::string, std::string>& properties,
                                                        int64_t limit) const = 0;

  virtual lib::Result<APIGetJobSnapshotResponse> GetJobSnapshot(const lib::Context& ctx,
                                                                const std::string& job_id) const = 0;
};

// The HTTP implementation: the profile's API key (sent as a bearer token)
// and environment (picks the base URL). Holds nothing else.
class catalogClient final : public CatalogClient {
 public:
  catalogClient(std::string api_key, Environment env) : APIKey(std::move(api_key)), Env(std::move(env)) {}

  const std::string APIKey;
  const Environment Env;

  lib::Result<APIGetBranchResponse> GetBranch(const lib::Context& ctx, const std::string& ref) const override;
  lib::Result<APIGetBranchesResponse> GetBranches(const lib::Context& ctx, bool all_zones,
                                                  const std::string& name_filter, const std::string& user_filter,
                                                  int64_t limit, const std::string& page_token) const override;
  lib::Result<APICreateBranchResponse> CreateBranch(const lib::Context& ctx, const std::string& name,
                                                    const std::string& from_ref) const override;
  lib::Result<APINoOpResponse> DeleteBranch(const lib::Context& ctx, const std::string& name) const override;
  lib::Result<APIRenameBranchResponse> RenameBranch(const lib::Context& ctx, const std::string& old_name,
                                                    const std::string& new_name) const override;
  lib::Result<APINoOpResponse> MergeBranch(const lib::Context& ctx, const std::string& into_branch,
                                           const std::string& source_ref, const std::string& message) const override;
  lib::Result<APIGetTagsResponse> GetTags(const lib::Context& ctx, const std::string& name_filter, int64_t limit,
                                          const std::string& page_token) const override;
  lib::Result<APICreateTagResponse> CreateTag(const lib::Context& ctx, const std::string& name,
                                              const std::string& from_ref) const override;
  lib::Result<APINoOpResponse> DeleteTag(const lib::Context& ctx, const std::string& name) const override;
  lib::Result<APIRenameTagResponse> RenameTag(const lib::Context& ctx, const std::string& old_name,
                                              const std::string& new_name) const override;
  lib::Result<APIGetNamespacesResponse> GetNamespaces(const lib::Context& ctx, const std::string& ref,
                                                      const std::string& name_filter, int64_t limit,
                                                      const std::string& page_token) const override;
  lib::Result<APICreateNamespaceResponse> CreateNamespace(const lib::Context& ctx, const std::string& branch,
                                                          const std::string& ns,
                                                          const std::string& commit_body) const override;
  lib::Result<APINoOpResponse> DropNamespace(const lib::Context& ctx, const std::string& branch, const std::string& ns,
                                             const std::string& commit_body) const override;
  lib::Result<APIGetTablesResponse> GetTables(const lib::Context& ctx, const std::string& ref,
                                              const std::string& namespace_filter, int64_t limit,
                                              const std::string& page_token) const override;
  lib::Result<APIGetTableResponse> GetTable(const lib::Context& ctx, const std::string& ref,
                                            const std::string& table) const override;
  lib::Result<APIDropTableResponse> DropTable(const lib::Context& ctx, const std::string& branch,
                                              const std::string& table, const std::string& commit_body) const override;
  lib::Result<APIRevertTableResponse> RevertTable(const lib::Context& ctx, const std::string& source_ref,
                                                  const std::string& table, const std::string& into_branch,
                                                  bool replace, const std::string& commit_body,
                                                  const std::map<std::string, std::string>& properties) const override;
  lib::Result<APIGetCommitsResponse> GetCommits(const lib::Context& ctx, const std::string& ref,
                                                const std::string& message, const std::string& author_username,
                                                const std::string& author_name, const std::string& author_email,
                                                const std::map<std::string, std::string>& properties,
                                                int64_t limit) const override;
  lib::Result<APIGetJobSnapshotResponse> GetJobSnapshot(const lib::Context& ctx,
                                                        const std::string& job_id) const override;
};

// Builds and sends one catalog request: URL from makeCatalogURL and the
// segments; the query (when given) form-encoded, sorted, after any query the
// URL has; the body (when given, even empty) as a JSON object; Content-Type
// and Authorization on every request; a client span with trace headers; the
// debug lines before and after. The status is not examined.
lib::Result<lib::http::Response> makeCatalogRequest(const lib::Context& ctx, const catalogClient& client,
                                                    std::string_view method, const std::vector<std::string>& segments,
                                                    const std::optional<QueryMap>& query,
                                                    const std::optional<BodyMap>& body);

// The same for the Iceberg REST endpoint (makeIcebergURL); the caller reads
// status and body itself.
lib::Result<lib::http::Response> makeCatalogIcebergRequest(const lib::Context& ctx, const std::string& api_key,
                                                           const Environment& env, std::string_view method,
                                                           const std::optional<QueryMap>& query,
                                                           const std::vector<std::string>& segments,
                                                           const std::optional<BodyMap>& body);

// HTTP client instrumentation: each exchange becomes a client span named
// "HTTP <METHOD>" (child of the span in the request's context) and carries
// the trace-context headers.
lib::http::RoundTripper tracedTransport(lib::http::RoundTripper next);

// ---------------------------------------------------------------- paging

// One page of a list operation: its entries and its response metadata.
template <class T>
struct CatalogPage {
  std::vector<T> items;
  APIResponseMetadata metadata;
};
template <class T>
using PageFetcher = std::function<lib::Result<CatalogPage<T>>(int64_t pageSize, const std::string& page_token)>;

inline constexpr int64_t kCatalogPageSize = 500;

// The paging rule of the list commands: pages of at most 500, the remaining
// count when `limit` > 0, cut to exactly `limit`, until the page token is
// empty. `limit` <= 0 collects everything. The last page's metadata goes to
// `last_metadata` when given.
template <class T>
lib::Result<std::vector<T>> collectPages(int64_t limit, const PageFetcher<T>& fetch,
                                         APIResponseMetadata* last_metadata = nullptr) {
  // Pages are kept apart and joined once at the end: growing one vector page
  // by page would move every record again at each doubling.
  std::vector<std::vector<T>> pages;
  size_t total = 0;
  std::string token;
  std::unordered_set<std::string> seen;
  while (true) {
    int64_t pageSize = kCatalogPageSize;
    if (limit >= 1) {
      int64_t remaining = limit - static_cast<int64_t>(total);
      if (remaining < 1) break;
      if (remaining < pageSize) pageSize = remaining;
    }
    auto page = fetch(pageSize, token);
    if (!page) return lib::fail(page.error());
    total += page->items.size();
    pages.push_back(std::move(page->items));
    if (last_metadata) *last_metadata = page->metadata;
    if (limit > 0 && static_cast<int64_t>(total) >= limit) {
      pages.back().resize(pages.back().size() - (total - static_cast<size_t>(limit)));
      total = static_cast<size_t>(limit);
      break;
    }
    token = std::move(page->metadata.pagination_token);
    if (token.empty()) break;
    // A service that hands out a token it already gave would be asked forever.
    if (!seen.insert(token).second) return lib::fail(lib::Error("the catalog repeated a page token"));
  }
  if (pages.size() == 1) return std::move(pages.front());
  std::vector<T> out;
  out.reserve(total);
  for (auto& p : pages) {
    std::move(p.begin(), p.end(), std::back_inserter(out));
    std::vector<T>().swap(p);  // give each page back as soon as it is moved
  }
  return out;
}

// Page fetchers over the list operations; they keep references to `ctx`
// and `client`, which must outlive them.
PageFetcher<APIRef> branchPages(const lib::Context& ctx, const CatalogClient& client, bool all_zones,
                                std::string name_filter, std::string user_filter);
PageFetcher<APIRef> tagPages(const lib::Context& ctx, const CatalogClient& client, std::string name_filter);
PageFetcher<APINamespaceEntry> namespacePages(const lib::Context& ctx, const CatalogClient& client, std::string ref,
                                              std::string name_filter);
PageFetcher<APIEntry> tablePages(const lib::Context& ctx, const CatalogClient& client, std::string ref,
                                 std::string namespace_filter);

}  // namespace keldra
