/*
 * Turns span contexts and baggage into W3C header text and back. Outgoing data goes from a context
 * through the format functions into a carrier; incoming data goes from the carrier through the
 * parse functions into a new context. Parsers return nothing on bad input, and extraction then
 * leaves the matching part of the context as it was. The free inject and extract functions work on
 * a copy of the global propagator, which a mutex guards.
 */
#include "lib/trace/propagation.h"

#include <algorithm>
#include <mutex>

namespace lib::trace {

namespace {

constexpr std::string_view kTraceparent = "traceparent";
constexpr std::string_view kTracestate = "tracestate";
constexpr std::string_view kBaggage = "baggage";
// W3C limits: larger headers are ignored rather than partly used.
constexpr size_t kMaxBaggageBytes = 8192;
constexpr size_t kMaxBaggageMembers = 180;
constexpr size_t kMaxTracestateBytes = 512;

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int lowerHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

int anyHexValue(char c) {
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return lowerHexValue(c);
}

// Only lower-case hex is valid in traceparent.
template <size_t N>
bool parseHexID(std::string_view s, std::array<uint8_t, N>& out) {
  // The exact length is checked first, so the indexing below stays in range. On a bad digit out
  // may already be partly filled, so callers must drop it when this returns false.
  if (s.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    int hi = lowerHexValue(s[2 * i]), lo = lowerHexValue(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// RFC 7230 tchar: baggage keys are tokens.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

// Leaves out control characters, space, double quote, comma, semicolon, backslash and everything
// above 0x7E. Comma and semicolon are the separators parseBaggage cuts at, so a raw one inside a
// value would end it early.
bool isBaggageOctet(unsigned char c) {
  return c == 0x21 || (c >= 0x23 && c <= 0x2B) || (c >= 0x2D && c <= 0x3A) || (c >= 0x3C && c <= 0x5B) ||
         (c >= 0x5D && c <= 0x7E);
}

// Yields one more piece than there are separators, empty ones included: "a,,b" gives "a", "" and
// "b", and empty text gives one empty piece. The views point into the caller's text, which must
// outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}

std::mutex g_prop_mu;
Propagator g_prop;

}  // namespace

std::optional<std::string> HeaderCarrier::get(std::string_view key) const {
  for (const auto& [k, v] : h_)
    if (iequal(k, key)) return v;
  return std::nullopt;
}

void HeaderCarrier::set(std::string_view key, std::string value) {
  auto it = std::find_if(h_.begin(), h_.end(), [&](const auto& kv) { return iequal(kv.first, key); });
  if (it == h_.end()) {
    h_.emplace_back(std::string(key), std::move(value));
    return;
  }
  it->second = std::move(value);
  // Later entries that match are removed, so a reader that takes the last match sees the same
  // value as get, which takes the first.
  h_.erase(std::remove_if(std::next(it), h_.end(), [&](const auto& kv) { return iequal(kv.first, key); }), h_.end());
}

std::string percentEncode(std::string_view s) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    // A percent sign is a legal baggage octet but must still be escaped, or the literal text "%20"
    // in a value would decode to a space.
    if (isBaggageOctet(u) && c != '%') {
      out += c;
    } else {
      out += '%';
      out += kDigits[u >> 4];
      out += kDigits[u & 0xf];
    }
  }
  return out;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = anyHexValue(s[i + 1]), lo = anyHexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string formatTraceparent(const SpanContext& sc) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "00-" + sc.traceIDHex() + "-" + sc.spanIDHex() + "-";
  out += kDigits[sc.flags >> 4];
  out += kDigits[sc.flags & 0xf];
  return out;
}

std::optional<SpanContext> parseTraceparent(std::string_view h) {
  h = trim(h);
  // The offsets follow from the field widths: version at 0, trace id at 3, span id at 36, flags at
  // 53, 55 characters in all. Checking the length first keeps the indexing and the substr calls
  // below in range.
  if (h.size() < 55 || h[2] != '-' || h[35] != '-' || h[52] != '-') return std::nullopt;
  int v_hi = lowerHexValue(h[0]), v_lo = lowerHexValue(h[1]);
  if (v_hi < 0 || v_lo < 0) return std::nullopt;
  int version = v_hi << 4 | v_lo;
  if (version == 0xff) return std::nullopt;
  // Version 00 has exactly four fields; later versions may append more.
  if (version == 0 && h.size() != 55) return std::nullopt;
  if (h.size() > 55 && h[55] != '-') return std::nullopt;
  SpanContext sc;
  std::array<uint8_t, 1> flags{};
  if (!parseHexID(h.substr(3, 32), sc.trace_id) || !parseHexID(h.substr(36, 16), sc.span_id) ||
      !parseHexID(h.substr(53, 2), flags))
    return std::nullopt;
  if (!sc.valid()) return std::nullopt;
  // Just the sampled bit is kept, so incoming flags 03 become 01.
  sc.flags = flags[0] & kFlagSampled;
  sc.remote = true;
  return sc;
}

std::string formatBaggage(const Baggage& b) {
  std::string out;
  for (const auto& [k, v] : b) {
    if (!isToken(k)) continue;
    if (!out.empty()) out += ',';
    out += k;
    out += '=';
    out += percentEncode(v);
  }
  return out;
}

std::optional<Baggage> parseBaggage(std::string_view header) {
  if (header.size() > kMaxBaggageBytes) return std::nullopt;
  Baggage b;
  auto members = split(header, ',');
  if (members.size() > kMaxBaggageMembers) return std::nullopt;
  for (std::string_view m : members) {
    m = trim(m);
    if (m.empty()) continue;
    // Properties are cut before the search for the equals sign, so "a;p=x" is seen as a member
    // without a value and not as the key "a;p".
    m = trim(m.substr(0, m.find(';')));
    size_t eq = m.find('=');
    // One bad member discards the whole header, including members already read.
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = trim(m.substr(0, eq));
    std::string_view value = trim(m.substr(eq + 1));
    if (!isToken(key)) return std::nullopt;
    for (char c : value)
      if (!isBaggageOctet(static_cast<unsigned char>(c))) return std::nullopt;
    // Splitting and checking come before decoding, so an encoded %2C becomes a comma inside the
    // value and not a separator. When a key repeats, the last value wins.
    b[std::string(key)] = percentDecode(value);
  }
  return b;
}

Propagator Propagator::fromEnv(std::string_view value, std::vector<std::string>* unknown) {
  value = trim(value);
  if (value.empty()) return Propagator(true, true);
  Propagator p;
  for (std::string_view name : split(value, ',')) {
    std::string n(trim(name));
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
    // Wins over names before and after it, though unknown names already seen stay in the list.
    if (n == "none") return Propagator();
    if (n == "tracecontext") {
      p.trace_context_ = true;
    } else if (n == "baggage") {
      p.baggage_ = true;
    } else if (!n.empty() && unknown) {
      unknown->push_back(n);
    }
  }
  return p;
}

void Propagator::inject(const lib::Context& ctx, Carrier& carrier) const {
  if (trace_context_) {
    SpanContext sc = spanContext(ctx);
    if (sc.valid()) {
      carrier.set(kTraceparent, formatTraceparent(sc));
      if (!sc.trace_state.empty()) carrier.set(kTracestate, sc.trace_state);
    }
  }
  if (baggage_) {
    std::string b = formatBaggage(trace::baggage(ctx));
    if (!b.empty()) carrier.set(kBaggage, std::move(b));
  }
}

lib::Context Propagator::extract(const lib::Context& ctx, const Carrier& carrier) const {
  lib::Context out = ctx;
  if (trace_context_) {
    if (auto tp = carrier.get(kTraceparent)) {
      if (auto sc = parseTraceparent(*tp)) {
        if (auto ts = carrier.get(kTracestate)) {
          std::string_view t = trim(*ts);
          // An oversized tracestate is dropped on its own; the trace and span ids are still used.
          if (t.size() <= kMaxTracestateBytes) sc->trace_state = std::string(t);
        }
        out = withRemoteSpanContext(out, std::move(*sc));
      }
    }
  }
  if (baggage_) {
    if (auto h = carrier.get(kBaggage)) {
      if (auto b = parseBaggage(*h); b && !b->empty()) out = withBaggage(out, std::move(*b));
    }
  }
  return out;
}

std::vector<std::string> Propagator::fields() const {
  std::vector<std::string> f;
  if (trace_context_) {
    f.emplace_back(kTraceparent);
    f.emplace_back(kTracestate);
  }
  if (baggage_) f.emplace_back(kBaggage);
  return f;
}

void setGlobalPropagator(Propagator p) {
  std::lock_guard lock(g_prop_mu);
  g_prop = p;
}

Propagator globalPropagator() {
  // Returning a copy means the lock is held just for the copy, and header work runs outside it.
  std::lock_guard lock(g_prop_mu);
  return g_prop;
}

void inject(const lib::Context& ctx, Carrier& carrier) { globalPropagator().inject(ctx, carrier); }
lib::Context extract(const lib::Context& ctx, const Carrier& carrier) {
  return globalPropagator().extract(ctx, carrier);
}

}  // namespace lib::trace
