// Quoting of text and runes with the output of Go's strconv package (Quote,
// QuoteToASCII, QuoteRune, QuoteRuneToASCII, CanBackquote): what %q prints
// and how messages show a value that may hold control characters or invalid
// UTF-8. Pure functions; they never consult the C locale or throw.
#pragma once

#include <string>
#include <string_view>

namespace lib {

// strconv.Quote: double-quoted, Go escapes, printable Unicode kept raw,
// invalid bytes as \x escapes.
std::string quote(std::string_view s);
// strconv.QuoteToASCII (%+q): like quote, but every non-ASCII rune escaped.
std::string quoteASCII(std::string_view s);
// strconv.QuoteRune: single-quoted; an invalid rune quotes as U+FFFD.
std::string quoteRune(char32_t r);
// strconv.QuoteRuneToASCII: like quoteRune, non-ASCII escaped.
std::string quoteRuneASCII(char32_t r);
// strconv.CanBackquote: the text can stand between backquotes unchanged
// (valid UTF-8, no control characters but tab, no backquote, no BOM).
bool canBackquote(std::string_view s);

}  // namespace lib
