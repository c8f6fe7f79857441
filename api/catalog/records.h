// The catalog service's wire records: every record and envelope with its JSON
// form and its decoding by the envelope rules, plus the two error kinds an
// answer can turn into. Shared by the program's client, the test fakes and the
// local service; it knows nothing of HTTP and never does I/O.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/base/error.h"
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
lib::Result<Envelope> decodeCatalogResponse(std::string_view body, long status, std::string_view envelope_name);

}  // namespace keldra
