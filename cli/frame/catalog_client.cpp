/*
 * Turns catalog operations into HTTP requests and decodes the replies into typed results. Each
 * client method picks a verb, path segments, query and body and hands them to call(), which goes
 * through makeCatalogRequest and sendRequest to the traced transport and then decodes the body.
 * Iceberg requests share sendRequest but give back the raw response. The page fetchers at the end
 * wrap the list operations so that a caller can ask for one page after another by size and token.
 * Errors travel as Result values from every step, and nothing is sent when the URL or the body
 * can't be built.
 */
#include "cli/frame/catalog_client.h"

#include <span>
#include <utility>

#include "cli/frame/version.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/log/log.h"
#include "lib/trace/propagation.h"
#include "lib/trace/trace.h"
#include "lib/url/url.h"

namespace keldra {

using lib::Error;
using lib::Result;
using lib::json::Json;

// ---------------------------------------------------------------- requests

namespace {

std::string withoutQuery(std::string_view url) {
  auto cut_at = url.find_first_of("?#");
  return std::string(url.substr(0, cut_at));
}

// What differs between the two request families: the debug messages, whether the trace ID is
// logged with them, and how an encoding failure is worded.
struct RequestKind {
  const char* request_msg;
  const char* response_msg;
  bool trace_id_attr;
  bool iceberg;
};

constexpr RequestKind kCatalogKind{"Catalog service HTTP request", "Catalog service HTTP response", true, false};
constexpr RequestKind kIcebergKind{"Catalog iceberg HTTP request", "Catalog iceberg HTTP response", false, true};

// Builds, logs and sends one request. The URL comes in as a Result so that callers can pass the
// builder's outcome straight on; a failed one is returned before anything else happens. A reply
// with status 400 or above is still a successful Result here, so the caller has to look at the
// status.
Result<lib::http::Response> sendRequest(const lib::Context& ctx, const RequestKind& kind,
                                        const Result<std::string>& url, const std::string& api_key,
                                        std::string_view method, const std::optional<QueryMap>& query,
                                        const std::optional<BodyMap>& body) {
  if (!url) return lib::fail(url.error());

  lib::http::Request req;
  req.method = std::string(method);
  // An absent body and an empty one differ: nullopt sends no body at all, while an empty map is
  // encoded and sent as {}.
  if (body) {
    Json obj = Json::object();
    for (const auto& [k, v] : *body) obj[k] = v;  // std::map order: keys sorted, as Go writes a map
    auto encoded = lib::json::encode(obj);
    if (!encoded) {
      // The iceberg message wraps the encoder's error, so the cause stays in the text and in the
      // chain; the catalog message is a fixed sentence without it.
      if (kind.iceberg) return lib::fail(lib::errorf("failed to create JSON body for request: %w", encoded.error()));
      return lib::fail(Error("failed to create JSON body for POST request"));
    }
    req.body = std::move(*encoded);
  }
  req.url = query ? lib::http::addQuery(*url, *query) : *url;
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Authorization", "Bearer " + api_key);

  // Checked first so that the attributes are not built when debug logging is off. They hold
  // neither the headers nor the body; adding the headers would write the API key to the log.
  if (lib::log::enabled(lib::log::Level::Debug)) {
    lib::log::Attrs attrs;
    if (kind.trace_id_attr) {
      std::string tid = lib::trace::traceIDHex(ctx);
      attrs.push_back({"traceID", tid.empty() ? std::string("not set") : tid});
    }
    attrs.push_back({"request_method", req.method});
    // Logs the URL as it was before the query was added, without any user name or password in it.
    // The query parameters follow as an attribute of their own, empty when there is no query.
    attrs.push_back({"request_url", lib::url::withoutUserinfo(*url)});
    attrs.push_back({"request_params", query ? *query : QueryMap{}});
    lib::log::debug(kind.request_msg, attrs);
  }

  // req is passed as a mutable reference because the tracing wrapper adds its propagation headers
  // to it on the way out.
  auto resp = tracedTransport(lib::http::transport())(ctx, req);
  if (!resp) return lib::fail(resp.error());

  if (lib::log::enabled(lib::log::Level::Debug)) {
    lib::log::Attrs attrs;
    if (kind.trace_id_attr) {
      std::string tid = lib::trace::traceIDHex(ctx);
      attrs.push_back({"traceID", tid.empty() ? std::string("not set") : tid});
    }
    attrs.push_back({"response_status", static_cast<int64_t>(resp->status)});
    lib::log::debug(kind.response_msg, attrs);
  }
  return resp;
}

}  // namespace

// Wraps a transport so that each request gets its own client span. The returned function owns
// next, so it can outlive this call. The wrapper passes the response or error through unchanged;
// it only records it.
lib::http::RoundTripper tracedTransport(lib::http::RoundTripper next) {
  return [next = std::move(next)](const lib::Context& ctx, lib::http::Request& req) -> Result<lib::http::Response> {
    auto [sctx, span] = lib::trace::startSpan(ctx, "HTTP " + req.method, lib::trace::SpanKind::Client);
    span->setAttribute("http.request.method", req.method);
    // The query is cut before the URL is recorded, so filters and page tokens do not end up in the
    // span.
    span->setAttribute("url.full", lib::url::withoutUserinfo(withoutQuery(req.url)));
    // The carrier writes into req.headers, so this has to happen before next sends the request.
    // Injecting from sctx rather than ctx makes this span, not its parent, the one the server sees
    // as its caller.
    lib::trace::HeaderCarrier carrier(req.headers);
    lib::trace::inject(sctx, carrier);
    auto resp = next(sctx, req);
    if (resp) {
      span->setAttribute("http.response.status_code", static_cast<int64_t>(resp->status));
      // A reply of 400 or above marks the span as failed but is still returned as a response. Only
      // a transport failure, in the branch below, has an error text to record.
      if (resp->status >= 400) span->set_status(lib::trace::StatusCode::Error);
    } else {
      span->set_status(lib::trace::StatusCode::Error, resp.error().text());
    }
    // Both outcomes reach this line, so the span is closed whether or not a response arrived.
    span->end();
    return resp;
  };
}

// Takes the environment and the key from the client. The path is given as separate segments, which
// makeCatalogURL joins into the URL.
Result<lib::http::Response> makeCatalogRequest(const lib::Context& ctx, const catalogClient& client,
                                               std::string_view method, const std::vector<std::string>& segments,
                                               const std::optional<QueryMap>& query,
                                               const std::optional<BodyMap>& body) {
  return sendRequest(ctx, kCatalogKind, makeCatalogURL(client.Env, segments), client.APIKey, method, query, body);
}

// Needs no client: the key and the environment are passed on their own, and the caller decodes the
// response itself.
Result<lib::http::Response> makeCatalogIcebergRequest(const lib::Context& ctx, const std::string& api_key,
                                                      const Environment& env, std::string_view method,
                                                      const std::optional<QueryMap>& query,
                                                      const std::vector<std::string>& segments,
                                                      const std::optional<BodyMap>& body) {
  return sendRequest(ctx, kIcebergKind, makeIcebergURL(env, segments), api_key, method, query, body);
}

// ---------------------------------------------------------------- operations

namespace {

// Keeps a path segment from being empty: GetBranch with "" asks for v0/refs/- instead of ending in
// v0/refs/. Refs and the branch of a write go through it; names of the object being acted on are
// passed as given.
std::string orDash(const std::string& s) { return s.empty() ? std::string("-") : s; }

// The shared path of all client methods: send, then decode into E. The status goes to the decoder
// along with the body because error replies arrive here as ordinary responses. envelope_name has
// to be the name of the type E, which the template can't derive by itself.
template <class E>
Result<E> call(const lib::Context& ctx, const catalogClient& c, std::string_view method,
               const std::vector<std::string>& segments, const std::optional<QueryMap>& query,
               const std::optional<BodyMap>& body, std::string_view envelope_name) {
  auto resp = makeCatalogRequest(ctx, c, method, segments, query, body);
  if (!resp) return lib::fail(resp.error());
  return decodeCatalogResponse<E>(resp->body, resp->status, envelope_name);
}

// The paging members shared by the list operations.
void addPage(QueryMap& q, int64_t limit, const std::string& token) {
  // A limit of zero or below leaves max_records out, so the request states no size. An empty token
  // is left out too, which is how the first page is requested.
  if (limit > 0) q["max_records"] = std::to_string(limit);
  if (!token.empty()) q["pagination_token"] = token;
}

// Leaves the key out altogether when the value is empty, so that an unset filter is not sent as a
// filter for the empty string.
void addIf(QueryMap& q, const char* key, const std::string& value) {
  if (!value.empty()) q[key] = value;
}

// The same rule for request bodies. If nothing is added, the map stays empty and the request still
// carries {}.
void addIf(BodyMap& b, const char* key, const std::string& value) {
  if (!value.empty()) b[key] = value;
}

}  // namespace

// Passes an empty query rather than none, as the other operations without filters do, and no body
// because it only reads.
Result<APIGetBranchResponse> catalogClient::GetBranch(const lib::Context& ctx, const std::string& ref) const {
  return call<APIGetBranchResponse>(ctx, *this, "GET", {"v0", "refs", orDash(ref)}, QueryMap{}, std::nullopt,
                                    "APIGetBranchResponse");
}

// Chooses the user filter in order of precedence. A given user_filter always wins, even with
// all_zones set: "u1" with all_zones true still sends filter_by_user=u1. Without one, all_zones
// true sends no user filter and false sends "~".
Result<APIGetBranchesResponse> catalogClient::GetBranches(const lib::Context& ctx, bool all_zones,
                                                          const std::string& name_filter,
                                                          const std::string& user_filter, int64_t limit,
                                                          const std::string& page_token) const {
  QueryMap q;
  if (!user_filter.empty()) {
    q["filter_by_user"] = user_filter;
  } else if (!all_zones) {
    // The calling user's own branches. (q is empty here; emplace rather than
    // assigning a literal, which GCC 12's -Wrestrict misreads.)
    q.emplace("filter_by_user", "~");
  }
  addIf(q, "filter_by_name", name_filter);
  addPage(q, limit, page_token);
  return call<APIGetBranchesResponse>(ctx, *this, "GET", {"v0", "branches"}, q, std::nullopt, "APIGetBranchesResponse");
}

// An empty from_ref is sent as "-" in the body, just as it would be in a path. The new branch's
// name is sent unchanged, even if empty.
Result<APICreateBranchResponse> catalogClient::CreateBranch(const lib::Context& ctx, const std::string& name,
                                                            const std::string& from_ref) const {
  BodyMap b{{"from_ref", orDash(from_ref)}, {"branch_name", name}};
  return call<APICreateBranchResponse>(ctx, *this, "POST", {"v0", "branches"}, QueryMap{}, b,
                                       "APICreateBranchResponse");
}

Result<APINoOpResponse> catalogClient::DeleteBranch(const lib::Context& ctx, const std::string& name) const {
  return call<APINoOpResponse>(ctx, *this, "DELETE", {"v0", "branches", name}, QueryMap{}, std::nullopt,
                               "APINoOpResponse");
}

// The old name selects the branch through the path, and the new one travels in the body; swapping
// the arguments would still compile, since both are strings.
Result<APIRenameBranchResponse> catalogClient::RenameBranch(const lib::Context& ctx, const std::string& old_name,
                                                            const std::string& new_name) const {
  BodyMap b{{"branch_name", new_name}};
  return call<APIRenameBranchResponse>(ctx, *this, "PATCH", {"v0", "branches", old_name}, QueryMap{}, b,
                                       "APIRenameBranchResponse");
}

// The order of the segments carries the direction: the source ref stands before "merge" and the
// receiving branch after it. Only the source may be empty, and then becomes "-". Without a message
// the body is {}.
Result<APINoOpResponse> catalogClient::MergeBranch(const lib::Context& ctx, const std::string& into_branch,
                                                   const std::string& source_ref, const std::string& message) const {
  BodyMap b;
  addIf(b, "commit_message", message);
  return call<APINoOpResponse>(ctx, *this, "POST", {"v0", "refs", orDash(source_ref), "merge", into_branch}, QueryMap{},
                               b, "APINoOpResponse");
}

// Unlike GetBranches it adds no filter by itself, so empty arguments and a zero limit give a
// request with no query parameters.
Result<APIGetTagsResponse> catalogClient::GetTags(const lib::Context& ctx, const std::string& name_filter,
                                                  int64_t limit, const std::string& page_token) const {
  QueryMap q;
  addIf(q, "filter_by_name", name_filter);
  addPage(q, limit, page_token);
  return call<APIGetTagsResponse>(ctx, *this, "GET", {"v0", "tags"}, q, std::nullopt, "APIGetTagsResponse");
}

// Follows CreateBranch, with the name under tag_name; an empty from_ref becomes "-" here as well.
Result<APICreateTagResponse> catalogClient::CreateTag(const lib::Context& ctx, const std::string& name,
                                                      const std::string& from_ref) const {
  BodyMap b{{"from_ref", orDash(from_ref)}, {"tag_name", name}};
  return call<APICreateTagResponse>(ctx, *this, "POST", {"v0", "tags"}, QueryMap{}, b, "APICreateTagResponse");
}

Result<APINoOpResponse> catalogClient::DeleteTag(const lib::Context& ctx, const std::string& name) const {
  return call<APINoOpResponse>(ctx, *this, "DELETE", {"v0", "tags", name}, QueryMap{}, std::nullopt, "APINoOpResponse");
}

Result<APIRenameTagResponse> catalogClient::RenameTag(const lib::Context& ctx, const std::string& old_name,
                                                      const std::string& new_name) const {
  BodyMap b{{"tag_name", new_name}};
  return call<APIRenameTagResponse>(ctx, *this, "PATCH", {"v0", "tags", old_name}, QueryMap{}, b,
                                    "APIRenameTagResponse");
}

// Reading goes through refs, so the request names a ref, while the operations that create or drop
// a namespace address a branch.
Result<APIGetNamespacesResponse> catalogClient::GetNamespaces(const lib::Context& ctx, const std::string& ref,
                                                              const std::string& name_filter, int64_t limit,
                                                              const std::string& page_token) const {
  QueryMap q;
  addIf(q, "filter_by_name", name_filter);
  addPage(q, limit, page_token);
  return call<APIGetNamespacesResponse>(ctx, *this, "GET", {"v0", "refs", orDash(ref), "namespaces"}, q, std::nullopt,
                                        "APIGetNamespacesResponse");
}

// The namespace name is part of the body here, whereas DropNamespace puts it in the path.
// commit_body is added only when it has text.
Result<APICreateNamespaceResponse> catalogClient::CreateNamespace(const lib::Context& ctx, const std::string& branch,
                                                                  const std::string& ns,
                                                                  const std::string& commit_body) const {
  BodyMap b{{"namespace_name", ns}};
  addIf(b, "commit_body", commit_body);
  return call<APICreateNamespaceResponse>(ctx, *this, "POST", {"v0", "branches", orDash(branch), "namespaces"},
                                          QueryMap{}, b, "APICreateNamespaceResponse");
}

// A DELETE that carries a body, because the commit text has no place in the path. With an empty
// commit_body the body is still sent, as {}.
Result<APINoOpResponse> catalogClient::DropNamespace(const lib::Context& ctx, const std::string& branch,
                                                     const std::string& ns, const std::string& commit_body) const {
  BodyMap b;
  addIf(b, "commit_body", commit_body);
  return call<APINoOpResponse>(ctx, *this, "DELETE", {"v0", "branches", orDash(branch), "namespaces", ns}, QueryMap{},
                               b, "APINoOpResponse");
}

// The filter is a namespace, not a table name, and it is sent only when given; without it the
// request covers the ref as a whole.
Result<APIGetTablesResponse> catalogClient::GetTables(const lib::Context& ctx, const std::string& ref,
                                                      const std::string& namespace_filter, int64_t limit,
                                                      const std::string& page_token) const {
  QueryMap q;
  addIf(q, "filter_by_namespace", namespace_filter);
  addPage(q, limit, page_token);
  return call<APIGetTablesResponse>(ctx, *this, "GET", {"v0", "refs", orDash(ref), "tables"}, q, std::nullopt,
                                    "APIGetTablesResponse");
}

Result<APIGetTableResponse> catalogClient::GetTable(const lib::Context& ctx, const std::string& ref,
                                                    const std::string& table) const {
  return call<APIGetTableResponse>(ctx, *this, "GET", {"v0", "refs", orDash(ref), "tables", table}, QueryMap{},
                                   std::nullopt, "APIGetTableResponse");
}

// Sends the commit text in the body of the DELETE like DropNamespace, but decodes a reply type of
// its own instead of the no-op one.
Result<APIDropTableResponse> catalogClient::DropTable(const lib::Context& ctx, const std::string& branch,
                                                      const std::string& table, const std::string& commit_body) const {
  BodyMap b;
  addIf(b, "commit_body", commit_body);
  return call<APIDropTableResponse>(ctx, *this, "DELETE", {"v0", "branches", orDash(branch), "tables", table},
                                    QueryMap{}, b, "APIDropTableResponse");
}

// The path reads as source ref, table, then the branch to revert into; only an empty source ref is
// replaced by "-". The optional settings go into the body, and each is left out when it has its
// default value.
Result<APIRevertTableResponse> catalogClient::RevertTable(const lib::Context& ctx, const std::string& source_ref,
                                                          const std::string& table, const std::string& into_branch,
                                                          bool replace, const std::string& commit_body,
                                                          const std::map<std::string, std::string>& properties) const {
  BodyMap b;
  addIf(b, "commit_body", commit_body);
  // Only true is ever sent; false is expressed by leaving the member out.
  if (replace) b["replace"] = true;
  // The properties become a nested object under commit_properties. An empty map adds no member, so
  // the request doesn't carry an empty object for it.
  if (!properties.empty()) {
    Json p = Json::object();
    for (const auto& [k, v] : properties) p[k] = v;
    b["commit_properties"] = p;
  }
  return call<APIRevertTableResponse>(ctx, *this, "POST",
                                      {"v0", "refs", orDash(source_ref), "tables", table, "revert", into_branch},
                                      QueryMap{}, b, "APIRevertTableResponse");
}

// Takes a limit but no page token, so one call fetches one page, and there is no page fetcher for
// commits below.
Result<APIGetCommitsResponse> catalogClient::GetCommits(const lib::Context& ctx, const std::string& ref,
                                                        const std::string& message, const std::string& author_username,
                                                        const std::string& author_name, const std::string& author_email,
                                                        const std::map<std::string, std::string>& properties,
                                                        int64_t limit) const {
  QueryMap q;
  if (limit > 0) q["max_records"] = std::to_string(limit);
  // Trimming comes before the emptiness check in addIf, so a filter of only spaces counts as unset
  // and is not sent.
  addIf(q, "filter_by_message", lib::trim(message));
  addIf(q, "filter_by_author_username", lib::trim(author_username));
  addIf(q, "filter_by_author_name", lib::trim(author_name));
  addIf(q, "filter_by_author_email", lib::trim(author_email));
  if (!properties.empty()) {
    // Collects the pairs after trimming and drops those with an empty key or value. Trimming can
    // make two keys equal, and then the later one in map order wins: " a"=1 and "a"=2 leave a=2,
    // because the space sorts first.
    std::map<std::string, std::string> kept;
    for (const auto& [k, v] : properties) {
      std::string tk = lib::trim(k), tv = lib::trim(v);
      if (!tk.empty() && !tv.empty()) kept[tk] = tv;
    }
    // All properties travel in one query parameter as JSON text, for example {"a":"2"}. If every
    // pair was dropped above, the parameter is still sent, as {}.
    Json p = Json::object();
    for (const auto& [k, v] : kept) p[k] = v;
    auto text = lib::json::encode(p);
    q["filter_by_properties"] = text ? *text : std::string("{}");
  }
  return call<APIGetCommitsResponse>(ctx, *this, "GET", {"v0", "refs", orDash(ref), "commits"}, q, std::nullopt,
                                     "APIGetCommitsResponse");
}

// job_id goes into the path as given, without the "-" replacement that refs get, so the caller
// should pass a non-empty one.
Result<APIGetJobSnapshotResponse> catalogClient::GetJobSnapshot(const lib::Context& ctx,
                                                                const std::string& job_id) const {
  return call<APIGetJobSnapshotResponse>(ctx, *this, "GET", {"v0", "jobs", job_id, "snapshot"}, QueryMap{},
                                         std::nullopt, "APIGetJobSnapshotResponse");
}

// ---------------------------------------------------------------- page fetchers

PageFetcher<APIRef> branchPages(const lib::Context& ctx, const CatalogClient& client, bool all_zones,
                                std::string name_filter, std::string user_filter) {
  // ctx and client are captured by reference, so both must outlive the returned fetcher. The two
  // filter strings are moved in and owned by it, and since the lambda is not mutable they stay the
  // same for every page.
  return [&ctx, &client, all_zones, name_filter = std::move(name_filter), user_filter = std::move(user_filter)](
             int64_t size, const std::string& token) -> Result<CatalogPage<APIRef>> {
    // The page size is used as the limit. Passing an empty token fetches the first page; the
    // fetcher keeps no position, so the caller supplies the token for each later one.
    auto r = client.GetBranches(ctx, all_zones, name_filter, user_filter, size, token);
    if (!r) return lib::fail(r.error());
    // r is a local about to be discarded, so the rows and the paging metadata are moved out rather
    // than copied.
    return CatalogPage<APIRef>{std::move(r->data), std::move(*r->metadata)};
  };
}

// Has the same lifetime rule as branchPages: the name filter is owned by the fetcher, while ctx
// and client are only referenced.
PageFetcher<APIRef> tagPages(const lib::Context& ctx, const CatalogClient& client, std::string name_filter) {
  return [&ctx, &client, name_filter = std::move(name_filter)](
             int64_t size, const std::string& token) -> Result<CatalogPage<APIRef>> {
    auto r = client.GetTags(ctx, name_filter, size, token);
    if (!r) return lib::fail(r.error());
    return CatalogPage<APIRef>{std::move(r->data), std::move(*r->metadata)};
  };
}

// The ref is fixed when the fetcher is made, so every page is requested for the same ref text. An
// empty one is turned into "-" later, inside GetNamespaces.
PageFetcher<APINamespaceEntry> namespacePages(const lib::Context& ctx, const CatalogClient& client, std::string ref,
                                              std::string name_filter) {
  return [&ctx, &client, ref = std::move(ref), name_filter = std::move(name_filter)](
             int64_t size, const std::string& token) -> Result<CatalogPage<APINamespaceEntry>> {
    auto r = client.GetNamespaces(ctx, ref, name_filter, size, token);
    if (!r) return lib::fail(r.error());
    return CatalogPage<APINamespaceEntry>{std::move(r->data), std::move(*r->metadata)};
  };
}

// Binds a ref and a namespace filter in the same way; both are strings in a row, so their order at
// the call matters. A failed page returns its error and leaves the fetcher usable, since a call
// changes nothing in it.
PageFetcher<APIEntry> tablePages(const lib::Context& ctx, const CatalogClient& client, std::string ref,
                                 std::string namespace_filter) {
  return [&ctx, &client, ref = std::move(ref), namespace_filter = std::move(namespace_filter)](
             int64_t size, const std::string& token) -> Result<CatalogPage<APIEntry>> {
    auto r = client.GetTables(ctx, ref, namespace_filter, size, token);
    if (!r) return lib::fail(r.error());
    return CatalogPage<APIEntry>{std::move(r->data), std::move(*r->metadata)};
  };
}

}  // namespace keldra
