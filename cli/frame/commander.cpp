#include "cli/frame/commander.h"

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>
#include <grpcpp/support/client_interceptor.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "cli/frame/endpoints.h"
#include "cli/frame/version.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/log/log.h"
#include "lib/trace/propagation.h"

namespace keldra {

namespace pb = kldr_proto::commander::service::v2;

namespace gx = grpc::experimental;

std::string grpc_code_name(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return lib::format("Code(%d)", static_cast<int>(code));
  }
}

lib::Error grpc_error(const grpc::Status& status, const lib::Context& ctx) {
  if (status.ok()) return {};
  grpc::StatusCode code = status.error_code();
  std::string msg = status.error_message();
  // A call ended by our own context reports the context's reason, as the
  // exit handler and callers recognise it.
  // A reply the library could not parse (invalid UTF-8 in a text field, a
  // broken message) surfaces as this; say what happened.
  if (msg == "No message returned for unary request") {
    msg = "the commander's reply could not be decoded";
  }
  // gRPC may notice the shared deadline before the context's own timer does
  // (its wall-clock copy of the deadline may even fire a little early).
  const bool past_deadline = code == grpc::StatusCode::DEADLINE_EXCEEDED && ctx.deadline() &&
                             lib::Context::Clock::now() + std::chrono::milliseconds(50) >= *ctx.deadline();
  if (past_deadline && !ctx.done()) {
    code = grpc::StatusCode::DEADLINE_EXCEEDED;
    msg = "context deadline exceeded";
  } else if (ctx.done() && (code == grpc::StatusCode::CANCELLED || code == grpc::StatusCode::DEADLINE_EXCEEDED)) {
    lib::Error cause = ctx.err();
    code =
        lib::Context::is_deadline_exceeded(cause) ? grpc::StatusCode::DEADLINE_EXCEEDED : grpc::StatusCode::CANCELLED;
    msg = cause.text();
  }
  return lib::Error(lib::format("rpc error: code = %s desc = %s", grpc_code_name(code), msg))
      .with_kind("GRPCStatus", static_cast<int>(code), msg);
}

namespace {

void grpcLogToDebug(gpr_log_func_args* args) {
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

CallScope::CallScope(const lib::Context& ctx, std::string_view method) {
  auto [span_ctx, span] =
      lib::trace::start_span(ctx, lib::format("%s/%s", kCommanderService, method), lib::trace::SpanKind::Client);
  ctx_ = span_ctx;
  span_ = span;
  span_->set_attribute("rpc.system", "grpc");
  span_->set_attribute("rpc.service", kCommanderService);
  span_->set_attribute("rpc.method", std::string(method));

  lib::Metadata md = ctx.metadata();
  lib::trace::HeaderCarrier carrier(md);
  lib::trace::inject(span_ctx, carrier);
  for (const auto& [k, v] : md) cc_.AddMetadata(lib::toLower(k), v);

  if (auto deadline = ctx.deadline()) {
    auto left = *deadline - lib::Context::Clock::now();
    cc_.set_deadline(std::chrono::system_clock::now() +
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  cancel_ = ctx.on_done([this] { cc_.TryCancel(); });
}

CallScope::~CallScope() {
  cancel_.reset();
  if (span_ && !span_->ended()) span_->end();
}

lib::Error CallScope::finish(const grpc::Status& status) {
  cancel_.reset();
  span_->set_attribute("rpc.grpc.status_code", static_cast<int64_t>(status.error_code()));
  if (!status.ok()) span_->set_status(lib::trace::StatusCode::Error, status.error_message());
  span_->end();
  return grpc_error(status, ctx_);
}

LogStream::LogStream(const lib::Context& ctx, CommanderStub& stub, const pb::SubscribeLogsRequest& req)
    : scope_(ctx, "SubscribeLogs"), reader_(stub.SubscribeLogs(scope_.get(), req)) {}

lib::Error LogStream::finish() { return scope_.finish(reader_->Finish()); }

namespace {

using gx::InterceptionHookPoints;

// Adds fixed metadata to every call and stream.
class HeaderInterceptor : public gx::Interceptor {
 public:
  HeaderInterceptor(std::string key, std::string value) : key_(std::move(key)), value_(std::move(value)) {}
  void Intercept(gx::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      methods->GetSendInitialMetadata()->insert({key_, value_});
    }
    methods->Proceed();
  }

 private:
  std::string key_, value_;
};

class HeaderInterceptorFactory : public gx::ClientInterceptorFactoryInterface {
 public:
  HeaderInterceptorFactory(std::string key, std::string value) : key_(std::move(key)), value_(std::move(value)) {}
  gx::Interceptor* CreateClientInterceptor(gx::ClientRpcInfo*) override { return new HeaderInterceptor(key_, value_); }

 private:
  std::string key_, value_;
};

lib::log::Level level_for(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return lib::log::Level::Debug;
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::INVALID_ARGUMENT:
    case grpc::StatusCode::NOT_FOUND:
    case grpc::StatusCode::ALREADY_EXISTS:
    case grpc::StatusCode::UNAUTHENTICATED:
      return lib::log::Level::Info;
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::PERMISSION_DENIED:
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
    case grpc::StatusCode::FAILED_PRECONDITION:
    case grpc::StatusCode::ABORTED:
    case grpc::StatusCode::OUT_OF_RANGE:
    case grpc::StatusCode::UNAVAILABLE:
      return lib::log::Level::Warn;
    default:
      return lib::log::Level::Error;
  }
}

// Logs the start and the end of each call and stream. Never logs metadata,
// which carries the API key.
class LoggingInterceptor : public gx::Interceptor {
 public:
  explicit LoggingInterceptor(gx::ClientRpcInfo* info) {
    std::string full = info->method() ? info->method() : "";
    if (!full.empty() && full[0] == '/') full = full.substr(1);
    lib::cut(full, "/", &service_, &method_);
    switch (info->type()) {
      case gx::ClientRpcInfo::Type::UNARY:
        kind_ = "unary";
        break;
      case gx::ClientRpcInfo::Type::CLIENT_STREAMING:
        kind_ = "client_stream";
        break;
      case gx::ClientRpcInfo::Type::SERVER_STREAMING:
        kind_ = "server_stream";
        break;
      case gx::ClientRpcInfo::Type::BIDI_STREAMING:
        kind_ = "bidi_stream";
        break;
      default:
        kind_ = "unknown";
        break;
    }
    auto deadline =
        info->client_context() ? info->client_context()->deadline() : std::chrono::system_clock::time_point::max();
    if (deadline != std::chrono::system_clock::time_point::max()) deadline_ = rfc3339(deadline);
  }

  void Intercept(gx::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      start_ = std::chrono::steady_clock::now();
      start_wall_ = std::chrono::system_clock::now();
      lib::log::Attrs attrs = base_attrs();
      lib::log::write(lib::log::Level::Debug, "started call", attrs);
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_STATUS)) {
      grpc::Status* st = methods->GetRecvStatus();
      grpc::StatusCode code = st ? st->error_code() : grpc::StatusCode::UNKNOWN;
      lib::log::Attrs attrs = base_attrs();
      attrs.push_back({"grpc.code", grpc_code_name(code)});
      if (st && !st->ok()) attrs.push_back({"grpc.error", st->error_message()});
      auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
      attrs.push_back({"grpc.time_ms", lib::format("%.3f", took)});
      lib::log::write(level_for(code), "finished call", attrs);
    }
    methods->Proceed();
  }

 private:
  static std::string rfc3339(std::chrono::system_clock::time_point t) {
    auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
    std::time_t tt = std::chrono::system_clock::to_time_t(secs);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
    std::string s = buf;
    if (s.size() > 5) s.insert(s.size() - 2, ":");
    return s;
  }
  lib::log::Attrs base_attrs() const {
    lib::log::Attrs a = {{"grpc.component", "client"},
                         {"grpc.service", service_},
                         {"grpc.method", method_},
                         {"grpc.method_type", kind_},
                         {"grpc.start_time", rfc3339(start_wall_)}};
    if (!deadline_.empty()) a.push_back({"grpc.request.deadline", deadline_});
    return a;
  }

  std::string service_, method_, kind_, deadline_;
  std::chrono::steady_clock::time_point start_{};
  std::chrono::system_clock::time_point start_wall_{};
};

class LoggingInterceptorFactory : public gx::ClientInterceptorFactoryInterface {
 public:
  gx::Interceptor* CreateClientInterceptor(gx::ClientRpcInfo* info) override { return new LoggingInterceptor(info); }
};

std::string system_roots() {
  for (const char* path : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt"}) {
    std::ifstream f(path);
    if (!f) continue;
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  return {};
}

}  // namespace

CommanderConn::CommanderConn(std::shared_ptr<grpc::Channel> channel)
    : channel_(std::move(channel)), stub_(pb::V2CommanderService::NewStub(channel_)) {}

lib::Result<std::unique_ptr<CommanderConn>> dialCommander(const lib::Context& ctx, const ConfigProfile& profile,
                                                          bool log_calls) {
  auto ep = makeAPIUri(profile.KeldraEnv);
  if (!ep) return lib::fail(ep.error());

  std::vector<std::unique_ptr<gx::ClientInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(std::make_unique<HeaderInterceptorFactory>("x-keldra-pypi-version", kBuiltinVersion));
  if (log_calls) {
    interceptors.push_back(std::make_unique<LoggingInterceptorFactory>());
  }
  if (!profile.APIKey.empty()) {
    interceptors.push_back(std::make_unique<HeaderInterceptorFactory>("authorization", "Bearer " + profile.APIKey));
  }

  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (ep->tls) {
    grpc::SslCredentialsOptions opts;
    opts.pem_root_certs = system_roots();
    creds = grpc::SslCredentials(opts);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  grpc::ChannelArguments args;
  args.SetMaxSendMessageSize(kMaxSendMessage);
  args.SetMaxReceiveMessageSize(kMaxReceiveMessage);

  auto channel = gx::CreateCustomChannelWithInterceptors(ep->host_port, creds, args, std::move(interceptors));

  // Block until the connection is ready, for at most 5 seconds and never past
  // the caller's context (Ctrl-C while connecting ends the wait).
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool ready = false;
  while (!ctx.done() && std::chrono::steady_clock::now() < limit) {
    auto step = std::min(limit, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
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
