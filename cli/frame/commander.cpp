/*
 * Opens the channel to the commander, wraps the calls and streams made on it, and turns their gRPC
 * statuses into errors. dialCommander picks the endpoint and interceptors from the profile and
 * returns a connection only once the channel is up. CallScope::finish and LogStream::finish both
 * end in grpcError, so unary and streaming failures read alike.
 */
#include "cli/frame/commander.h"

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>
#include <grpcpp/support/client_interceptor.h>

#include <chrono>

#include "cli/frame/endpoints.h"
#include "cli/frame/version.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/log/log.h"
#include "lib/rpc/interceptors.h"
#include "lib/rpc/rpc.h"

namespace keldra {

namespace pb = kldr_proto::commander::service::v2;

namespace gx = grpc::experimental;

lib::Error grpcError(const grpc::Status& status, const lib::Context& ctx) {
  // A reply the library could not parse (invalid UTF-8 in a text field, a
  // broken message) surfaces as this; say what happened.
  if (status.error_message() == "No message returned for unary request") {
    // Only the text is replaced: the status code is kept, so callers that branch on it see no
    // difference.
    return lib::rpc::statusError(grpc::Status(status.error_code(), "the commander's reply could not be decoded"), ctx);
  }
  return lib::rpc::statusError(status, ctx);
}

namespace {

void grpcLogToDebug(gpr_log_func_args* args) {
  // Building a std::string from a null pointer is undefined, hence the fallback to an empty
  // message.
  lib::log::debug("gRPC", {{"message", std::string(args->message ? args->message : "")}});
}

void protobufLogToDebug(google::protobuf::LogLevel, const char*, int, const std::string& message) {
  lib::log::debug("protobuf", {{"message", message}});
}

void dropLibraryLog(gpr_log_func_args*) {}
void dropProtobufLog(google::protobuf::LogLevel, const char*, int, const std::string&) {}

}  // namespace

void routeLibraryLogs(bool debug) {
  gpr_set_log_function(debug ? grpcLogToDebug : dropLibraryLog);
  google::protobuf::SetLogHandler(debug ? protobufLogToDebug : dropProtobufLog);
}

CallScope::CallScope(const lib::Context& ctx, std::string_view method) : scope_(ctx, kCommanderService, method) {}

lib::Error CallScope::finish(const grpc::Status& status) {
  scope_.finish(status);
  return grpcError(status, scope_.ctx());
}

// scope_ is declared before reader_, so the client context exists when the stream opens and
// outlives the reader that uses it.
LogStream::LogStream(const lib::Context& ctx, CommanderStub& stub, const pb::SubscribeLogsRequest& req)
    : scope_(ctx, "SubscribeLogs"), reader_(stub.SubscribeLogs(scope_.get(), req)) {}

lib::Error LogStream::finish() { return scope_.finish(reader_->Finish()); }

// The parameter has been moved from by the time the stub is built, so the stub takes channel_,
// which must stay declared before stub_.
CommanderConn::CommanderConn(std::shared_ptr<grpc::Channel> channel)
    : channel_(std::move(channel)), stub_(pb::V2CommanderService::NewStub(channel_)) {}

lib::Result<std::unique_ptr<CommanderConn>> dialCommander(const lib::Context& ctx, const ConfigProfile& profile,
                                                          bool log_calls) {
  auto ep = makeAPIUri(profile.KeldraEnv);
  if (!ep) return lib::fail(ep.error());

  std::vector<std::unique_ptr<gx::ClientInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(lib::rpc::headerInterceptor("x-keldra-pypi-version", kBuiltinVersion));
  if (log_calls) interceptors.push_back(lib::rpc::callLogInterceptor());
  // An empty key adds no header at all, rather than a bare "Bearer " with nothing after it.
  if (!profile.APIKey.empty())
    interceptors.push_back(lib::rpc::headerInterceptor("authorization", "Bearer " + profile.APIKey));

  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (ep->tls) {
    grpc::SslCredentialsOptions opts;
    opts.pem_root_certs = lib::rpc::systemRoots();
    creds = grpc::SslCredentials(opts);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  grpc::ChannelArguments args;
  // The limits are 1 GiB for sending (1024^3 bytes) and 12 MiB for receiving (12 * 1024^2 bytes).
  args.SetMaxSendMessageSize(kMaxSendMessage);
  args.SetMaxReceiveMessageSize(kMaxReceiveMessage);

  auto channel = gx::CreateCustomChannelWithInterceptors(ep->host_port, creds, args, std::move(interceptors));

  // Block until the connection is ready, for at most 5 seconds and never past
  // the caller's context (Ctrl-C while connecting ends the wait).
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool ready = false;
  // WaitForConnected knows nothing of ctx, so the wait is cut into slices of at most 100 ms and a
  // cancellation is noticed about one slice later. A context that is already done skips the loop
  // and fails.
  while (!ctx.done() && std::chrono::steady_clock::now() < limit) {
    auto step = std::min(limit, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    // WaitForConnected takes a wall-clock deadline, so the time left in the slice is added to the
    // system clock; the overall limit stays on the steady clock.
    auto wall = std::chrono::system_clock::now() + (step - std::chrono::steady_clock::now());
    if (channel->WaitForConnected(wall)) {
      ready = true;
      break;
    }
  }
  if (!ready) {
    return lib::fail(
        lib::Error("Could not connect to Keldra. Check your internet connection or contact the support team."));
  }
  return std::make_unique<CommanderConn>(channel);
}

}  // namespace keldra
