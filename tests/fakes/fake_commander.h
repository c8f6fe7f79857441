// A scriptable in-process commander for tests: a real gRPC server on
// 127.0.0.1 that answers each call from a per-method script, records every call
// with its metadata, and reports calls nobody scripted and scripts nobody used.
// Tests only; it never listens beyond the loopback interface and never decides
// anything a test did not script.
#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kldr_proto/commander/service/v2/runner_events.pb.h"
#include "kldr_proto/commander/service/v2/subscribe_logs.pb.h"

namespace fakes {

// One call as the server saw it.
struct CommanderCall {
  std::string method;  // "GetJobs", "SubscribeLogs", ...
  std::shared_ptr<const google::protobuf::Message> request;
  // The client's metadata, keys in lower case.
  std::multimap<std::string, std::string> metadata;
  std::chrono::system_clock::time_point time;

  // The request as its concrete type (the type's empty instance on mismatch).
  template <class T>
  const T& requestAs() const {
    const T* p = dynamic_cast<const T*>(request.get());
    return p != nullptr ? *p : T::default_instance();
  }
  // The first value of a metadata key ("" when absent).
  std::string header(const std::string& key) const;
};

// A scripted answer to one unary call: a response, or an error status, given
// after an optional delay (cut short when the client gives up).
struct Reply {
  std::shared_ptr<const google::protobuf::Message> response;
  grpc::Status status;
  std::chrono::milliseconds delay{0};

  static Reply ok(const google::protobuf::Message& response, std::chrono::milliseconds delay = {});
  static Reply error(grpc::StatusCode code, std::string message, std::chrono::milliseconds delay = {});
};

// One step of a scripted SubscribeLogs stream. A script that runs out of steps
// ends the stream with OK.
struct StreamStep {
  enum class Kind { Send, Sleep, End, Fail, Hang };
  Kind kind = Kind::End;
  kldr_proto::commander::service::v2::SubscribeLogsResponse message;
  std::chrono::milliseconds duration{0};
  grpc::Status status;

  static StreamStep send(kldr_proto::commander::service::v2::SubscribeLogsResponse message);
  // A response carrying `event` for `job_id`.
  static StreamStep event(const kldr_proto::commander::service::v2::RunnerEvent& event, std::string job_id = "");
  static StreamStep sleep(std::chrono::milliseconds duration);
  static StreamStep end();
  static StreamStep fail(grpc::StatusCode code, std::string message);
  // Sends nothing more until the client cancels or the server stops.
  static StreamStep hang();
};

class FakeCommander {
 public:
  struct Options {
    // Limits of the server's messages; -1 keeps gRPC's defaults (4 MiB
    // received, unlimited sent).
    int max_receive_message_size = -1;
    int max_send_message_size = -1;
    // With both, the server speaks TLS with this certificate and key (PEM).
    std::string tls_cert_pem{};
    std::string tls_key_pem{};
  };

  using Handler = std::function<Reply(const CommanderCall&)>;
  using StreamHandler = std::function<std::vector<StreamStep>(const CommanderCall&)>;

  FakeCommander();
  explicit FakeCommander(Options options);
  ~FakeCommander();
  FakeCommander(const FakeCommander&) = delete;
  FakeCommander& operator=(const FakeCommander&) = delete;

  int port() const;
  // "127.0.0.1:<port>", for a plaintext channel.
  std::string address() const;

  // Queues the answer to the next call of a unary `method` ("GetJobs", ...).
  // Queued answers are used in order, before any default handler.
  void expect(std::string method, Reply reply);
  // Answers calls of `method` once its queue is empty.
  void on(std::string method, Handler handler);
  // Queues the steps of the next SubscribeLogs stream.
  void expectSubscribeLogs(std::vector<StreamStep> steps);
  // Produces the steps of SubscribeLogs streams once the queue is empty.
  void onSubscribeLogs(StreamHandler handler);

  std::vector<CommanderCall> calls() const;
  std::vector<CommanderCall> calls(std::string_view method) const;
  // Calls that found no script (answered UNIMPLEMENTED) and scripts that could
  // not be used (unknown method, wrong response type), one line each.
  std::vector<std::string> unexpectedCalls() const;
  // Queued answers and streams never consumed, e.g. "GetJobs reply #2".
  std::vector<std::string> unusedScripts() const;
  // Both lists above, one line each; "" when the script was followed exactly.
  std::string check() const;

  // Waits until `method` was called at least `n` times; false on timeout.
  bool waitForCalls(std::string_view method, size_t n, std::chrono::milliseconds timeout) const;
  // SubscribeLogs streams that ended because the client cancelled them.
  size_t cancelledStreams() const;
  bool waitForCancelledStreams(size_t n, std::chrono::milliseconds timeout) const;

  // Shuts the server down, ending open streams; idempotent, quick.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakes
