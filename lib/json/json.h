// JSON as Go's encoding/json writes and reads it: compact output with
// `<`, `>`, `&` escaped, U+2028/2029 escaped, invalid UTF-8 as \ufffd, Go's
// float notation; records in insertion order (use nlohmann::ordered_json and
// insert map keys sorted). Parsing returns Go's syntax error texts
// ("unexpected end of JSON input", "invalid character '<' looking for
// beginning of value") and replaces invalid UTF-8 with U+FFFD. Nothing here
// throws, and parsing never recurses, so hostile input cannot exhaust the stack.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace lib::json {

using Json = nlohmann::ordered_json;

// Error kinds, for callers that need to tell a malformed document apart from
// a well-formed one that does not fit (Error::is).
inline constexpr std::string_view kSyntaxError = "JSONSyntaxError";  // code(): byte offset
inline constexpr std::string_view kUnmarshalTypeError = "JSONUnmarshalTypeError";
inline constexpr std::string_view kUnsupportedValueError = "JSONUnsupportedValueError";

// Nesting deeper than this is rejected by parse ("exceeded max depth").
inline constexpr size_t kMaxDepth = 10000;

// A JSON string literal, quotes included.
std::string quote(std::string_view s, bool escape_html = true);
// Appends quote(s) to out, for writers that build large documents in place.
void appendQuoted(std::string& out, std::string_view s, bool escape_html = true);
// Appends Go's encoding of a float (bitSize 64, or 32 for a float32, whose
// shortest digits are those of the float32). Returns false, appending
// nothing, for NaN and infinities.
bool appendNumber(std::string& out, double d, int bitSize = 64);
// Go's encoding of a float64 (shortest; exponent below 1e-6 and from 1e21).
// NaN and infinities fail with "json: unsupported value: NaN".
Result<std::string> formatNumber(double d);

// Compact encoding (json.Marshal). Fails only for NaN/Inf numbers. Binary
// values are written as standard Base64 strings, as Go writes byte slices.
Result<std::string> encode(const Json& v, bool escape_html = true);
// json.MarshalIndent(v, "", indent): one member per line, "key": value, no final newline.
Result<std::string> encodeIndent(const Json& v, std::string_view indent = "  ", bool escape_html = true);

// Parses one JSON document with Go's error texts. Integers that fit int64
// become integers (larger ones uint64 when they fit), others doubles; object
// key order is kept and a repeated key keeps its first position with the
// last value. A number too large for a double fails with Go's
// "json: cannot unmarshal number 1e400 into Go value of type float64".
Result<Json> parse(std::string_view text);

// The same JSON text with every character outside printable ASCII (DEL and
// everything from U+0080, as UTF-16 surrogate pairs beyond U+FFFF) written
// as a \uXXXX escape: the same value, safe where only ASCII may go (a
// request header). `json` must be the output of encode().
std::string escapeNonASCII(std::string_view json);

}  // namespace lib::json

namespace lib::json {

// How colorIndent colours each kind of token (the token's text in, the
// coloured text out); an empty function leaves the token plain.
struct Palette {
  std::function<std::string(std::string_view)> key, string, boolean, number, null;
};

// The indented, colour-highlighted form of `v` (a pretty-printer for people,
// not for parsers): object keys sorted byte-wise, `"key": value` with only
// the quoted key coloured, one member or element per line, `{}` and `[]` for
// empty ones, strings without HTML escaping, no final newline. Fails only
// for NaN or infinite numbers.
Result<std::string> colorIndent(const Json& v, const Palette& palette, std::string_view indent = "  ");

}  // namespace lib::json
