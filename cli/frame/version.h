// The version text: built in, replaceable at start through KLDR_VERSION.
#pragma once

#include <string>

namespace keldra {

// The client version built into the program; the commander connection and the
// client library always send this one, never the KLDR_VERSION replacement.
inline constexpr const char* kBuiltinVersion = "0.0.3a503";

// The process-wide version text (after KLDR_VERSION was applied at start).
const std::string& versionText();
// Applies KLDR_VERSION (trimmed; an empty value counts) to the version text.
void applyVersionEnv();

}  // namespace keldra
