// URL parsing, printing and escaping on hostile text (endpoint variables,
// service addresses, names that become path segments). A parsed URL printed
// and parsed again prints the same; every escape decodes to what it escaped;
// a built service URL keeps each name in one segment; the form for logs
// never carries the user part.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/frame/endpoints.h"
#include "lib/http/http.h"
#include "lib/url/url.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

void parsePrint(const std::string& raw) {
  auto u = lib::url::parse(raw);
  std::string safe = lib::url::withoutUserinfo(raw);
  if (!u) return;
  std::string printed = u->str();
  // "//" prints as "" and "//#x" as "#x": parse() refuses a URL that is
  // empty before its fragment on purpose ("empty url").
  if (printed.empty() || printed[0] == '#') return;
  // An IPv6 zone may hold raw bytes beyond ASCII that print escaped and a
  // zone then refuses, as in Go's net/url.
  if (u->host.find('%') != std::string::npos) return;
  // A path that starts with "//" but has no host ("%2F/h" unescapes to
  // "//h") prints as an authority, as Go's net/url prints it too.
  if (u->host.empty() && !u->has_user && printed.starts_with("//")) return;
  auto again = lib::url::parse(printed);
  if (!again) std::abort();
  if (again->str() != printed) std::abort();
  auto safeURL = lib::url::parse(safe);
  if (safeURL && safeURL->has_user) std::abort();
}

void escapes(const std::string& s) {
  auto seg = lib::http::pathUnescape(lib::http::pathEscapeSegment(s));
  if (!seg || *seg != s) std::abort();
  auto q = lib::http::queryUnescape(lib::http::queryEscape(s));
  if (!q || *q != s) std::abort();
  if (keldra::escapeSegment(s) != lib::http::pathEscapeSegment(s)) std::abort();
  // An escaped path parses back to itself below any host.
  std::string path = "/" + s;
  auto u = lib::url::parse("http://h" + lib::url::escapePath(path));
  if (!u || u->path != path) std::abort();
  (void)lib::http::parseQuery(s);
  (void)lib::http::pathUnescape(s);
  (void)lib::http::queryUnescape(s);
}

void build(fuzz::Input& in) {
  std::string base = in.str(80);
  std::vector<std::string> segments;
  size_t n = in.below(5);
  for (size_t i = 0; i < n; ++i) segments.push_back(in.str(40));
  auto url = keldra::validateAndBuildURL(base, segments);
  if (!url) return;
  // Each name is one segment: the tail after the base splits back into them.
  std::string tail = url->substr(url->size() - [&] {
    size_t len = 0;
    for (const auto& s : segments) len += 1 + keldra::escapeSegment(s).size();
    return len;
  }());
  std::vector<std::string> back;
  size_t pos = 0;
  while (pos < tail.size()) {
    size_t next = tail.find('/', pos + 1);
    if (next == std::string::npos) next = tail.size();
    auto seg = lib::http::pathUnescape(tail.substr(pos + 1, next - pos - 1));
    if (!seg) std::abort();
    back.push_back(*seg);
    pos = next;
  }
  if (back != segments) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  switch (in.byte() % 3) {
    case 0:
      parsePrint(in.rest());
      break;
    case 1:
      escapes(in.rest());
      break;
    default:
      build(in);
      break;
  }
  return 0;
}
