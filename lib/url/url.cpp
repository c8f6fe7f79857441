#include "lib/url/url.h"

#include <cctype>

#include "lib/base/format.h"
#include "lib/base/quote.h"

namespace lib::url {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int unhex(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

enum class Mode { Path, Host, Zone, UserPassword, QueryComponent, Fragment };

bool shouldEscape(unsigned char c, Mode mode) {
  if (isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c))) return false;
  if (mode == Mode::Host || mode == Mode::Zone) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::Path:
          return c == '?';
        case Mode::UserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::QueryComponent:
          return true;
        case Mode::Fragment:
          return false;
        default:
          break;
      }
  }
  if (mode == Mode::Fragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
    }
  }
  return true;
}

std::string escape(std::string_view s, Mode mode) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (shouldEscape(c, mode)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Result<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        std::string bad(s.substr(i, std::min<size_t>(3, s.size() - i)));
        return lib::fail(Error(lib::format("invalid URL escape %q", bad)));
      }
      // In a host only bytes outside ASCII may be escaped (and "%25", the
      // percent of an IPv6 zone); a zone may escape what a host need not.
      // Otherwise "%3a" would decode into a host that prints as a port.
      unsigned char v = static_cast<unsigned char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2]));
      if ((mode == Mode::Host && v < 0x80 && s.substr(i, 3) != "%25") ||
          (mode == Mode::Zone && s.substr(i, 3) != "%25" && v != ' ' && shouldEscape(v, Mode::Host))) {
        return lib::fail(Error(lib::format("invalid URL escape %q", std::string(s.substr(i, 3)))));
      }
      out += static_cast<char>(v);
      i += 2;
    } else {
      if (mode == Mode::Host && static_cast<unsigned char>(c) < 0x80 && shouldEscape(c, mode)) {
        return lib::fail(Error(lib::format("invalid character %q in host name", std::string(1, c))));
      }
      out += c;
    }
  }
  return out;
}

bool validEncoded(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
        continue;
      case '%':
        continue;
      default:
        if (shouldEscape(static_cast<unsigned char>(c), Mode::Path)) return false;
    }
  }
  return true;
}

// A port is ':' followed by digits only (possibly none).
bool validPort(std::string_view port) {
  if (port.empty() || port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

Result<std::string> parseHost(std::string_view host) {
  std::string_view port;
  size_t close = std::string_view::npos;
  if (!host.empty() && host[0] == '[') {
    close = host.rfind(']');
    if (close == std::string_view::npos) return lib::fail(Error("missing ']' in host"));
    port = host.substr(close + 1);
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    port = host.substr(i);
  }
  if (!port.empty() && !validPort(port)) {
    return lib::fail(Error(lib::format("invalid port %q after host", std::string(port))));
  }
  // An IPv6 zone ("[fe80::1%25en0]") has escaping rules of its own.
  if (close != std::string_view::npos) {
    if (size_t zone = host.substr(0, close).find("%25"); zone != std::string_view::npos) {
      auto head = unescape(host.substr(0, zone), Mode::Host);
      if (!head) return head;
      auto z = unescape(host.substr(zone, close - zone), Mode::Zone);
      if (!z) return z;
      auto tail = unescape(host.substr(close), Mode::Host);
      if (!tail) return tail;
      return *head + *z + *tail;
    }
  }
  return unescape(host, Mode::Host);
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlpha(c) || isDigit(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

std::string escapePath(std::string_view path) { return escape(path, Mode::Path); }

Result<URL> parse(std::string_view raw_in) {
  std::string_view raw = raw_in;
  auto err = [&](const std::string& reason) {
    return lib::fail(Error(lib::format("parse %s: %s", lib::quote(raw_in), reason)));
  };
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return err("net/url: invalid control character in URL");
  }
  URL u;
  std::string_view rest = raw;
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    auto frag = unescape(rest.substr(h + 1), Mode::Fragment);
    if (!frag) return err(frag.error().text());
    u.fragment = *frag;
    rest = rest.substr(0, h);
  }
  if (rest.empty()) return err("empty url");
  if (rest == "*") {
    u.path = "*";
    return u;
  }
  // Scheme.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return err("missing protocol scheme");
      u.scheme = std::string(rest.substr(0, i));
      for (auto& ch : u.scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    if (u.raw_query.empty()) u.force_query = true;
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return err("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme.empty() || raw.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    size_t end = authority.find('/');
    std::string_view path;
    if (end != std::string_view::npos) {
      path = authority.substr(end);
      authority = authority.substr(0, end);
    }
    u.has_authority = true;
    std::string_view host = authority;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!validUserinfo(userinfo)) return err("net/url: invalid userinfo");
      u.user = std::string(userinfo);
      u.has_user = true;
      host = authority.substr(at + 1);
    }
    auto h = parseHost(host);
    if (!h) return err(h.error().text());
    u.host = *h;
    rest = path;
  }
  auto p = unescape(rest, Mode::Path);
  if (!p) return err(p.error().text());
  u.path = *p;
  std::string esc = escape(u.path, Mode::Path);
  if (std::string(rest) != esc && validEncoded(rest)) u.raw_path = std::string(rest);
  return u;
}

std::string URL::str() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || has_user) {
      if (has_authority || !host.empty() || has_user) {
        if (!host.empty() || !path.empty() || has_user) out += "//";
        if (has_user) out += user + "@";
        out += escape(host, Mode::Host);
      }
    }
    std::string p = raw_path.empty() ? escape(path, Mode::Path) : raw_path;
    if (!p.empty() && p[0] != '/' && !host.empty()) out += "/";
    if (out.empty()) {
      size_t colon = p.find(':');
      size_t slash = p.find('/');
      if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) out += "./";
    }
    out += p;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + escape(fragment, Mode::Fragment);
  return out;
}

std::string withoutUserinfo(std::string_view raw) {
  // The authority follows "//" at the start (a URL without scheme, which
  // parse() reads with its user part) or right after a valid scheme; a "://"
  // further into the text is part of a path, not an authority.
  size_t host_start = 0;
  if (raw.starts_with("//")) {
    host_start = 2;
  } else {
    const size_t scheme_end = raw.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return std::string(raw);
    const std::string_view scheme = raw.substr(0, scheme_end);
    if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::string(raw);
    for (char c : scheme) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::string(raw);
    }
    host_start = scheme_end + 3;
  }
  const size_t authority_end = raw.find_first_of("/?#", host_start);
  const std::string_view authority = raw.substr(
      host_start, authority_end == std::string_view::npos ? std::string_view::npos : authority_end - host_start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(raw);
  std::string out(raw.substr(0, host_start));
  out.append(raw.substr(host_start + at + 1));
  return out;
}

}  // namespace lib::url
