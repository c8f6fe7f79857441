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

#include "cli/config.h"
#include "kldr_proto/commander/service/v2/service.grpc.pb.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/trace/trace.h"

namespace keldra {

namespace pb = kldr_proto::commander::service::v2;

inline constexpr const char* kCommanderService = "kldr_proto.commander.service.v2.V2CommanderService";
inline constexpr int kMaxSendMessage = 1073741824;
inline constexpr int kMaxReceiveMessage = 12582912;

// The error of a failed call: "rpc error: code = <Code> desc = <message>",
// kind "GRPCStatus", code = the status code, detail = the status message.
lib::Error grpc_error(const grpc::Status& status, const lib::Context& ctx);
// Go's name of a status code ("InvalidArgument", "NotFound", ...).
std::string grpc_code_name(grpc::StatusCode code);

// Everything one call needs: the gRPC client context bound to the request
// context (deadline, cancellation, metadata) and the call's client span.
class CallScope {
 public:
  CallScope(const lib::Context& ctx, std::string_view method);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  grpc::ClientContext* get() { return &cc_; }
  // Records the outcome on the span and turns it into an Error.
  lib::Error finish(const grpc::Status& status);

 private:
  lib::Context ctx_;
  grpc::ClientContext cc_;
  std::shared_ptr<lib::trace::Span> span_;
  lib::Context::Registration cancel_;
};

// A SubscribeLogs stream: one request sent, then responses until the stream
// ends, fails or the context ends.
class LogStream {
 public:
  LogStream(const lib::Context& ctx, pb::V2CommanderService::Stub& stub, const pb::SubscribeLogsRequest& req);
  // The next response; false once the stream is over (see finish()).
  bool next(pb::SubscribeLogsResponse* out) { return reader_->Read(out); }
  // The stream's outcome, once next() returned false.
  lib::Error finish();

 private:
  CallScope scope_;
  std::unique_ptr<grpc::ClientReader<pb::SubscribeLogsResponse>> reader_;
};

class CommanderConn {
 public:
  CommanderConn(std::shared_ptr<grpc::Channel> channel)
      : channel_(std::move(channel)), stub_(pb::V2CommanderService::NewStub(channel_)) {}
  pb::V2CommanderService::Stub& stub() { return *stub_; }
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

  template <class Req, class Resp>
  lib::Result<Resp> unary(const lib::Context& ctx, std::string_view method,
                          grpc::Status (pb::V2CommanderService::Stub::*fn)(grpc::ClientContext*, const Req&, Resp*),
                          const Req& req) {
    CallScope scope(ctx, method);
    Resp resp;
    grpc::Status st = (stub_.get()->*fn)(scope.get(), req, &resp);
    if (lib::Error e = scope.finish(st)) return lib::fail(e);
    return resp;
  }

  lib::Result<pb::GetJobsResponse> GetJobs(const lib::Context& ctx, const pb::GetJobsRequest& req) {
    return unary(ctx, "GetJobs", &pb::V2CommanderService::Stub::GetJobs, req);
  }
  lib::Result<pb::GetLogsResponse> GetLogs(const lib::Context& ctx, const pb::GetLogsRequest& req) {
    return unary(ctx, "GetLogs", &pb::V2CommanderService::Stub::GetLogs, req);
  }
  lib::Result<pb::CancelJobResponse> CancelJob(const lib::Context& ctx, const pb::CancelJobRequest& req) {
    return unary(ctx, "CancelJob", &pb::V2CommanderService::Stub::CancelJob, req);
  }
  std::unique_ptr<LogStream> SubscribeLogs(const lib::Context& ctx, const pb::SubscribeLogsRequest& req) {
    return std::make_unique<LogStream>(ctx, *stub_, req);
  }
  lib::Result<pb::GetKeldraInfoResponse> GetKeldraInfo(const lib::Context& ctx, const pb::GetKeldraInfoRequest& req) {
    return unary(ctx, "GetKeldraInfo", &pb::V2CommanderService::Stub::GetKeldraInfo, req);
  }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pb::V2CommanderService::Stub> stub_;
};

// Opens the connection for the profile, blocking until it is ready (at most 5
// seconds, and never past the end of `ctx`).
lib::Result<std::unique_ptr<CommanderConn>> dialCommander(const lib::Context& ctx, const ConfigProfile& profile);

}  // namespace keldra
