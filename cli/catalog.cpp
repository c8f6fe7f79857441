/*
 * Talks to the catalog service over HTTP and converts between its JSON and typed records. An
 * operation of catalogClient fills query and body maps and hands them to call, which sends them
 * through send_request and decodes the answer with decodeCatalogResponse. Failures travel back in
 * a Result, with a kind that tells a refusal of the service from an answer that could not be
 * decoded. Page fetchers wrap the list operations, and CatalogFrame gives a command its context,
 * span, profile, output and client; its open must succeed before client or debug is used.
 */
#include "cli/catalog.h"

#include <span>
#include <utility>

#include "cli/strutil.h"
#include "cli/version.h"
#include "lib/base/gofmt.h"
#include "lib/log/log.h"
#include "lib/trace/propagation.h"
#include "lib/trace/trace.h"

namespace keldra {

using lib::Error;
using lib::Result;
using lib::json::Json;

// ---------------------------------------------------------------- derived texts

std::string APIEntry::FQN() const { return namespace_.empty() ? name : namespace_ + "." + name; }

// Joins the parts with a dot, "sales" and "orders" to "sales.orders"; without a namespace the bare
// name is returned, with no leading dot.
std::string APITableWithMetadata::FQN() const {
  return namespace_.empty() ? name : lib::format("%s.%s", namespace_, name);
}

// The email follows the name in angle brackets when it is present; an absent one leaves no empty
// brackets behind.
std::string APIAuthor::PrettyName() const {
  if (!email) return name;
  return lib::format("%s <%s>", name, *email);
}

// The first trim keeps leading empty lines from producing an empty subject; the second removes
// blanks left before the line break. "\nFix load\n\nDetails" gives "Fix load", and Body gives
// "Details" for the same message.
std::string APICommit::Subject() const {
  std::string msg = trim(message);
  auto nl = msg.find('\n');
  if (nl != std::string::npos) msg.resize(nl);
  return trim(msg);
}

// Returns what follows the line Subject takes, so both must trim the message first to agree on
// where it starts. A message of one line has an empty body.
std::string APICommit::Body() const {
  auto lines = split(trim(message), "\n");
  if (lines.size() < 2) return "";
  lines.erase(lines.begin());
  return trim(join(lines, "\n"));
}

// ---------------------------------------------------------------- JSON forms

namespace {

template <class T>
Json list_or_null(const std::optional<std::vector<T>>& v) {
  // Keeps absent and empty apart: a missing list is written as null, a present list without
  // elements as [].
  if (!v) return nullptr;
  Json a = Json::array();
  for (const auto& e : *v) {
    // Strings go in as they are; records go through their own toJSON overload.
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

// Leaves out members that are empty or zero, so a record holding nothing but defaults becomes {}.
// A reader cannot tell a zero from a missing value here.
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

// The plain members are written even when empty. The two commit counts depend on presence, not on
// value, so a count of 0 that was received is written; the ancestor hash is dropped when empty.
Json toJSON(const APIRefMetadata& v) {
  Json j = Json::object();
  j["message"] = v.message;
  j["committer"] = v.committer;
  j["authors"] = list_or_null(v.authors);
  j["commit_time"] = v.commit_time;
  j["author_time"] = v.author_time;
  j["parent_commit_hashes"] = list_or_null(v.parent_commit_hashes);
  if (v.num_commits_ahead) j["num_commits_ahead"] = *v.num_commits_ahead;
  if (v.num_commits_behind) j["num_commits_behind"] = *v.num_commits_behind;
  if (!v.common_ancestor_hash.empty()) j["common_ancestor_hash"] = v.common_ancestor_hash;
  j["num_total_commits"] = v.num_total_commits;
  return j;
}

// `metadata` is left out entirely when absent, rather than written as null.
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
  // The member carries an underscore because `namespace` is a C++ keyword; the JSON key does not.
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

// Absent numbers are omitted, whereas an absent field list is written as null.
Json toJSON(const APITableWithMetadata& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["namespace"] = v.namespace_;
  if (v.records) j["records"] = *v.records;
  if (v.size) j["size"] = *v.size;
  j["last_updated_at"] = v.last_updated_at;
  j["fields"] = list_or_null(v.fields);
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

// Absent lists and properties are written as null, so the keys at the top level of a commit are
// the same for any commit.
Json toJSON(const APICommit& v) {
  Json j = Json::object();
  j["ref"] = toJSON(v.ref);
  j["message"] = v.message;
  j["authors"] = list_or_null(v.authors);
  j["authored_date"] = v.authored_date;
  j["committer"] = toJSON(v.committer);
  j["committed_date"] = v.committed_date;
  j["parent_ref"] = toJSON(v.parent_ref);
  j["parent_hashes"] = list_or_null(v.parent_hashes);
  if (v.properties) {
    Json p = Json::object();
    for (const auto& [k, val] : *v.properties) p[k] = val;  // std::map: already sorted
    j["properties"] = p;
  } else {
    j["properties"] = nullptr;
  }
  j["signed_off_by"] = list_or_null(v.signed_off_by);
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

// Carries the state of one decoding run: the first error and the path of fields that leads to the
// current value. decodeRecord maintains the path, the value decoders report mismatches, and loops
// over members or elements stop once failed is true.
class Decoder {
 public:
  bool failed() const { return static_cast<bool>(err_); }
  const Error& error() const { return err_; }

  // Stores views, not copies, so both texts must outlive the matching leave. String literals and
  // the names in the static field tables do.
  void enter(std::string_view record, std::string_view field) { stack_.emplace_back(record, field); }
  void leave() { stack_.pop_back(); }

  // Names the last record entered but prints the path from the top. A number as a committer's name
  // in a commit list gives "json: cannot unmarshal number into Go struct field
  // APIAuthor.data.committer.name of type string".
  void mismatch(std::string value, const std::string& go_type) {
    // The first error wins; a later report does not replace it.
    if (err_) return;
    std::string text = "json: cannot unmarshal " + value;
    // With no field entered the document itself has the wrong type, for example an array where the
    // envelope object belongs.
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

  // Maps the three numeric storage types to one word, because the text speaks of JSON types and
  // not of how the parser stores them.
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
// The general template has no definition, so decoding into a list of an unnamed type fails to
// compile instead of producing a wrong text.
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
template <class T>
struct GoType<std::vector<T>> {
  // Builds the name from the element's name, so a list of refs reads "[]cli.APIRef".
  static std::string name() { return "[]" + GoType<T>::name(); }
};
template <class T>
struct GoType<std::optional<T>> {
  // Optional adds nothing to the name: a mismatch in an optional count is reported as "int64".
  static std::string name() { return GoType<T>::name(); }
};
// Turns the type's own identifier into its text with `#T`, so renaming a record changes the name
// in error texts too. A new record type that is used in a list needs a line below.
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
  // Returns with `out` untouched, so a plain string keeps the value it had.
  if (v.is_null()) return;
  if (!v.is_string()) return d.mismatch(v, "string");
  out = std::move(v.get_ref<std::string&>());  // the document is dropped after decoding
}

void decodeValue(Decoder& d, Json& v, int64_t& out) {
  switch (v.type()) {
    case Json::value_t::null:
      return;
    case Json::value_t::number_integer:
      out = v.get<int64_t>();
      return;
    case Json::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      // Checked before the cast, which could not represent the value: 9223372036854775807 passes,
      // 9223372036854775808 is refused with the number in the text.
      if (u > static_cast<uint64_t>(INT64_MAX)) return d.mismatch("number " + std::to_string(u), "int64");
      out = static_cast<int64_t>(u);
      return;
    }
    case Json::value_t::number_float:
      // Go parses the literal as an integer, so any fraction or exponent fails.
      return d.mismatch("number " + lib::format_float(v.get<double>()), "int64");
    // Covers strings, booleans, arrays and objects, which are reported by type rather than by
    // value.
    default:
      return d.mismatch(v, "int64");
  }
}

void decodeValue(Decoder& d, Json& v, bool& out) {
  if (v.is_null()) return;
  if (!v.is_boolean()) return d.mismatch(v, "bool");
  out = v.get<bool>();
}

// An object is added to what the map already holds, and null empties it.
void decodeValue(Decoder& d, Json& v, std::map<std::string, std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_object()) return d.mismatch(v, "map[string]string");
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.value().is_null()) {
      // The access alone creates the key with an empty string, so a null value does not make the
      // key disappear.
      out[it.key()];
      continue;
    }
    // No path entry is made for map keys, so the text names the field that holds the map and not
    // the offending key.
    if (!it.value().is_string()) return d.mismatch(it.value(), "string");
    out[it.key()] = std::move(it.value().get_ref<std::string&>());
  }
}

// Declared ahead so that the record decoders may use one another whatever their order below.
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

template <class T>
void decodeValue(Decoder& d, Json& v, std::vector<T>& out) {
  // Cleared before anything else, so null and [] both leave a plain list empty. A member that must
  // tell them apart is declared as an optional list.
  out.clear();
  if (v.is_null()) return;
  if (!v.is_array()) return d.mismatch(v, GoType<std::vector<T>>::name());
  out.reserve(v.size());
  for (auto& e : v) {
    // The element is added before it is decoded: a null element leaves a default value in its
    // place, and the positions of the others do not shift.
    out.emplace_back();
    decodeValue(d, e, out.back());
    // Stops at the first bad element; the list then holds that element partly filled, which is
    // harmless since the caller discards the record on failure.
    if (d.failed()) return;
  }
}

template <class T>
void decodeValue(Decoder& d, Json& v, std::optional<T>& out) {
  // Null means absent, while [] for an optional list gives a present, empty one. list_or_null
  // writes the two back as null and [].
  if (v.is_null()) {
    out.reset();
    return;
  }
  // An existing value is kept and decoded over. That happens when two keys select the same field,
  // such as `metadata` and `Metadata`: members missing from the second keep what the first one
  // set.
  if (!out) out.emplace();
  decodeValue(d, v, *out);
}

template <class T>
struct FieldSpec {
  // The key as the service spells it; error texts print this spelling even if the document used
  // other letter case.
  std::string_view name;
  // A plain function pointer is enough, because the lambdas of KL_FIELD capture nothing.
  void (*decode)(Decoder&, Json&, T&);
};

// Folds the letters A to Z alone; other bytes have to be identical. The comparison is thus
// independent of the locale.
bool equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Taking the byte as unsigned keeps bytes above 127 from turning negative.
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

template <class T>
const FieldSpec<T>* find_field(std::span<const FieldSpec<T>> fields, std::string_view key) {
  // Two passes, so that an exact match wins even if a field earlier in the table matches when case
  // is ignored.
  for (const auto& f : fields)
    if (f.name == key) return &f;
  for (const auto& f : fields)
    if (equal_fold(f.name, key)) return &f;
  // Null tells decodeRecord to ignore the key.
  return nullptr;
}

// Drives the decoding of one object: looks up each key of the document in the table and lets the
// field's function fill the member. Members whose key does not occur keep their defaults.
template <class T>
void decodeRecord(Decoder& d, Json& v, T& out, std::string_view record, std::span<const FieldSpec<T>> fields) {
  // A null record counts as an empty one: nothing is set and no error arises.
  if (v.is_null()) return;
  if (!v.is_object()) return d.mismatch(v, "cli." + std::string(record));
  for (auto it = v.begin(); it != v.end(); ++it) {
    const FieldSpec<T>* f = find_field(fields, it.key());
    if (!f) continue;
    // Enters with the table's spelling of the field, not the document's, and the view stays valid
    // because the table outlives the call.
    d.enter(record, f->name);
    f->decode(d, it.value(), out);
    // May run before the failure check, because mismatch has already written the path into its
    // text.
    d.leave();
    if (d.failed()) return;
  }
}

// Makes a table row from key and member. The member's type selects the decodeValue overload, so
// changing that type changes the decoding without touching the table.
#define KL_FIELD(T, key, member)                                        \
  FieldSpec<T> {                                                        \
    key, [](Decoder& d, Json& v, T& r) { decodeValue(d, v, r.member); } \
  }

// Shows the pattern of the record decoders below: a static table built on first use, then
// decodeRecord with the record's name for error texts. The type is spelled out in the call so that
// the array can convert to the span parameter.
void decodeValue(Decoder& d, Json& v, APIError& out) {
  static const FieldSpec<APIError> f[] = {KL_FIELD(APIError, "code", code), KL_FIELD(APIError, "type", type),
                                          KL_FIELD(APIError, "message", message)};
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
  // The keys are those that toJSON writes for this record, so a new member needs a row here and a
  // line there.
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

void decodeValue(Decoder& d, Json& v, APIEntry& out) {
  using T = APIEntry;
  // The key `namespace` fills the member `namespace_`, the counterpart of what toJSON does.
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

void decodeValue(Decoder& d, Json& v, APITableWithMetadata& out) {
  using T = APITableWithMetadata;
  // `records`, `size` and `snapshots` are optional members, so a table for which the service omits
  // them or sends null stays distinguishable from one with 0.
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

void decodeValue(Decoder& d, Json& v, APICommit& out) {
  using T = APICommit;
  // Nested records, lists and the optional property map need no special handling here; their
  // overloads recurse through the same Decoder, which extends the path.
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

// Builds the table for an envelope type. `error` and `metadata` are in every envelope, while
// `data` and `ref` are added when the type has them.
template <class E>
std::vector<FieldSpec<E>> envelope_fields() {
  std::vector<FieldSpec<E>> f;
  f.push_back(KL_FIELD(E, "error", error));
  // Decided at compile time: for a type without the member the row is not compiled at all, so it
  // need not have one.
  if constexpr (E::kHasData) f.push_back(KL_FIELD(E, "data", data));
  f.push_back(KL_FIELD(E, "metadata", metadata));
  if constexpr (E::kHasRef) f.push_back(KL_FIELD(E, "ref", ref));
  return f;
}

#undef KL_FIELD

}  // namespace

// ---------------------------------------------------------------- errors

Error CatalogAPIError(const APIError& e) {
  // The service's message becomes the error text, and its code and type are attached so that
  // isCatalogAPIErrorType can test for a given refusal without reading the message.
  return Error(e.message).with_kind(std::string(kCatalogAPIError), static_cast<int>(e.code), e.type);
}

Error ErrorCatalogAPIDecode(const Error& inner, long status) {
  // The inner text is quoted by %q, so line breaks or quotes in a body stay on one line of the
  // message.
  std::string text =
      lib::format("could not decode upstream response.\nError text: %q\nStatus code: %d", inner.text(), status);
  // Passes the HTTP status in the place where CatalogAPIError passes the service's code, so the
  // kind must be checked before the number is interpreted.
  return Error::wrap(std::move(text), inner).with_kind(std::string(kErrorCatalogAPIDecode), static_cast<int>(status));
}

// Looks up the catalog error within `err` by kind and compares its detail, where CatalogAPIError
// put the type. An error of another kind gives false.
bool isCatalogAPIErrorType(const Error& err, std::string_view type) {
  Error e = err.find(kCatalogAPIError);
  return e && e.detail() == type;
}

// Turns an answer into an envelope or an error, checking in this order: valid JSON, matching
// types, metadata present, no error reported. The HTTP status decides nothing by itself and just
// goes into decoding errors. A successful result has metadata, which the page fetchers rely on.
template <class Envelope>
Result<Envelope> decodeCatalogResponse(const lib::http::Response& resp, std::string_view envelope_name) {
  auto doc = lib::json::parse(resp.body);
  if (!doc) return lib::fail(ErrorCatalogAPIDecode(doc.error(), resp.status));
  Envelope env;
  Decoder d;
  // One table per envelope type, built on first use and shared by later calls.
  static const std::vector<FieldSpec<Envelope>> fields = envelope_fields<Envelope>();
  // Moves strings out of the parsed document, which is not used afterwards.
  decodeRecord<Envelope>(d, *doc, env, envelope_name, fields);
  if (d.failed()) return lib::fail(ErrorCatalogAPIDecode(d.error(), resp.status));
  // Comes before the error check, so a body that carries an error but no metadata is reported as
  // undecodable, with the whole body as its text. A body of plain null ends here as well, since
  // decodeRecord accepts it without filling anything.
  if (!env.metadata) return lib::fail(ErrorCatalogAPIDecode(Error(resp.body), resp.status));
  if (env.error) return lib::fail(CatalogAPIError(*env.error));
  return env;
}

// The template's body is in this file, so these instantiations make it available to others. An
// envelope type that another file wants to decode needs its own line here.
template Result<APIEnvelope<std::optional<APIRef>>> decodeCatalogResponse(const lib::http::Response&, std::string_view);
template Result<APIEnvelope<std::vector<APIRef>>> decodeCatalogResponse(const lib::http::Response&, std::string_view);
template Result<APIEnvelope<std::vector<APINamespaceEntry>>> decodeCatalogResponse(const lib::http::Response&,
                                                                                   std::string_view);
template Result<APIEnvelope<std::optional<APINamespaceEntry>>> decodeCatalogResponse(const lib::http::Response&,
                                                                                     std::string_view);
template Result<APIEnvelope<std::vector<APIEntry>>> decodeCatalogResponse(const lib::http::Response&, std::string_view);
template Result<APIEnvelope<std::optional<APITableWithMetadata>>> decodeCatalogResponse(const lib::http::Response&,
                                                                                        std::string_view);
template Result<APIEnvelope<std::vector<APICommit>>> decodeCatalogResponse(const lib::http::Response&,
                                                                           std::string_view);
template Result<APIEnvelope<std::optional<APIJobSnapshotDetails>>> decodeCatalogResponse(const lib::http::Response&,
                                                                                         std::string_view);
template Result<APIEnvelope<NoData, true>> decodeCatalogResponse(const lib::http::Response&, std::string_view);
template Result<APIEnvelope<NoData, false>> decodeCatalogResponse(const lib::http::Response&, std::string_view);

// ---------------------------------------------------------------- requests

namespace {

std::string without_query(std::string_view url) {
  // Cuts at whichever of the two marks comes first: "/v0/tags?max_records=5" gives "/v0/tags".
  // Without either mark the position is npos and the whole text is kept.
  auto cut_at = url.find_first_of("?#");
  return std::string(url.substr(0, cut_at));
}

// What differs between the two services when a request is sent: the log messages, the trace ID in
// them and the wording of an encoding error.
struct RequestKind {
  const char* request_msg;
  const char* response_msg;
  // Whether the debug lines of a request and its answer start with the trace ID.
  bool trace_id_attr;
  // Selects an encoding error that includes the cause; otherwise a fixed text is returned.
  bool iceberg;
};

constexpr RequestKind kCatalogKind{"Catalog service HTTP request", "Catalog service HTTP response", true, false};
constexpr RequestKind kIcebergKind{"Catalog iceberg HTTP request", "Catalog iceberg HTTP response", false, true};

// The common path of both services. The URL comes in as a Result, so callers can pass the outcome
// of building it straight on and a failure is returned before anything is sent.
Result<lib::http::Response> send_request(const lib::Context& ctx, const RequestKind& kind,
                                         const Result<std::string>& url, const std::string& api_key,
                                         std::string_view method, const std::optional<QueryMap>& query,
                                         const std::optional<BodyMap>& body) {
  if (!url) return lib::fail(url.error());

  lib::http::Request req;
  req.method = std::string(method);
  // An absent body and an empty one differ: nullopt leaves the request body unset, while an empty
  // map sends {}. A merge without a message is an example of the latter.
  if (body) {
    Json obj = Json::object();
    for (const auto& [k, v] : *body) obj[k] = v;  // std::map order: keys sorted, as Go writes a map
    auto encoded = lib::json::encode(obj);
    if (!encoded) {
      if (kind.iceberg) return lib::fail(lib::errorf("failed to create JSON body for request: %w", encoded.error()));
      return lib::fail(Error("failed to create JSON body for POST request"));
    }
    req.body = std::move(*encoded);
  }
  // The query is joined to the request's URL only; the log below shows the bare URL and the
  // parameters as separate attributes.
  req.url = query ? lib::http::add_query(*url, *query) : *url;
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Authorization", "Bearer " + api_key);

  // Asked first so that the attributes are not built when debug logging is off. They hold method,
  // URL and parameters; the headers, and with them the API key, are not among them.
  if (lib::log::enabled(lib::log::Level::Debug)) {
    lib::log::Attrs attrs;
    if (kind.trace_id_attr) {
      std::string tid = lib::trace::trace_id_hex(ctx);
      // The text "not set" keeps the attribute present when the context has no trace ID.
      attrs.push_back({"traceID", tid.empty() ? std::string("not set") : tid});
    }
    attrs.push_back({"request_method", req.method});
    attrs.push_back({"request_url", *url});
    attrs.push_back({"request_params", query ? *query : QueryMap{}});
    lib::log::debug(kind.request_msg, attrs);
  }

  // Wraps the transport anew for each request, so the transport in force at that moment is the one
  // used.
  auto resp = tracedTransport(lib::http::transport())(ctx, req);
  // A failed transport returns here, so the log then shows a request line without a response line.
  // An answer with an error status is not a failure at this point and goes on to the caller.
  if (!resp) return lib::fail(resp.error());

  if (lib::log::enabled(lib::log::Level::Debug)) {
    lib::log::Attrs attrs;
    if (kind.trace_id_attr) {
      std::string tid = lib::trace::trace_id_hex(ctx);
      attrs.push_back({"traceID", tid.empty() ? std::string("not set") : tid});
    }
    attrs.push_back({"response_status", static_cast<int64_t>(resp->status)});
    lib::log::debug(kind.response_msg, attrs);
  }
  return resp;
}

}  // namespace

// Returns a transport that surrounds `next` with a client span. The wrapper owns `next`, so it may
// outlive the caller's copy.
lib::http::RoundTripper tracedTransport(lib::http::RoundTripper next) {
  return [next = std::move(next)](const lib::Context& ctx, lib::http::Request& req) -> Result<lib::http::Response> {
    auto [sctx, span] = lib::trace::start_span(ctx, "HTTP " + req.method, lib::trace::SpanKind::Client);
    span->set_attribute("http.request.method", req.method);
    // The query is cut off, so filter values and page tokens do not end up in the span.
    span->set_attribute("url.full", without_query(req.url));
    // The carrier is constructed over the request's own headers, so injecting changes the request
    // and has to happen before it is sent.
    lib::trace::HeaderCarrier carrier(req.headers);
    // Uses the context of the new span, not the caller's, so that work on the other side is
    // attached below this request.
    lib::trace::inject(sctx, carrier);
    auto resp = next(sctx, req);
    if (resp) {
      span->set_attribute("http.response.status_code", static_cast<int64_t>(resp->status));
      // A status from 400 up marks the span as failed, yet the response is still returned;
      // decoding it yields the service's own message.
      if (resp->status >= 400) span->set_status(lib::trace::StatusCode::Error);
    } else {
      span->set_status(lib::trace::StatusCode::Error, resp.error().text());
    }
    // Reached on success and on failure alike, since neither branch above returns. A return added
    // before it would leave the span open.
    span->end();
    return resp;
  };
}

Result<lib::http::Response> makeCatalogRequest(const lib::Context& ctx, const catalogClient& client,
                                               std::string_view method, const std::vector<std::string>& segments,
                                               const std::optional<QueryMap>& query,
                                               const std::optional<BodyMap>& body) {
  return send_request(ctx, kCatalogKind, makeCatalogURL(client.Env, segments), client.APIKey, method, query, body);
}

// Takes key and environment separately instead of a client, and the query before the segments, the
// reverse of makeCatalogRequest. It returns the raw response and does no decoding.
Result<lib::http::Response> makeCatalogIcebergRequest(const lib::Context& ctx, const std::string& api_key,
                                                      const Environment& env, std::string_view method,
                                                      const std::optional<QueryMap>& query,
                                                      const std::vector<std::string>& segments,
                                                      const std::optional<BodyMap>& body) {
  return send_request(ctx, kIcebergKind, makeIcebergURL(env, segments), api_key, method, query, body);
}

// ---------------------------------------------------------------- operations

namespace {

// Puts "-" in place of an empty ref or branch. An empty text would otherwise leave a path segment
// without content between "refs" and the next part.
std::string or_dash(const std::string& s) { return s.empty() ? std::string("-") : s; }

// One round trip of an operation: send, then decode. The envelope's name is passed as text because
// type mismatch messages print it. Transport errors are returned unchanged, without the wording
// for undecodable answers.
template <class E>
Result<E> call(const lib::Context& ctx, const catalogClient& c, std::string_view method,
               const std::vector<std::string>& segments, const std::optional<QueryMap>& query,
               const std::optional<BodyMap>& body, std::string_view envelope_name) {
  auto resp = makeCatalogRequest(ctx, c, method, segments, query, body);
  if (!resp) return lib::fail(resp.error());
  return decodeCatalogResponse<E>(*resp, envelope_name);
}

// The paging members shared by the list operations.
void add_page(QueryMap& q, int64_t limit, const std::string& token) {
  // A limit of 0 or less sends no `max_records`, which leaves the number to the service.
  if (limit > 0) q["max_records"] = std::to_string(limit);
  // An empty token asks for the first page; later pages pass the token from the previous answer's
  // metadata.
  if (!token.empty()) q["pagination_token"] = token;
}

// Leaves the key out for an empty value, so the service sees no filter rather than a filter for
// the empty text.
void add_if(QueryMap& q, const char* key, const std::string& value) {
  if (!value.empty()) q[key] = value;
}

// The same rule for bodies. The separate overload is needed because a body map holds JSON values,
// such as the `true` and the object in RevertTable, and a query map holds texts.
void add_if(BodyMap& b, const char* key, const std::string& value) {
  if (!value.empty()) b[key] = value;
}

}  // namespace

Result<APIGetBranchResponse> catalogClient::GetBranch(const lib::Context& ctx, const std::string& ref) const {
  return call<APIGetBranchResponse>(ctx, *this, "GET", {"v0", "refs", or_dash(ref)}, QueryMap{}, std::nullopt,
                                    "APIGetBranchResponse");
}

Result<APIGetBranchesResponse> catalogClient::GetBranches(const lib::Context& ctx, bool all_zones,
                                                          const std::string& name_filter,
                                                          const std::string& user_filter, int64_t limit,
                                                          const std::string& page_token) const {
  QueryMap q;
  // A user filter takes precedence over `all_zones`. Without one, `all_zones` false sends "~" and
  // true sends no user filter at all.
  if (!user_filter.empty()) {
    q["filter_by_user"] = user_filter;
  } else if (!all_zones) {
    q["filter_by_user"] = "~";  // the calling user's own branches
  }
  add_if(q, "filter_by_name", name_filter);
  add_page(q, limit, page_token);
  return call<APIGetBranchesResponse>(ctx, *this, "GET", {"v0", "branches"}, q, std::nullopt, "APIGetBranchesResponse");
}

Result<APICreateBranchResponse> catalogClient::CreateBranch(const lib::Context& ctx, const std::string& name,
                                                            const std::string& from_ref) const {
  BodyMap b{{"from_ref", or_dash(from_ref)}, {"branch_name", name}};
  return call<APICreateBranchResponse>(ctx, *this, "POST", {"v0", "branches"}, QueryMap{}, b,
                                       "APICreateBranchResponse");
}

Result<APINoOpResponse> catalogClient::DeleteBranch(const lib::Context& ctx, const std::string& name) const {
  // The name becomes a path segment without or_dash, so an empty name is not replaced here;
  // callers have to supply one.
  return call<APINoOpResponse>(ctx, *this, "DELETE", {"v0", "branches", name}, QueryMap{}, std::nullopt,
                               "APINoOpResponse");
}

Result<APIRenameBranchResponse> catalogClient::RenameBranch(const lib::Context& ctx, const std::string& old_name,
                                                            const std::string& new_name) const {
  // The old name addresses the branch in the path, the new one travels in the body.
  BodyMap b{{"branch_name", new_name}};
  return call<APIRenameBranchResponse>(ctx, *this, "PATCH", {"v0", "branches", old_name}, QueryMap{}, b,
                                       "APIRenameBranchResponse");
}

Result<APINoOpResponse> catalogClient::MergeBranch(const lib::Context& ctx, const std::string& into_branch,
                                                   const std::string& source_ref, const std::string& message) const {
  BodyMap b;
  add_if(b, "commit_message", message);
  // The source comes before "merge" and the target after it, giving v0/refs/dev/merge/main for
  // merging `dev` into `main`. The parameters of this method are in the opposite order.
  return call<APINoOpResponse>(ctx, *this, "POST", {"v0", "refs", or_dash(source_ref), "merge", into_branch},
                               QueryMap{}, b, "APINoOpResponse");
}

Result<APIGetTagsResponse> catalogClient::GetTags(const lib::Context& ctx, const std::string& name_filter,
                                                  int64_t limit, const std::string& page_token) const {
  QueryMap q;
  add_if(q, "filter_by_name", name_filter);
  add_page(q, limit, page_token);
  return call<APIGetTagsResponse>(ctx, *this, "GET", {"v0", "tags"}, q, std::nullopt, "APIGetTagsResponse");
}

Result<APICreateTagResponse> catalogClient::CreateTag(const lib::Context& ctx, const std::string& name,
                                                      const std::string& from_ref) const {
  BodyMap b{{"from_ref", or_dash(from_ref)}, {"tag_name", name}};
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

Result<APIGetNamespacesResponse> catalogClient::GetNamespaces(const lib::Context& ctx, const std::string& ref,
                                                              const std::string& name_filter, int64_t limit,
                                                              const std::string& page_token) const {
  // Listing is addressed under "refs", whereas creating and dropping a namespace are addressed
  // under "branches".
  QueryMap q;
  add_if(q, "filter_by_name", name_filter);
  add_page(q, limit, page_token);
  return call<APIGetNamespacesResponse>(ctx, *this, "GET", {"v0", "refs", or_dash(ref), "namespaces"}, q, std::nullopt,
                                        "APIGetNamespacesResponse");
}

Result<APICreateNamespaceResponse> catalogClient::CreateNamespace(const lib::Context& ctx, const std::string& branch,
                                                                  const std::string& ns,
                                                                  const std::string& commit_body) const {
  // The commit text is optional and left out when empty; the namespace is sent regardless.
  BodyMap b{{"namespace_name", ns}};
  add_if(b, "commit_body", commit_body);
  return call<APICreateNamespaceResponse>(ctx, *this, "POST", {"v0", "branches", or_dash(branch), "namespaces"},
                                          QueryMap{}, b, "APICreateNamespaceResponse");
}

Result<APINoOpResponse> catalogClient::DropNamespace(const lib::Context& ctx, const std::string& branch,
                                                     const std::string& ns, const std::string& commit_body) const {
  BodyMap b;
  add_if(b, "commit_body", commit_body);
  // A DELETE that carries a body, so the optional commit text can be passed; without one the body
  // is {}.
  return call<APINoOpResponse>(ctx, *this, "DELETE", {"v0", "branches", or_dash(branch), "namespaces", ns}, QueryMap{},
                               b, "APINoOpResponse");
}

Result<APIGetTablesResponse> catalogClient::GetTables(const lib::Context& ctx, const std::string& ref,
                                                      const std::string& namespace_filter, int64_t limit,
                                                      const std::string& page_token) const {
  // The filter goes into the query, so it applies on the service's side and to the pages as they
  // are cut there.
  QueryMap q;
  add_if(q, "filter_by_namespace", namespace_filter);
  add_page(q, limit, page_token);
  return call<APIGetTablesResponse>(ctx, *this, "GET", {"v0", "refs", or_dash(ref), "tables"}, q, std::nullopt,
                                    "APIGetTablesResponse");
}

Result<APIGetTableResponse> catalogClient::GetTable(const lib::Context& ctx, const std::string& ref,
                                                    const std::string& table) const {
  // An empty ref is replaced by "-", but the table name goes into the path as it is.
  return call<APIGetTableResponse>(ctx, *this, "GET", {"v0", "refs", or_dash(ref), "tables", table}, QueryMap{},
                                   std::nullopt, "APIGetTableResponse");
}

Result<APIDropTableResponse> catalogClient::DropTable(const lib::Context& ctx, const std::string& branch,
                                                      const std::string& table, const std::string& commit_body) const {
  BodyMap b;
  add_if(b, "commit_body", commit_body);
  return call<APIDropTableResponse>(ctx, *this, "DELETE", {"v0", "branches", or_dash(branch), "tables", table},
                                    QueryMap{}, b, "APIDropTableResponse");
}

Result<APIRevertTableResponse> catalogClient::RevertTable(const lib::Context& ctx, const std::string& source_ref,
                                                          const std::string& table, const std::string& into_branch,
                                                          bool replace, const std::string& commit_body,
                                                          const std::map<std::string, std::string>& properties) const {
  BodyMap b;
  add_if(b, "commit_body", commit_body);
  // Sent just when true, so a request without the key means that no replacement was asked for.
  if (replace) b["replace"] = true;
  // Properties are nested as one object under a single key; an empty map adds no key.
  if (!properties.empty()) {
    Json p = Json::object();
    for (const auto& [k, v] : properties) p[k] = v;
    b["commit_properties"] = p;
  }
  return call<APIRevertTableResponse>(ctx, *this, "POST",
                                      {"v0", "refs", or_dash(source_ref), "tables", table, "revert", into_branch},
                                      QueryMap{}, b, "APIRevertTableResponse");
}

// Returns a single answer of at most the requested size as far as the request goes: unlike the
// other lists it takes no page token, so it sets the limit itself instead of calling add_page.
Result<APIGetCommitsResponse> catalogClient::GetCommits(const lib::Context& ctx, const std::string& ref,
                                                        const std::string& message, const std::string& author_username,
                                                        const std::string& author_name, const std::string& author_email,
                                                        const std::map<std::string, std::string>& properties,
                                                        int64_t limit) const {
  QueryMap q;
  if (limit > 0) q["max_records"] = std::to_string(limit);
  // Trimmed before the check for empty, so a filter consisting of blanks is dropped.
  add_if(q, "filter_by_message", trim(message));
  add_if(q, "filter_by_author_username", trim(author_username));
  add_if(q, "filter_by_author_name", trim(author_name));
  add_if(q, "filter_by_author_email", trim(author_email));
  if (!properties.empty()) {
    // Collects the trimmed pairs and drops those with a blank key or value: " team " with " a "
    // becomes "team" with "a". If two keys become equal by trimming, the later one in map order
    // wins.
    std::map<std::string, std::string> kept;
    for (const auto& [k, v] : properties) {
      std::string tk = trim(k), tv = trim(v);
      if (!tk.empty() && !tv.empty()) kept[tk] = tv;
    }
    Json p = Json::object();
    for (const auto& [k, v] : kept) p[k] = v;
    auto text = lib::json::encode(p);
    // The pairs travel as JSON text in one query parameter. If none was kept, or encoding fails,
    // "{}" is sent.
    q["filter_by_properties"] = text ? *text : std::string("{}");
  }
  return call<APIGetCommitsResponse>(ctx, *this, "GET", {"v0", "refs", or_dash(ref), "commits"}, q, std::nullopt,
                                     "APIGetCommitsResponse");
}

Result<APIGetJobSnapshotResponse> catalogClient::GetJobSnapshot(const lib::Context& ctx,
                                                                const std::string& job_id) const {
  return call<APIGetJobSnapshotResponse>(ctx, *this, "GET", {"v0", "jobs", job_id, "snapshot"}, QueryMap{},
                                         std::nullopt, "APIGetJobSnapshotResponse");
}

// ---------------------------------------------------------------- page fetchers

PageFetcher<APIRef> branchPages(const lib::Context& ctx, const CatalogClient& client, bool all_zones,
                                std::string name_filter, std::string user_filter) {
  // Holds references to the context and the client, so both must outlive the returned fetcher. The
  // filters are moved in and owned by it, which keeps them equal for all pages.
  return [&ctx, &client, all_zones, name_filter = std::move(name_filter), user_filter = std::move(user_filter)](
             int64_t size, const std::string& token) -> Result<CatalogPage<APIRef>> {
    auto r = client.GetBranches(ctx, all_zones, name_filter, user_filter, size, token);
    // An error ends this page and is handed on as it is.
    if (!r) return lib::fail(r.error());
    // Dereferences the metadata without a check. The client above guarantees it, because
    // decodeCatalogResponse refuses an answer without metadata; another CatalogClient has to fill
    // it as well.
    return CatalogPage<APIRef>{std::move(r->data), std::move(*r->metadata)};
  };
}

PageFetcher<APIRef> tagPages(const lib::Context& ctx, const CatalogClient& client, std::string name_filter) {
  // The same lifetime rule as in branchPages: context and client are borrowed, the filter is
  // owned.
  return [&ctx, &client, name_filter = std::move(name_filter)](
             int64_t size, const std::string& token) -> Result<CatalogPage<APIRef>> {
    auto r = client.GetTags(ctx, name_filter, size, token);
    if (!r) return lib::fail(r.error());
    return CatalogPage<APIRef>{std::move(r->data), std::move(*r->metadata)};
  };
}

PageFetcher<APINamespaceEntry> namespacePages(const lib::Context& ctx, const CatalogClient& client, std::string ref,
                                              std::string name_filter) {
  // The ref is captured by value, so successive pages are requested for the same ref even if the
  // caller's variable changes.
  return [&ctx, &client, ref = std::move(ref), name_filter = std::move(name_filter)](
             int64_t size, const std::string& token) -> Result<CatalogPage<APINamespaceEntry>> {
    auto r = client.GetNamespaces(ctx, ref, name_filter, size, token);
    if (!r) return lib::fail(r.error());
    return CatalogPage<APINamespaceEntry>{std::move(r->data), std::move(*r->metadata)};
  };
}

PageFetcher<APIEntry> tablePages(const lib::Context& ctx, const CatalogClient& client, std::string ref,
                                 std::string namespace_filter) {
  return [&ctx, &client, ref = std::move(ref), namespace_filter = std::move(namespace_filter)](
             int64_t size, const std::string& token) -> Result<CatalogPage<APIEntry>> {
    // Size and token come from whoever drives the paging; the fetcher itself remembers no position
    // and can be called again with an earlier token.
    auto r = client.GetTables(ctx, ref, namespace_filter, size, token);
    if (!r) return lib::fail(r.error());
    return CatalogPage<APIEntry>{std::move(r->data), std::move(*r->metadata)};
  };
}

// ---------------------------------------------------------------- option helpers

std::optional<std::string> getOptionalString(const lib::cli::Command& cmd, std::string_view option, bool drop_empty) {
  // Not given and given as empty are different results: nullopt against an empty string. With
  // `drop_empty` a value of blanks counts as not given as well.
  if (!cmd.is_set(option)) return std::nullopt;
  std::string v = trim(cmd.str(option));
  if (drop_empty && v.empty()) return std::nullopt;
  return v;
}

std::optional<std::string> getOptionalRef(const lib::cli::Command& cmd, std::string_view option,
                                          const ConfigProfile& profile) {
  // The option comes first, then the profile's active branch. An option of blanks is dropped and
  // therefore also falls back to the profile.
  if (auto v = getOptionalString(cmd, option, true)) return v;
  if (!profile.ActiveBranch.empty()) return profile.ActiveBranch;
  return std::nullopt;
}

Result<std::optional<std::string>> getOptionalBranchName(const lib::cli::Command& cmd, std::string_view option,
                                                         const ConfigProfile& profile) {
  auto ref = getOptionalRef(cmd, option, profile);
  // Applies to the active branch from the profile as well as to the option. A value such as
  // "main@abc" is refused, while having no value at all is accepted.
  if (ref && ref->find('@') != std::string::npos) {
    return lib::fail(lib::errorf("--%s: branch name cannot contain references (@), provide branch name only", option));
  }
  return ref;
}

Result<std::string> getCatalogBranchName(const lib::cli::Command& cmd, std::string_view option,
                                         const ConfigProfile& profile) {
  auto name = getOptionalBranchName(cmd, option, profile);
  if (!name) return lib::fail(name.error());
  // No branch becomes an empty string, which operations such as CreateNamespace send as "-".
  return name->value_or("");
}

std::optional<std::string> getOptionalNamespace(const lib::cli::Command& cmd, std::string_view option,
                                                const ConfigProfile& profile) {
  // An option that is set wins even when empty, and its text is not trimmed, so giving an empty
  // namespace overrides the one in the profile. getOptionalRef behaves differently here.
  if (cmd.is_set(option)) return cmd.str(option);
  if (!profile.Namespace.empty()) return profile.Namespace;
  return std::nullopt;
}

kldr_proto::commander::service::v2::JobRequestOptionalBool getOptionalBool(const lib::cli::Command& cmd,
                                                                           std::string_view option) {
  namespace pb = kldr_proto::commander::service::v2;
  // Three states are needed so that an option left out is not sent as false: not set gives
  // UNSPECIFIED, and an explicit value gives TRUE or FALSE.
  if (!cmd.is_set(option)) return pb::JOB_REQUEST_OPTIONAL_BOOL_UNSPECIFIED;
  return cmd.flag(option) ? pb::JOB_REQUEST_OPTIONAL_BOOL_TRUE : pb::JOB_REQUEST_OPTIONAL_BOOL_FALSE;
}

// ---------------------------------------------------------------- frame

CatalogFrame::CatalogFrame(const lib::Context& ctx, const lib::cli::Command& cmd, std::string span_name)
    : rctx_(SetupContext(ctx, version_text(), cmd)), cancel_(rctx_), span_(rctx_, std::move(span_name)), cmd_(cmd) {}

// Loads the profile first, since the choice of output depends on it. On failure neither member is
// set, and the caller should return the error without using client or debug.
Error CatalogFrame::open() {
  auto p = getProjectConfig(cmd_);
  if (!p) return p.error();
  profile_ = std::move(*p);
  out_ = make_outputter(profile_->Output);
  return {};
}

// The reference refers to the client held by the frame, so it must not be kept longer than the
// frame unless shared_client is used.
const CatalogClient& CatalogFrame::client() { return *shared_client(); }

std::shared_ptr<const CatalogClient> CatalogFrame::shared_client() {
  // Created on first use and then reused. It reads the profile, so open must have succeeded
  // before.
  if (!client_) client_ = newCatalogClient(*profile_);
  return client_;
}

// Puts trace ID and profile name in front of the given attributes, and passes on the caller's
// `loc` so the record is not attributed to this function.
void CatalogFrame::debug(std::string_view msg, const lib::log::Attrs& attrs, std::source_location loc) const {
  lib::log::Attrs all;
  all.reserve(attrs.size() + 2);
  all.push_back({"traceID", trace_id()});
  all.push_back({"profile", profile_->Name});
  all.insert(all.end(), attrs.begin(), attrs.end());
  out_->Debug(msg, all, loc);
}

std::shared_ptr<const CatalogClient> newCatalogClient(const ConfigProfile& profile) {
  // Returned through the interface type, so commands and page fetchers depend on CatalogClient and
  // not on this implementation.
  return std::make_shared<const catalogClient>(profile.APIKey, profile.KeldraEnv);
}

Error printJSONDocument(const Json& doc) {
  // Encoded completely before writing, so a failure leaves standard output untouched instead of
  // holding half a document.
  auto text = lib::json::encode(doc);
  if (!text) return text.error();
  stdout_write(*text + "\n");
  return {};
}

}  // namespace keldra
