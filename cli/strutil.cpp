/*
 * Trims, lowercases, splits and joins text held as UTF-8 bytes, and reads environment variables.
 * The functions share no state, and the text they produce is copied into strings the caller owns,
 * so it outlives the views passed in. trim rests on two private helpers that measure one
 * white-space character forwards or backwards from a byte position.
 */
#include "cli/strutil.h"

#include <cstdlib>

namespace keldra {

namespace {

// Length of a Unicode white-space code point at s[i] (as unicode.IsSpace), or 0.
size_t space_len(std::string_view s, size_t i) {
  unsigned char c = s[i];
  // The range from tab to carriage return is 0x09 to 0x0D, so it also takes in line feed, vertical
  // tab and form feed.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // U+0085 and U+00A0 are encoded as C2 85 and C2 A0. The size check comes before each read of a
  // following byte, so a sequence cut off at the end counts as no space.
  if (c == 0xC2 && i + 1 < s.size()) {
    unsigned char d = s[i + 1];
    if (d == 0x85 || d == 0xA0) return 2;
  }
  if (c == 0xE1 && i + 2 < s.size() && (unsigned char)s[i + 1] == 0x9A && (unsigned char)s[i + 2] == 0x80) return 3;
  if (c == 0xE2 && i + 2 < s.size()) {
    unsigned char d = s[i + 1], e = s[i + 2];
    // These are U+2000 to U+200A, U+2028, U+2029 and U+202F.
    if (d == 0x80 && ((e >= 0x80 && e <= 0x8A) || e == 0xA8 || e == 0xA9 || e == 0xAF)) return 3;
    if (d == 0x81 && e == 0x9F) return 3;
  }
  if (c == 0xE3 && i + 2 < s.size() && (unsigned char)s[i + 1] == 0x80 && (unsigned char)s[i + 2] == 0x80) return 3;
  return 0;
}

// Length of a white-space code point ending at s[end-1], or 0.
size_t space_len_back(std::string_view s, size_t end) {
  // Tries each possible start and accepts it only if the space found there ends exactly at end.
  // For a trailing U+3000 (E3 80 80), one and two bytes back land on 80 and give 0; three back
  // finds E3 and returns 3.
  for (size_t n = 1; n <= 3 && n <= end; ++n) {
    if (space_len(s, end - n) == n) return n;
  }
  return 0;
}

}  // namespace

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t n = space_len(s, b);
    if (!n) break;
    b += n;
  }
  // When the text is all white space, the first loop has already brought b up to e, so this one is
  // skipped and the result is empty.
  while (e > b) {
    size_t n = space_len_back(s, e);
    if (!n) break;
    e -= n;
  }
  return std::string(s.substr(b, e - b));
}

std::string to_lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) {
    // Only ASCII letters change; bytes of multi-byte characters pass through untouched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return r;
}

// substr clamps the length, so an s shorter than prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t i = s.find(sep, pos);
    if (i == std::string_view::npos) {
      // The remainder is added even when empty: "a,,b," split at "," gives "a", "", "b", "", and
      // empty input gives one empty string.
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
  // Only the first separator counts, so "k=v=w" cut at "=" gives "k" and "v=w". Either output
  // pointer may be null.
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

bool getenv_str(const char* name, std::string* out) {
  const char* v = std::getenv(name);
  // An unset variable leaves *out as it was, while one set to an empty string counts as found. A
  // null out merely tests for presence.
  if (!v) return false;
  if (out) *out = v;
  return true;
}

}  // namespace keldra
