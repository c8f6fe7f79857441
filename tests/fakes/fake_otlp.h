// A fake OTLP trace collector for tests: OTLP/HTTP (protobuf and JSON, path
// /v1/traces) and OTLP/gRPC on 127.0.0.1 ephemeral ports, recording each
// received span in a flat, easily compared form. It can also accept requests
// and never answer them, to test that exporters give up. Tests only; it never
// listens beyond the loopback interface.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fakes {

struct OtlpSpan {
  std::string protocol;  // "grpc", "http/protobuf" or "http/json"
  std::string name;
  std::string trace_id;        // 32 lower-case hex digits
  std::string span_id;         // 16 lower-case hex digits
  std::string parent_span_id;  // "" for a root span
  int kind = 0;                // OTLP SpanKind number
  int status_code = 0;
  std::string statusMessage;
  std::string scope;
  // Values as text: strings as is, "true"/"false", decimal integers, doubles
  // in shortest form.
  std::map<std::string, std::string> attributes;
  std::map<std::string, std::string> resource;
  // The request's headers or gRPC metadata, keys in lower case.
  std::map<std::string, std::string> headers;
};

class FakeOtlp {
 public:
  enum class Mode {
    Normal,
    Hang,  // read each request, then never answer until release() or destruction
  };

  explicit FakeOtlp(Mode mode = Mode::Normal);
  ~FakeOtlp();
  FakeOtlp(const FakeOtlp&) = delete;
  FakeOtlp& operator=(const FakeOtlp&) = delete;

  int httpPort() const;
  int grpcPort() const;
  // "http://127.0.0.1:<port>": the HTTP base (exporters add /v1/traces) and
  // the plaintext gRPC address.
  std::string httpEndpoint() const;
  std::string grpcEndpoint() const;

  std::vector<OtlpSpan> spans() const;
  // Every export request's body as received (the serialised message for
  // gRPC), including ones that failed to decode.
  std::vector<std::string> rawRequests() const;
  // Waits until at least `n` spans arrived or `timeout` passed; returns all
  // spans received so far.
  std::vector<OtlpSpan> waitForSpans(size_t n, std::chrono::milliseconds timeout) const;
  // Export requests seen on either protocol, including unanswered ones and
  // ones that failed to decode.
  size_t requests() const;
  // Waits until at least `n` requests arrived (for Hang mode tests).
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  // Lets hung requests finish (with an error answer).
  void release();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A loopback port that nothing listens on (bound, then closed), so
// connections to it are refused.
int closedPort();

}  // namespace fakes
