// How a catalog service writes its answers: the envelope around a payload or
// a refusal, and the Iceberg REST error body. Shared by the local service and
// the scripted test fake, so both write what the client's decoder reads; it
// knows nothing of HTTP and never does I/O.
#pragma once

#include <string>

#include "api/catalog/records.h"
#include "lib/json/json.h"

namespace keldra {

// A successful answer: `data` and `ref` are left out when null, `metadata`
// is always there (the client treats an answer without it as undecodable).
std::string encodeCatalogAnswer(const lib::json::Json& data, const lib::json::Json& ref,
                                const APIResponseMetadata& metadata);
// A refusal: the error record and the metadata.
std::string encodeCatalogRefusal(const APIError& error, const APIResponseMetadata& metadata);
// The Iceberg REST catalog's refusal: {"error": {"message", "type", "code"}}.
std::string encodeIcebergError(const APIError& error);

}  // namespace keldra
