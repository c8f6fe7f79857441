/*
 * Answers the HTTP catalog's requests out of the store. handle() numbers a request and sends it by
 * its base to iceberg() or catalog(). catalog() reads paging and body, walks a chain of method and
 * path patterns, and lets the matching branch make its store call and leave an Answer or a Refusal
 * in one variable; a single exit then wraps that in the common envelope. The helpers pass bad
 * input back as a 400 refusal, so nothing reaches the store before its fields have been read.
 * iceberg() shares the helpers but writes its own answer and error forms.
 */
#include "local/catalog/catalog_api.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <functional>
#include <initializer_list>

#include "api/catalog/answers.h"
#include "api/catalog/records.h"
#include "lib/base/format.h"
#include "lib/base/quote.h"
#include "lib/json/json.h"
#include "local/store/ids.h"

namespace keldra::local {

namespace {

using Json = lib::json::Json;

APIAuthor authorRecord(const Author& a) {
  APIAuthor r;
  r.name = a.name;
  // An empty email is left unset, so the record tells "none known" from a text.
  if (!a.email.empty()) r.email = a.email;
  return r;
}

// Describes a ref through its head commit. The commit's depth serves as the total number of
// commits, so no history is walked here.
Json refJson(const RefInfo& ref) {
  APIRef r;
  r.name = ref.name;
  r.hash = ref.hash;
  const Commit& c = ref.head;
  APIRefMetadata m;
  m.message = c.message;
  m.committer = c.committer.name;
  m.authors = std::vector<std::string>{c.author.name};
  m.commit_time = c.committedAt;
  m.author_time = c.authoredAt;
  m.parent_commit_hashes = c.parents;
  m.num_total_commits = c.depth;
  r.metadata = std::move(m);
  return toJSON(r);
}

Json entryJson(const TableEntry& t) {
  APIEntry e;
  e.name = t.name;
  e.namespace_ = t.ns;
  e.kind = t.version.kind;
  // Only the external kind is reported as ICEBERG; every other kind reads as LOCAL.
  e.metadata.type = t.version.kind == kKindExternal ? "ICEBERG" : "LOCAL";
  e.metadata.id = t.version.tableId;
  e.metadata.metadata_location = t.version.metadataLocation;
  e.metadata.snapshot_id = t.version.id;
  return toJSON(e);
}

Json tableJson(const TableEntry& t) {
  APITableWithMetadata r;
  r.id = t.version.tableId;
  r.name = t.name;
  r.namespace_ = t.ns;
  r.records = t.version.rows;
  r.size = t.version.bytes;
  r.last_updated_at = t.version.createdAtMs;
  // The list is optional and has to be created before anything is added. It also means that a
  // table without columns reports an empty list and not a missing one.
  r.fields.emplace();
  int64_t id = 0;
  // Field ids are not stored: they count the columns from 1 in their present order, so the first
  // is 1 and the third is 3, and a column that moves gets another id.
  for (const auto& c : t.version.columns) r.fields->push_back({++id, c.name, c.required, c.type});
  r.snapshots = t.version.generation;
  return toJSON(r);
}

Json commitJson(const Commit& c, const std::string& refName) {
  APICommit r;
  r.ref = {refName, c.hash, std::nullopt};
  r.message = c.message;
  r.authors = std::vector<APIAuthor>{authorRecord(c.author)};
  r.authored_date = c.authoredAt;
  r.committer = authorRecord(c.committer);
  r.committed_date = c.committedAt;
  // Names the first parent only, while parent_hashes below lists them all, as for a merge. The
  // first commit has no parent and gets an empty hash.
  r.parent_ref = {refName, c.parents.empty() ? "" : c.parents.front(), std::nullopt};
  r.parent_hashes = c.parents;
  r.properties = c.properties;
  r.signed_off_by = std::vector<APIAuthor>{};
  return toJSON(r);
}

// What a route produces before the envelope is written.
struct Answer {
  // A null here is how a route says that it has nothing to show; the deletes of branches and tags
  // leave both members null.
  Json data;  // null: no `data` member
  Json ref;   // null: no `ref` member
  std::string nextToken;
  std::string metadataError;
};

using Captures = std::vector<std::string>;

// Matches segments against a pattern in which "*" captures one segment.
bool match(const std::vector<std::string>& segs, std::initializer_list<const char*> pattern, Captures& caps) {
  // Lengths must agree, so a pattern never matches just the start of a longer path and "*" always
  // stands for exactly one segment. For v0/refs/main/tables, the pattern {"v0", "refs", "*",
  // "tables"} captures "main".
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
  // Written only after a full match, so a failed attempt leaves the caller's captures as they
  // were, and the chain in catalog() can use one variable throughout.
  caps = std::move(out);
  return true;
}

// A missing parameter and an empty one read the same, so an empty filter in the address counts as
// no filter.
std::string query(const ApiRequest& req, const std::string& key) {
  auto it = req.query.find(key);
  return it == req.query.end() ? std::string() : it->second;
}

Refusal badRequest(std::string message) { return Refusal{400, "BAD_REQUEST", std::move(message)}; }

Outcome<PageRequest> pageRequest(const ApiRequest& req) {
  PageRequest p;
  p.token = query(req, "pagination_token");
  std::string max = query(req, "max_records");
  if (!max.empty()) {
    auto [ptr, ec] = std::from_chars(max.data(), max.data() + max.size(), p.maxRecords);
    // from_chars stops at the first character that does not fit and calls that success, so the end
    // must be checked as well: "10x" parses as 10 with the pointer on "x" and is refused. Numbers
    // too large for the field fail through ec, and negative ones by the last test. Zero passes.
    if (ec != std::errc() || ptr != max.data() + max.size() || p.maxRecords < 0) {
      return std::unexpected(badRequest("invalid max_records " + lib::quote(max)));
    }
  }
  return p;
}

// The request body as an object; an absent body reads as {}.
Outcome<Json> bodyObject(const ApiRequest& req) {
  if (req.body.empty()) return Json::object();
  auto j = lib::json::parse(req.body);
  if (!j || !j->is_object()) return std::unexpected(badRequest("request body is not a JSON object"));
  return std::move(*j);
}

Outcome<std::string> bodyText(const Json& body, const char* key) {
  // Absent and null both read as an empty text. Whether a field may be empty is left to the caller
  // or the store; only a value of another type is refused here.
  if (!body.contains(key) || body[key].is_null()) return std::string();
  if (!body[key].is_string()) return std::unexpected(badRequest(std::string(key) + " must be a string"));
  return body[key].get<std::string>();
}

Outcome<bool> bodyBool(const Json& body, const char* key) {
  // Absent and null mean false, so a flag has to be sent as true to take effect. Texts such as
  // "true" are refused, not converted.
  if (!body.contains(key) || body[key].is_null()) return false;
  if (!body[key].is_boolean()) return std::unexpected(badRequest(std::string(key) + " must be a boolean"));
  return body[key].get<bool>();
}

APIResponseMetadata metadata(const std::string& requestId, const std::string& username, const std::string& nextToken,
                             const std::string& error) {
  APIResponseMetadata m;
  m.error = error;
  m.pagination_token = nextToken;
  m.request_id = requestId;
  // The time stamp is taken when the envelope is built, at the end of the request. The duration is
  // not known here; catalog() adds it for successful answers.
  m.request_ts = nowMs();
  m.username = username;
  return m;
}

Json refsList(const std::vector<RefInfo>& refs) {
  Json list = Json::array();
  for (const auto& r : refs) list.push_back(refJson(r));
  return list;
}

}  // namespace

std::string CatalogApi::refusalBody(const Refusal& r, const std::string& username, const std::string& requestId) {
  return encodeCatalogRefusal({r.code, r.type, r.message}, metadata(requestId, username, "", ""));
}

ApiResponse CatalogApi::handle(const ApiRequest& req) {
  char id[32];
  // The counter goes up before it is used, so the first request is "local-000001". Six digits is
  // the least width and not a limit: even a 20-digit number needs only 27 bytes with the prefix
  // and the final zero. Iceberg requests use up a number too, although their answers do not carry
  // it.
  std::snprintf(id, sizeof id, "local-%06llu", static_cast<unsigned long long>(++requests_));
  if (req.base == "iceberg") return iceberg(req);
  return catalog(req, id);
}

ApiResponse CatalogApi::catalog(const ApiRequest& req, const std::string& requestId) {
  const std::string& username = store_.user().username;
  const auto started = std::chrono::steady_clock::now();
  auto refusal = [&](const Refusal& e) { return ApiResponse{e.code, refusalBody(e, username, requestId)}; };

  Outcome<Answer> out = std::unexpected(Refusal{404, "NOT_FOUND", "no such operation"});
  const auto& s = req.segments;
  const std::string& m = req.method;
  Captures c;
  // Paging is checked before any route is chosen, so a bad max_records is refused on every path,
  // even on one that does not page.
  auto page = pageRequest(req);
  if (!page) return refusal(page.error());
  // A bad body is not refused yet. The error is kept until withBody() asks for it, so routes that
  // take no body, such as the GETs, ignore whatever was sent.
  auto body = bodyObject(req);
  auto withBody = [&](auto f) -> Outcome<Answer> {
    if (!body) return std::unexpected(body.error());
    return f(*body);
  };
  auto refsPage = [](const Outcome<Page<RefInfo>>& p) -> Outcome<Answer> {
    if (!p) return std::unexpected(p.error());
    return Answer{refsList(p->items), nullptr, p->nextToken, ""};
  };

  if (m == "GET" && match(s, {"v0", "refs", "*"}, c)) {
    auto r = store_.getRef(c[0]);
    if (r) {
      out = Answer{refJson(*r), refJson(*r), "", ""};
    } else {
      Refusal e = r.error();
      // This route looks up any ref but reports a missing one as a missing branch, naming the ref
      // as it stood in the path. Other refusals pass through unchanged.
      if (e.type == "REF_NOT_FOUND") e = Refusal{404, "BRANCH_NOT_FOUND", "branch " + lib::quote(c[0]) + " not found"};
      out = std::unexpected(e);
    }
  } else if (m == "GET" && match(s, {"v0", "branches"}, c)) {
    out = refsPage(store_.listBranches(query(req, "filter_by_user"), query(req, "filter_by_name"), *page));
  } else if (m == "POST" && match(s, {"v0", "branches"}, c)) {
    out = withBody([&](const Json& b) -> Outcome<Answer> {
      auto name = bodyText(b, "branch_name");
      if (!name) return std::unexpected(name.error());
      auto from = bodyText(b, "from_ref");
      if (!from) return std::unexpected(from.error());
      auto r = store_.createBranch(*name, *from);
      if (!r) return std::unexpected(r.error());
      // The answer also shows the ref that the branch was made from. The branch exists by now, so
      // a failed lookup only leaves that member out and does not turn the answer into an error.
      auto src = store_.getRef(*from);
      return Answer{refJson(*r), src ? refJson(*src) : Json(nullptr), "", ""};
    });
  } else if (m == "DELETE" && match(s, {"v0", "branches", "*"}, c)) {
    auto r = store_.deleteBranch(c[0]);
    // Both arms of the conditional need a common type, hence the explicit Outcome around the blank
    // Answer.
    out = r ? Outcome<Answer>(Answer{}) : std::unexpected(r.error());
  } else if (m == "PATCH" && match(s, {"v0", "branches", "*"}, c)) {
    out = withBody([&](const Json& b) -> Outcome<Answer> {
      auto name = bodyText(b, "branch_name");
      if (!name) return std::unexpected(name.error());
      auto r = store_.renameBranch(c[0], *name);
      if (!r) return std::unexpected(r.error());
      return Answer{refJson(*r), refJson(*r), "", ""};
    });
  } else if (m == "POST" && match(s, {"v0", "refs", "*", "merge", "*"}, c)) {
    out = withBody([&](const Json& b) -> Outcome<Answer> {
      auto msg = bodyText(b, "commit_message");
      if (!msg) return std::unexpected(msg.error());
      auto r = store_.merge(c[0], c[1], *msg);
      if (!r) return std::unexpected(r.error());
      return Answer{nullptr, refJson(*r), "", ""};
    });
  } else if (m == "GET" && match(s, {"v0", "tags"}, c)) {
    out = refsPage(store_.listTags(query(req, "filter_by_name"), *page));
  } else if (m == "POST" && match(s, {"v0", "tags"}, c)) {
    out = withBody([&](const Json& b) -> Outcome<Answer> {
      auto name = bodyText(b, "tag_name");
      if (!name) return std::unexpected(name.error());
      auto from = bodyText(b, "from_ref");
      if (!from) return std::unexpected(from.error());
      auto r = store_.createTag(*name, *from);
      if (!r) return std::unexpected(r.error());
      auto src = store_.getRef(*from);
      return Answer{refJson(*r), src ? refJson(*src) : Json(nullptr), "", ""};
    });
  } else if (m == "DELETE" && match(s, {"v0", "tags", "*"}, c)) {
    auto r = store_.deleteTag(c[0]);
    out = r ? Outcome<Answer>(Answer{}) : std::unexpected(r.error());
  } else if (m == "PATCH" && match(s, {"v0", "tags", "*"}, c)) {
    out = withBody([&](const Json& b) -> Outcome<Answer> {
      auto name = bodyText(b, "tag_name");
      if (!name) return std::unexpected(name.error());
      auto r = store_.renameTag(c[0], *name);
      if (!r) return std::unexpected(r.error());
      return Answer{refJson(*r), refJson(*r), "", ""};
    });
  } else if (m == "GET" && match(s, {"v0", "refs", "*", "namespaces"}, c)) {
    auto r = store_.listNamespaces(c[0], query(req, "filter_by_name"), *page);
    if (r) {
      Json list = Json::array();
      // The ref in the answer comes from the same store call as the list, so the two belong
      // together; a separate lookup could see a newer head.
      for (auto& ns : r->second.items) list.push_back(toJSON(APINamespaceEntry{ns}));
      out = Answer{list, refJson(r->first), r->second.nextToken, ""};
    } else {
      out = std::unexpected(r.error());
    }
  } else if (m == "POST" && match(s, {"v0", "branches", "*", "namespaces"}, c)) {
    out = withBody([&](const Json& b) -> Outcome<Answer> {
      auto ns = bodyText(b, "namespace_name");
      if (!ns) return std::unexpected(ns.error());
      auto commitBody = bodyText(b, "commit_body");
      if (!commitBody) return std::unexpected(commitBody.error());
      auto r = store_.createNamespace(c[0], *ns, *commitBody);
      if (!r) return std::unexpected(r.error());
      return Answer{toJSON(APINamespaceEntry{*ns}), refJson(*r), "", ""};
    });
  } else if (m == "DELETE" && match(s, {"v0", "branches", "*", "namespaces", "*"}, c)) {
    out = withBody([&](const Json& b) -> Outcome<Answer> {
      auto commitBody = bodyText(b, "commit_body");
      if (!commitBody) return std::unexpected(commitBody.error());
      auto r = store_.dropNamespace(c[0], c[1], *commitBody);
      if (!r) return std::unexpected(r.error());
      return Answer{nullptr, refJson(*r), "", ""};
    });
  } else if (m == "GET" && match(s, {"v0", "refs", "*", "tables"}, c)) {
    auto r = store_.listTables(c[0], query(req, "filter_by_namespace"), *page);
    if (r) {
      Json list = Json::array();
      for (auto& t : r->page.items) list.push_back(entryJson(t));
      // A metadata error travels in the envelope of a successful answer, beside the tables that
      // could be listed, and does not fail the request.
      out = Answer{list, refJson(r->ref), r->page.nextToken, r->metadataError};
    } else {
      out = std::unexpected(r.error());
    }
  } else if (m == "GET" && match(s, {"v0", "refs", "*", "tables", "*"}, c)) {
    auto r = store_.getTable(c[0], c[1]);
    // Here and in the drop below, the store returns the ref first and the table second, while the
    // Answer takes the table first as its data.
    out = r ? Outcome<Answer>(Answer{tableJson(r->second), refJson(r->first), "", ""}) : std::unexpected(r.error());
  } else if (m == "DELETE" && match(s, {"v0", "branches", "*", "tables", "*"}, c)) {
    out = withBody([&](const Json& b) -> Outcome<Answer> {
      auto commitBody = bodyText(b, "commit_body");
      if (!commitBody) return std::unexpected(commitBody.error());
      auto r = store_.dropTable(c[0], c[1], *commitBody);
      if (!r) return std::unexpected(r.error());
      return Answer{tableJson(r->second), refJson(r->first), "", ""};
    });
  } else if (m == "POST" && match(s, {"v0", "refs", "*", "tables", "*", "revert", "*"}, c)) {
    out = withBody([&](const Json& b) -> Outcome<Answer> {
      auto commitBody = bodyText(b, "commit_body");
      if (!commitBody) return std::unexpected(commitBody.error());
      auto replace = bodyBool(b, "replace");
      if (!replace) return std::unexpected(replace.error());
      std::map<std::string, std::string> props;
      if (b.contains("commit_properties") && !b["commit_properties"].is_null()) {
        if (!b["commit_properties"].is_object())
          return std::unexpected(badRequest("commit_properties must be an object of texts"));
        for (auto& [k, v] : b["commit_properties"].items()) {
          // One value that is not a text refuses the whole request. The store is called only after
          // the loop, so nothing has been changed by then.
          if (!v.is_string()) return std::unexpected(badRequest("commit_properties must be an object of texts"));
          props[k] = v.get<std::string>();
        }
      }
      auto r = store_.revertTable(c[0], c[1], c[2], *replace, *commitBody, props);
      if (!r) return std::unexpected(r.error());
      return Answer{nullptr, refJson(*r), "", ""};
    });
  } else if (m == "GET" && match(s, {"v0", "refs", "*", "commits"}, c)) {
    CommitFilter f;
    f.message = query(req, "filter_by_message");
    f.authorUsername = query(req, "filter_by_author_username");
    f.authorName = query(req, "filter_by_author_name");
    f.authorEmail = query(req, "filter_by_author_email");
    std::string props = query(req, "filter_by_properties");
    // Falls to false on a text that is not a JSON object or on the first value that is not a text,
    // and never rises again. The half-filled filter is then dropped, since a search by only some
    // of the properties would return too many commits.
    bool ok = true;
    if (!props.empty()) {
      auto p = lib::json::parse(props);
      if (!p || !p->is_object()) {
        ok = false;
      } else {
        for (auto& [k, v] : p->items()) {
          if (!v.is_string()) ok = false;
          if (ok) f.properties[k] = v.get<std::string>();
        }
      }
    }
    if (!ok) {
      out = std::unexpected(badRequest("filter_by_properties must be a JSON object of texts"));
    } else {
      auto r = store_.listCommits(c[0], f, *page);
      if (r) {
        Json list = Json::array();
        // Commits are labelled with the name of the ref that the store resolved, not with the text
        // from the path.
        for (auto& cm : r->second.items) list.push_back(commitJson(cm, r->first.name));
        out = Answer{list, refJson(r->first), r->second.nextToken, ""};
      } else {
        out = std::unexpected(r.error());
      }
    }
  } else if (m == "GET" && match(s, {"v0", "jobs", "*", "snapshot"}, c)) {
    // Matched on its own so that the client learns why there is no snapshot; the general branch
    // below would only call the operation unknown.
    out = std::unexpected(
        Refusal{404, "JOB_NOT_FOUND", "job snapshots are kept by the local commander, not in object storage"});
  } else {
    std::string path;
    for (auto& seg : s) path += "/" + seg;
    out = std::unexpected(Refusal{404, "NOT_FOUND", "no such operation: " + m + " " + path});
  }

  // The one exit for refusals made by the routes, so each gets the same envelope as an answer.
  // Their metadata carries no duration.
  if (!out) return refusal(out.error());
  APIResponseMetadata meta = metadata(requestId, username, out->nextToken, out->metadataError);
  // Whole milliseconds from the steady clock, which a change of the system time cannot disturb.
  // Writing the envelope itself is not counted.
  meta.request_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  return ApiResponse{200, encodeCatalogAnswer(out->data, out->ref, meta)};
}

// The Iceberg REST catalog's register-table operation, the branch standing
// in for the catalog prefix. Its answers follow the Iceberg REST forms.
ApiResponse CatalogApi::iceberg(const ApiRequest& req) {
  auto error = [](int code, const std::string& type, const std::string& message) {
    return ApiResponse{code, encodeIcebergError({code, type, message})};
  };
  Captures c;
  // The captures are the branch in place of the catalog prefix and then the namespace. For
  // v1/main/namespaces/lake/register they are "main" and "lake".
  if (!(req.method == "POST" && match(req.segments, {"v1", "*", "namespaces", "*", "register"}, c))) {
    return error(404, "NoSuchOperationException", "the local Iceberg endpoint only registers tables");
  }
  auto body = bodyObject(req);
  if (!body) return error(400, "BadRequestException", body.error().message);
  auto location = bodyText(*body, "metadata-location");
  auto name = bodyText(*body, "name");
  auto overwrite = bodyBool(*body, "overwrite");
  // The fields are read first and judged afterwards, so with several wrong ones the location is
  // reported first, then the name, then overwrite.
  if (!location) return error(400, "BadRequestException", location.error().message);
  if (!name) return error(400, "BadRequestException", name.error().message);
  if (!overwrite) return error(400, "BadRequestException", overwrite.error().message);
  if (location->empty()) return error(400, "BadRequestException", "metadata-location is required");
  auto r = store_.registerExternal(c[0], c[1], *name, *location, *overwrite);
  if (!r) {
    const Refusal& e = r.error();
    // Turns the store's code into an Iceberg exception name while the HTTP code stays as it was. A
    // 404 splits in two, because a missing branch has a name of its own; codes other than 404, 409
    // and 400 become a service failure.
    std::string type = e.code == 404   ? (e.type == "BRANCH_NOT_FOUND" ? "NoSuchBranchException" : "NotFoundException")
                       : e.code == 409 ? "AlreadyExistsException"
                       : e.code == 400 ? "BadRequestException"
                                       : "ServiceFailureException";
    return error(e.code, type, e.message);
  }
  Json out = Json::object();
  out["metadata-location"] = *location;
  // The metadata file is not read here, so the answer gives back the location it was sent and an
  // empty metadata object.
  out["metadata"] = Json::object();
  auto text = lib::json::encode(out);
  return ApiResponse{200, text ? *text : std::string("{}")};
}

}  // namespace keldra::local
