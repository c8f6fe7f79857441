#include "lib/base/strings.h"

#include <cstdlib>

#include "lib/base/utf8.h"

namespace lib {

std::string trim(std::string_view s) { return std::string(lib::trim_space(s)); }

std::string toLower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return r;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t i = s.find(sep, pos);
    if (i == std::string_view::npos) {
      out.emplace_back(s.substr(pos));
      return out;
    }
    out.emplace_back(s.substr(pos, i - pos));
    pos = i + sep.size();
  }
}

bool cut(std::string_view s, std::string_view sep, std::string* before, std::string* after) {
  size_t i = s.find(sep);
  if (i == std::string_view::npos) {
    if (before) *before = std::string(s);
    if (after) after->clear();
    return false;
  }
  if (before) *before = std::string(s.substr(0, i));
  if (after) *after = std::string(s.substr(i + sep.size()));
  return true;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string r;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) r += sep;
    r += parts[i];
  }
  return r;
}

bool lookupEnv(const char* name, std::string* out) {
  const char* v = std::getenv(name);
  if (!v) return false;
  if (out) *out = v;
  return true;
}

}  // namespace lib
