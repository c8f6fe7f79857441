/*
 * Text helpers that return new strings or fill the caller's, plus an environment look-up.
 * Searching, splitting and lower-casing work on bytes, while trim and the non-ASCII path of
 * toUpper go through the UTF-8 decoder. The one thing kept between calls is the locale handle in
 * toUpper, created on the first non-ASCII input.
 */
#include "lib/base/strings.h"

#include <locale.h>
#include <wctype.h>

#include <cstdlib>

#include "lib/base/utf8.h"

namespace lib {

std::string trim(std::string_view s) { return std::string(lib::trimSpace(s)); }

// Changes A to Z only. Bytes of multi-byte runes lie outside that range, so "É" passes through
// unchanged.
std::string toLower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return r;
}

std::string toUpper(std::string_view s) {
  bool ascii = true;
  for (unsigned char c : s) ascii = ascii && c < 0x80;
  std::string r;
  r.reserve(s.size());
  if (ascii) {
    for (char c : s) r += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return r;
  }
  // The C library's Unicode case tables, whatever the process's own locale.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  // The substring is never empty here, so n is at least 1 and the loop moves on even over invalid
  // bytes.
  for (size_t i = 0; i < s.size();) {
    auto [rune, n] = decodeRune(s.substr(i));
    i += n;
    char32_t up = rune;
    if (utf8 != static_cast<locale_t>(0)) {
      up = static_cast<char32_t>(towupper_l(static_cast<wint_t>(rune), utf8));
    } else if (rune >= U'a' && rune <= U'z') {
      up = rune - U'a' + U'A';
    }
    appendRune(r, up);
  }
  return r;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Empty pieces are kept: "a,,b" at "," gives "a", "" and "b", and an empty s gives one empty
// string.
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

// Either output may be null when the caller does not want it. Without a match, the whole of s goes
// to before and after is emptied.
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

// On false, *out keeps its old value, so a caller can preset a default.
bool lookupEnv(const char* name, std::string* out) {
  const char* v = std::getenv(name);
  if (!v) return false;
  if (out) *out = v;
  return true;
}

}  // namespace lib
