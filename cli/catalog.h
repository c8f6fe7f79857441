// The catalog service client: request building (URL, query, JSON body,
// headers, tracing, debug lines), the response envelope and its two error
// kinds, every catalog operation and record, plus what the catalog commands
// share (paging rule, option helpers, command frame, JSON documents).
// It never retries, never caches and never examines the HTTP status.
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
#include <vector>

#include "cli/config.h"
#include "cli/endpoints.h"
#include "cli/output.h"
#include "cli/reqctx.h"
#include "cli/telemetry.h"
#include "kldr_proto/commander/service/v2/common.pb.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/cliparse/cliparse.h"
#include "lib/http/http.h"
#include "lib/json/json.h"

namespace keldra {

// ---------------------------------------------------------------- records
//
// Members are named after their JSON keys. std::optional marks members that
// may be absent (Go pointers and nil lists): an absent list is written as
// null, an empty one as [].

struct APIError {
  int64_t code = 0;
  std::string type;
  std::string message;
};

struct APIResponseMetadata {
  std::string error;
  std::string pagination_token;
  int64_t request_ms = 0;
  std::string request_id;
  int64_t request_ts = 0;
  std::string username;
};

struct APIRefMetadata {
  std::string message;
  std::string committer;
  std::optional<std::vector<std::string>> authors;
  std::string commit_time;
  std::string author_time;
  std::optional<std::vector<std::string>> parent_commit_hashes;
  std::optional<int64_t> num_commits_ahead;
  std::optional<int64_t> num_commits_behind;
  std::string common_ancestor_hash;
  int64_t num_total_commits = 0;
};

struct APIRef {
  std::string name;
  std::string hash;
  std::optional<APIRefMetadata> metadata;
};

struct APIEntryMetadata {
  std::string type;
  std::string id;
  std::string metadata_location;
  int64_t snapshot_id = 0;
  int64_t schema_id = 0;
  int64_t spec_id = 0;
  int64_t sort_order_id = 0;
};

struct APIEntry {
  std::string name;
  std::string namespace_;  // JSON "namespace"
  std::string kind;
  APIEntryMetadata metadata;

  // "namespace.name", or the name alone without a namespace.
  std::string FQN() const;
};

struct APITableField {
  int64_t id = 0;
  std::string name;
  bool required = false;
  std::string type;
};

struct APITableWithMetadata {
  std::string id;
  std::string name;
  std::string namespace_;  // JSON "namespace"
  std::optional<int64_t> records;
  std::optional<int64_t> size;
  int64_t last_updated_at = 0;
  std::optional<std::vector<APITableField>> fields;
  std::optional<int64_t> snapshots;

  std::string FQN() const;
};

struct APINamespaceEntry {
  std::string name;
};

struct APIAuthor {
  std::string name;
  std::optional<std::string> email;

  // "name <email>", or the name alone when no email is present.
  std::string PrettyName() const;
};

struct APICommit {
  APIRef ref;
  std::string message;
  std::optional<std::vector<APIAuthor>> authors;
  std::string authored_date;
  APIAuthor committer;
  std::string committed_date;
  APIRef parent_ref;
  std::optional<std::vector<std::string>> parent_hashes;
  std::optional<std::map<std::string, std::string>> properties;
  std::optional<std::vector<APIAuthor>> signed_off_by;

  // The trimmed first line of the trimmed message.
  std::string Subject() const;
  // Lines two onward of the trimmed message, trimmed; "" for a one-line message.
  std::string Body() const;
};

struct APIJobSnapshotDetails {
  std::string bucket;
  std::string key;
};

// JSON forms as the program writes them in its documents (members in
// declaration order, optional members left out when absent).
lib::json::Json toJSON(const APIError& v);
lib::json::Json toJSON(const APIResponseMetadata& v);
lib::json::Json toJSON(const APIRefMetadata& v);
lib::json::Json toJSON(const APIRef& v);
lib::json::Json toJSON(const APIEntryMetadata& v);
lib::json::Json toJSON(const APIEntry& v);
lib::json::Json toJSON(const APITableField& v);
lib::json::Json toJSON(const APITableWithMetadata& v);
lib::json::Json toJSON(const APINamespaceEntry& v);
lib::json::Json toJSON(const APIAuthor& v);
lib::json::Json toJSON(const APICommit& v);
lib::json::Json toJSON(const APIJobSnapshotDetails& v);
// A list as a JSON array; `null` when it holds nothing and `null_when_empty`
// (a list built by appending pages starts absent and stays so when nothing came).
template <class T>
lib::json::Json toJSONList(const std::vector<T>& items, bool null_when_empty) {
  if (items.empty() && null_when_empty) return nullptr;
  lib::json::Json a = lib::json::Json::array();
  for (const auto& item : items) a.push_back(toJSON(item));
  return a;
}

// ---------------------------------------------------------------- envelopes

// Marks an envelope without `data`.
struct NoData {};

// One catalog answer. Lists arrive in `data` as plain vectors (null reads as
// empty); single records as optionals.
template <class Data, bool WithRef = true>
struct APIEnvelope {
  static constexpr bool kHasData = !std::is_same_v<Data, NoData>;
  static constexpr bool kHasRef = WithRef;
  std::optional<APIError> error;
  Data data{};
  std::optional<APIResponseMetadata> metadata;
  std::optional<APIRef> ref;
};

using APIGetBranchResponse = APIEnvelope<std::optional<APIRef>>;
using APIGetBranchesResponse = APIEnvelope<std::vector<APIRef>>;
using APICreateBranchResponse = APIEnvelope<std::optional<APIRef>>;
using APIRenameBranchResponse = APIEnvelope<std::optional<APIRef>>;
using APIGetTagsResponse = APIEnvelope<std::vector<APIRef>>;
using APICreateTagResponse = APIEnvelope<std::optional<APIRef>>;
using APIRenameTagResponse = APIEnvelope<std::optional<APIRef>>;
using APIGetNamespacesResponse = APIEnvelope<std::vector<APINamespaceEntry>>;
using APICreateNamespaceResponse = APIEnvelope<std::optional<APINamespaceEntry>>;
using APIGetTablesResponse = APIEnvelope<std::vector<APIEntry>>;
using APIGetTableResponse = APIEnvelope<std::optional<APITableWithMetadata>>;
using APIDropTableResponse = APIEnvelope<std::optional<APITableWithMetadata>>;
using APIRevertTableResponse = APIEnvelope<NoData, true>;
using APIGetCommitsResponse = APIEnvelope<std::vector<APICommit>>;
using APIGetJobSnapshotResponse = APIEnvelope<std::optional<APIJobSnapshotDetails>>;
using APINoOpResponse = APIEnvelope<NoData, false>;

// ---------------------------------------------------------------- errors

inline constexpr std::string_view kCatalogAPIError = "CatalogAPIError";
inline constexpr std::string_view kErrorCatalogAPIDecode = "ErrorCatalogAPIDecode";

// A refusal by the service: text = the record's message, detail() = its
// `type`, code() = its `code`.
lib::Error CatalogAPIError(const APIError& e);
// "could not decode upstream response.\nError text: %q\nStatus code: %d";
// code() is the HTTP status, cause() the inner error.
lib::Error ErrorCatalogAPIDecode(const lib::Error& inner, long status);
// True when `err` is (or wraps) a CatalogAPIError whose `type` is `type`.
bool isCatalogAPIErrorType(const lib::Error& err, std::string_view type);

// Decodes one answer by the envelope rules: malformed or mistyped JSON and a
// missing `metadata` give ErrorCatalogAPIDecode, a present `error` gives
// CatalogAPIError; anything else is a success whatever the status.
// `envelope_name` names the record in type-mismatch texts.
template <class Envelope>
lib::Result<Envelope> decodeCatalogResponse(const lib::http::Response& resp, std::string_view envelope_name);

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
using PageFetcher = std::function<lib::Result<CatalogPage<T>>(int64_t page_size, const std::string& page_token)>;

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
  while (true) {
    int64_t page_size = kCatalogPageSize;
    if (limit >= 1) {
      int64_t remaining = limit - static_cast<int64_t>(total);
      if (remaining < 1) break;
      if (remaining < page_size) page_size = remaining;
    }
    auto page = fetch(page_size, token);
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

// ---------------------------------------------------------------- option helpers

// Nothing when the option was not set; else its trimmed value (nothing for
// an empty one when `drop_empty`).
std::optional<std::string> getOptionalString(const lib::cli::Command& cmd, std::string_view option, bool drop_empty);
// The option's trimmed value when set and non-empty, else the profile's
// active branch when non-empty, else nothing.
std::optional<std::string> getOptionalRef(const lib::cli::Command& cmd, std::string_view option,
                                          const ConfigProfile& profile);
// As getOptionalRef, refusing a value with "@" (a ref with a hash).
lib::Result<std::optional<std::string>> getOptionalBranchName(const lib::cli::Command& cmd, std::string_view option,
                                                              const ConfigProfile& profile);
// As getOptionalBranchName, nothing being "".
lib::Result<std::string> getCatalogBranchName(const lib::cli::Command& cmd, std::string_view option,
                                              const ConfigProfile& profile);
// The option's value unchanged when set (even ""), else the profile's
// namespace when non-empty, else nothing.
std::optional<std::string> getOptionalNamespace(const lib::cli::Command& cmd, std::string_view option,
                                                const ConfigProfile& profile);
// Unspecified when not set, else true or false.
kldr_proto::commander::service::v2::JobRequestOptionalBool getOptionalBool(const lib::cli::Command& cmd,
                                                                           std::string_view option);

// ---------------------------------------------------------------- command frame

// The frame of a catalog command: request context (cancelled when the frame
// ends), the command span (ended first), the effective profile, the
// outputter and the catalog client. Construct it first thing in an action,
// then call open():
//
//   CatalogFrame f(ctx, cmd, "cmdTagCreate");
//   if (Error e = f.open()) return e;
//   ... check arguments ...
//   f.debug("Creating tag", {{"tag", name}});
//   auto r = f.client().CreateTag(f.ctx(), name, from);
class CatalogFrame {
 public:
  CatalogFrame(const lib::Context& ctx, const lib::cli::Command& cmd, std::string span_name);
  CatalogFrame(const CatalogFrame&) = delete;
  CatalogFrame& operator=(const CatalogFrame&) = delete;

  // Resolves the profile (its error is returned unchanged) and picks the outputter.
  lib::Error open();

  // The span's context: every catalog call of the action uses it.
  const lib::Context& ctx() const { return span_.ctx(); }
  // The request context; cancelling it ends ctx() too.
  const lib::Context& request_ctx() const { return rctx_; }
  void cancel() const { rctx_.cancel(); }
  const ConfigProfile& profile() const { return *profile_; }
  Outputter& out() const { return *out_; }
  std::string trace_id() const { return span_.trace_id(); }
  // Made on first use from the profile's API key and environment.
  const CatalogClient& client();
  std::shared_ptr<const CatalogClient> shared_client();

  // The command's debug line: `traceID` and `profile` first, then `attrs`.
  void debug(std::string_view msg, const lib::log::Attrs& attrs = {},
             std::source_location loc = std::source_location::current()) const;

 private:
  lib::Context rctx_;
  CancelOnExit cancel_;
  CommandSpan span_;
  const lib::cli::Command& cmd_;
  std::optional<ConfigProfile> profile_;
  std::unique_ptr<Outputter> out_;
  std::shared_ptr<const CatalogClient> client_;
};

// A client for the profile (the catalog commands' step 7).
std::shared_ptr<const CatalogClient> newCatalogClient(const ConfigProfile& profile);

// Writes a JSON document to standard output as compact JSON followed by a
// line feed (HTML characters escaped, as the program's documents are).
lib::Error printJSONDocument(const lib::json::Json& doc);

}  // namespace keldra
