/*
 * Connects project parameters with the commander in two separate steps. getOrgDefaults asks the
 * service for the key details used to encrypt secrets, and getProtoParameters turns resolved
 * parameters into wire messages, picking the value member from the type's name. A mismatch between
 * type and stored value fails the whole mapping.
 */
#include "cli/commands/parameters.h"

#include "cli/frame/reqctx.h"
#include "cli/frame/version.h"
#include "lib/base/format.h"

namespace keldra {

namespace pb = kldr_proto::commander::service::v2;

namespace pm = projectmanager;

lib::Result<pm::EncryptionDetails> getOrgDefaults(Frame& f) {
  auto conn = f.commander();
  if (!conn) return lib::fail(conn.error());
  pb::GetKeldraInfoRequest req;
  req.set_api_key(f.profile().APIKey);
  auto resp = (*conn)->GetKeldraInfo(f.ctx(), req);
  if (!resp) return lib::fail(resp.error());
  if (!resp->has_organization_info()) return lib::fail(lib::Error("cannot get organization info"));
  const auto& org = resp->organization_info();
  // Both halves are needed: the public key encrypts the value, and the key identifier is stored
  // beside it.
  if (!org.has_default_parameter_secret_key() || !org.has_default_parameter_secret_public_key()) {
    return lib::fail(
        lib::Error("your organization does not have encryption set up. Please contact your administrator"));
  }
  return pm::EncryptionDetails{org.default_parameter_secret_key(), org.default_parameter_secret_public_key()};
}

namespace {

// Copies a default of type T into the wire value; false when the stored
// default is of another kind (never the case for a file that loaded).
template <class T, class Msg>
bool put(const std::optional<pm::ParameterValue>& d, Msg* msg) {
  // A missing default still succeeds: the caller's mutable_ call has already selected the member,
  // so the type is sent without a value.
  if (!d) return true;
  // The kinds must match exactly, with no conversion: an int64_t held by a float parameter gives
  // false.
  const T* v = std::get_if<T>(&*d);
  if (!v) return false;
  msg->set_value(*v);
  return true;
}

}  // namespace

lib::Result<std::vector<pb::Parameter>> getProtoParameters(const pm::ParameterMap& params) {
  std::vector<pb::Parameter> out;
  out.reserve(params.size());
  for (const auto& [name, p] : params) {
    pb::Parameter w;
    w.set_name(name);
    const std::string& t = p.Type;
    bool ok = true;
    if (t == pm::kTypeInt) {
      ok = put<int64_t>(p.Default, w.mutable_int_value());
    } else if (t == pm::kTypeFloat) {
      ok = put<double>(p.Default, w.mutable_float_value());
    } else if (t == pm::kTypeBool) {
      ok = put<bool>(p.Default, w.mutable_bool_value());
    } else if (t == pm::kTypeStr) {
      ok = put<std::string>(p.Default, w.mutable_str_value());
    } else if (t == pm::kTypeVault) {
      ok = put<std::string>(p.Default, w.mutable_vault_value());
    } else if (t == pm::kTypeSecret) {
      ok = put<std::string>(p.Default, w.mutable_secret_value());
      // The key goes out whenever the parameter has one, independently of whether a value was
      // written.
      if (p.Key) w.mutable_secret_value()->set_key(*p.Key);
    } else {
      ok = false;
    }
    // The first bad parameter ends the mapping, so a caller never receives a partial list.
    if (!ok) return lib::fail(lib::errorf("internal error while mapping parameter %q of type %s", name, t));
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace keldra
