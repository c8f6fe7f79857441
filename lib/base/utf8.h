// UTF-8 and runes as Go's unicode/utf8 and unicode packages see them: decoding
// with U+FFFD for bad bytes, rune counts, printability and white space. Pure
// functions on bytes; nothing here consults the C locale or throws.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace lib {

// utf8.RuneError, what an invalid byte decodes to.
inline constexpr char32_t kRuneError = 0xFFFD;
// unicode.MaxRune.
inline constexpr char32_t kMaxRune = 0x10FFFF;

// utf8.ValidRune: a code point that is neither a surrogate nor past kMaxRune.
bool validRune(char32_t r);
// utf8.DecodeRuneInString: the first rune and its length in bytes; an invalid
// or truncated sequence yields U+FFFD with length 1 (length 0 for "").
std::pair<char32_t, size_t> decodeRune(std::string_view s);
// utf8.ValidString: true when s is a sequence of valid UTF-8 encodings.
bool validUtf8(std::string_view s);
// Number of runes (code points; each invalid UTF-8 byte counts one).
size_t runeCount(std::string_view s);
// True when the code point is printable in Go's sense (unicode.IsPrint).
bool isPrint(char32_t r);
// unicode.IsSpace: ASCII blanks, U+0085, U+00A0 and the Unicode White_Space runes.
bool isSpace(char32_t r);
// Appends the UTF-8 encoding of r (invalid code points and surrogates as U+FFFD).
void appendRune(std::string& out, char32_t r);
// Go's strings.TrimSpace: Unicode white space removed at both ends.
std::string_view trimSpace(std::string_view s);

}  // namespace lib
