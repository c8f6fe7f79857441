/*
 * Builds the addresses of the API, the catalog and Iceberg services and the web pages from an
 * environment name. An override variable, read anew on each call, takes precedence over the
 * built-in service hosts. The catalog and Iceberg URLs start from their own variable or else from
 * makeBaseAPIURL, and validateAndBuildURL then appends the escaped path segments. The web links
 * use the environment name alone.
 */
#include "cli/frame/endpoints.h"

#include "keldra/deployment.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/url/url.h"

namespace keldra {

using lib::Error;
using lib::Result;

namespace {

// An override variable: trimmed, empty meaning unset.
bool envOverride(const char* name, std::string* out) {
  std::string v;
  if (!lib::lookupEnv(name, &v)) return false;
  v = lib::trim(v);
  // Checked after trimming, so a variable holding just blanks counts as unset; *out is untouched
  // whenever the result is false.
  if (v.empty()) return false;
  *out = v;
  return true;
}

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// An unknown name gets the production host: "staging" is served like "prod".
const char* apiHost(const Environment& env) {
  if (env == "dev") return deployment::kDevAPIHost;
  if (env == "qa") return deployment::kQAAPIHost;
  return deployment::kProdAPIHost;
}

}  // namespace

Result<APIEndpoint> makeAPIUri(const Environment& env) {
  APIEndpoint ep;
  std::string v;
  if (envOverride("KELDRA_API_ENDPOINT", &v)) {
    if (lib::contains(v, "://")) {
      if (lib::startsWith(v, "https://")) {
        v = v.substr(8);
      } else if (lib::startsWith(v, "http://")) {
        v = v.substr(7);
        ep.tls = false;
      } else {
        return lib::fail(Error("invalid KELDRA_API_ENDPOINT protocol format"));
      }
    }
    ep.host_port = v;
  } else if (env == "local") {
    ep.host_port = "localhost:2758";
    ep.tls = false;
  } else {
    ep.host_port = std::string(apiHost(env)) + ":443";
  }
  ep.host_port = trimTrailingSlashes(ep.host_port);
  if (ep.host_port.empty()) return lib::fail(Error("invalid API endpoint"));
  return ep;
}

Result<std::string> makeAPIURL(const Environment& env, const std::vector<std::string>& segments) {
  auto ep = makeAPIUri(env);
  if (!ep) return lib::fail(ep.error());
  std::string base = (ep->tls ? "https://" : "http://") + trimTrailingSlashes(ep->host_port);
  auto url = validateAndBuildURL(base, segments);
  if (!url) return lib::fail(lib::errorf("keldra URL error: %w", url.error()));
  return url;
}

// Unlike makeAPIUri, this needs a scheme in the override, because the value is parsed as a URL. In
// "api.example.com:443" the part before the colon is taken for the scheme and refused.
Result<std::string> makeBaseAPIURL(const Environment& env) {
  std::string raw;
  if (!envOverride("KELDRA_API_ENDPOINT", &raw)) {
    raw = env == "local" ? std::string("http://0.0.0.0:35432") : std::string("https://") + apiHost(env);
  }
  auto u = lib::url::parse(raw);
  if (!u) return lib::fail(lib::errorf("invalid API URL: %w", u.error()));
  if (u->scheme != "http" && u->scheme != "https") {
    return lib::fail(lib::errorf("invalid API URL scheme %q: must be http or https", u->scheme));
  }
  return trimTrailingSlashes(u->str());
}

namespace {

Result<std::string> serviceURL(const Environment& env, const char* var, const char* suffix, const char* prefix,
                               const std::vector<std::string>& segments) {
  std::string base;
  if (!envOverride(var, &base)) {
    auto api = makeBaseAPIURL(env);
    if (!api) return lib::fail(api.error());
    base = *api + suffix;
  }
  auto url = validateAndBuildURL(base, segments);
  // The prefix becomes part of the format string, so it must not contain a percent sign.
  if (!url) return lib::fail(lib::errorf(std::string(prefix) + ": %w", url.error()));
  return url;
}

}  // namespace

Result<std::string> makeCatalogURL(const Environment& env, const std::vector<std::string>& segments) {
  return serviceURL(env, "KELDRA_CATALOG_ENDPOINT", "/catalog", "catalog URL error", segments);
}

Result<std::string> makeIcebergURL(const Environment& env, const std::vector<std::string>& segments) {
  return serviceURL(env, "KELDRA_ICEBERG_ENDPOINT", "/iceberg", "iceberg URL error", segments);
}

// Works on bytes, so a multi-byte character becomes several escapes: "é" turns into %C3%A9. A
// slash, 0x2F, splits into 2 and 15 and gives %2F, which keeps it from starting a new path
// segment.
std::string escapeSegment(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    switch (c) {
      case '-':
      case '_':
      case '.':
      case '~':
      case '$':
      case '&':
      case '+':
      case ':':
      case '=':
      case '@':
        keep = true;
    }
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The parsed form serves for checking only; the result is built from the base text itself.
Result<std::string> validateAndBuildURL(const std::string& base, const std::vector<std::string>& segments) {
  auto u = lib::url::parse(base);
  if (!u) return lib::fail(lib::errorf("invalid URL: %w", u.error()));
  if (u->scheme != "http" && u->scheme != "https") {
    return lib::fail(lib::errorf("invalid URL scheme %q: must be http or https", u->scheme));
  }
  std::string out = trimTrailingSlashes(base);
  for (const auto& seg : segments) {
    // An empty segment would leave two slashes in a row and shift the path.
    if (seg.empty()) return lib::fail(Error("invalid URL segment: empty string"));
    out += "/" + escapeSegment(seg);
  }
  return out;
}

// Returns a host without a scheme, which webScheme supplies. Unlike apiHost, an unknown name ends
// at the development host.
std::string getBaseWebUIURL(const Environment& env) {
  if (env == "prod") return deployment::kProdWebHost;
  if (env == "qa") return deployment::kQAWebHost;
  if (env == "local") return "localhost:5173";
  return deployment::kDevWebHost;
}

namespace {
std::string webScheme(const Environment& env) { return env == "local" ? "http://" : "https://"; }
}  // namespace

std::string webUIJobView(const Environment& env, const std::string& job_id) {
  return lib::format("%s%s/jobs/%s", webScheme(env), getBaseWebUIURL(env), job_id);
}

std::string webUITablePreviewView(const Environment& env, const std::string& ref, const std::string& ns,
                                  const std::string& table) {
  // A table without a namespace stands alone: "ns" and "t" give "ns.t", while "" and "t" give "t".
  std::string part = ns.empty() ? table : ns + "." + table;
  return lib::format("%s%s/catalog/refs/%s/tables/%s/preview", webScheme(env), getBaseWebUIURL(env), ref, part);
}

}  // namespace keldra
