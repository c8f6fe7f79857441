/*
 * Adds the envelope's members one at a time in the order they appear in the text, then hands the
 * object to one shared helper that writes it out.
 */
#include "api/catalog/answers.h"

namespace keldra {

namespace {

using lib::json::Json;

// Encoding fails only for NaN or infinite numbers, which no record holds.
std::string encoded(const Json& j) {
  auto s = lib::json::encode(j);
  return s ? *s : std::string("{}");
}

}  // namespace

std::string encodeCatalogAnswer(const Json& data, const Json& ref, const APIResponseMetadata& metadata) {
  Json env = Json::object();
  // An empty array is not null, so a list without items is still written, as "data":[].
  if (!data.is_null()) env["data"] = data;
  env["metadata"] = toJSON(metadata);
  if (!ref.is_null()) env["ref"] = ref;
  return encoded(env);
}

std::string encodeCatalogRefusal(const APIError& error, const APIResponseMetadata& metadata) {
  Json env = Json::object();
  env["error"] = toJSON(error);
  env["metadata"] = toJSON(metadata);
  return encoded(env);
}

std::string encodeIcebergError(const APIError& error) {
  Json e = Json::object();
  e["error"] = Json{{"message", error.message}, {"type", error.type}, {"code", error.code}};
  return encoded(e);
}

}  // namespace keldra
