// The install's API key as callers present it: "Bearer <key>" in the
// Authorization header (HTTP) or metadata (gRPC), compared in constant time.
#pragma once

#include <string_view>

namespace keldra::local {

bool bearerMatches(std::string_view header, std::string_view key);

}  // namespace keldra::local
