/*
 * Answers a table registration by checking path, method and body in that order, then passing the
 * fields to the shared catalog state and wrapping its result or refusal as JSON. It keeps no state
 * of its own.
 */
#include "tests/fakes/iceberg_api.h"

#include <nlohmann/json.hpp>

namespace fakes {

namespace {

using Json = nlohmann::ordered_json;

// The Iceberg REST error model: {"error": {"message", "type", "code"}}.
ApiResponse refusal(int code, const std::string& type, const std::string& message) {
  Json env = {{"error", {{"message", message}, {"type", type}, {"code", code}}}};
  // The replace handler matters because messages may echo request text: the default one throws on
  // invalid UTF-8.
  return ApiResponse{code, env.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

// The catalog's refusal types in Iceberg's words.
std::string iceberg_type(const ApiError& e) {
  if (e.type == "NAMESPACE_NOT_FOUND") return "NoSuchNamespaceException";
  if (e.type == "BRANCH_NOT_FOUND") return "NoSuchBranchException";
  if (e.type == "TABLE_EXISTS") return "AlreadyExistsException";
  // Only the type name falls back here; the status still comes from the error's own code.
  return "BadRequestException";
}

}  // namespace

ApiResponse IcebergApi::handle(const ApiRequest& req) {
  const auto& s = req.segments;
  // Matches v1/main/namespaces/sales/register, with "main" as branch and "sales" as namespace.
  const bool is_register = s.size() == 5 && s[0] == "v1" && s[2] == "namespaces" && s[4] == "register";
  if (!is_register) return refusal(404, "NotFoundException", "no such operation");
  if (req.method != "POST") return refusal(405, "MethodNotAllowedException", "register takes POST");
  // With exceptions off, bad JSON yields a discarded value.
  Json body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return refusal(400, "BadRequestException", "request body is not a JSON object");
  }
  // A missing or non-string field becomes "", leaving register_table to judge it.
  auto text = [&](const char* key) {
    return body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : std::string();
  };
  // Checked first because value() below would throw on another type.
  if (body.contains("overwrite") && !body["overwrite"].is_boolean()) {
    return refusal(400, "BadRequestException", "overwrite must be a boolean");
  }
  const bool overwrite = body.value("overwrite", false);
  auto r = state_.register_table(s[1], s[3], text("name"), text("metadata-location"), overwrite);
  if (!r) return refusal(r.error().code, iceberg_type(r.error()), r.error().message);
  const Table& t = r->second;
  Json answer = {{"metadata-location", t.metadata_location},
                 {"metadata", {{"format-version", 2}, {"table-uuid", t.id}}}};
  return ApiResponse{200, answer.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

}  // namespace fakes
