/*
 * Turns the catalog service's records into JSON, and the text of an answer back into records.
 * Writing goes through toJSON overloads that call one another for nested parts. Reading starts in
 * decodeCatalogResponse, which parses the body and walks it recursively: a static table per record
 * ties keys to members, and a member's type picks the decodeValue overload that fills it. One
 * Decoder goes along on the whole walk, holding the key path and the first mismatch, and the walk
 * stops once it has failed. The outcome is a filled envelope, a decode error or the service's
 * refusal.
 */
#include "api/catalog/records.h"

#include <span>
#include <utility>

#include "lib/base/float_format.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"

namespace keldra {

using lib::Error;
using lib::Result;
using lib::json::Json;

// ---------------------------------------------------------------- derived texts

std::string APIEntry::FQN() const { return namespace_.empty() ? name : namespace_ + "." + name; }

// Follows the same rule as APIEntry::FQN: namespace "a" and name "b" give "a.b", and an empty
// namespace gives "b" without a leading dot.
std::string APITableWithMetadata::FQN() const {
  return namespace_.empty() ? name : lib::format("%s.%s", namespace_, name);
}

// Only an absent email is dropped; one that is present but empty still gives "name <>".
std::string APIAuthor::PrettyName() const {
  if (!email) return name;
  return lib::format("%s <%s>", name, *email);
}

// The message is trimmed before the search so that the first line found is the first with text,
// and again after the cut for spaces left before the newline: "Add x \n\nwhy" is cut to "Add x "
// and returned as "Add x".
std::string APICommit::Subject() const {
  std::string msg = lib::trim(message);
  auto nl = msg.find('\n');
  if (nl != std::string::npos) msg.resize(nl);
  return lib::trim(msg);
}

// Complements Subject by dropping the line it returns. "Add x\n\nwhy" splits into three lines, the
// last two are joined as "\nwhy", and the final trim takes away the blank separator line.
std::string APICommit::Body() const {
  auto lines = lib::split(lib::trim(message), "\n");
  if (lines.size() < 2) return "";
  lines.erase(lines.begin());
  return lib::trim(lib::join(lines, "\n"));
}

// ---------------------------------------------------------------- JSON forms

namespace {

// Keeps an absent list apart from an empty one, null against [], and the optional decodeValue
// overload restores the same difference when reading.
template <class T>
Json listOrNull(const std::optional<std::vector<T>>& v) {
  if (!v) return nullptr;
  Json a = Json::array();
  for (const auto& e : *v) {
    // The choice has to be made at compile time, since no toJSON overload takes a std::string and
    // the other branch would not compile for one.
    if constexpr (std::is_same_v<T, std::string>) {
      a.push_back(e);
    } else {
      a.push_back(toJSON(e));
    }
  }
  return a;
}

}  // namespace

Json toJSON(const APIError& v) { return Json{{"code", v.code}, {"type", v.type}, {"message", v.message}}; }

// Empty strings and zeros count as absent here, so a default record is written as {}. Nothing is
// lost on the way back, because a missing key leaves the same default in place.
Json toJSON(const APIResponseMetadata& v) {
  Json j = Json::object();
  if (!v.error.empty()) j["error"] = v.error;
  if (!v.pagination_token.empty()) j["pagination_token"] = v.pagination_token;
  if (v.request_ms != 0) j["request_ms"] = v.request_ms;
  if (!v.request_id.empty()) j["request_id"] = v.request_id;
  if (v.request_ts != 0) j["request_ts"] = v.request_ts;
  if (!v.username.empty()) j["username"] = v.username;
  return j;
}

Json toJSON(const APIRefMetadata& v) {
  Json j = Json::object();
  j["message"] = v.message;
  j["committer"] = v.committer;
  j["authors"] = listOrNull(v.authors);
  j["commit_time"] = v.commit_time;
  j["author_time"] = v.author_time;
  j["parent_commit_hashes"] = listOrNull(v.parent_commit_hashes);
  // Tests presence, not value: a branch that is 0 commits ahead is written with 0, and only an
  // unknown count is left out.
  if (v.num_commits_ahead) j["num_commits_ahead"] = *v.num_commits_ahead;
  if (v.num_commits_behind) j["num_commits_behind"] = *v.num_commits_behind;
  if (!v.common_ancestor_hash.empty()) j["common_ancestor_hash"] = v.common_ancestor_hash;
  j["num_total_commits"] = v.num_total_commits;
  return j;
}

Json toJSON(const APIRef& v) {
  Json j = Json::object();
  j["name"] = v.name;
  j["hash"] = v.hash;
  if (v.metadata) j["metadata"] = toJSON(*v.metadata);
  return j;
}

Json toJSON(const APIEntryMetadata& v) {
  Json j = Json::object();
  j["type"] = v.type;
  j["id"] = v.id;
  j["metadata_location"] = v.metadata_location;
  j["snapshot_id"] = v.snapshot_id;
  j["schema_id"] = v.schema_id;
  j["spec_id"] = v.spec_id;
  j["sort_order_id"] = v.sort_order_id;
  return j;
}

Json toJSON(const APIEntry& v) {
  Json j = Json::object();
  j["name"] = v.name;
  j["namespace"] = v.namespace_;
  j["kind"] = v.kind;
  j["metadata"] = toJSON(v.metadata);
  return j;
}

Json toJSON(const APITableField& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["required"] = v.required;
  j["type"] = v.type;
  return j;
}

// The optional counts are left out when absent, but `fields` keeps its key and is written as null.
Json toJSON(const APITableWithMetadata& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["namespace"] = v.namespace_;
  if (v.records) j["records"] = *v.records;
  if (v.size) j["size"] = *v.size;
  j["last_updated_at"] = v.last_updated_at;
  j["fields"] = listOrNull(v.fields);
  if (v.snapshots) j["snapshots"] = *v.snapshots;
  return j;
}

Json toJSON(const APINamespaceEntry& v) { return Json{{"name", v.name}}; }

Json toJSON(const APIAuthor& v) {
  Json j = Json::object();
  j["name"] = v.name;
  if (v.email) j["email"] = *v.email;
  return j;
}

// Both refs are plain members, so they are written even when never filled: a commit without a
// parent ref gets {"name":"","hash":""}, not null.
Json toJSON(const APICommit& v) {
  Json j = Json::object();
  j["ref"] = toJSON(v.ref);
  j["message"] = v.message;
  j["authors"] = listOrNull(v.authors);
  j["authored_date"] = v.authored_date;
  j["committer"] = toJSON(v.committer);
  j["committed_date"] = v.committed_date;
  j["parent_ref"] = toJSON(v.parent_ref);
  j["parent_hashes"] = listOrNull(v.parent_hashes);
  if (v.properties) {
    Json p = Json::object();
    for (const auto& [k, val] : *v.properties) p[k] = val;  // std::map: already sorted
    j["properties"] = p;
  } else {
    j["properties"] = nullptr;
  }
  j["signed_off_by"] = listOrNull(v.signed_off_by);
  return j;
}

Json toJSON(const APIJobSnapshotDetails& v) { return Json{{"bucket", v.bucket}, {"key", v.key}}; }

// ---------------------------------------------------------------- decoding
//
// A typed decode over the parsed document with encoding/json's rules: keys
// match by exact name, then case-insensitively; unknown keys are ignored;
// null leaves a member absent; the first type mismatch ends decoding with a
// text naming the innermost record and the key path from the top. Texts are
// moved out of the parsed document, which is dropped afterwards.

namespace {

// State shared by one decoding run: the key path to the value being read and the first mismatch.
// The path holds views, not copies, so the record and field names passed to enter() must outlive
// the run; string literals and the static field tables do.
class Decoder {
 public:
  bool failed() const { return static_cast<bool>(err_); }
  const Error& error() const { return err_; }

  // Each enter() needs its leave(), also after a failure. A mismatch reads the path at the moment
  // it is reported, so the entry must still be on the stack while the field's value is decoded.
  void enter(std::string_view record, std::string_view field) { stack_.emplace_back(record, field); }
  void leave() { stack_.pop_back(); }

  // Joins the innermost record with the path from the top. For {"data":[{"name":5}]} read as
  // APIGetBranchesResponse the stack holds (APIGetBranchesResponse, data) and (APIRef, name),
  // which gives "json: cannot unmarshal number into Go struct field APIRef.data.name of type
  // string". List positions do not show up, since only records push entries.
  void mismatch(std::string value, const std::string& go_type) {
    if (err_) return;
    std::string text = "json: cannot unmarshal " + value;
    // The path is empty only when the document itself is of the wrong kind: the body [] gives
    // "cannot unmarshal array into Go value of type" and the envelope's name.
    if (stack_.empty()) {
      text += " into Go value of type " + go_type;
    } else {
      text += " into Go struct field " + std::string(stack_.back().first) + ".";
      for (size_t i = 0; i < stack_.size(); ++i) {
        if (i) text += '.';
        text += stack_[i].second;
      }
      text += " of type " + go_type;
    }
    err_ = Error(std::move(text), std::string(lib::json::kUnmarshalTypeError));
  }
  void mismatch(Json& v, const std::string& go_type) { mismatch(describe(v), go_type); }

  static std::string describe(Json& v) {
    switch (v.type()) {
      case Json::value_t::string:
        return "string";
      case Json::value_t::boolean:
        return "bool";
      case Json::value_t::array:
        return "array";
      case Json::value_t::object:
        return "object";
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float:
        return "number";
      default:
        return "null";
    }
  }

 private:
  Error err_;
  std::vector<std::pair<std::string_view, std::string_view>> stack_;
};

// Go's names of the member types, for mismatch texts.
template <class T>
struct GoType;
template <>
struct GoType<std::string> {
  static std::string name() { return "string"; }
};
template <>
struct GoType<int64_t> {
  static std::string name() { return "int64"; }
};
template <>
struct GoType<bool> {
  static std::string name() { return "bool"; }
};
template <>
struct GoType<std::map<std::string, std::string>> {
  static std::string name() { return "map[string]string"; }
};
// Builds the name from the element's, so a std::vector<APIRef> is called "[]cli.APIRef" when
// something other than an array arrives for it.
template <class T>
struct GoType<std::vector<T>> {
  static std::string name() { return "[]" + GoType<T>::name(); }
};
template <class T>
struct GoType<std::optional<T>> {
  static std::string name() { return GoType<T>::name(); }
};
// Stringizes the C++ type name, so renaming a record struct also changes the mismatch texts.
#define KL_GO_RECORD(T)                             \
  template <>                                       \
  struct GoType<T> {                                \
    static std::string name() { return "cli." #T; } \
  };
KL_GO_RECORD(APIError)
KL_GO_RECORD(APIResponseMetadata)
KL_GO_RECORD(APIRefMetadata)
KL_GO_RECORD(APIRef)
KL_GO_RECORD(APIEntryMetadata)
KL_GO_RECORD(APIEntry)
KL_GO_RECORD(APITableField)
KL_GO_RECORD(APITableWithMetadata)
KL_GO_RECORD(APINamespaceEntry)
KL_GO_RECORD(APIAuthor)
KL_GO_RECORD(APICommit)
KL_GO_RECORD(APIJobSnapshotDetails)
#undef KL_GO_RECORD

void decodeValue(Decoder& d, Json& v, std::string& out) {
  // Null is no mismatch: the string keeps what it held, which is "" in a fresh record.
  if (v.is_null()) return;
  if (!v.is_string()) return d.mismatch(v, "string");
  out = std::move(v.get_ref<std::string&>());  // the document is dropped after decoding
}

// Takes whole numbers that fit in int64_t and refuses everything else except null, which leaves
// the value alone.
void decodeValue(Decoder& d, Json& v, int64_t& out) {
  switch (v.type()) {
    case Json::value_t::null:
      return;
    case Json::value_t::number_integer:
      out = v.get<int64_t>();
      return;
    case Json::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      // Checked before the cast, which would otherwise turn large values negative:
      // 9223372036854775807 passes, while 9223372036854775808 is a mismatch that quotes the
      // number.
      if (u > static_cast<uint64_t>(INT64_MAX)) return d.mismatch("number " + std::to_string(u), "int64");
      out = static_cast<int64_t>(u);
      return;
    }
    case Json::value_t::number_float:
      // Go parses the literal as an integer, so any fraction or exponent fails.
      return d.mismatch("number " + lib::formatFloat(v.get<double>()), "int64");
    default:
      return d.mismatch(v, "int64");
  }
}

void decodeValue(Decoder& d, Json& v, bool& out) {
  if (v.is_null()) return;
  if (!v.is_boolean()) return d.mismatch(v, "bool");
  out = v.get<bool>();
}

// APICommit::properties is optional, so a null there is handled by the optional overload and stays
// distinct from {}; the null case here serves a map held directly.
void decodeValue(Decoder& d, Json& v, std::map<std::string, std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_object()) return d.mismatch(v, "map[string]string");
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.value().is_null()) {
      // Indexing alone creates the entry, so a key with a null value is kept with an empty string
      // instead of vanishing.
      out[it.key()];
      continue;
    }
    // Map keys are not pushed on the path, so the text ends at the field that holds the map:
    // {"a":1} in a commit's properties is reported as APICommit.data.properties, without the "a".
    if (!it.value().is_string()) return d.mismatch(it.value(), "string");
    out[it.key()] = std::move(it.value().get_ref<std::string&>());
  }
}

// With these in view, the record decoders below can nest one another whatever order they are
// defined in.
void decodeValue(Decoder& d, Json& v, APIError& out);
void decodeValue(Decoder& d, Json& v, APIResponseMetadata& out);
void decodeValue(Decoder& d, Json& v, APIRefMetadata& out);
void decodeValue(Decoder& d, Json& v, APIRef& out);
void decodeValue(Decoder& d, Json& v, APIEntryMetadata& out);
void decodeValue(Decoder& d, Json& v, APIEntry& out);
void decodeValue(Decoder& d, Json& v, APITableField& out);
void decodeValue(Decoder& d, Json& v, APITableWithMetadata& out);
void decodeValue(Decoder& d, Json& v, APINamespaceEntry& out);
void decodeValue(Decoder& d, Json& v, APIAuthor& out);
void decodeValue(Decoder& d, Json& v, APICommit& out);
void decodeValue(Decoder& d, Json& v, APIJobSnapshotDetails& out);

// Null and [] both end as an empty vector; a list that must tell them apart has to be wrapped in
// an optional. Elements are decoded in place after being added, so a null element still counts:
// [null] gives one default record.
template <class T>
void decodeValue(Decoder& d, Json& v, std::vector<T>& out) {
  out.clear();
  if (v.is_null()) return;
  if (!v.is_array()) return d.mismatch(v, GoType<std::vector<T>>::name());
  out.reserve(v.size());
  for (auto& e : v) {
    out.emplace_back();
    decodeValue(d, e, out.back());
    // Leaves a partly filled list behind, which does no harm because decodeCatalogResponse returns
    // the error and not the envelope.
    if (d.failed()) return;
  }
}

// Null means absent, while any other value creates the member before it is decoded. That is why
// "metadata":{} counts as present although it sets nothing, and why a count of 0 differs from a
// missing one.
template <class T>
void decodeValue(Decoder& d, Json& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  if (!out) out.emplace();
  decodeValue(d, v, *out);
}

// Ties a JSON key to the code that fills one member of T. A plain function pointer is enough
// because the lambdas from KL_FIELD capture nothing.
template <class T>
struct FieldSpec {
  std::string_view name;
  void (*decode)(Decoder&, Json&, T&);
};

// Folds only A to Z, so "Request_ID" equals "request_id", while bytes outside ASCII must match
// exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The exact pass covers the whole table before folding is tried, so an exact match wins wherever
// it stands. The result points into the caller's table, and null means the key is unknown.
template <class T>
const FieldSpec<T>* findField(std::span<const FieldSpec<T>> fields, std::string_view key) {
  for (const auto& f : fields)
    if (f.name == key) return &f;
  for (const auto& f : fields)
    if (equalFold(f.name, key)) return &f;
  return nullptr;
}

// Walks the document's keys, not the table, so missing keys leave their defaults and the first
// mismatch is the first one met in the document. If two keys fold to the same field, such as
// "name" and "NAME", both are decoded and a later string replaces the earlier one.
template <class T>
void decodeRecord(Decoder& d, Json& v, T& out, std::string_view record, std::span<const FieldSpec<T>> fields) {
  if (v.is_null()) return;
  if (!v.is_object()) return d.mismatch(v, "cli." + std::string(record));
  for (auto it = v.begin(); it != v.end(); ++it) {
    const FieldSpec<T>* f = findField(fields, it.key());
    if (!f) continue;
    // Pushes the table's spelling of the key, so a value sent under "NAME" is reported as "name".
    d.enter(record, f->name);
    f->decode(d, it.value(), out);
    // Popped before the failure check so that the stack stays balanced on every way out; the text
    // is already built by then.
    d.leave();
    if (d.failed()) return;
  }
}

// Makes one table row. Key and member are separate arguments because they can differ, as with
// "namespace" and namespace_. A new member needs its row here as well as its line in toJSON:
// without the row its key is skipped as unknown and no error is raised.
#define KL_FIELD(T, key, member)                                                \
  FieldSpec<T> {                                                                \
    key, [](Decoder& dec, Json& val, T& r) { decodeValue(dec, val, r.member); } \
  }

void decodeValue(Decoder& d, Json& v, APIError& out) {
  static const FieldSpec<APIError> f[] = {KL_FIELD(APIError, "code", code), KL_FIELD(APIError, "type", type),
                                          KL_FIELD(APIError, "message", message)};
  // The record type is spelled out because it cannot be deduced through the conversion from array
  // to span; the other record decoders do the same.
  decodeRecord<APIError>(d, v, out, "APIError", f);
}

void decodeValue(Decoder& d, Json& v, APIResponseMetadata& out) {
  using T = APIResponseMetadata;
  static const FieldSpec<T> f[] = {
      KL_FIELD(T, "error", error),           KL_FIELD(T, "pagination_token", pagination_token),
      KL_FIELD(T, "request_ms", request_ms), KL_FIELD(T, "request_id", request_id),
      KL_FIELD(T, "request_ts", request_ts), KL_FIELD(T, "username", username)};
  decodeRecord<T>(d, v, out, "APIResponseMetadata", f);
}

void decodeValue(Decoder& d, Json& v, APIRefMetadata& out) {
  using T = APIRefMetadata;
  static const FieldSpec<T> f[] = {KL_FIELD(T, "message", message),
                                   KL_FIELD(T, "committer", committer),
                                   KL_FIELD(T, "authors", authors),
                                   KL_FIELD(T, "commit_time", commit_time),
                                   KL_FIELD(T, "author_time", author_time),
                                   KL_FIELD(T, "parent_commit_hashes", parent_commit_hashes),
                                   KL_FIELD(T, "num_commits_ahead", num_commits_ahead),
                                   KL_FIELD(T, "num_commits_behind", num_commits_behind),
                                   KL_FIELD(T, "common_ancestor_hash", common_ancestor_hash),
                                   KL_FIELD(T, "num_total_commits", num_total_commits)};
  decodeRecord<T>(d, v, out, "APIRefMetadata", f);
}

// `metadata` is optional, so a ref sent without it, or with null, has none, and toJSON leaves it
// out again.
void decodeValue(Decoder& d, Json& v, APIRef& out) {
  static const FieldSpec<APIRef> f[] = {KL_FIELD(APIRef, "name", name), KL_FIELD(APIRef, "hash", hash),
                                        KL_FIELD(APIRef, "metadata", metadata)};
  decodeRecord<APIRef>(d, v, out, "APIRef", f);
}

void decodeValue(Decoder& d, Json& v, APIEntryMetadata& out) {
  using T = APIEntryMetadata;
  static const FieldSpec<T> f[] = {KL_FIELD(T, "type", type),
                                   KL_FIELD(T, "id", id),
                                   KL_FIELD(T, "metadata_location", metadata_location),
                                   KL_FIELD(T, "snapshot_id", snapshot_id),
                                   KL_FIELD(T, "schema_id", schema_id),
                                   KL_FIELD(T, "spec_id", spec_id),
                                   KL_FIELD(T, "sort_order_id", sort_order_id)};
  decodeRecord<T>(d, v, out, "APIEntryMetadata", f);
}

// `metadata` is a plain member here, so null or a missing key gives a default APIEntryMetadata
// that looks the same as one sent with zeros and empty strings.
void decodeValue(Decoder& d, Json& v, APIEntry& out) {
  using T = APIEntry;
  static const FieldSpec<T> f[] = {KL_FIELD(T, "name", name), KL_FIELD(T, "namespace", namespace_),
                                   KL_FIELD(T, "kind", kind), KL_FIELD(T, "metadata", metadata)};
  decodeRecord<T>(d, v, out, "APIEntry", f);
}

void decodeValue(Decoder& d, Json& v, APITableField& out) {
  using T = APITableField;
  static const FieldSpec<T> f[] = {KL_FIELD(T, "id", id), KL_FIELD(T, "name", name), KL_FIELD(T, "required", required),
                                   KL_FIELD(T, "type", type)};
  decodeRecord<T>(d, v, out, "APITableField", f);
}

// A missing `records`, `size` or `snapshots` stays absent, but a missing `last_updated_at` reads
// as 0.
void decodeValue(Decoder& d, Json& v, APITableWithMetadata& out) {
  using T = APITableWithMetadata;
  static const FieldSpec<T> f[] = {KL_FIELD(T, "id", id),
                                   KL_FIELD(T, "name", name),
                                   KL_FIELD(T, "namespace", namespace_),
                                   KL_FIELD(T, "records", records),
                                   KL_FIELD(T, "size", size),
                                   KL_FIELD(T, "last_updated_at", last_updated_at),
                                   KL_FIELD(T, "fields", fields),
                                   KL_FIELD(T, "snapshots", snapshots)};
  decodeRecord<T>(d, v, out, "APITableWithMetadata", f);
}

void decodeValue(Decoder& d, Json& v, APINamespaceEntry& out) {
  static const FieldSpec<APINamespaceEntry> f[] = {KL_FIELD(APINamespaceEntry, "name", name)};
  decodeRecord<APINamespaceEntry>(d, v, out, "APINamespaceEntry", f);
}

void decodeValue(Decoder& d, Json& v, APIAuthor& out) {
  static const FieldSpec<APIAuthor> f[] = {KL_FIELD(APIAuthor, "name", name), KL_FIELD(APIAuthor, "email", email)};
  decodeRecord<APIAuthor>(d, v, out, "APIAuthor", f);
}

// The deepest nesting of the records: a string for num_total_commits inside a listed commit's ref
// is reported as APIRefMetadata.data.ref.metadata.num_total_commits of type int64.
void decodeValue(Decoder& d, Json& v, APICommit& out) {
  using T = APICommit;
  static const FieldSpec<T> f[] = {KL_FIELD(T, "ref", ref),
                                   KL_FIELD(T, "message", message),
                                   KL_FIELD(T, "authors", authors),
                                   KL_FIELD(T, "authored_date", authored_date),
                                   KL_FIELD(T, "committer", committer),
                                   KL_FIELD(T, "committed_date", committed_date),
                                   KL_FIELD(T, "parent_ref", parent_ref),
                                   KL_FIELD(T, "parent_hashes", parent_hashes),
                                   KL_FIELD(T, "properties", properties),
                                   KL_FIELD(T, "signed_off_by", signed_off_by)};
  decodeRecord<T>(d, v, out, "APICommit", f);
}

void decodeValue(Decoder& d, Json& v, APIJobSnapshotDetails& out) {
  using T = APIJobSnapshotDetails;
  static const FieldSpec<T> f[] = {KL_FIELD(T, "bucket", bucket), KL_FIELD(T, "key", key)};
  decodeRecord<T>(d, v, out, "APIJobSnapshotDetails", f);
}

// Builds the rows for one envelope type, leaving out those it does not have. A "data" key sent to
// an envelope without data is then unknown and ignored, whatever it holds.
template <class E>
std::vector<FieldSpec<E>> envelopeFields() {
  std::vector<FieldSpec<E>> f;
  f.push_back(KL_FIELD(E, "error", error));
  // Must be decided at compile time, as there is no decodeValue overload for NoData.
  if constexpr (E::kHasData) f.push_back(KL_FIELD(E, "data", data));
  f.push_back(KL_FIELD(E, "metadata", metadata));
  if constexpr (E::kHasRef) f.push_back(KL_FIELD(E, "ref", ref));
  return f;
}

#undef KL_FIELD

}  // namespace

// ---------------------------------------------------------------- errors

Error CatalogAPIError(const APIError& e) {
  return Error(e.message).withKind(std::string(kCatalogAPIError), static_cast<int>(e.code), e.type);
}

// The number kept is the HTTP status, unlike CatalogAPIError, which keeps the code from the
// record. The inner text is quoted inside the new one and the inner error stays reachable as the
// cause.
Error ErrorCatalogAPIDecode(const Error& inner, long status) {
  std::string text =
      lib::format("could not decode upstream response.\nError text: %q\nStatus code: %d", inner.text(), status);
  return Error::wrap(std::move(text), inner).withKind(std::string(kErrorCatalogAPIDecode), static_cast<int>(status));
}

bool isCatalogAPIErrorType(const Error& err, std::string_view type) {
  Error e = err.find(kCatalogAPIError);
  // An Error that tests false means that no catalog refusal was found, so it is ruled out before
  // the detail is compared.
  return e && e.detail() == type;
}

// The checks run in a fixed order: parse, types, metadata, refusal. The status only goes into
// decode errors and never decides between success and failure, so a 500 with a well-formed
// envelope and no `error` is a success.
template <class Envelope>
Result<Envelope> decodeCatalogResponse(std::string_view body, long status, std::string_view envelope_name) {
  auto doc = lib::json::parse(body);
  if (!doc) return lib::fail(ErrorCatalogAPIDecode(doc.error(), status));
  Envelope env;
  Decoder d;
  // One table per envelope type, built on first use. Aliases of the same type, such as
  // APIGetBranchResponse and APICreateBranchResponse, share it, which is why the name for the
  // texts comes in as an argument.
  static const std::vector<FieldSpec<Envelope>> fields = envelopeFields<Envelope>();
  decodeRecord<Envelope>(d, *doc, env, envelope_name, fields);
  // Comes before the look at `error`, so a refusal with a mistyped member elsewhere is reported as
  // a decode error.
  if (d.failed()) return lib::fail(ErrorCatalogAPIDecode(d.error(), status));
  // Also catches the body null, which decodeRecord accepts without filling anything, and
  // "metadata":null. A refusal without metadata ends here too, with the whole body as the error
  // text.
  if (!env.metadata) return lib::fail(ErrorCatalogAPIDecode(Error(std::string(body)), status));
  // Presence is enough: "error":{} is a refusal with code 0 and an empty message, while
  // "error":null is none.
  if (env.error) return lib::fail(CatalogAPIError(*env.error));
  return env;
}

// The template's body is visible only in this source file, so callers can link only against the
// envelope types listed here, and an alias with a new data type needs its own line. This one
// serves five aliases, those for a single branch or tag.
template Result<APIEnvelope<std::optional<APIRef>>> decodeCatalogResponse(std::string_view, long, std::string_view);
template Result<APIEnvelope<std::vector<APIRef>>> decodeCatalogResponse(std::string_view, long, std::string_view);
template Result<APIEnvelope<std::vector<APINamespaceEntry>>> decodeCatalogResponse(std::string_view, long,
                                                                                   std::string_view);
template Result<APIEnvelope<std::optional<APINamespaceEntry>>> decodeCatalogResponse(std::string_view, long,
                                                                                     std::string_view);
template Result<APIEnvelope<std::vector<APIEntry>>> decodeCatalogResponse(std::string_view, long, std::string_view);
template Result<APIEnvelope<std::optional<APITableWithMetadata>>> decodeCatalogResponse(std::string_view, long,
                                                                                        std::string_view);
template Result<APIEnvelope<std::vector<APICommit>>> decodeCatalogResponse(std::string_view, long, std::string_view);
template Result<APIEnvelope<std::optional<APIJobSnapshotDetails>>> decodeCatalogResponse(std::string_view, long,
                                                                                         std::string_view);
// The flag tells the two envelopes without data apart: with true, as in APIRevertTableResponse,
// `ref` is decoded; with false, as in APINoOpResponse, a "ref" key is ignored.
template Result<APIEnvelope<NoData, true>> decodeCatalogResponse(std::string_view, long, std::string_view);
template Result<APIEnvelope<NoData, false>> decodeCatalogResponse(std::string_view, long, std::string_view);

}  // namespace keldra
