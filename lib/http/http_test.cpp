/*
 * Exercises the HTTP client end to end against real servers on loopback, then checks the URL
 * escaping helpers on their own. The fixture clears the proxy variables, registers the routes and
 * starts the server; each fixture test calls http::send and compares the status, body, headers or
 * exact error text. Handlers run on httplib's threads, so state they share with a test, such as
 * the slow-route counter, sits behind a mutex. Connections, the installed transport and the
 * environment belong to the whole process, so tests that change them undo it before they end.
 */
#include "lib/http/http.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <thread>

using lib::Context;
using namespace std::chrono_literals;
namespace http = lib::http;

namespace {

// An httplib server on 127.0.0.1 with a free port, stopped on destruction.
class TestServer {
 public:
  // The reuse test needs one connection to outlive several requests, and httplib closes a
  // connection once it has served this many or has idled this many seconds. With Nagle's algorithm
  // off, small answers leave without delay.
  TestServer() {
    svr.set_keep_alive_max_count(1000);
    svr.set_keep_alive_timeout(30);
    svr.set_tcp_nodelay(true);
  }
  // Binding happens before the thread starts, so `port` is already set when a test calls url().
  // The kernel picks the port, which lets several servers run at the same time.
  void start() {
    port = svr.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    thread = std::thread([this] { svr.listen_after_bind(); });
    // stop() is a no-op until the accept loop runs.
    while (!svr.is_running()) std::this_thread::sleep_for(1ms);
  }
  // The order matters: listen_after_bind() returns only after stop(), so joining first would block
  // forever. joinable() covers a server that was never started, where join() would throw.
  ~TestServer() {
    svr.stop();
    if (thread.joinable()) thread.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  httplib::Server svr;
  int port = 0;
  std::thread thread;
};

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  // A null `value` means "unset". The old value is copied before the change because setenv and
  // unsetenv may invalidate the pointer getenv returned. The client reads the environment on every
  // request, so create and destroy instances only while no request is running.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  // Empty when the variable did not exist, which is different from existing with an empty value;
  // the destructor unsets it in the first case and writes the empty text back in the second.
  std::optional<std::string> old_;
};

// Clears every proxy variable so the developer's environment cannot leak in.
struct NoProxyEnv {
  // Both spellings are cleared because the client reads both. ALL_PROXY is included since libcurl
  // honours it by itself. Each member restores its own variable on destruction.
  ScopedEnv a{"HTTP_PROXY", nullptr}, b{"http_proxy", nullptr}, c{"HTTPS_PROXY", nullptr}, d{"https_proxy", nullptr},
      e{"NO_PROXY", nullptr}, f{"no_proxy", nullptr}, g{"ALL_PROXY", nullptr}, h{"all_proxy", nullptr};
};

// gtest builds a new fixture for every test, so each one gets its own server and port, a zero
// arrival count and an unreleased slow route. `no_proxy` is constructed with the fixture, hence
// before any request goes out.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reports what the server received as one "name=value" line per item. A missing header shows
    // as "-", which keeps "no Content-Length" apart from "Content-Length: 0". The closing newline
    // of each line lets tests match a complete value.
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      std::string out = "method=" + req.method + "\n";
      out += "body=" + req.body + "\n";
      out +=
          "content-length=" + (req.has_header("Content-Length") ? req.get_header_value("Content-Length") : "-") + "\n";
      out += "content-type=" + (req.has_header("Content-Type") ? req.get_header_value("Content-Type") : "-") + "\n";
      out += "accept=" + (req.has_header("Accept") ? req.get_header_value("Accept") : "-") + "\n";
      out += "x-test=" + (req.has_header("X-Test") ? req.get_header_value("X-Test") : "-") + "\n";
      out += "query=" + (req.has_param("q") ? req.get_param_value("q") : "-") + "\n";
      res.set_header("X-Reply", "yes");
      res.set_content(out, "application/octet-stream");
    };
    server.svr.Get("/echo", echo);
    server.svr.Post("/echo", echo);
    server.svr.Put("/echo", echo);
    server.svr.Patch("/echo", echo);
    server.svr.Delete("/echo", echo);
    // The path chooses the status: /status/404 answers 404. A 204 answer must not carry content,
    // so it gets no body.
    server.svr.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      if (res.status != 204) res.set_content("status body", "text/plain");
    });
    // 203 is used by no other case, so seeing it proves that the redirect was followed to its
    // target.
    server.svr.Get("/redirect",
                   [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/status/203"); });
    // Answers with the client's source port, which identifies the TCP connection: two requests
    // reporting the same port shared one.
    server.svr.Get("/remote-port", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    // Announces its arrival, then parks until releaseSlow(). The wait gives up `mu`, which lets
    // the test thread see the new count. The 30 s bound ends the handler even if no one releases
    // it, and a request arriving after the release is answered at once.
    auto slow = [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu);
      ++slow_arrivals;
      cv.notify_all();
      cv.wait_for(lock, 30s, [&] { return released; });
      res.set_content("late", "text/plain");
    };
    server.svr.Get("/slow", slow);
    server.svr.Patch("/slow", slow);
    server.start();
  }
  // gtest runs this before it destroys the fixture's members. Releasing first lets a handler still
  // parked in the slow route finish; otherwise stopping the server would have to wait for it.
  void TearDown() override {
    releaseSlow();
    // Lets the server stop at once instead of waiting out idle keep-alives.
    http::closeIdleConnections();
  }

  void releaseSlow() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  // Returns once the server is handling a slow request, so the transfer is known to be in flight.
  // Testing the count rather than waiting for a bare notification means an arrival before this
  // call is not missed.
  void waitForSlowArrival() {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return slow_arrivals > 0; }));
  }

  NoProxyEnv no_proxy;
  TestServer server;
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by `mu`, like `released`, because httplib's threads write it while the test thread
  // reads it.
  int slow_arrivals = 0;
  bool released = false;
};

// Fills the first four members of http::Request by position, so their declaration order matters
// here; `max_body` keeps its default of 256 MiB.
http::Request get(std::string url) { return http::Request{"GET", std::move(url), {}, std::nullopt}; }

TEST_F(HttpTest, MethodsBodiesAndHeadersRoundTrip) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string want_length;  // "-" when no Content-Length may be sent
  };
  // Lengths are byte counts: {"a":1} has 7 and {"b":"c"} has 9. An absent body gives no length for
  // GET and DELETE but "0" for POST, and the lower-case "post" checks that the method is
  // normalised.
  const Case cases[] = {
      {"GET", std::nullopt, "-"},     {"DELETE", std::nullopt, "-"}, {"DELETE", "{}", "2"},
      {"POST", R"({"a":1})", "7"},    {"POST", std::nullopt, "0"},   {"PUT", "x y", "3"},
      {"PATCH", R"({"b":"c"})", "9"}, {"post", "lower", "5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body.value_or("<none>"));
    http::Request req{c.method, server.url("/echo?q=a%20b"), {{"X-Test", "v 1"}}, c.body};
    auto resp = http::send(Context::background(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().text();
    EXPECT_EQ(resp->status, 200);
    // The server must see the method in upper case, so "post" is expected back as "POST".
    std::string method = c.method;
    for (auto& ch : method) ch = static_cast<char>(std::toupper(ch));
    EXPECT_EQ(resp->body, "method=" + method + "\nbody=" + c.body.value_or("") + "\ncontent-length=" + c.want_length +
                              "\ncontent-type=-\naccept=-\nx-test=v 1\nquery=a b\n");
    EXPECT_EQ(http::headerValue(resp->headers, "x-reply"), "yes");
    EXPECT_EQ(http::headerValue(resp->headers, "X-Absent"), std::nullopt);
  }

  // A caller's Content-Type goes out unchanged.
  http::Request req{"POST", server.url("/echo"), {{"Content-Type", "application/json"}}, "{}"};
  auto resp = http::send(Context::background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_NE(resp->body.find("content-type=application/json\n"), std::string::npos) << resp->body;
}

TEST_F(HttpTest, AnyStatusIsAResponseAndRedirectsAreFollowed) {
  // has_value() must hold for 4xx and 5xx too: only a failed exchange is an error, and judging the
  // status is left to the caller.
  for (int status : {200, 201, 204, 400, 404, 500, 503}) {
    SCOPED_TRACE(status);
    auto resp = http::send(Context::background(), get(server.url("/status/" + std::to_string(status))));
    ASSERT_TRUE(resp.has_value()) << resp.error().text();
    EXPECT_EQ(resp->status, status);
    EXPECT_EQ(resp->body, status == 204 ? "" : "status body");
  }
  auto resp = http::send(Context::background(), get(server.url("/redirect")));
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->status, 203);
  EXPECT_EQ(resp->body, "status body");
  // Only the final answer's headers are reported.
  EXPECT_EQ(http::headerValue(resp->headers, "Location"), std::nullopt);
}

TEST_F(HttpTest, LargeAndCompressedBodiesArriveWhole) {
  // 24 MiB, far more than one network read delivers, so the body has to be assembled from many
  // pieces. Since 7919 % 26 is 15, the letters run a, p, e, ... through all 26 before repeating,
  // which exposes lost or reordered pieces that a constant fill would hide.
  std::string big(24 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919 % 26));
  // httplib does not compress this content type, so /big takes the plain path and /text below the
  // inflating one. The handlers capture locals by reference, so requests to them must finish
  // within this test.
  server.svr.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  // httplib compresses text when the client accepts gzip.
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
  server.svr.Get("/text",
                 [&](const httplib::Request&, httplib::Response& res) { res.set_content(text, "text/plain"); });

  auto resp = http::send(Context::background(), get(server.url("/big")));
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->body.size(), big.size());
  // EXPECT_TRUE on the comparison, not EXPECT_EQ, so that a mismatch does not print 24 MiB of
  // text.
  EXPECT_TRUE(resp->body == big);

  resp = http::send(Context::background(), get(server.url("/text")));
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  // Content-Encoding is still reported although the body is already inflated, so a caller must not
  // use that header to decide whether to decompress.
  EXPECT_EQ(http::headerValue(resp->headers, "Content-Encoding"), "gzip");
  EXPECT_TRUE(resp->body == text);
}

TEST_F(HttpTest, ResponsesAreBoundedAfterDecompression) {
  // 8 MiB of text travels as a few kB of gzip: the limit counts what it inflates to.
  const std::string zeros(8 << 20, 'a');
  server.svr.Get("/bomb",
                 [&](const httplib::Request&, httplib::Response& res) { res.set_content(zeros, "text/plain"); });
  server.svr.Get("/huge-header", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Big", std::string(2 << 20, 'h'));
    res.set_content("x", "text/plain");
  });
  // The message names the limit in MiB when it is a whole number of them (1 << 20 gives "1 MiB")
  // and in bytes otherwise (1000). The header case sends a one-byte body, well within `max_body`,
  // so its failure comes from the 2 MiB header alone.
  struct Case {
    std::string path;
    size_t max_body;
    std::string want;
  } cases[] = {
      {"/bomb", size_t{1} << 20, "Get \"" + server.url("/bomb") + "\": response body larger than 1 MiB"},
      {"/bomb", 1000, "Get \"" + server.url("/bomb") + "\": response body larger than 1000 bytes"},
      {"/huge-header", size_t{1} << 20, "Get \"" + server.url("/huge-header") + "\": response headers too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto req = get(server.url(c.path));
    req.max_body = c.max_body;
    auto resp = http::send(Context::background(), req);
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().text(), c.want);
  }
  // The default limit lets a body of that size through.
  auto resp = http::send(Context::background(), get(server.url("/bomb")));
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->body.size(), zeros.size());
}

TEST_F(HttpTest, HeadersWithLineBreaksOrNulAreRefused) {
  // CR and LF would let a value start a header line of its own, as "X-Injected" attempts here. The
  // NUL case passes its length explicitly, because building the string from the literal alone
  // would stop at "a". A blank is allowed in a value but not in a name.
  struct Case {
    std::string name, value, want;
  } cases[] = {
      {"Authorization", "Bearer k\r\nX-Injected: yes", "invalid header field value for \"Authorization\""},
      {"Authorization", "Bearer k\nX-Injected: yes", "invalid header field value for \"Authorization\""},
      {"X-Test", std::string("a\0b", 3), "invalid header field value for \"X-Test\""},
      {"X-Bad\r\nName", "v", "invalid header field name \"X-Bad\\r\\nName\""},
      {"X Space", "v", "invalid header field name \"X Space\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto req = get(server.url("/echo"));
    req.headers.emplace_back(c.name, c.value);
    auto resp = http::send(Context::background(), req);
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().text(), "Get \"" + server.url("/echo") + "\": net/http: " + c.want);
  }
}

TEST_F(HttpTest, CancelFromAnotherThreadAbortsTheTransfer) {
  auto ctx = Context::background().withCancel();
  // The request runs on its own thread because send() blocks until the answer arrives or the
  // context ends.
  auto pending = std::async(std::launch::async, [&] { return http::send(ctx, get(server.url("/slow"))); });
  // Cancelling before the request arrives could hit the check for an already ended context
  // instead, and the abort of a running transfer would go untested.
  waitForSlowArrival();
  ctx.cancel();
  // Hang guard only: the server holds the answer for 30 s.
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto resp = pending.get();
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().text(), "Get \"" + server.url("/slow") + "\": context canceled");
  EXPECT_TRUE(Context::isCanceled(resp.error()));
  EXPECT_FALSE(Context::isDeadlineExceeded(resp.error()));
}

TEST_F(HttpTest, DeadlineEndsTheTransfer) {
  // The route holds its answer for up to 30 s and nothing releases it here, so only the 200 ms
  // deadline can end the transfer. The error writes the method as "Patch", with just the first
  // letter in upper case.
  auto ctx = Context::background().withTimeout(200ms);
  http::Request req{"PATCH", server.url("/slow"), {}, "{}"};
  auto resp = http::send(ctx, req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().text(), "Patch \"" + server.url("/slow") + "\": context deadline exceeded");
  EXPECT_TRUE(Context::isDeadlineExceeded(resp.error()));
}

TEST_F(HttpTest, EndedContextFailsWithoutSending) {
  // One context is cancelled and the other has a deadline already one second in the past, so both
  // have ended before send() is called.
  auto canceled = Context::background().withCancel();
  canceled.cancel();
  auto expired = Context::background().withTimeout(-1s);
  struct Case {
    Context ctx;
    std::string method;
    std::string want;
  };
  const Case cases[] = {
      {canceled, "DELETE", "Delete \"" + server.url("/slow") + "\": context canceled"},
      {expired, "GET", "Get \"" + server.url("/slow") + "\": context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto resp = http::send(c.ctx, http::Request{c.method, server.url("/slow"), {}, std::nullopt});
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().text(), c.want);
    EXPECT_TRUE(Context::isCanceled(resp.error()) || Context::isDeadlineExceeded(resp.error()));
  }
  // The errors alone do not prove that nothing was sent; a zero arrival count shows that no
  // request reached the handler.
  std::lock_guard lock(mu);
  EXPECT_EQ(slow_arrivals, 0);
}

TEST(Http, TransportFailuresNameMethodAndUrl) {
  NoProxyEnv no_proxy;
  // A bound socket that never listens refuses connections and keeps its port.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The zeroed address leaves the port at 0, which asks the kernel for a free one; getsockname()
  // below reads back which it chose.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string port = std::to_string(ntohs(addr.sin_port));
  std::string url = "http://127.0.0.1:" + port + "/x?y=1";

  auto resp = http::send(Context::background(), http::Request{"POST", url, {}, "{}"});
  // Closed only after the request, because closing it earlier would free the port for another
  // process to listen on.
  close(fd);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().text(), "Post \"" + url + "\": dial tcp 127.0.0.1:" + port + ": connect: connection refused");
  EXPECT_FALSE(Context::isCanceled(resp.error()));

  // The scheme is rejected before any connection is tried, hence no "dial tcp" in the expected
  // text and no need for a server.
  resp = http::send(Context::background(), get("ftp://127.0.0.1/x"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().text(), "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
}

TEST_F(HttpTest, ConcurrentRequestsAndConnectionReuse) {
  constexpr int kThreads = 8, kEach = 20;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value since the loop goes on changing it. Each body is unique, for
    // instance "3:7", so an answer delivered to the wrong thread is noticed; the newline in the
    // search keeps "1:1" from matching "1:19".
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string body = std::to_string(t) + ":" + std::to_string(i);
        auto resp = http::send(Context::background(), http::Request{"POST", server.url("/echo"), {}, body});
        if (resp && resp->body.find("body=" + body + "\n") != std::string::npos) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good, kThreads * kEach);

  // Sequential requests ride one kept-alive connection.
  std::set<std::string> ports;
  for (int i = 0; i < 5; ++i) {
    auto resp = http::send(Context::background(), get(server.url("/remote-port")));
    ASSERT_TRUE(resp.has_value()) << resp.error().text();
    ports.insert(resp->body);
  }
  // One distinct source port over five requests means that a single connection carried them all.
  EXPECT_EQ(ports.size(), 1u);
}

TEST_F(HttpTest, ProxyFromEnvironment) {
  // A forward proxy for http:// URLs: it receives the absolute target and
  // answers itself.
  TestServer proxy;
  std::vector<std::string> seen;
  std::mutex seen_mu;
  // Matches every path and records the request target as received. The handler runs on the proxy's
  // threads, hence the mutex.
  proxy.svr.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(seen_mu);
    seen.push_back(req.target);
    res.set_content("via proxy", "text/plain");
  });
  proxy.start();
  std::string proxy_addr = "127.0.0.1:" + std::to_string(proxy.port);

  // Names under .invalid never resolve in public DNS, so "via proxy" can only come from the proxy.
  // The fixture unset both spellings, so each pass tests one of them alone.
  for (const char* var : {"HTTP_PROXY", "http_proxy"}) {
    SCOPED_TRACE(var);
    ScopedEnv env(var, ("http://" + proxy_addr).c_str());
    auto resp = http::send(Context::background(), get("http://catalog.example.invalid/v0/branches?x=1"));
    ASSERT_TRUE(resp.has_value()) << resp.error().text();
    EXPECT_EQ(resp->body, "via proxy");
  }
  {
    // A proxy without a scheme is an http proxy; hosts outside NO_PROXY use
    // it, and loopback addresses never do.
    ScopedEnv env("HTTP_PROXY", proxy_addr.c_str());
    // The list also checks parsing: a blank follows the comma and the leading dot denotes a domain
    // suffix. catalog.example.com matches neither entry and is proxied; the loopback server is
    // reached directly although no entry names it.
    ScopedEnv skip("NO_PROXY", "other.example, .example.invalid");
    auto resp = http::send(Context::background(), get("http://catalog.example.com/a"));
    ASSERT_TRUE(resp.has_value()) << resp.error().text();
    EXPECT_EQ(resp->body, "via proxy");
    resp = http::send(Context::background(), get(server.url("/status/200")));
    ASSERT_TRUE(resp.has_value()) << resp.error().text();
    EXPECT_EQ(resp->body, "status body");
  }
  // `proxy` is destroyed when this test returns, before TearDown runs, so its idle connections
  // must be dropped here or stopping it would wait for them to time out.
  http::closeIdleConnections();
  std::lock_guard lock(seen_mu);
  // Two entries come from the loop and one from the NO_PROXY block. The loopback request is
  // absent, which confirms that it bypassed the proxy. Plain http targets reach a proxy as
  // absolute URLs, query included.
  EXPECT_EQ(seen, (std::vector<std::string>{"http://catalog.example.invalid/v0/branches?x=1",
                                            "http://catalog.example.invalid/v0/branches?x=1",
                                            "http://catalog.example.com/a"}));
}

TEST_F(HttpTest, MiddlewareWrapsEveryRequest) {
  std::vector<std::string> calls;
  // The wrapper receives the current transport as `next` and copies it into the lambda, so it
  // stays callable afterwards. The added request header must precede the call to `next` to be
  // sent; the response header can only be added after it.
  http::wrapTransport([&](http::RoundTripper next) -> http::RoundTripper {
    return [&calls, next](const Context& ctx, http::Request& req) {
      calls.push_back(req.method + " " + req.url);
      req.headers.emplace_back("X-Test", "traced");
      auto resp = next(ctx, req);
      if (resp) resp->headers.emplace_back("X-Span", "1");
      return resp;
    };
  });
  auto resp = http::send(Context::background(), get(server.url("/echo")));
  // Restored before the assertions, since a failing ASSERT returns at once and would leave the
  // process transport holding a reference to the destroyed `calls`.
  http::setTransport({});
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_NE(resp->body.find("x-test=traced\n"), std::string::npos) << resp->body;
  EXPECT_EQ(http::headerValue(resp->headers, "X-Span"), "1");
  EXPECT_EQ(calls, std::vector<std::string>{"GET " + server.url("/echo")});

  // Restored: the next request goes out untouched.
  resp = http::send(Context::background(), get(server.url("/echo")));
  ASSERT_TRUE(resp.has_value());
  EXPECT_NE(resp->body.find("x-test=-\n"), std::string::npos);
  EXPECT_EQ(calls.size(), 1u);
}

TEST(HttpEscape, QueryAndPathEscaping) {
  struct Case {
    std::string in, query, path;
  };
  // The two escapes differ in the blank ("+" against "%20") and in "$&+:=@", which a path segment
  // keeps. Escaping works on bytes: "é" is two bytes in UTF-8 and becomes two escapes. Each row is
  // also decoded back to its input.
  const Case cases[] = {
      {"abcXYZ019-_.~", "abcXYZ019-_.~", "abcXYZ019-_.~"},
      {"a b", "a+b", "a%20b"},
      {"$&+:=@", "%24%26%2B%3A%3D%40", "$&+:=@"},
      {"/;,?%!", "%2F%3B%2C%3F%25%21", "%2F%3B%2C%3F%25%21"},
      {"é", "%C3%A9", "%C3%A9"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(http::queryEscape(c.in), c.query);
    EXPECT_EQ(http::pathEscapeSegment(c.in), c.path);
    EXPECT_EQ(http::queryUnescape(c.query), c.in);
    EXPECT_EQ(http::pathUnescape(c.path), c.in);
  }
  // Only query decoding turns "+" into a blank; in a path it stands for itself. Lower-case hex
  // digits are accepted although the encoder writes upper case.
  EXPECT_EQ(http::queryUnescape("a+b%2b"), "a b+");
  EXPECT_EQ(http::pathUnescape("a+b"), "a+b");
  for (std::string bad : {"%zz", "a%4", "%"}) {
    SCOPED_TRACE(bad);
    auto r = http::queryUnescape(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    // The message quotes from the percent sign onwards, so "a%4" is reported as "%4".
    EXPECT_EQ(r.error().text(), "invalid URL escape \"" + bad.substr(bad.find('%')) + "\"");
  }
}

TEST(HttpEscape, EncodeAndAddQuery) {
  EXPECT_EQ(http::encodeQuery({{"max_records", "500"}, {"filter_by_user", "~"}, {"filter_by_name", "a b&c=d/é"}}),
            "filter_by_name=a+b%26c%3Dd%2F%C3%A9&filter_by_user=~&max_records=500");
  EXPECT_EQ(http::encodeQuery({}), "");

  struct Case {
    std::string url;
    std::map<std::string, std::string> params;
    std::string want;
  };
  // Existing parameters are decoded and encoded again: "z=%41" returns as "z=A", and "k" without a
  // value as "k=". The pair with the broken escape "%zz" disappears. For the duplicate key, a=2
  // from the URL precedes the added a=1.
  const Case cases[] = {
      {"http://h/p?x=1", {{"a", "1"}}, "http://h/p?a=1&x=1"},
      {"http://h/p", {{"b", "2"}, {"a", "x y"}}, "http://h/p?a=x+y&b=2"},
      {"http://h/p", {}, "http://h/p"},
      {"http://h/p?", {}, "http://h/p"},
      {"http://h/p?z=%41&a=2#frag", {{"a", "1"}}, "http://h/p?a=2&a=1&z=A#frag"},
      {"http://h/p?bad=%zz&k", {{"a", "1"}}, "http://h/p?a=1&k="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(http::addQuery(c.url, c.params), c.want);
  }
}

}  // namespace
