/*
 * Answers the catalog's JSON requests from a CatalogState, with no network involved. handle()
 * numbers the request, reads paging and body, then walks a chain of method and path tests; the
 * first that fits calls the state and leaves an Answer or an error. The end of handle() turns that
 * outcome into an envelope, so routes don't write response text themselves. The record builders
 * copy the state's structs into the client's wire records, and the free envelope functions give
 * the same layout to answers scripted by hand.
 */
#include "tests/fakes/catalog_api.h"

#include <charconv>
#include <cstdio>
#include <functional>
#include <optional>

#include "api/catalog/records.h"

namespace fakes {

using Json = nlohmann::ordered_json;

namespace {

// Records are written through the catalog's own wire records, so the fake
// and the client share one description of every member.
keldra::APIAuthor authorRecord(const Author& a) {
  keldra::APIAuthor r;
  r.name = a.name;
  if (!a.email.empty()) r.email = a.email;
  return r;
}

// Empty texts are left out, so a missing pagination_token marks the last page; request_id is
// always written. ordered_json keeps insertion order, so the order of these lines is the order in
// the output.
Json metadataJSON(const std::string& request_id, const std::string& username, const std::string& next_token,
                  const std::string& error) {
  Json m = Json::object();
  if (!error.empty()) m["error"] = error;
  if (!next_token.empty()) m["pagination_token"] = next_token;
  m["request_id"] = request_id;
  if (!username.empty()) m["username"] = username;
  return m;
}

// What a route produces before the envelope is written.
struct Answer {
  Json data;  // null: no `data` member
  Json ref;   // null: no `ref` member
  std::string next_token;
  std::string metadata_error;
};

// Names may carry any bytes; invalid UTF-8 is replaced rather than thrown.
std::string dumps(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

using Captures = std::vector<std::string>;

// Matches segments against a pattern in which "*" captures one segment.
bool match(const std::vector<std::string>& segs, std::initializer_list<const char*> pattern, Captures& caps) {
  if (segs.size() != pattern.size()) return false;
  Captures out;
  size_t i = 0;
  for (const char* p : pattern) {
    if (std::string_view(p) == "*") {
      out.push_back(segs[i]);
    } else if (segs[i] != p) {
      return false;
    }
    ++i;
  }
  // Captures go out only on a full match, so a failed try in handle()'s chain leaves nothing
  // behind. For {"v0", "refs", "dev", "merge", "main"}, the merge pattern gives c[0] = "dev" and
  // c[1] = "main".
  caps = std::move(out);
  return true;
}

std::string query(const ApiRequest& req, const std::string& key) {
  auto it = req.query.find(key);
  return it == req.query.end() ? std::string() : it->second;
}

Outcome<PageRequest> pageRequest(const ApiRequest& req) {
  PageRequest p;
  p.token = query(req, "pagination_token");
  std::string max = query(req, "max_records");
  if (!max.empty()) {
    auto [ptr, ec] = std::from_chars(max.data(), max.data() + max.size(), p.max_records);
    // from_chars stops at the first character it can't use, so the end pointer has to be checked
    // too: "10x" yields 10 without an error but stops early and is refused. A number out of range
    // fails through ec. Zero passes and later selects the default page size.
    if (ec != std::errc() || ptr != max.data() + max.size()) {
      return std::unexpected(ApiError{400, "BAD_REQUEST", "invalid max_records \"" + max + "\""});
    }
  }
  return p;
}

// The request body as an object; an absent body reads as {}.
Outcome<Json> bodyObject(const ApiRequest& req) {
  if (req.body.empty()) return Json::object();
  // With exceptions turned off, malformed text gives a discarded value, which becomes a 400 here.
  // Valid JSON of another kind, such as [1], is refused as well.
  Json j = Json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return std::unexpected(ApiError{400, "BAD_REQUEST", "request body is not a JSON object"});
  }
  return j;
}

// Missing and null members both read as an empty string, so the state decides what that means: an
// empty branch_name is refused there, while an empty from_ref selects the default branch.
Outcome<std::string> bodyText(const Json& body, const char* key) {
  if (!body.contains(key) || body[key].is_null()) return std::string();
  if (!body[key].is_string()) {
    return std::unexpected(ApiError{400, "BAD_REQUEST", std::string(key) + " must be a string"});
  }
  return body[key].get<std::string>();
}

// Runs `f` on the request body, or passes the body's refusal on.
template <class F>
Outcome<Answer> withBody(const Outcome<Json>& body, F f) {
  if (!body) return std::unexpected(body.error());
  return f(*body);
}

}  // namespace

// Head details are attached only when asked for; the branch and tag lists send just name and hash.
Json refJSON(const RefInfo& ref, bool withMetadata) {
  keldra::APIRef r;
  r.name = ref.name;
  r.hash = ref.hash;
  if (withMetadata) {
    const Commit& c = ref.head;
    keldra::APIRefMetadata m;
    m.message = c.message;
    m.committer = c.committer.name;
    m.authors.emplace();
    for (auto& a : c.authors) m.authors->push_back(a.name);
    m.commit_time = c.committed_date;
    m.author_time = c.authored_date;
    m.parent_commit_hashes = c.parent_hashes;
    // depth grows by one along first parents, so commits brought in by a merge aren't counted:
    // merging into a branch at depth 3 gives 4, however long the source's history is.
    m.num_total_commits = c.depth;
    r.metadata = std::move(m);
  }
  return keldra::toJSON(r);
}

Json entryJSON(const Table& t) {
  keldra::APIEntry e;
  e.name = t.name;
  e.namespace_ = t.namespace_name;
  e.kind = t.kind;
  // Filled by position, so this order must follow the declaration of the metadata record.
  e.metadata = {"ICEBERG", t.id, t.metadata_location, t.snapshot_id, t.schema_id, t.spec_id, t.sort_order_id};
  return keldra::toJSON(e);
}

Json tableJSON(const Table& t) {
  keldra::APITableWithMetadata r;
  r.id = t.id;
  r.name = t.name;
  r.namespace_ = t.namespace_name;
  r.records = t.records;
  r.size = t.size;
  r.last_updated_at = t.last_updated_at;
  r.fields.emplace();
  for (auto& f : t.fields) r.fields->push_back({f.id, f.name, f.required, f.type});
  r.snapshots = t.snapshots;
  return keldra::toJSON(r);
}

// ref_name is the ref that was asked for, not something the commit stores, so one commit read
// through two branches carries a different name each time.
Json commitJSON(const Commit& c, const std::string& ref_name) {
  keldra::APICommit r;
  r.ref = {ref_name, c.hash, std::nullopt};
  r.message = c.message;
  r.authors.emplace();
  for (auto& a : c.authors) r.authors->push_back(authorRecord(a));
  r.authored_date = c.authored_date;
  r.committer = authorRecord(c.committer);
  r.committed_date = c.committed_date;
  // The root commit has no parents, and front() on an empty vector is undefined, so its parent
  // hash is written as an empty string.
  r.parent_ref = {ref_name, c.parent_hashes.empty() ? "" : c.parent_hashes.front(), std::nullopt};
  r.parent_hashes = c.parent_hashes;
  r.properties = c.properties;
  r.signed_off_by.emplace();
  for (auto& a : c.signed_off_by) r.signed_off_by->push_back(authorRecord(a));
  return keldra::toJSON(r);
}

// The request id is fixed, so the same arguments give the same text. Members come in the order
// handle() uses: data, metadata, ref.
std::string okEnvelope(const Json& data, const Json& ref, const std::string& username, const std::string& next_token) {
  Json env = Json::object();
  if (!data.is_null()) env["data"] = data;
  env["metadata"] = metadataJSON("scripted", username, next_token, "");
  if (!ref.is_null()) env["ref"] = ref;
  return dumps(env);
}

// The code goes only into the body; whoever serves this text sets the HTTP status separately.
std::string errorEnvelope(int code, const std::string& type, const std::string& message, const std::string& username) {
  Json env = Json::object();
  env["error"] = Json{{"code", code}, {"type", type}, {"message", message}};
  env["metadata"] = metadataJSON("scripted", username, "", "");
  return dumps(env);
}

// A malformed max_records is refused before routing, so it gives 400 even on an unknown path. A
// malformed body is refused only by the routes that use it.
ApiResponse CatalogApi::handle(const ApiRequest& req) {
  char id[32];
  // The increment is atomic and its result is used directly, so concurrent requests get distinct
  // ids. The width is a minimum, and 32 bytes hold even a 20-digit count.
  std::snprintf(id, sizeof id, "req-%06llu", static_cast<unsigned long long>(++requests_));
  const std::string username = state_.username();
  // One code serves as HTTP status and as the value in the body, so the two can't disagree.
  auto refusal = [&](const ApiError& e) {
    Json env = Json::object();
    env["error"] = Json{{"code", e.code}, {"type", e.type}, {"message", e.message}};
    env["metadata"] = metadataJSON(id, username, "", "");
    return ApiResponse{e.code, dumps(env)};
  };

  Outcome<Answer> out = std::unexpected(ApiError{404, "NOT_FOUND", "no such operation"});
  const auto& s = req.segments;
  const std::string& m = req.method;
  Captures c;
  auto page = pageRequest(req);
  if (!page) return refusal(page.error());

  // `ref` stays out of these answers because a list of branches or tags isn't read from one ref.
  auto refs_page = [](const Outcome<Page<RefInfo>>& p) -> Outcome<Answer> {
    if (!p) return std::unexpected(p.error());
    Json list = Json::array();
    for (auto& r : p->items) list.push_back(refJSON(r, false));
    return Answer{list, nullptr, p->next_token, ""};
  };
  // Parsed for each request but not judged yet: withBody() passes the error on, while GET routes
  // and the deletes of branches and tags ignore it.
  auto body = bodyObject(req);

  if (m == "GET" && match(s, {"v0", "refs", "*"}, c)) {
    auto r = state_.get_ref(c[0]);
    if (r) {
      out = Answer{refJSON(*r), refJSON(*r), "", ""};
    } else {
      ApiError e = r.error();
      // The state speaks of refs in general, but this route reports whatever didn't resolve, a
      // hash included, as a missing branch.
      if (e.type == "REF_NOT_FOUND") e = ApiError{404, "BRANCH_NOT_FOUND", "branch \"" + c[0] + "\" not found"};
      out = std::unexpected(e);
    }
  } else if (m == "GET" && match(s, {"v0", "branches"}, c)) {
    out = refs_page(state_.listBranches(query(req, "filter_by_user"), query(req, "filter_by_name"), *page));
  } else if (m == "POST" && match(s, {"v0", "branches"}, c)) {
    out = withBody(body, [&](const Json& b) -> Outcome<Answer> {
      auto name = bodyText(b, "branch_name");
      auto from = bodyText(b, "from_ref");
      if (!name) return std::unexpected(name.error());
      if (!from) return std::unexpected(from.error());
      // Looked up for the `ref` member, while `data` holds the new branch. A failed lookup isn't
      // reported here, because createBranch() resolves the same text and makes the refusal itself.
      auto src = state_.get_ref(*from);
      auto r = state_.createBranch(*name, *from);
      if (!r) return std::unexpected(r.error());
      return Answer{refJSON(*r), src ? refJSON(*src) : Json(nullptr), "", ""};
    });
  } else if (m == "DELETE" && match(s, {"v0", "branches", "*"}, c)) {
    auto r = state_.deleteBranch(c[0]);
    // A default Answer has neither data nor ref, so success is an envelope with metadata alone.
    out = r ? Outcome<Answer>(Answer{}) : std::unexpected(r.error());
  } else if (m == "PATCH" && match(s, {"v0", "branches", "*"}, c)) {
    out = withBody(body, [&](const Json& b) -> Outcome<Answer> {
      auto name = bodyText(b, "branch_name");
      if (!name) return std::unexpected(name.error());
      auto r = state_.renameBranch(c[0], *name);
      if (!r) return std::unexpected(r.error());
      return Answer{refJSON(*r), refJSON(*r), "", ""};
    });
  } else if (m == "POST" && match(s, {"v0", "refs", "*", "merge", "*"}, c)) {
    out = withBody(body, [&](const Json& b) -> Outcome<Answer> {
      auto msg = bodyText(b, "commit_message");
      if (!msg) return std::unexpected(msg.error());
      // c[0] is the source and c[1] the branch that receives it; `ref` then shows that branch at
      // its new merge commit.
      auto r = state_.merge(c[0], c[1], *msg);
      if (!r) return std::unexpected(r.error());
      return Answer{nullptr, refJSON(*r), "", ""};
    });
  } else if (m == "GET" && match(s, {"v0", "tags"}, c)) {
    out = refs_page(state_.listTags(query(req, "filter_by_name"), *page));
  } else if (m == "POST" && match(s, {"v0", "tags"}, c)) {
    out = withBody(body, [&](const Json& b) -> Outcome<Answer> {
      auto name = bodyText(b, "tag_name");
      auto from = bodyText(b, "from_ref");
      if (!name) return std::unexpected(name.error());
      if (!from) return std::unexpected(from.error());
      auto src = state_.get_ref(*from);
      auto r = state_.createTag(*name, *from);
      if (!r) return std::unexpected(r.error());
      return Answer{refJSON(*r), src ? refJSON(*src) : Json(nullptr), "", ""};
    });
  } else if (m == "DELETE" && match(s, {"v0", "tags", "*"}, c)) {
    auto r = state_.deleteTag(c[0]);
    out = r ? Outcome<Answer>(Answer{}) : std::unexpected(r.error());
  } else if (m == "PATCH" && match(s, {"v0", "tags", "*"}, c)) {
    out = withBody(body, [&](const Json& b) -> Outcome<Answer> {
      auto name = bodyText(b, "tag_name");
      if (!name) return std::unexpected(name.error());
      auto r = state_.renameTag(c[0], *name);
      if (!r) return std::unexpected(r.error());
      return Answer{refJSON(*r), refJSON(*r), "", ""};
    });
  } else if (m == "GET" && match(s, {"v0", "refs", "*", "namespaces"}, c)) {
    auto r = state_.listNamespaces(c[0], query(req, "filter_by_name"), *page);
    if (r) {
      Json list = Json::array();
      for (auto& ns : r->second.items) list.push_back(Json{{"name", ns}});
      out = Answer{list, refJSON(r->first), r->second.next_token, ""};
    } else {
      out = std::unexpected(r.error());
    }
  } else if (m == "POST" && match(s, {"v0", "branches", "*", "namespaces"}, c)) {
    out = withBody(body, [&](const Json& b) -> Outcome<Answer> {
      auto ns = bodyText(b, "namespace_name");
      auto commit_body = bodyText(b, "commit_body");
      if (!ns) return std::unexpected(ns.error());
      if (!commit_body) return std::unexpected(commit_body.error());
      auto r = state_.createNamespace(c[0], *ns, *commit_body);
      if (!r) return std::unexpected(r.error());
      return Answer{Json{{"name", *ns}}, refJSON(*r), "", ""};
    });
  } else if (m == "DELETE" && match(s, {"v0", "branches", "*", "namespaces", "*"}, c)) {
    out = withBody(body, [&](const Json& b) -> Outcome<Answer> {
      auto commit_body = bodyText(b, "commit_body");
      if (!commit_body) return std::unexpected(commit_body.error());
      auto r = state_.dropNamespace(c[0], c[1], *commit_body);
      if (!r) return std::unexpected(r.error());
      return Answer{nullptr, refJSON(*r), "", ""};
    });
  } else if (m == "GET" && match(s, {"v0", "refs", "*", "tables"}, c)) {
    auto r = state_.listTables(c[0], query(req, "filter_by_namespace"), *page);
    if (r) {
      Json list = Json::array();
      for (auto& t : r->page.items) list.push_back(entryJSON(t));
      // metadata_error travels inside a 200 answer: filtering by an unknown namespace gives an
      // empty list and a note in the metadata, not a refusal.
      out = Answer{list, refJSON(r->ref), r->page.next_token, r->metadata_error};
    } else {
      out = std::unexpected(r.error());
    }
  } else if (m == "GET" && match(s, {"v0", "refs", "*", "tables", "*"}, c)) {
    auto r = state_.getTable(c[0], c[1]);
    out = r ? Outcome<Answer>(Answer{tableJSON(r->second), refJSON(r->first), "", ""}) : std::unexpected(r.error());
  } else if (m == "DELETE" && match(s, {"v0", "branches", "*", "tables", "*"}, c)) {
    out = withBody(body, [&](const Json& b) -> Outcome<Answer> {
      auto commit_body = bodyText(b, "commit_body");
      if (!commit_body) return std::unexpected(commit_body.error());
      auto r = state_.dropTable(c[0], c[1], *commit_body);
      if (!r) return std::unexpected(r.error());
      // `data` is the table as it was before the drop, `ref` the branch head after it.
      return Answer{tableJSON(r->second), refJSON(r->first), "", ""};
    });
  } else if (m == "POST" && match(s, {"v0", "refs", "*", "tables", "*", "revert", "*"}, c)) {
    out = withBody(body, [&](const Json& b) -> Outcome<Answer> {
      auto commit_body = bodyText(b, "commit_body");
      if (!commit_body) return std::unexpected(commit_body.error());
      // Only a JSON true turns replacing on; a missing member, null or the string "true" counts as
      // false.
      bool replace = b.contains("replace") && b["replace"].is_boolean() && b["replace"].get<bool>();
      std::map<std::string, std::string> props;
      if (b.contains("commit_properties") && b["commit_properties"].is_object()) {
        // Properties are stored as text: strings without their quotes, other values in JSON form,
        // so 3 becomes "3". The commit filter below converts the same way, so filtering by 3 or by
        // "3" finds it.
        for (auto& [k, v] : b["commit_properties"].items()) props[k] = v.is_string() ? v.get<std::string>() : v.dump();
      }
      auto r = state_.revertTable(c[0], c[1], c[2], replace, *commit_body, props);
      if (!r) return std::unexpected(r.error());
      return Answer{nullptr, refJSON(*r), "", ""};
    });
  } else if (m == "GET" && match(s, {"v0", "refs", "*", "commits"}, c)) {
    CommitFilter f;
    f.message = query(req, "filter_by_message");
    f.author_username = query(req, "filter_by_author_username");
    f.author_name = query(req, "filter_by_author_name");
    f.author_email = query(req, "filter_by_author_email");
    std::string props = query(req, "filter_by_properties");
    if (!props.empty()) {
      Json p = Json::parse(props, nullptr, false);
      if (p.is_discarded() || !p.is_object()) {
        out = std::unexpected(ApiError{400, "BAD_REQUEST", "filter_by_properties is not a JSON object"});
        return refusal(out.error());
      }
      for (auto& [k, v] : p.items()) f.properties[k] = v.is_string() ? v.get<std::string>() : v.dump();
    }
    auto r = state_.listCommits(c[0], f, *page);
    if (r) {
      Json list = Json::array();
      for (auto& cm : r->second.items) list.push_back(commitJSON(cm, r->first.name));
      out = Answer{list, refJSON(r->first), r->second.next_token, ""};
    } else {
      out = std::unexpected(r.error());
    }
  } else if (m == "GET" && match(s, {"v0", "jobs", "*", "snapshot"}, c)) {
    auto r = state_.jobSnapshot(c[0]);
    out = r ? Outcome<Answer>(Answer{Json{{"bucket", r->first}, {"key", r->second}}, nullptr, "", ""})
            : std::unexpected(r.error());
  } else {
    // Rebuilt from the decoded segments, so the message shows the names the routes were compared
    // with, as in PUT /v0/refs.
    std::string path;
    for (auto& seg : s) path += "/" + seg;
    out = std::unexpected(ApiError{404, "NOT_FOUND", "no such operation: " + m + " " + path});
  }

  if (!out) return refusal(out.error());
  Json env = Json::object();
  if (!out->data.is_null()) env["data"] = out->data;
  env["metadata"] = metadataJSON(id, username, out->next_token, out->metadata_error);
  if (!out->ref.is_null()) env["ref"] = out->ref;
  return ApiResponse{200, dumps(env)};
}

}  // namespace fakes
