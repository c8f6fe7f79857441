// The commander connection: one gRPC channel per invocation with the API key,
// the client version, optional call logging and a client span on every call
// and stream. Calls take the request context: its deadline bounds them, its
// cancellation (from any thread) ends them, and its feature-flag metadata goes
// with them.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>
#include <string_view>

#include "cli/frame/config.h"
#include "kldr_proto/commander/service/v2/service.grpc.pb.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/rpc/call.h"

namespace keldra {

inline constexpr const char* kCommanderService = "kldr_proto.commander.service.v2.V2CommanderService";
inline constexpr int kMaxSendMessage = 1073741824;
inline constexpr int kMaxReceiveMessage = 12582912;

// The error of a failed call: "rpc error: code = <Code> desc = <message>",
// kind "GRPCStatus", code = the status code, detail = the status message.
lib::Error grpcError(const grpc::Status& status, const lib::Context& ctx);
// The gRPC and protobuf libraries' own log lines become debug lines with
// `debug`, and are dropped otherwise (never raw lines on standard error).
void routeLibraryLogs(bool debug);

// Everything one call needs: the gRPC client context bound to the request
// context (deadline, cancellation, metadata) and the call's client span.
class CallScope {
 public:
  CallScope(const lib::Context& ctx, std::string_view method);
  grpc::ClientContext* get() { return scope_.get(); }
  // Records the outcome on the span and turns it into an Error.
  lib::Error finish(const grpc::Status& status);

 private:
  lib::rpc::CallScope scope_;
};

// A SubscribeLogs stream: one request sent, then responses until the stream
// ends, fails or the context ends.
// The commander's generated client interface: the real stub over a channel,
// or a test's stand-in.
using CommanderStub = kldr_proto::commander::service::v2::V2CommanderService::StubInterface;

class LogStream {
 public:
  LogStream(const lib::Context& ctx, CommanderStub& stub,
            const kldr_proto::commander::service::v2::SubscribeLogsRequest& req);
  // The next response; false once the stream is over (see finish()).
  bool next(kldr_proto::commander::service::v2::SubscribeLogsResponse* out) { return reader_->Read(out); }
  // The stream's outcome, once next() returned false.
  lib::Error finish();
  // Ends the stream early (from any thread); next() then returns false.
  void cancel() { scope_.get()->TryCancel(); }

 private:
  CallScope scope_;
  std::unique_ptr<grpc::ClientReaderInterface<kldr_proto::commander::service::v2::SubscribeLogsResponse>> reader_;
};

// One connection to the commander: the channel (when there is one) and the
// client interface every call goes through.
class CommanderConn {
 public:
  explicit CommanderConn(std::shared_ptr<grpc::Channel> channel);
  CommanderConn(std::shared_ptr<grpc::Channel> channel, std::unique_ptr<CommanderStub> stub)
      : channel_(std::move(channel)), stub_(std::move(stub)) {}

  CommanderStub& stub() { return *stub_; }
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

  template <class Req, class Resp>
  lib::Result<Resp> unary(const lib::Context& ctx, std::string_view method,
                          grpc::Status (CommanderStub::*fn)(grpc::ClientContext*, const Req&, Resp*), const Req& req) {
    CallScope scope(ctx, method);
    Resp resp;
    grpc::Status st = (stub_.get()->*fn)(scope.get(), req, &resp);
    if (lib::Error e = scope.finish(st)) return lib::fail(e);
    return resp;
  }

  lib::Result<kldr_proto::commander::service::v2::GetJobsResponse> GetJobs(
      const lib::Context& ctx, const kldr_proto::commander::service::v2::GetJobsRequest& req) {
    return unary(ctx, "GetJobs", &CommanderStub::GetJobs, req);
  }
  lib::Result<kldr_proto::commander::service::v2::GetLogsResponse> GetLogs(
      const lib::Context& ctx, const kldr_proto::commander::service::v2::GetLogsRequest& req) {
    return unary(ctx, "GetLogs", &CommanderStub::GetLogs, req);
  }
  lib::Result<kldr_proto::commander::service::v2::CancelJobResponse> CancelJob(
      const lib::Context& ctx, const kldr_proto::commander::service::v2::CancelJobRequest& req) {
    return unary(ctx, "CancelJob", &CommanderStub::CancelJob, req);
  }
  std::unique_ptr<LogStream> SubscribeLogs(const lib::Context& ctx,
                                           const kldr_proto::commander::service::v2::SubscribeLogsRequest& req) {
    return std::make_unique<LogStream>(ctx, *stub_, req);
  }
  lib::Result<kldr_proto::commander::service::v2::CodeSnapshotRunResponse> CodeSnapshotRun(
      const lib::Context& ctx, const kldr_proto::commander::service::v2::CodeSnapshotRunRequest& req) {
    return unary(ctx, "CodeSnapshotRun", &CommanderStub::CodeSnapshotRun, req);
  }
  lib::Result<kldr_proto::commander::service::v2::CodeSnapshotReRunResponse> CodeSnapshotReRun(
      const lib::Context& ctx, const kldr_proto::commander::service::v2::CodeSnapshotReRunRequest& req) {
    return unary(ctx, "CodeSnapshotReRun", &CommanderStub::CodeSnapshotReRun, req);
  }
  lib::Result<kldr_proto::commander::service::v2::GetKeldraInfoResponse> GetKeldraInfo(
      const lib::Context& ctx, const kldr_proto::commander::service::v2::GetKeldraInfoRequest& req) {
    return unary(ctx, "GetKeldraInfo", &CommanderStub::GetKeldraInfo, req);
  }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<CommanderStub> stub_;
};

// Opens the connection for the profile, blocking until it is ready (at most 5
// seconds, and never past the end of `ctx`).
// `log_calls` logs every call (never its metadata).
lib::Result<std::unique_ptr<CommanderConn>> dialCommander(const lib::Context& ctx, const ConfigProfile& profile,
                                                          bool log_calls);

}  // namespace keldra
