// URL parsing and printing with the behaviour of Go's net/url, whose error
// texts and normalised forms users see in messages ("parse ...: first path
// segment in URL cannot contain colon"). Only what the program needs:
// scheme, opaque part, userinfo, host, path, query and fragment.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace lib::url {

struct URL {
  std::string scheme;  // lower-cased
  std::string opaque;  // "8080" in "localhost:8080"
  std::string user;    // raw userinfo, without '@'
  bool has_user = false;
  std::string host;      // host[:port]
  std::string path;      // decoded
  std::string raw_path;  // the path as written, when it differs from the default encoding
  bool force_query = false;
  std::string raw_query;
  std::string fragment;
  bool has_authority = false;  // "//" present

  // The normalised text form (Go's URL.String()).
  std::string str() const;
};

// Go's url.Parse; errors read `parse "<text>": <reason>`.
Result<URL> parse(std::string_view raw);

// Percent-encodes a path as Go's URL.EscapedPath default does.
std::string escapePath(std::string_view path);

// The URL without its user part ("https://user:secret@host/x" ->
// "https://host/x"), for log lines and exported spans; other text unchanged.
std::string withoutUserinfo(std::string_view raw);

}  // namespace lib::url
