/*
 * Runs an HTTP server and a gRPC server on loopback that take OTLP trace exports and flatten both
 * kinds into the same span records. An export passes through admit, which counts it and may hold
 * it, then has its body kept, and is then decoded and recorded. Server threads and the test's
 * thread share the lists and counters in Impl under one mutex. New requests, new spans and a
 * release are announced on one condition variable, which held handlers and the wait methods sleep
 * on. Held handlers must be released before the servers stop, because stopping waits for them.
 */
#include "tests/fakes/fake_otlp.h"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace fakes {

namespace {

namespace collector = opentelemetry::proto::collector::trace::v1;
namespace common = opentelemetry::proto::common::v1;

// Writes two digits per byte, so byte 0x0a gives "0a". An empty id gives "", which is how a span
// without a parent comes out.
std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a negative char shifted right would index before the digit table.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

std::string lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, hence the cast for bytes above
  // 0x7f.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// to_chars without a precision gives the shortest text that reads back to the same double,
// whatever the locale: 0.1 gives "0.1" and 1.0 gives "1". It writes no terminator, so the string
// ends at r.ptr.
std::string doubleText(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

std::string valueText(const common::AnyValue& v) {
  switch (v.value_case()) {
    case common::AnyValue::kStringValue:
      return v.string_value();
    case common::AnyValue::kBoolValue:
      return v.bool_value() ? "true" : "false";
    case common::AnyValue::kIntValue:
      return std::to_string(v.int_value());
    case common::AnyValue::kDoubleValue:
      return doubleText(v.double_value());
    default:
      // Arrays, maps and bytes end here as protobuf debug text. jsonValueText falls back to a JSON
      // dump instead, so such values do not compare equal across protocols.
      return v.ShortDebugString();
  }
}

template <class Repeated>
std::map<std::string, std::string> attrsOf(const Repeated& kvs) {
  std::map<std::string, std::string> out;
  // A repeated key keeps its last value.
  for (const auto& kv : kvs) out[kv.key()] = valueText(kv.value());
  return out;
}

std::vector<OtlpSpan> decodeProto(const collector::ExportTraceServiceRequest& req, const std::string& protocol,
                                  const std::map<std::string, std::string>& headers) {
  std::vector<OtlpSpan> out;
  for (const auto& rs : req.resource_spans()) {
    // Decoded once per resource group, then copied into each of its spans so that a record stands
    // on its own.
    auto resource = attrsOf(rs.resource().attributes());
    for (const auto& ss : rs.scope_spans()) {
      for (const auto& s : ss.spans()) {
        OtlpSpan o;
        o.protocol = protocol;
        o.name = s.name();
        o.trace_id = hex(s.trace_id());
        o.span_id = hex(s.span_id());
        o.parent_span_id = hex(s.parent_span_id());
        o.kind = s.kind();
        o.status_code = s.status().code();
        o.statusMessage = s.status().message();
        o.scope = ss.scope().name();
        o.attributes = attrsOf(s.attributes());
        o.resource = resource;
        o.headers = headers;
        out.push_back(std::move(o));
      }
    }
  }
  return out;
}

// OTLP/JSON: 64-bit integers may come as strings or numbers.
std::string jsonValueText(const nlohmann::json& v) {
  if (v.contains("stringValue")) return v["stringValue"].get<std::string>();
  if (v.contains("boolValue")) return v["boolValue"].get<bool>() ? "true" : "false";
  if (v.contains("intValue")) {
    const auto& i = v["intValue"];
    // Both 42 and "42" come out as "42", matching valueText. A value of another type makes get
    // throw, which handleHTTP answers with 400.
    return i.is_string() ? i.get<std::string>() : std::to_string(i.get<int64_t>());
  }
  if (v.contains("doubleValue")) {
    const auto& d = v["doubleValue"];
    return d.is_string() ? d.get<std::string>() : doubleText(d.get<double>());
  }
  return v.dump();
}

std::map<std::string, std::string> jsonAttrs(const nlohmann::json& obj) {
  std::map<std::string, std::string> out;
  if (!obj.contains("attributes")) return out;
  // An entry without "key" or "value" makes at() throw, which rejects the whole export rather than
  // dropping one attribute.
  for (const auto& kv : obj["attributes"]) out[kv.at("key").get<std::string>()] = jsonValueText(kv.at("value"));
  return out;
}

// Missing fields take the same defaults that protobuf would give (empty text, 0), while fields of
// the wrong type throw. The list is returned only when everything decoded, so a bad span late in
// the request leaves none of the earlier ones recorded.
std::vector<OtlpSpan> decodeJSON(const nlohmann::json& root, const std::map<std::string, std::string>& headers) {
  std::vector<OtlpSpan> out;
  for (const auto& rs : root.value("resourceSpans", nlohmann::json::array())) {
    auto resource = rs.contains("resource") ? jsonAttrs(rs["resource"]) : std::map<std::string, std::string>{};
    for (const auto& ss : rs.value("scopeSpans", nlohmann::json::array())) {
      std::string scope = ss.contains("scope") ? ss["scope"].value("name", "") : "";
      for (const auto& s : ss.value("spans", nlohmann::json::array())) {
        OtlpSpan o;
        o.protocol = "http/json";
        o.name = s.value("name", "");
        // OTLP/JSON carries ids as hex text already, so they only need their case evened out to
        // match what hex() gives for protobuf.
        o.trace_id = lower(s.value("traceId", ""));
        o.span_id = lower(s.value("spanId", ""));
        o.parent_span_id = lower(s.value("parentSpanId", ""));
        o.kind = s.value("kind", 0);
        if (s.contains("status")) {
          o.status_code = s["status"].value("code", 0);
          o.statusMessage = s["status"].value("message", "");
        }
        o.scope = scope;
        o.attributes = jsonAttrs(s);
        o.resource = resource;
        o.headers = headers;
        out.push_back(std::move(o));
      }
    }
  }
  return out;
}

}  // namespace

// Is itself the gRPC service, so the server holds a plain pointer to it and it must stay at one
// address while either server runs.
struct FakeOtlp::Impl : collector::TraceService::Service {
  // Set before either server starts and not changed afterwards.
  Mode mode;
  // Guards spans, bodies, requests and released.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<OtlpSpan> spans;
  // Filled before decoding, so undecodable HTTP bodies are here too. Hang mode adds nothing, as
  // its handlers return before keepBody.
  std::vector<std::string> bodies;
  size_t requests = 0;
  // Never goes back to false, so Hang requests that arrive after a release get their error answer
  // at once.
  bool released = false;

  httplib::Server http;
  std::thread http_thread;
  int httpPort = 0;
  std::unique_ptr<grpc::Server> grpc_server;
  int grpcPort = 0;

  // Counts the request; in Hang mode blocks until released (or `give_up`
  // says the caller is gone) and returns false.
  template <class GiveUp>
  bool admit(GiveUp give_up) {
    std::unique_lock lock(mu);
    // Counted and announced before any blocking, so waitForRequests can see a request that is
    // still hanging.
    ++requests;
    cv.notify_all();
    // The wait below gives up the lock while asleep. It wakes every 50 ms because a cancelled call
    // does not notify cv, so give_up has to be polled.
    if (mode != Mode::Hang) return true;
    while (!released && !give_up()) cv.wait_for(lock, std::chrono::milliseconds(50));
    return false;
  }

  // Needs no notify, since no wait condition looks at bodies. Handlers call it before record, so a
  // test woken by new spans also finds their body.
  void keepBody(std::string body) {
    std::lock_guard lock(mu);
    bodies.push_back(std::move(body));
  }

  // Adds all spans of an export under one lock, so a waiter never sees half of it.
  void record(std::vector<OtlpSpan> got) {
    std::lock_guard lock(mu);
    for (auto& s : got) spans.push_back(std::move(s));
    cv.notify_all();
  }

  grpc::Status Export(grpc::ServerContext* ctx, const collector::ExportTraceServiceRequest* req,
                      collector::ExportTraceServiceResponse*) override {
    if (!admit([ctx] { return ctx->IsCancelled(); })) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "hung");
    // gRPC has already parsed the message, so this is a fresh serialisation and not necessarily
    // the exact bytes sent.
    keepBody(req->SerializeAsString());
    std::map<std::string, std::string> headers;
    // Metadata entries are not null-terminated, so the text is built from pointer and size. For a
    // repeated key one value remains, the last one visited.
    for (const auto& [k, v] : ctx->client_metadata())
      headers[lower(std::string(k.data(), k.size()))] = std::string(v.data(), v.size());
    record(decodeProto(*req, "grpc", headers));
    return grpc::Status::OK;
  }

  void handleHTTP(const httplib::Request& req, httplib::Response& res) {
    // No sign of a departed client is checked here, so a hung HTTP request ends only through
    // release().
    if (!admit([] { return false; })) {
      res.status = 503;
      return;
    }
    keepBody(req.body);
    std::map<std::string, std::string> headers;
    for (const auto& [k, v] : req.headers) headers[lower(k)] = v;
    std::string type = req.get_header_value("Content-Type");
    // A prefix match also accepts parameters, as in "application/json; charset=utf-8".
    if (type.starts_with("application/x-protobuf")) {
      collector::ExportTraceServiceRequest msg;
      if (!msg.ParseFromString(req.body)) {
        res.status = 400;
        return;
      }
      record(decodeProto(msg, "http/protobuf", headers));
      res.set_content(collector::ExportTraceServiceResponse().SerializeAsString(), "application/x-protobuf");
    } else if (type.starts_with("application/json")) {
      // Covers malformed JSON as well as the missing keys and wrong types that decodeJSON throws
      // on.
      try {
        record(decodeJSON(nlohmann::json::parse(req.body), headers));
      } catch (const std::exception&) {
        res.status = 400;
        return;
      }
      res.set_content("{}", "application/json");
    } else {
      // Such a request has still been counted and its body kept.
      res.status = 415;
    }
  }
};

// Both ports are known when this returns, because binding happens here and only the HTTP accept
// loop moves to a thread.
FakeOtlp::FakeOtlp(Mode mode) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.mode = mode;
  m.http.Post("/v1/traces", [&m](const httplib::Request& req, httplib::Response& res) { m.handleHTTP(req, res); });
  m.httpPort = m.http.bind_to_any_port("127.0.0.1");
  // The socket is listening once bound, so connections queue until the loop runs.
  m.http_thread = std::thread([&m] { m.http.listen_after_bind(); });

  grpc::ServerBuilder b;
  // Port 0 asks for a free one. grpcPort is written by BuildAndStart, not by this call.
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &m.grpcPort);
  b.RegisterService(&m);
  m.grpc_server = b.BuildAndStart();
}

// Releasing first lets hung handlers return; otherwise joining the HTTP thread would wait on them
// for good.
FakeOtlp::~FakeOtlp() {
  release();
  // Calls still running after one second are cancelled.
  if (impl_->grpc_server) impl_->grpc_server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  impl_->http.stop();
  if (impl_->http_thread.joinable()) impl_->http_thread.join();
}

int FakeOtlp::httpPort() const { return impl_->httpPort; }
int FakeOtlp::grpcPort() const { return impl_->grpcPort; }
std::string FakeOtlp::httpEndpoint() const { return "http://127.0.0.1:" + std::to_string(impl_->httpPort); }
std::string FakeOtlp::grpcEndpoint() const { return "http://127.0.0.1:" + std::to_string(impl_->grpcPort); }

std::vector<OtlpSpan> FakeOtlp::spans() const {
  std::lock_guard lock(impl_->mu);
  return impl_->spans;
}

// Reaching the timeout is not reported, so the caller must check the size, which may be below or
// above `n`.
std::vector<OtlpSpan> FakeOtlp::waitForSpans(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, timeout, [&] { return impl_->spans.size() >= n; });
  return impl_->spans;
}

std::vector<std::string> FakeOtlp::rawRequests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bodies;
}

size_t FakeOtlp::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

bool FakeOtlp::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // False means the timeout passed with fewer than `n` requests.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests >= n; });
}

void FakeOtlp::release() {
  std::lock_guard lock(impl_->mu);
  impl_->released = true;
  impl_->cv.notify_all();
}

// Returns 0 if no port could be obtained.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose, and getsockname then reads the choice back. listen is never
  // called, so the port never accepts.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

}  // namespace fakes
