#include "cli/frame/version.h"

#include <cstdlib>

#include "lib/base/strings.h"

namespace keldra {

namespace {
std::string& version_storage() {
  static std::string v = kBuiltinVersion;
  return v;
}
}  // namespace

const std::string& version_text() { return version_storage(); }

void apply_version_env() {
  if (const char* v = std::getenv("KLDR_VERSION")) version_storage() = lib::trim(v);
}

}  // namespace keldra
