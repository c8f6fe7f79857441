/*
 * Converts between runes and UTF-8 and classifies runes as printable or white space. decodeRune is
 * the core: validUtf8, runeCount and trimSpace advance by the length it returns, which is at least
 * 1 for non-empty input, so their loops end. Nothing here changes shared state.
 */
#include "lib/base/utf8.h"

#include <algorithm>
#include <iterator>

namespace lib {

namespace {

struct Range {
  char32_t lo, hi;
};
// isPrint searches this by bisection, so the ranges must be sorted by lo and must not overlap; hi
// is inclusive.
constexpr Range kPrintRanges[] = {
#include "lib/base/unicode_print.inc"
};

}  // namespace

void appendRune(std::string& out, char32_t r) {
  // Replaced before the length is chosen, so the four-byte branch never sees more than kMaxRune.
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    // U+00E9, for example, gives 0xC0 | 3 = 0xC3 and then 0x80 | 0x29 = 0xA9.
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool validRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

std::pair<char32_t, size_t> decodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  // The bounds check comes first, so a truncated sequence fails without a read past the end.
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (cont(1)) return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (cont(1) && cont(2)) {
      char32_t r = ((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
      if (r >= 0x800 && !(r >= 0xD800 && r <= 0xDFFF)) return {r, 3};
    }
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (cont(1) && cont(2) && cont(3)) {
      char32_t r = ((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
      // The lead byte alone does not bound the value: F4 90 80 80 comes to 0x110000, just past
      // kMaxRune.
      if (r >= 0x10000 && r <= kMaxRune) return {r, 4};
    }
  }
  // Only one byte is consumed, so the caller tries again at the next byte, which may start a valid
  // rune.
  return {kRuneError, 1};
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto [r, n] = decodeRune(s.substr(i));
    // A genuine U+FFFD in the text has length 3, so the length is what marks a decoding failure.
    if (r == kRuneError && n == 1) return false;
    i += n;
  }
  return true;
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      i += decodeRune(s.substr(i)).second;
    }
  }
  return n;
}

bool isPrint(char32_t r) {
  if (r == ' ') return true;
  // Finds the first range that starts after r; only the range before it can contain r.
  auto it = std::upper_bound(std::begin(kPrintRanges), std::end(kPrintRanges), r,
                             [](char32_t v, const Range& rg) { return v < rg.lo; });
  if (it == std::begin(kPrintRanges)) return false;
  --it;
  return r <= it->hi;
}

bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
  }
  return r >= 0x2000 && r <= 0x200A;
}

std::string_view trimSpace(std::string_view s) {
  // first == s.size() means no visible rune yet. For "  a b  " first becomes 2 and last ends at 5,
  // leaving "a b".
  size_t first = s.size(), last = 0;
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = decodeRune(s.substr(i));
    if (!isSpace(r)) {
      if (first == s.size()) first = i;
      last = i + len;
    }
    i += len;
  }
  return first == s.size() ? std::string_view() : s.substr(first, last - first);
}

}  // namespace lib
