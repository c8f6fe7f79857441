// JSON as Go's encoding/json writes and reads it: compact output with
// `<`, `>`, `&` escaped, U+2028/2029 escaped, invalid UTF-8 as \ufffd, Go's
// float notation; records in insertion order (use nlohmann::ordered_json and
// insert map keys sorted). Parsing returns Go's syntax error texts
// ("unexpected end of JSON input", "invalid character '<' looking for
// beginning of value") and replaces invalid UTF-8 with U+FFFD.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"

namespace lib::json {

using Json = nlohmann::ordered_json;

// A JSON string literal, quotes included.
std::string quote(std::string_view s, bool escape_html = true);
// Go's encoding of a float64 (shortest; exponent below 1e-6 and from 1e21).
// NaN and infinities fail with "json: unsupported value: NaN".
Result<std::string> format_number(double d);

// Compact encoding (json.Marshal). Fails only for NaN/Inf numbers.
Result<std::string> encode(const Json& v, bool escape_html = true);
// json.MarshalIndent(v, "", indent): one member per line, "key": value, no final newline.
Result<std::string> encode_indent(const Json& v, std::string_view indent = "  ", bool escape_html = true);

// Parses one JSON document with Go's error texts. Integers that fit int64
// become integers, others doubles; object key order is kept.
Result<Json> parse(std::string_view text);

}  // namespace lib::json
