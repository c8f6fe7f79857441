/*
 * Puts the catalog API behind an HTTP listener that demands an API key. A request passes the key
 * check on a worker thread, then serve hands its raw target to answerRequest, which parses it,
 * refuses bad paths itself and gives the rest to the API. Parsing and answering do not touch the
 * server, so they work without a socket. start binds before it launches the listening thread, and
 * stop ends and joins that thread.
 */
#include "local/catalog/http_server.h"

#include <httplib.h>

#include <cctype>
#include <chrono>
#include <thread>

#include "lib/base/strings.h"
#include "lib/http/http.h"
#include "lib/log/log.h"
#include "local/secrets/api_key.h"

namespace keldra::local {

// Returns false just for a malformed escape, when out may already be partly filled. An unknown
// base returns true with out.base empty, which the caller turns into a 404.
bool parseRequestTarget(std::string_view target, ApiRequest& out) {
  auto qpos = target.find('?');
  std::string_view path = target.substr(0, qpos);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // Splitting comes before decoding, so an escaped slash stays inside its segment: "a%2Fb" gives
  // the one segment "a/b".
  std::vector<std::string> parts;
  if (!path.empty()) parts = lib::split(path, "/");
  if (!parts.empty() && parts.back().empty()) parts.pop_back();
  if (parts.empty() || (parts[0] != "catalog" && parts[0] != "iceberg")) return true;
  out.base = parts[0];
  for (size_t i = 1; i < parts.size(); ++i) {
    auto seg = lib::http::pathUnescape(parts[i]);
    if (!seg) return false;
    out.segments.push_back(std::move(*seg));
  }
  if (qpos != std::string_view::npos) {
    for (auto& [k, v] : lib::http::parseQuery(target.substr(qpos + 1))) {
      if (!v.empty()) out.query.emplace(k, v.front());
    }
  }
  return true;
}

// Refusals made here come before the API, so they have no username and carry a fixed request id.
ApiResponse answerRequest(CatalogApi& api, std::string_view method, std::string_view target, std::string body) {
  ApiRequest req;
  req.method = std::string(method);
  for (auto& ch : req.method) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (!parseRequestTarget(target, req)) {
    return {400, CatalogApi::refusalBody({400, "BAD_REQUEST", "malformed escape in the request path"}, "",
                                         "local-bad-path")};
  }
  if (req.base.empty()) {
    return {404,
            CatalogApi::refusalBody({404, "NOT_FOUND", "keldra-local serves /catalog and /iceberg"}, "", "local-404")};
  }
  req.body = std::move(body);
  return api.handle(req);
}

struct HttpServer::Impl {
  Impl(CatalogApi& a, HttpOptions o) : api(a), opts(std::move(o)) {}

  void send(httplib::Response& res, int status, std::string body) {
    res.status = status;
    res.set_content(std::move(body), "application/json");
  }

  // Runs on up to eight pool threads at once, so the API has to bear concurrent calls.
  void serve(const httplib::Request& in, httplib::Response& res) {
    ApiResponse out = answerRequest(api, in.method, in.target, in.body);
    send(res, out.status, std::move(out.body));
  }

  CatalogApi& api;
  HttpOptions opts;
  httplib::Server svr;
  std::thread thread;
  int port = 0;
  bool stopped = false;
};

HttpServer::HttpServer(CatalogApi& api, HttpOptions options) : impl_(std::make_unique<Impl>(api, std::move(options))) {}

// Joins the listening thread first: its handlers point into Impl, and destroying a joinable
// std::thread ends the process.
HttpServer::~HttpServer() { stop(); }

lib::Error HttpServer::start() {
  auto& svr = impl_->svr;
  Impl* impl = impl_.get();
  svr.new_task_queue = [] { return new httplib::ThreadPool(8); };
  svr.set_tcp_nodelay(true);
  svr.set_keep_alive_timeout(5);
  svr.set_read_timeout(30);
  svr.set_payload_max_length(impl->opts.maxBody);
  svr.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
    if (bearerMatches(req.get_header_value("Authorization"), impl->opts.apiKey)) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    impl->send(res, 401,
               CatalogApi::refusalBody({401, "UNAUTHENTICATED",
                                        "missing or wrong API key: send the key of this keldra-local install as "
                                        "\"Authorization: Bearer <key>\""},
                                       "", "local-unauthenticated"));
    return httplib::Server::HandlerResponse::Handled;
  });
  // Refusals made by the HTTP layer itself (an oversized body) get the
  // catalog's envelope too.
  svr.set_error_handler([impl](const httplib::Request&, httplib::Response& res) {
    // httplib calls this for the API's own error answers as well; those have a body and must stay
    // as they are.
    if (!res.body.empty()) return;
    std::string message = res.status == 413
                              ? "request body too large (at most " + std::to_string(impl->opts.maxBody) + " bytes)"
                              : "request refused (HTTP " + std::to_string(res.status) + ")";
    impl->send(res, res.status,
               CatalogApi::refusalBody({res.status, res.status == 413 ? "REQUEST_TOO_LARGE" : "BAD_REQUEST", message},
                                       "", "local-http"));
  });
  if (impl->opts.verbose) {
    svr.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      // The query is cut off, so filters and page tokens stay out of the log.
      std::string path = req.target.substr(0, req.target.find('?'));
      lib::log::info("HTTP request", {{"method", req.method}, {"path", path}, {"status", res.status}});
    });
  }
  auto handler = [impl](const httplib::Request& in, httplib::Response& out) { impl->serve(in, out); };
  // Unlike ".*", this also matches a line break, so a path with an escaped one still reaches the
  // API.
  const char* any = R"([\s\S]*)";
  svr.Get(any, handler);
  svr.Post(any, handler);
  svr.Put(any, handler);
  svr.Patch(any, handler);
  svr.Delete(any, handler);
  // Port 0 lets the system choose; a failed bind leaves the port at 0 or below, which the check
  // below catches.
  if (impl->opts.port == 0) {
    impl->port = svr.bind_to_any_port(impl->opts.host);
  } else if (svr.bind_to_port(impl->opts.host, impl->opts.port)) {
    impl->port = impl->opts.port;
  }
  if (impl->port <= 0) {
    return lib::Error("cannot listen for HTTP on " + impl->opts.host + ":" + std::to_string(impl->opts.port) +
                      " (is another keldra-local running?)");
  }
  // listen_after_bind blocks until stop, hence a thread of its own. The wait below, about five
  // seconds at most, lets start return with the server running.
  impl->thread = std::thread([impl] { impl->svr.listen_after_bind(); });
  for (int i = 0; i < 5000 && !svr.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!svr.is_running()) return lib::Error("the HTTP server did not start");
  return {};
}

int HttpServer::port() const { return impl_->port; }

// Stopping the server makes listen_after_bind return, so the join can finish. A second call, such
// as the destructor's after an explicit stop, does nothing.
void HttpServer::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->svr.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace keldra::local
