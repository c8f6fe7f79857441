/*
 * Keeps the version text in one function-local static, which holds the built-in value until
 * apply_version_env() overwrites it.
 */
#include "cli/version.h"

#include <cstdlib>

#include "cli/strutil.h"

namespace keldra {

namespace {
std::string& version_storage() {
  static std::string v = kBuiltinVersion;
  return v;
}
}  // namespace

const std::string& version_text() { return version_storage(); }

void apply_version_env() {
  if (const char* v = std::getenv("KLDR_VERSION")) version_storage() = trim(v);
}

}  // namespace keldra
