/*
 * Turns text or a single rune into a quoted literal, and tells whether a text could stand between
 * backquotes instead. Text is decoded rune by rune; bytes that do not decode are escaped one at a
 * time, and the other runes go through appendEscapedRune, which single runes use as well. The
 * functions keep no state between calls.
 */
#include "lib/base/quote.h"

#include "lib/base/utf8.h"

namespace lib {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

void appendHexEscape(std::string& out, char prefix, uint32_t v, int digits) {
  out += '\\';
  out += prefix;
  for (int s = (digits - 1) * 4; s >= 0; s -= 4) out += kLowerHex[(v >> s) & 0xF];
}

void appendEscapedRune(std::string& out, char32_t r, char quoteChar, bool ascii_only) {
  // This must come before the printable test, which would otherwise emit the quote or backslash
  // bare and break the literal.
  if (r == static_cast<char32_t>(quoteChar) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && isPrint(r)) {
      out += static_cast<char>(r);
      return;
    }
  } else if (isPrint(r)) {
    appendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
  }
  if (r < ' ' || r == 0x7F) {
    appendHexEscape(out, 'x', r, 2);
  } else if (!validRune(r)) {
    appendHexEscape(out, 'u', kRuneError, 4);
  } else if (r < 0x10000) {
    appendHexEscape(out, 'u', r, 4);
  } else {
    appendHexEscape(out, 'U', r, 8);
  }
}

std::string quoteWith(std::string_view s, char quoteChar, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out += quoteChar;
  while (!s.empty()) {
    auto [r, width] = decodeRune(s);
    // The width tells a decoding failure from a real U+FFFD in the text, which takes three bytes
    // and is handled as an ordinary rune.
    if (width == 1 && r == kRuneError) {
      appendHexEscape(out, 'x', static_cast<unsigned char>(s[0]), 2);
    } else {
      appendEscapedRune(out, r, quoteChar, ascii_only);
    }
    s.remove_prefix(width);
  }
  out += quoteChar;
  return out;
}

std::string quoteRuneWith(char32_t r, bool ascii_only) {
  if (!validRune(r)) r = kRuneError;
  std::string out = "'";
  appendEscapedRune(out, r, '\'', ascii_only);
  out += '\'';
  return out;
}

}  // namespace

bool canBackquote(std::string_view s) {
  while (!s.empty()) {
    auto [r, width] = decodeRune(s);
    s.remove_prefix(width);
    // Multibyte runes other than the byte order mark are accepted here, even control characters
    // such as U+0085. The checks below therefore see only single bytes.
    if (width > 1) {
      if (r == 0xFEFF) return false;
      continue;
    }
    if (r == kRuneError) return false;
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
  }
  return true;
}

std::string quote(std::string_view s) { return quoteWith(s, '"', false); }

std::string quoteASCII(std::string_view s) { return quoteWith(s, '"', true); }

std::string quoteRune(char32_t r) { return quoteRuneWith(r, false); }

std::string quoteRuneASCII(char32_t r) { return quoteRuneWith(r, true); }

}  // namespace lib
