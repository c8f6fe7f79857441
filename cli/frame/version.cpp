/*
 * Keeps one process-wide version string, which starts as the built-in text and which
 * applyVersionEnv overwrites in place.
 */
#include "cli/frame/version.h"

#include <cstdlib>

#include "lib/base/strings.h"

namespace keldra {

namespace {
std::string& versionStorage() {
  // Created on first use, so it's ready whichever function is called first.
  static std::string v = kBuiltinVersion;
  return v;
}
}  // namespace

const std::string& versionText() { return versionStorage(); }

void applyVersionEnv() {
  if (const char* v = std::getenv("KLDR_VERSION")) versionStorage() = lib::trim(v);
}

}  // namespace keldra
