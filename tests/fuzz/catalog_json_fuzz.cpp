// Catalog answers and JSON on hostile bytes. The first byte picks the
// envelope of one catalog operation (or the plain JSON layer); the rest is
// the response body. A body that decodes must survive the trip through the
// program's own JSON forms: encode what was decoded, decode it again, and
// the two records must print the same. Plain JSON must parse back to the
// value it encoded (from the second round on: "-0" reads back as 0).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <type_traits>

#include "api/catalog/records.h"
#include "lib/json/json.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using lib::json::Json;

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

void touchRecord(const keldra::APIRef&) {}
void touchRecord(const keldra::APINamespaceEntry&) {}
void touchRecord(const keldra::APIJobSnapshotDetails&) {}
void touchRecord(const keldra::APIEntry& e) { (void)e.FQN(); }
void touchRecord(const keldra::APITableWithMetadata& t) { (void)t.FQN(); }
void touchRecord(const keldra::APICommit& c) {
  (void)c.Subject();
  (void)c.Body();
  (void)c.committer.PrettyName();
  if (c.authors)
    for (const auto& a : *c.authors) (void)a.PrettyName();
}

// The envelope as JSON, in the shape the service sends.
template <class E>
Json envelopeJSON(const E& env) {
  Json j = Json::object();
  if constexpr (E::kHasData) {
    using D = std::remove_cvref_t<decltype(env.data)>;
    if constexpr (IsVector<D>::value) {
      j["data"] = keldra::toJSONList(env.data, false);
      for (const auto& item : env.data) touchRecord(item);
    } else if constexpr (IsOptional<D>::value) {
      if (env.data) {
        j["data"] = keldra::toJSON(*env.data);
        touchRecord(*env.data);
      } else {
        j["data"] = nullptr;
      }
    }
  }
  if (env.metadata) j["metadata"] = keldra::toJSON(*env.metadata);
  if constexpr (E::kHasRef)
    if (env.ref) j["ref"] = keldra::toJSON(*env.ref);
  return j;
}

std::string encoded(const Json& j) {
  auto s = lib::json::encode(j);
  if (!s) std::abort();  // decoded records hold no NaN or infinity
  return *s;
}

template <class E>
void envelope(std::string_view body, long status) {
  auto env = keldra::decodeCatalogResponse<E>(body, status, "fuzz");
  if (!env) {
    (void)env.error().text();
    return;
  }
  std::string first = encoded(envelopeJSON(*env));
  auto again = keldra::decodeCatalogResponse<E>(first, status, "fuzz");
  if (!again) std::abort();
  if (encoded(envelopeJSON(*again)) != first) std::abort();
}

void plainJSON(std::string_view text) {
  auto v = lib::json::parse(text);
  if (!v) return;
  auto first = lib::json::encode(*v);
  if (!first) return;  // NaN cannot come from a parse, but a huge number may round to infinity
  // A float's "-0" reads back as the integer 0 on purpose, so the print is
  // stable from the second round on.
  auto v2 = lib::json::parse(*first);
  if (!v2) std::abort();
  auto s = lib::json::encode(*v2);
  if (!s) std::abort();
  auto back = lib::json::parse(*s);
  if (!back) std::abort();
  auto s2 = lib::json::encode(*back);
  if (!s2 || *s2 != *s) std::abort();
  // The ASCII-only form is the same value.
  auto ascii = lib::json::parse(lib::json::escapeNonASCII(*s));
  if (!ascii || lib::json::encode(*ascii).value_or("") != *s) std::abort();
  (void)lib::json::encodeIndent(*v);
  (void)lib::json::colorIndent(*v, lib::json::Palette{});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t kind = in.byte();
  long status = 200 + static_cast<long>(in.byte() % 4) * 100;
  std::string body = in.rest();
  switch (kind % 11) {
    case 0:
      envelope<keldra::APIGetBranchResponse>(body, status);
      break;
    case 1:
      envelope<keldra::APIGetBranchesResponse>(body, status);
      break;
    case 2:
      envelope<keldra::APIGetNamespacesResponse>(body, status);
      break;
    case 3:
      envelope<keldra::APICreateNamespaceResponse>(body, status);
      break;
    case 4:
      envelope<keldra::APIGetTablesResponse>(body, status);
      break;
    case 5:
      envelope<keldra::APIGetTableResponse>(body, status);
      break;
    case 6:
      envelope<keldra::APIGetCommitsResponse>(body, status);
      break;
    case 7:
      envelope<keldra::APIGetJobSnapshotResponse>(body, status);
      break;
    case 8:
      envelope<keldra::APIRevertTableResponse>(body, status);
      break;
    case 9:
      envelope<keldra::APINoOpResponse>(body, status);
      break;
    default:
      plainJSON(body);
      break;
  }
  return 0;
}
