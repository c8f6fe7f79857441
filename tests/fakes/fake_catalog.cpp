/*
 * Runs a local HTTP server that answers catalog requests from scripted replies or a fallback
 * handler and keeps a record of what it received. Each request is parsed into a CatalogRequest,
 * matched against the scripts in the order they were added, recorded, and then answered on a
 * server worker thread. The test thread adds scripts, waits for requests or disconnects, and reads
 * the records through the public methods. One mutex and one condition variable in Impl connect the
 * two sides, so code run under that mutex must not call back into the fake.
 */
#include "tests/fakes/fake_catalog.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "api/catalog/answers.h"
#include "lib/base/strings.h"

namespace fakes {

namespace {

using namespace std::chrono_literals;

// The value of a hex digit, or -1 for other characters, which is how decode recognises a malformed
// escape.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lenient percent-decoding: a malformed escape stays as written.
std::string decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the string, so "%4" at the end is copied as it is. "%2F" gives 2
    // * 16 + 15 = 47, a slash.
    if (s[i] == '%' && i + 2 < s.size() && unhex(s[i + 1]) >= 0 && unhex(s[i + 2]) >= 0) {
      out += static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string upper(std::string s) {
  // toupper is undefined for negative values other than EOF, so a char above 127 has to pass
  // through unsigned char first.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string stripSlash(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return std::string(s);
}

struct Parsed {
  CatalogRequest req;
  std::string rel_raw;  // raw path below the base, without leading "/"
};

// Splits the target into base, decoded segments and query, keeping the raw forms beside them for
// matching. "/catalog/v1/a%2Fb?x=1" gives base "catalog", segments "v1" and "a/b", rel_raw
// "v1/a%2Fb" and the query x=1.
Parsed parse(const httplib::Request& in) {
  Parsed p;
  CatalogRequest& r = p.req;
  r.method = upper(in.method);
  std::string_view target = in.target;
  auto q = target.find('?');
  r.raw_path = std::string(target.substr(0, q));
  r.raw_query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));

  std::string trimmed = stripSlash(r.raw_path);
  std::vector<std::string> parts;
  if (!trimmed.empty()) parts = lib::split(trimmed, "/");
  if (!parts.empty() && parts.back().empty()) parts.pop_back();  // a trailing slash
  size_t first = 0;
  if (!parts.empty() && (parts[0] == "catalog" || parts[0] == "iceberg")) {
    r.base = parts[0];
    first = 1;
  }
  for (size_t i = first; i < parts.size(); ++i) {
    // Decoding happens after the split, so an escaped slash stays inside its segment. A plus sign
    // is literal in a path and means a space only in the query.
    r.segments.push_back(decode(parts[i], false));
    if (i > first) p.rel_raw += '/';
    p.rel_raw += parts[i];
  }

  if (!r.raw_query.empty()) {
    for (std::string_view pair : lib::split(r.raw_query, "&")) {
      if (pair.empty()) continue;
      auto eq = pair.find('=');
      std::string key = decode(pair.substr(0, eq), true);
      std::string value = eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1), true);
      // emplace keeps the first value when a key is repeated; later ones remain visible only in
      // raw_query.
      r.query.emplace(std::move(key), std::move(value));
    }
  }
  for (auto& [k, v] : in.headers) {
    auto [it, fresh] = r.headers.emplace(lower(k), v);
    // Repeated headers are joined into one comma-separated value, in the order in.headers yields
    // them.
    if (!fresh) it->second += ", " + v;
  }
  r.body = in.body;
  return p;
}

}  // namespace

std::string CatalogRequest::path() const {
  std::string out;
  for (auto& s : segments) {
    if (!out.empty()) out += '/';
    out += s;
  }
  return out;
}

// Names are stored in lower case by parse, so a name with capitals finds nothing. An absent header
// and an empty one both return "".
std::string CatalogRequest::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

CatalogReply CatalogReply::json(std::string body, int status) {
  CatalogReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

namespace {

keldra::APIResponseMetadata scriptedMetadata(const std::string& next_token) {
  keldra::APIResponseMetadata m;
  m.pagination_token = next_token;
  m.request_id = "scripted";
  m.username = "alice";
  return m;
}

}  // namespace

CatalogReply CatalogReply::ok(const lib::json::Json& data, const lib::json::Json& ref, const std::string& next_token) {
  return json(keldra::encodeCatalogAnswer(data, ref, scriptedMetadata(next_token)));
}

// The code goes into the body and also becomes the HTTP status.
CatalogReply CatalogReply::error(int code, const std::string& type, const std::string& message) {
  return json(keldra::encodeCatalogRefusal({code, type, message}, scriptedMetadata("")), code);
}

struct FakeCatalog::Impl {
  struct Pending {
    CatalogScript script;
    int used = 0;
  };

  // A script may spell its path decoded, raw below the base, or raw with the base. For
  // "/catalog/v1/a%2Fb" these are "v1/a/b", "v1/a%2Fb" and "catalog/v1/a%2Fb"; leading slashes are
  // ignored.
  bool pathMatches(const std::string& want, const Parsed& p) const {
    std::string w = stripSlash(want);
    return w == p.req.path() || w == p.rel_raw || w == stripSlash(p.req.raw_path);
  }

  // The reply of the first pending script that accepts the request.
  std::optional<CatalogReply> takeScript(const Parsed& p) {
    for (auto& e : scripts) {
      const CatalogScript& s = e.script;
      // A times of zero or less never runs out. A spent script is skipped, so a later one for the
      // same request takes over.
      if (s.times > 0 && e.used >= s.times) continue;
      if (!s.method.empty() && upper(s.method) != p.req.method) continue;
      if (!pathMatches(s.path, p)) continue;
      // An unset query accepts any parameters, while a set one must equal the whole decoded map;
      // an empty map therefore accepts only requests without parameters.
      if (s.query && *s.query != p.req.query) continue;
      // Runs with mu held, so the predicate must not call FakeCatalog methods that lock it.
      if (s.when && !s.when(p.req)) continue;
      ++e.used;
      return s.reply;
    }
    return std::nullopt;
  }

  void serve(const httplib::Request& in, httplib::Response& out) {
    Parsed p = parse(in);
    std::optional<CatalogReply> reply;
    Handler pass_to;
    {
      // Matching and recording share one lock, so concurrent requests cannot both take the last
      // use of a script.
      std::lock_guard lock(mu);
      reply = takeScript(p);
      if (!reply && handler && (p.req.base == "catalog" || p.req.base == "iceberg")) pass_to = handler;
      p.req.unexpected = !reply && !pass_to;
      p.req.received = std::chrono::steady_clock::now();
      records.push_back(p.req);
    }
    cv.notify_all();

    // Called on a copy and without the lock, so the handler may use the fake itself and slow
    // handlers do not block other requests.
    if (pass_to) reply = pass_to(p.req);
    if (!reply) {
      out.status = 599;
      out.set_content("fake catalog: no script for " + p.req.method + " " + p.req.raw_path, "text/plain");
      return;
    }

    if (reply->before) reply->before();
    if (reply->delay > 0ms) {
      std::unique_lock lock(mu);
      // Waiting on the condition variable instead of sleeping lets stop() cut a long delay short.
      cv.wait_for(lock, reply->delay, [&] { return stopping; });
    }
    out.status = reply->status;
    std::string content_type = "application/json";
    for (auto& [k, v] : reply->headers) {
      if (lower(k) == "content-type") {
        content_type = v;
      } else {
        out.set_header(k, v);
      }
    }
    if (!reply->hang) {
      out.set_content(reply->body, content_type);
      return;
    }
    // A hanging reply ignores the body and sends a space about every 20 ms. The repeated writes
    // are what reveal that the client has gone: the first failed one counts as a disconnect. The
    // lock is released before writing, so a blocked write does not hold up other requests.
    out.set_chunked_content_provider(content_type, [this](size_t, httplib::DataSink& sink) {
      {
        std::unique_lock lock(mu);
        if (cv.wait_for(lock, 20ms, [&] { return stopping; })) {
          sink.done();
          return true;
        }
      }
      if (sink.write(" ", 1)) return true;
      {
        std::lock_guard lock(mu);
        ++disconnects;
      }
      cv.notify_all();
      return false;
    });
  }

  httplib::Server svr;
  std::thread thread;
  int port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  Handler handler;
  std::vector<Pending> scripts;
  std::vector<CatalogRequest> records;
  size_t disconnects = 0;
};

FakeCatalog::FakeCatalog() : impl_(std::make_unique<Impl>()) {
  auto& svr = impl_->svr;
  // An open connection occupies a worker, including while its reply is delayed or hanging, so the
  // pool bounds how many can be served at once.
  svr.new_task_queue = [] { return new httplib::ThreadPool(32); };
  svr.set_tcp_nodelay(true);
  svr.set_keep_alive_max_count(100000);
  // Short, so that stop() is not held up long by an idle client connection.
  svr.set_keep_alive_timeout(1);
  svr.set_payload_max_length(64 << 20);
  auto handler = [this](const httplib::Request& in, httplib::Response& out) { impl_->serve(in, out); };
  // A dot would not match a line break, which a decoded path can contain.
  const char* any = R"([\s\S]*)";
  svr.Get(any, handler);
  svr.Post(any, handler);
  svr.Put(any, handler);
  svr.Patch(any, handler);
  svr.Delete(any, handler);
  svr.Options(any, handler);
  // Binding before the thread starts means the port is already known when the constructor returns.
  impl_->port = svr.bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([this] { impl_->svr.listen_after_bind(); });
  // stop() does nothing until the accept loop runs.
  while (impl_->port > 0 && !svr.is_running()) std::this_thread::sleep_for(1ms);
}

FakeCatalog::~FakeCatalog() { stop(); }

// The flag is set and announced first so that delayed and hanging replies finish; otherwise the
// join would wait for them. The joinable check lets the destructor call this again after an
// explicit stop.
void FakeCatalog::stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->svr.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int FakeCatalog::port() const { return impl_->port; }
std::string FakeCatalog::baseURL() const { return "http://127.0.0.1:" + std::to_string(impl_->port) + "/catalog"; }
std::string FakeCatalog::icebergURL() const { return "http://127.0.0.1:" + std::to_string(impl_->port) + "/iceberg"; }

void FakeCatalog::expect(CatalogScript script) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.push_back(Impl::Pending{std::move(script), 0});
}

void FakeCatalog::expect(std::string method, std::string path, CatalogReply reply) {
  CatalogScript s;
  s.method = std::move(method);
  s.path = std::move(path);
  s.reply = std::move(reply);
  expect(std::move(s));
}

void FakeCatalog::expect(std::string method, std::string path, std::map<std::string, std::string> query,
                         CatalogReply reply) {
  CatalogScript s;
  s.method = std::move(method);
  s.path = std::move(path);
  s.query = std::move(query);
  s.reply = std::move(reply);
  expect(std::move(s));
}

void FakeCatalog::setHandler(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

std::vector<CatalogRequest> FakeCatalog::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->records;
}

std::vector<CatalogRequest> FakeCatalog::unexpectedRequests() const {
  std::lock_guard lock(impl_->mu);
  std::vector<CatalogRequest> out;
  std::copy_if(impl_->records.begin(), impl_->records.end(), std::back_inserter(out),
               [](auto& r) { return r.unexpected; });
  return out;
}

std::vector<std::string> FakeCatalog::unusedScripts() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (auto& e : impl_->scripts) {
    const auto& s = e.script;
    // Scripts without a limit are never reported. One with times 3 used once, for "get" on "/v1/x"
    // with a=1, gives "GET v1/x?a=1 (2 of 3 left)".
    if (s.times <= 0 || e.used >= s.times) continue;
    std::string line = (s.method.empty() ? "*" : upper(s.method)) + " " + stripSlash(s.path);
    if (s.query) {
      std::string q;
      for (auto& [k, v] : *s.query) q += (q.empty() ? "?" : "&") + k + "=" + v;
      line += q;
    }
    line += " (" + std::to_string(s.times - e.used) + " of " + std::to_string(s.times) + " left)";
    out.push_back(std::move(line));
  }
  return out;
}

// Empty when no recorded request was unexpected and no limited script has uses left. Both helpers
// take the lock themselves, so it must not be held here.
std::string FakeCatalog::check() const {
  std::string out;
  for (auto& r : unexpectedRequests()) {
    out += "unexpected request: " + r.method + " " + r.raw_path + (r.raw_query.empty() ? "" : "?" + r.raw_query) + "\n";
  }
  for (auto& s : unusedScripts()) out += "unused script: " + s + "\n";
  return out;
}

// Also forgets unexpected requests, so check() no longer reports them, and waitForRequests counts
// from zero again. Script use counts stay.
void FakeCatalog::clearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->records.clear();
}

// Requests are recorded before they are answered, so true means n have arrived, not that their
// replies were sent. Returns false on timeout.
bool FakeCatalog::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->records.size() >= n; });
}

size_t FakeCatalog::disconnects() const {
  std::lock_guard lock(impl_->mu);
  return impl_->disconnects;
}

bool FakeCatalog::waitForDisconnects(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->disconnects >= n; });
}

}  // namespace fakes
