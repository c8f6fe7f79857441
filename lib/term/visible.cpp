#include "lib/term/visible.h"

#include <cctype>
#include <cstdint>

namespace lib::term {

namespace {

bool isC0(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7f; }

void appendCaret(std::string& out, unsigned char c) {
  out += '^';
  out += c == 0x7f ? '?' : static_cast<char>(c + 0x40);
}

// Length of a C1 control at s[i]: 2 for its UTF-8 form (C2 80..9F), 1 for a
// lone byte 0x80..0x9F, 0 otherwise; its code in *code.
size_t c1At(std::string_view s, size_t i, unsigned char* code) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b == 0xc2 && i + 1 < s.size()) {
    const auto n = static_cast<unsigned char>(s[i + 1]);
    if (n >= 0x80 && n <= 0x9f) {
      *code = n;
      return 2;
    }
  }
  if (b >= 0x80 && b <= 0x9f) {
    // A continuation byte of a valid sequence is text; only a lone one is a control.
    size_t start = i;
    while (start > 0 && i - start < 3 && (static_cast<unsigned char>(s[start - 1]) & 0xc0) == 0x80) --start;
    if (start > 0) {
      const auto lead = static_cast<unsigned char>(s[start - 1]);
      const size_t len = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
      if (len > 0 && i - (start - 1) < len) return 0;
    }
    *code = b;
    return 1;
  }
  return 0;
}

// Length of the escape sequence starting with ESC at s[i] (at least 1).
size_t escapeLength(std::string_view s, size_t i, bool* sgr) {
  *sgr = false;
  if (i + 1 >= s.size()) return 1;
  const char kind = s[i + 1];
  if (kind == '[') {  // CSI: parameters and intermediates, then a final byte
    size_t j = i + 2;
    bool plain = true;  // only digits and separators: a colour, not a private sequence
    while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x30 && static_cast<unsigned char>(s[j]) <= 0x3f) {
      plain = plain && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == ';' || s[j] == ':');
      ++j;
    }
    const size_t intermediates = j;
    while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x20 && static_cast<unsigned char>(s[j]) <= 0x2f) ++j;
    if (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x40 && static_cast<unsigned char>(s[j]) <= 0x7e) {
      *sgr = s[j] == 'm' && plain && j == intermediates;
      return j + 1 - i;
    }
    return j - i;
  }
  if (kind == ']' || kind == 'P' || kind == '_' || kind == '^' || kind == 'X') {
    // String sequences (OSC, DCS, APC, PM, SOS) end with BEL or ESC \.
    size_t j = i + 2;
    while (j < s.size()) {
      if (s[j] == '\a') return j + 1 - i;
      if (s[j] == '\x1b' && j + 1 < s.size() && s[j + 1] == '\\') return j + 2 - i;
      ++j;
    }
    return j - i;
  }
  return 2;  // two-character sequences (ESC c, ESC 7, ...)
}

}  // namespace

bool hasControls(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    unsigned char code;
    if (isC0(c) || (c >= 0x80 && c1At(s, i, &code) > 0)) return true;
  }
  return false;
}

std::string caretNotation(std::string_view s) {
  if (!hasControls(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    unsigned char code;
    if (isC0(c)) {
      appendCaret(out, c);
      ++i;
    } else if (size_t n = c >= 0x80 ? c1At(s, i, &code) : 0; n > 0) {
      out += "M-";
      appendCaret(out, static_cast<unsigned char>(code - 0x80));
      i += n;
    } else {
      out += s[i++];
    }
  }
  return out;
}

std::string keepColours(std::string_view s) {
  if (!hasControls(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\x1b') {
      bool sgr = false;
      const size_t n = escapeLength(s, i, &sgr);
      if (sgr) out.append(s.substr(i, n));
      i += n;
      continue;
    }
    const size_t start = i;
    while (i < s.size() && s[i] != '\x1b') ++i;
    out += caretNotation(s.substr(start, i - start));
  }
  return out;
}

}  // namespace lib::term
