/*
 * Sends HTTP requests through libcurl and provides the URL escaping and query helpers that go with
 * them. send uses the process-wide transport if one is installed and curlRoundTrip otherwise.
 * curlRoundTrip checks the request, borrows a Slot from SlotPool, sets every option afresh, and
 * drives the transfer in a loop that a finished context can interrupt; onHeader and onBody collect
 * the answer in a Transfer on its stack. The slot goes back to the pool before the outcome is
 * turned into a Response or an error. One mutex guards the installed transport, another the idle
 * slots.
 */
#include "lib/http/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "lib/base/format.h"
#include "lib/base/quote.h"
#include "lib/base/strconv.h"

namespace lib::http {

namespace {

// ---------------------------------------------------------------- helpers

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string toLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// CR and LF count as blanks too, so a raw header line loses its line ending here.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Go's url.Error prefix: the method with only its first letter upper-case.
std::string errorOp(std::string_view method) {
  std::string op = toLower(method);
  if (!op.empty()) op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
  return op;
}

// Builds the prefix shared by the errors of this transport: a GET that fails reads Get, the quoted
// URL, a colon and the reason.
std::string urlErrorText(const Request& req, std::string_view reason) {
  std::string text = errorOp(req.method);
  text += ' ';
  text += lib::quote(req.url);
  text += ": ";
  text += reason;
  return text;
}

// Wraps rather than just formats, so the context's error stays attached as the cause behind the
// longer text.
Error wrapContextError(const Request& req, const Error& ctx_err) {
  return Error::wrap(urlErrorText(req, ctx_err.text()), ctx_err);
}

// The error a context reports once its deadline has passed; taken from a
// context that is born expired so the kind matches the context module's.
const Error& deadlineError() {
  // Built once, on first use; later calls return the same object.
  static const Error e = Context::background().withDeadline(Context::Clock::time_point::min()).err();
  return e;
}

// ---------------------------------------------------------------- libcurl state

void globalInit() {
  static std::once_flag once;
  // Has to run before other libcurl calls. call_once makes threads that race on their first
  // request wait until it has finished.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One reusable transfer: an easy handle driven by its own multi handle. The
// multi handle owns the connection cache, so a slot keeps its connections
// alive between requests; the multi handle also lets another thread wake a
// transfer that waits on the network so that cancellation is immediate.
struct Slot {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  Slot() : easy(curl_easy_init()), multi(curl_multi_init()) {}
  ~Slot() {
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
  }
  // The destructor frees both handles, so a copy would free them twice.
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

// Idle slots, most recently used last so that a sequential caller keeps
// getting the slot whose connection is still open.
class SlotPool {
 public:
  static SlotPool& get() {
    static SlotPool* pool = new SlotPool;  // never destroyed: requests may run during exit
    return *pool;
  }
  std::shared_ptr<Slot> acquire() {
    {
      // The lock covers just the list; new handles are created after it is dropped, so that work
      // doesn't hold up other threads.
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto s = std::move(idle_.back());
        idle_.pop_back();
        return s;
      }
    }
    auto s = std::make_shared<Slot>();
    // If one of the two handles could not be created, the Slot destructor frees the other, and the
    // caller gets null.
    if (!s->easy || !s->multi) return nullptr;
    return s;
  }
  void clear() {
    // Declared outside the locked scope, so the slots are destroyed, and their connections closed,
    // after the mutex is free again.
    std::vector<std::shared_ptr<Slot>> old;
    {
      std::lock_guard lock(mu_);
      old.swap(idle_);
    }
  }
  void release(std::shared_ptr<Slot> s) {
    std::lock_guard lock(mu_);
    // With 16 slots already idle, a further one is dropped and freed with its last reference. The
    // limit concerns idle slots and doesn't cap how many requests run at once.
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(s));
  }

 private:
  static constexpr size_t kMaxIdle = 16;
  std::mutex mu_;
  std::vector<std::shared_ptr<Slot>> idle_;
};

// Owns a header list. libcurl keeps the pointer without copying the list, so this object must live
// until the transfer is over.
struct CurlList {
  curl_slist* head = nullptr;
  ~CurlList() { curl_slist_free_all(head); }
  void add(const std::string& line) {
    // A failed append returns null; storing that in head would lose the list built so far and leak
    // it.
    if (auto* n = curl_slist_append(head, line.c_str())) head = n;
  }
};

struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  // Returns an empty string when the URL lacks the part. libcurl allocates the text, so it is
  // copied and then released with curl_free.
  std::string part(CURLUPart what, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, what, &out, flags) != CURLUE_OK || !out) return {};
    std::string s(out);
    curl_free(out);
    return s;
  }
};

// ---------------------------------------------------------------- proxies (Go's rules)

std::string getenvAny(std::initializer_list<const char*> names) {
  // Earlier names win, and a variable that is set but empty counts as unset, so the search moves
  // on to the next name.
  for (const char* n : names) {
    const char* v = std::getenv(n);
    if (v && *v) return v;
  }
  return {};
}

// Stores both families in 16 bytes. An IPv4 address takes the mapped form, with 0xff in bytes 10
// and 11 and the address in bytes 12 to 15; v4 records which family was written, so that callers
// can keep them apart.
bool parseIP(std::string_view host, in6_addr& out, bool& v4) {
  std::string h(host);
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) {
    v4 = true;
    std::memset(&out, 0, sizeof out);
    out.s6_addr[10] = out.s6_addr[11] = 0xff;
    std::memcpy(&out.s6_addr[12], &a4, 4);
    return true;
  }
  v4 = false;
  return inet_pton(AF_INET6, h.c_str(), &out) == 1;
}

bool isLoopback(const in6_addr& a, bool v4) {
  if (v4) return a.s6_addr[12] == 127;
  return IN6_IS_ADDR_LOOPBACK(&a);
}

bool cidrContains(std::string_view cidr, const in6_addr& ip, bool ip_v4) {
  auto slash = cidr.find('/');
  in6_addr net{};
  bool net_v4 = false;
  // An IPv4 range never matches an IPv6 address or the reverse, even though both share one layout.
  if (!parseIP(cidr.substr(0, slash), net, net_v4) || net_v4 != ip_v4) return false;
  auto bits = lib::parseInt(cidr.substr(slash + 1), 10, 32);
  if (!bits || *bits < 0 || *bits > (net_v4 ? 32 : 128)) return false;
  // IPv4 bits start after the 96 bits of the mapped prefix: /20 becomes 116.
  int prefix = static_cast<int>(*bits) + (net_v4 ? 96 : 0);
  for (int i = 0; i < 16 && prefix > 0; ++i, prefix -= 8) {
    // Whole bytes use the full mask, the last one a partial mask. For 116 bits, 14 bytes are
    // compared in full and the next with 4 bits left, giving 0xf0.
    unsigned mask = prefix >= 8 ? 0xffu : (0xffu << (8 - prefix)) & 0xffu;
    if ((ip.s6_addr[i] & mask) != (net.s6_addr[i] & mask)) return false;
  }
  return true;
}

// httpproxy.Config.useProxy: whether a request to host:port goes through the proxy.
bool useProxy(std::string host, const std::string& port, const std::string& no_proxy) {
  // An IPv6 host arrives in brackets from the URL, but inet_pton wants it bare.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  host = toLower(host);
  if (host == "localhost") return false;
  in6_addr ip{};
  bool ip_v4 = false;
  bool is_ip = parseIP(host, ip, ip_v4);
  // Loopback targets bypass the proxy whatever the list says.
  if (is_ip && isLoopback(ip, ip_v4)) return false;

  std::string_view rest = no_proxy;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    // Entries are trimmed and lower-cased, as the host was above, so the comparisons below can be
    // exact.
    std::string entry = toLower(trim(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return false;
    if (entry.find('/') != std::string::npos) {
      if (is_ip && cidrContains(entry, ip, ip_v4)) return false;
      // An entry with a slash is a range and nothing else; it must not go on to be read as a host
      // name.
      continue;
    }
    in6_addr eip{};
    bool e_v4 = false;
    // Tried before the port is split off, since a bare IPv6 address is full of colons.
    if (parseIP(entry, eip, e_v4)) {
      // Addresses are compared in binary, so different spellings of one IPv6 address match.
      if (is_ip && e_v4 == ip_v4 && std::memcmp(&eip, &ip, sizeof ip) == 0) return false;
      continue;
    }
    // host[:port], "[v6]:port", ".suffix" or "*.suffix"
    std::string ehost = entry, eport;
    if (entry.front() == '[') {
      auto close = entry.find(']');
      if (close == std::string::npos) continue;
      ehost = entry.substr(1, close - 1);
      if (close + 1 < entry.size() && entry[close + 1] == ':') eport = entry.substr(close + 2);
      if (parseIP(ehost, eip, e_v4)) {
        if (is_ip && e_v4 == ip_v4 && std::memcmp(&eip, &ip, sizeof ip) == 0 && (eport.empty() || eport == port))
          return false;
        continue;
      }
    } else if (auto colon = entry.rfind(':'); colon != std::string::npos) {
      ehost = entry.substr(0, colon);
      eport = entry.substr(colon + 1);
      if (parseIP(ehost, eip, e_v4)) {
        if (is_ip && e_v4 == ip_v4 && std::memcmp(&eip, &ip, sizeof ip) == 0 && (eport.empty() || eport == port))
          return false;
        continue;
      }
    }
    // "*.example.com" becomes ".example.com", which matches subdomains but not example.com itself.
    if (ehost.starts_with("*.")) ehost = ehost.substr(1);
    bool match_host = !ehost.starts_with(".");
    if (!eport.empty() && eport != port) continue;
    if (match_host ? (host == ehost || host.ends_with("." + ehost)) : host.ends_with(ehost)) return false;
  }
  return true;
}

// The proxy for a request per Go's ProxyFromEnvironment, or "" for none.
std::string proxyFor(const std::string& scheme, const std::string& host, const std::string& port) {
  std::string proxy;
  if (scheme == "https") {
    proxy = getenvAny({"HTTPS_PROXY", "https_proxy"});
  } else if (scheme == "http") {
    // A CGI program must not trust HTTP_PROXY: it may come from a request header.
    if (!getenvAny({"REQUEST_METHOD"}).empty()) return {};
    proxy = getenvAny({"HTTP_PROXY", "http_proxy"});
  }
  // Schemes other than http and https leave the name empty and so go direct.
  if (proxy.empty()) return {};
  if (!useProxy(host, port, getenvAny({"NO_PROXY", "no_proxy"}))) return {};
  // A proxy given as a bare host and port is taken to speak plain HTTP.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

// ---------------------------------------------------------------- one transfer

// Response headers beyond this end the transfer (curl itself refuses a single
// line over 100 kB).
constexpr size_t kMaxHeaderBytes = size_t{1} << 20;

// What the two callbacks and curlRoundTrip share during one request. A callback can stop libcurl
// only by returning a short count, which doesn't say why; the two flags carry the reason to the
// code that words the error.
struct Transfer {
  Response resp;
  bool reserved = false;
  CURL* easy = nullptr;
  size_t max_body = 0;
  size_t header_bytes = 0;
  bool body_too_large = false;
  bool headers_too_large = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // The body never grows past max_body, so the subtraction can't wrap. With a limit of 10 and 8
  // bytes stored, a piece of 3 is refused and a piece of 2 still fits.
  if (len > t->max_body - t->resp.body.size()) {
    t->body_too_large = true;
    return 0;  // aborts the transfer
  }
  if (!t->reserved) {
    t->reserved = true;
    // The announced length is used just once and merely to size the buffer. It can be missing, and
    // for a gzip answer it counts compressed bytes, whereas the limit above applies to the decoded
    // ones.
    curl_off_t cl = -1;
    if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) == CURLE_OK && cl > 0 &&
        static_cast<uint64_t>(cl) <= t->max_body) {
      t->resp.body.reserve(static_cast<size_t>(cl));
    }
  }
  t->resp.body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // The count runs on across redirects and interim answers; clearing the headers below doesn't
  // reset it.
  t->header_bytes += len;
  if (t->header_bytes > kMaxHeaderBytes) {
    t->headers_too_large = true;
    return 0;
  }
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new status line: an earlier block belonged to a redirect, a 1xx
    // answer or a proxy's CONNECT reply.
    t->resp.headers.clear();
    return len;
  }
  // A line that starts with a blank continues the previous value, so it is joined to it with one
  // space. With no header before it, it is dropped.
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    if (!t->resp.headers.empty()) {
      auto& v = t->resp.headers.back().second;
      v += ' ';
      v += trim(line);
    }
    return len;
  }
  auto colon = line.find(':');
  // Also the way out for the blank line that ends the header block.
  if (colon == std::string_view::npos) return len;
  t->resp.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return len;
}

bool has_header(const Headers& hs, std::string_view name) {
  return std::any_of(hs.begin(), hs.end(), [&](auto& h) { return iequals(h.first, name); });
}

// Go's wording for the failures people meet most; curl's own text otherwise.
std::string transportReason(CURL* easy, CURLcode rc, const char* errbuf, const CurlUrl& u, bool proxied) {
  std::string host = u.part(CURLUPART_HOST);
  std::string port = u.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  // Behind a proxy the failed connection or lookup concerns the proxy, so naming the target host
  // here would mislead.
  if (!proxied && rc == CURLE_COULDNT_CONNECT) {
    long os_errno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
    if (os_errno != 0) {
      char* ip = nullptr;
      std::string addr = host;
      if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip && *ip) {
        // IPv6 addresses get brackets to keep their colons apart from the port's.
        addr = std::strchr(ip, ':') ? "[" + std::string(ip) + "]" : std::string(ip);
      }
      std::string why = std::strerror(static_cast<int>(os_errno));
      // Lower-cases the first letter: "Connection refused" ends the text as "connect: connection
      // refused".
      if (!why.empty()) why[0] = lower(why[0]);
      return "dial tcp " + addr + ":" + port + ": connect: " + why;
    }
  }
  if (!proxied && rc == CURLE_COULDNT_RESOLVE_HOST) return "dial tcp: lookup " + host + ": no such host";
  // errbuf holds the more specific message when libcurl wrote one; otherwise the general text for
  // the code serves.
  std::string text = errbuf && *errbuf ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  return text;
}

// A name or value holding CR, LF or NUL would end the header early and let
// the rest pass as headers of its own.
Error checkHeaders(const Request& req) {
  auto bad = [](std::string_view s) {
    // The length is given because the set contains NUL, where a plain C string would end.
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
  };
  for (const auto& [k, v] : req.headers) {
    // Names are held to more than values: they may not be empty or contain a space, tab or colon,
    // since the colon ends the name on the wire.
    if (k.empty() || bad(k) || k.find_first_of(" :\t") != std::string::npos) {
      return Error(urlErrorText(req, "net/http: invalid header field name " + lib::quote(k)));
    }
    if (bad(v)) return Error(urlErrorText(req, "net/http: invalid header field value for " + lib::quote(k)));
  }
  return {};
}

// Runs one request to its end on the calling thread. All checks that can fail early come before a
// slot is borrowed; from then on the function has a single path to release, so the slot is
// returned whatever the outcome.
Result<Response> curlRoundTrip(const Context& ctx, Request& req) {
  if (Error e = checkHeaders(req)) return fail(e);
  if (ctx.done()) return fail(wrapContextError(req, ctx.err()));
  auto deadline = ctx.deadline();
  // The deadline may have passed before the context reports itself done, so the clock is checked
  // as well.
  if (deadline && Context::Clock::now() >= *deadline) return fail(wrapContextError(req, deadlineError()));

  globalInit();
  CurlUrl u;
  // The flag lets a scheme unknown to libcurl parse, so it gets the clearer message about the
  // scheme below instead of "invalid URL".
  if (!u.h || curl_url_set(u.h, CURLUPART_URL, req.url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return fail(Error(urlErrorText(req, "invalid URL")));
  }
  std::string scheme = toLower(u.part(CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") {
    return fail(Error(urlErrorText(req, "unsupported protocol scheme " + lib::quote(scheme))));
  }

  auto slot = SlotPool::get().acquire();
  if (!slot) return fail(Error(urlErrorText(req, "cannot create a transfer")));
  CURL* h = slot->easy;
  // Clears the options left by the slot's previous request, including pointers to that call's
  // stack. Live connections survive a reset.
  curl_easy_reset(h);

  Transfer t;
  t.easy = h;
  t.max_body = req.max_body;
  // libcurl writes to this buffer during the transfer, so it must stay in place until the option
  // is cleared below.
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string method = req.method.empty() ? "GET" : req.method;
  for (auto& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals for timeouts, which doesn't work in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are held to the same two schemes, so an answer can't lead the transfer to a file or
  // another protocol.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  // Idle connections are probed rather than trusted forever.
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  // Large bodies arrive in fewer, bigger pieces.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 128L * 1024);

  std::string host = u.part(CURLUPART_HOST);
  std::string port = u.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  std::string proxy = proxyFor(scheme, host, port);
  // Set explicitly so libcurl's own environment reading (which differs from
  // Go's: it ignores HTTP_PROXY and honours ALL_PROXY) never applies.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  // An empty list overrides the no_proxy variable; proxyFor has already applied those rules.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");

  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    // Tells libcurl not to wait for a body, even if the answer announces a Content-Length.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  static const std::string kEmptyBody;
  const std::string* body = req.body ? &*req.body : nullptr;
  // These methods send an explicit empty body when the caller gave none, so the request carries
  // Content-Length: 0.
  if (!body && (method == "POST" || method == "PUT" || method == "PATCH")) body = &kEmptyBody;
  if (body) {
    // The size is passed on its own, so a body may contain NUL bytes. libcurl doesn't copy the
    // data, which is why body points into req or at a static string.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    // Setting the fields already selects POST. Without a custom method name, libcurl can switch to
    // GET on redirects that call for it, such as a 303.
    if (method == "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  }

  CurlList headers;
  // libcurl reads "Name:" as an order to leave the header out; "Name;" is its form for sending one
  // with an empty value.
  for (auto& [k, v] : req.headers) headers.add(v.empty() ? k + ";" : k + ": " + v);
  // Send only what the caller asked for, as Go does: no default form type,
  // no Accept, no Expect handshake.
  if (!has_header(req.headers, "Content-Type")) headers.add("Content-Type:");
  if (!has_header(req.headers, "Accept")) headers.add("Accept:");
  if (!has_header(req.headers, "Expect")) headers.add("Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.head);
  // Transparent gzip unless the caller negotiates encodings itself.
  if (!has_header(req.headers, "Accept-Encoding")) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");

  if (deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now()).count();
    // Covers the whole transfer, redirects included. The minimum of 1 matters because 0 would mean
    // no timeout at all.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
  }

  CURLM* m = slot->multi;
  curl_multi_add_handle(m, h);
  // Wakes the poll below when the context ends; holds the slot so a late
  // callback never touches a freed handle.
  auto reg = ctx.onDone([slot] { curl_multi_wakeup(slot->multi); });
  bool aborted = false;
  CURLcode rc = CURLE_OK;
  bool finished = false;
  while (true) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      // A failure of the multi handle has no CURLcode of its own, so a general one is set and the
      // real text goes into errbuf, where transportReason picks it up.
      rc = CURLE_RECV_ERROR;
      std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      finished = true;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
        rc = msg->data.result;
        finished = true;
      }
    }
    // Completion is tested before the context, so an answer that has fully arrived is returned
    // even if the context ended at the same moment.
    if (finished || running == 0) break;
    if (ctx.done()) {
      aborted = true;
      break;
    }
    // Returns on network activity, a wakeup or after a second. A wakeup sent just before the call
    // isn't lost: it makes this poll return at once.
    curl_multi_poll(m, nullptr, 0, 1000, nullptr);
  }
  // The registration ends before the slot goes back to the pool, where another request may take
  // it.
  reg.reset();
  if (finished) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.resp.status);
  std::string reason;
  // Must be worked out while this call still owns the handle, since it queries the handle for the
  // address and the system error.
  if (finished && rc != CURLE_OK) reason = transportReason(h, rc, errbuf, u, !proxy.empty());
  // Removing an unfinished transfer closes its connection; a finished one
  // stays in the slot's cache for the next request.
  curl_multi_remove_handle(m, h);
  // The header list and errbuf belong to this call and die with it, so the pooled handle must not
  // keep pointers to them.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  SlotPool::get().release(std::move(slot));

  if (aborted) return fail(wrapContextError(req, ctx.err()));
  if (!finished) return fail(Error(urlErrorText(req, "transfer ended unexpectedly")));
  // From here on the tests run from the most specific cause to the least: limits set by this code,
  // then the deadline, the context, and last libcurl's own reason.
  if (rc == CURLE_OK) return std::move(t.resp);
  if (t.body_too_large) {
    // A limit of 10485760 is a multiple of 1048576 and prints as "10 MiB"; 1500 prints as "1500
    // bytes".
    const std::string limit = req.max_body % (size_t{1} << 20) == 0 ? lib::format("%d MiB", req.max_body >> 20)
                                                                    : lib::format("%d bytes", req.max_body);
    return fail(Error(urlErrorText(req, "response body larger than " + limit)));
  }
  // When libcurl itself refuses an overlong line, onHeader never sees it and the flag stays false;
  // running out of memory before any body byte is taken as that case.
  if (t.headers_too_large || (rc == CURLE_OUT_OF_MEMORY && t.resp.body.empty())) {
    return fail(Error(urlErrorText(req, "response headers too large")));
  }
  // The timeout was cut down to whole milliseconds and can fire slightly before the deadline. The
  // 50 ms margin still reports such a case as the deadline passing, and other timeouts keep
  // libcurl's text.
  if (rc == CURLE_OPERATION_TIMEDOUT && deadline &&
      Context::Clock::now() + std::chrono::milliseconds(50) >= *deadline) {
    return fail(wrapContextError(req, ctx.done() ? ctx.err() : deadlineError()));
  }
  if (ctx.done()) return fail(wrapContextError(req, ctx.err()));
  return fail(Error(urlErrorText(req, reason)));
}

// ---------------------------------------------------------------- process transport

std::mutex transport_mu;
// Holds the installed transport, null meaning libcurl. Allocated once and never destroyed, so
// requests during exit still find it. Callers hold transport_mu while they use the reference.
std::shared_ptr<const RoundTripper>& transportSlot() {
  static auto* rt = new std::shared_ptr<const RoundTripper>();
  return *rt;
}

// ---------------------------------------------------------------- escaping

bool unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

constexpr char kHex[] = "0123456789ABCDEF";

// Returns -1 for a character that isn't a hex digit, which unescape relies on to reject bad
// escapes.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes percent escapes in one pass and fails on the first malformed one. plus_is_space is the
// one difference between query and path text.
Result<std::string> unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must exist: "%4" at the end of the text fails here, before s[i + 2] could be
      // read.
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return fail(Error("invalid URL escape " + lib::quote(bad)));
      }
      // "%2F" gives 2 * 16 + 15 = 47, the slash.
      out += static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Names match without regard to case, and the first of several equal headers wins. No value means
// the header is absent, which differs from a header that is present but empty.
std::optional<std::string> headerValue(const Headers& headers, std::string_view name) {
  for (auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

RoundTripper curlTransport() { return curlRoundTrip; }

// Affects idle slots alone; one in use by a running request returns to the pool afterwards with
// its connection.
void closeIdleConnections() { SlotPool::get().clear(); }

RoundTripper transport() {
  std::lock_guard lock(transport_mu);
  auto& rt = transportSlot();
  // Returns a copy, so the caller's transport isn't affected by a later setTransport.
  return rt ? *rt : curlTransport();
}

void setTransport(RoundTripper rt) {
  std::lock_guard lock(transport_mu);
  // An empty function restores the libcurl transport.
  transportSlot() = rt ? std::make_shared<const RoundTripper>(std::move(rt)) : nullptr;
}

// Reads and replaces the transport under one lock, so two threads that wrap at the same time both
// take effect. wrap itself runs with the lock held and must not call send, transport or
// setTransport, which would wait for the same mutex.
void wrapTransport(const std::function<RoundTripper(RoundTripper)>& wrap) {
  std::lock_guard lock(transport_mu);
  auto& slot = transportSlot();
  RoundTripper inner = slot ? *slot : curlTransport();
  slot = std::make_shared<const RoundTripper>(wrap(std::move(inner)));
}

Result<Response> send(const Context& ctx, Request req) {
  std::shared_ptr<const RoundTripper> rt;
  {
    std::lock_guard lock(transport_mu);
    // Takes a share in the transport and drops the lock before the call, so requests run side by
    // side and a transport replaced meanwhile lives until this one returns.
    rt = transportSlot();
  }
  if (rt) return (*rt)(ctx, req);
  return curlRoundTrip(ctx, req);
}

std::string queryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Unsigned bytes keep the shift and the table index below in range for bytes above 127.
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High half first: "&" is 0x26 and becomes "%26", so "a b&c" turns into "a+b%26c".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<std::string> queryUnescape(std::string_view s) { return unescape(s, true); }

// Leaves a few more characters as they are than queryEscape does, but escapes "/", so the text
// stays one segment. A space becomes "%20", because a plus sign means itself in a path.
std::string pathEscapeSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<std::string> pathUnescape(std::string_view s) { return unescape(s, false); }

// The map keeps its keys sorted, so equal parameters produce the same text whatever order they
// were added in.
std::string encodeQuery(const std::map<std::string, std::string>& params) {
  std::string out;
  for (auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += queryEscape(k);
    out += '=';
    out += queryEscape(v);
  }
  return out;
}

// Collects the values of a repeated key in their order of appearance: "a=1&b&a=2" gives a the
// values 1 and 2, and b one empty value.
std::map<std::string, std::vector<std::string>> parseQuery(std::string_view raw) {
  std::map<std::string, std::vector<std::string>> out;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // Go refuses semicolons as separators and drops such pairs.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    // Splitting comes before unescaping, so an escaped "&" or "=" stays part of its key or value.
    auto key = queryUnescape(pair.substr(0, eq));
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // A pair with a malformed escape is skipped, and the rest of the query is still read.
    if (!key || !value) continue;
    out[*key].push_back(*value);
  }
  return out;
}

// Adds parameters to a URL that may already have a query. The query is parsed and written anew, so
// its keys come out sorted: "/p?b=1&a=2#f" with a=3 becomes "/p?a=2&a=3&b=1#f".
std::string addQuery(std::string_view url, const std::map<std::string, std::string>& params) {
  std::string_view fragment;
  if (auto hash = url.find('#'); hash != std::string_view::npos) {
    // The fragment is cut off first, because a "?" after the "#" belongs to it and doesn't start a
    // query.
    fragment = url.substr(hash);
    url = url.substr(0, hash);
  }
  std::string_view raw;
  if (auto q = url.find('?'); q != std::string_view::npos) {
    raw = url.substr(q + 1);
    url = url.substr(0, q);
  }
  auto values = parseQuery(raw);
  // A new value joins those already under its key and replaces none of them.
  for (auto& [k, v] : params) values[k].push_back(v);
  std::string query;
  for (auto& [k, vs] : values) {
    for (auto& v : vs) {
      if (!query.empty()) query += '&';
      query += queryEscape(k);
      query += '=';
      query += queryEscape(v);
    }
  }
  std::string out(url);
  // With no parameters left, the question mark is omitted too.
  if (!query.empty()) {
    out += '?';
    out += query;
  }
  out += fragment;
  return out;
}

}  // namespace lib::http
