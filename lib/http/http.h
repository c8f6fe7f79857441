// Blocking HTTP client on libcurl with Go net/http's observable behaviour:
// context-bound requests, connection reuse, proxies from the environment, TLS
// verified against the system store, and net/url's form and path escaping.
// It knows nothing of the services it talks to and never retries or logs.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace lib::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // No body: nothing is sent and no Content-Length is written, except for
  // POST, PUT and PATCH, which (like Go) announce an empty body with
  // "Content-Length: 0". Any method may carry a body, DELETE included.
  std::optional<std::string> body;
  // The most a response may hold, counted after decompression; a larger
  // one fails the request rather than the process.
  size_t max_body = size_t{256} << 20;
};

struct Response {
  long status = 0;
  // As received from the final response (redirects and 100-continue
  // answers are dropped), names in the server's spelling.
  Headers headers;
  // Decoded: a gzip-encoded answer arrives here already inflated.
  std::string body;
};

// The first value of the header `name` (case-insensitive), if any.
std::optional<std::string> headerValue(const Headers& headers, std::string_view name);

// Sends `req` and waits for the whole answer.
//
// The context bounds the request: its deadline becomes the transfer's time
// limit, and cancelling it from any thread aborts a transfer in flight at
// once. Such an abort fails with Go's text, `Get "<url>": context canceled`
// (or `... context deadline exceeded`), wrapping the context's error so that
// Context::isCanceled / isDeadlineExceeded recognise it. Transport
// failures read `<Method> "<url>": <reason>`, e.g. `Get
// "http://127.0.0.1:1/": dial tcp 127.0.0.1:1: connect: connection refused`.
// Any HTTP status is a response, not an error. Redirects are followed (at
// most 10), as Go's default client does. Only the caller's headers go out,
// plus "Accept-Encoding: gzip" (answers are inflated transparently) unless
// the caller negotiates encodings itself.
//
// Proxies follow Go's rules and are read from the environment on every
// request: HTTP_PROXY / http_proxy for http URLs, HTTPS_PROXY / https_proxy
// for https URLs, NO_PROXY / no_proxy for exceptions; localhost and loopback
// addresses are never proxied.
//
// The request runs through the process transport (see setTransport); by
// default that is curlTransport().
Result<Response> send(const Context& ctx, Request req);

// One exchange: the unit that instrumentation wraps. A RoundTripper may
// change the request (add headers) before passing it on.
using RoundTripper = std::function<Result<Response>(const Context&, Request&)>;

// The libcurl transport. Connections are kept alive and reused across
// requests of the process; safe to call from many threads at once. libcurl's
// global state is initialised on first use, never at start-up.
RoundTripper curlTransport();

// Closes the kept-alive connections that no request is using (Go's
// Transport.CloseIdleConnections).
void closeIdleConnections();

// The transport `send` uses.
RoundTripper transport();
// Replaces the transport `send` uses; an empty function restores curlTransport().
void setTransport(RoundTripper rt);
// Middleware: setTransport(wrap(transport())), so the last wrapper installed
// runs first. Tracing uses this to put a span and trace headers around every
// request.
void wrapTransport(const std::function<RoundTripper(RoundTripper)>& wrap);

// --- net/url encodings ---

// url.QueryEscape: letters, digits and "-_.~" kept, blank as "+", every
// other byte as %XX (upper-case hex).
std::string queryEscape(std::string_view s);
// url.QueryUnescape: "+" is a blank; fails on a malformed escape with
// `invalid URL escape "%zz"`.
Result<std::string> queryUnescape(std::string_view s);
// url.PathEscape: one path segment; letters, digits and "-_.~$&+:=@" kept,
// every other byte (the slash included) as %XX.
std::string pathEscapeSegment(std::string_view s);
// url.PathUnescape.
Result<std::string> pathUnescape(std::string_view s);

// url.Values.Encode of single-valued parameters: sorted by key, "k=v" joined
// by "&".
std::string encodeQuery(const std::map<std::string, std::string>& params);
// url.ParseQuery as URL.Query() uses it: malformed pairs are skipped.
std::map<std::string, std::vector<std::string>> parseQuery(std::string_view raw_query);
// Adds `params` to the URL's query the way Go code does with
// `q := u.Query(); q.Add(k, v)...; u.RawQuery = q.Encode()`: the existing and
// new parameters are re-encoded together, sorted by key ("?x=1" + a=1 gives
// "?a=1&x=1"); a key present in both keeps the old value first. A fragment
// stays at the end; an empty merged query leaves no "?".
std::string addQuery(std::string_view url, const std::map<std::string, std::string>& params);

}  // namespace lib::http
