/*
 * Gives gRPC two interceptor factories, each creating a fresh interceptor per call: one inserts a
 * fixed metadata pair, the other logs the call. gRPC runs Intercept() at several stages of a call,
 * and each interceptor picks out its stages by hook point. The logging one takes names and
 * deadline in its constructor, stamps its clocks when the initial metadata is about to go out, and
 * reads them again when the status arrives. That state belongs to a single call, so an instance
 * cannot be shared.
 */
#include "lib/rpc/interceptors.h"

#include <chrono>
#include <ctime>
#include <utility>

#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/rpc/rpc.h"

namespace lib::rpc {

namespace gx = grpc::experimental;
using gx::InterceptionHookPoints;

namespace {

class HeaderInterceptor : public gx::Interceptor {
 public:
  HeaderInterceptor(const std::string& key, const std::string& value) : key_(key), value_(value) {}
  void Intercept(gx::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      // The metadata is a multimap: an entry already stored under this key stays, and both are
      // sent. The key goes out as given, so it must already be in the lower case gRPC requires.
      methods->GetSendInitialMetadata()->insert({key_, value_});
    }
    methods->Proceed();
  }

 private:
  std::string key_, value_;
};

class HeaderInterceptorFactory : public InterceptorFactory {
 public:
  HeaderInterceptorFactory(std::string key, std::string value) : key_(std::move(key)), value_(std::move(value)) {}
  // gRPC takes ownership of the returned interceptor, hence the bare new.
  gx::Interceptor* CreateClientInterceptor(gx::ClientRpcInfo*) override { return new HeaderInterceptor(key_, value_); }

 private:
  std::string key_, value_;
};

// Formats in the machine's local time zone with whole seconds; fractions are dropped.
std::string rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string s = buf;
  // %z writes an offset such as +0530; the colon goes before its last two digits, giving +05:30.
  // The length check keeps size() - 2 from wrapping around on a very short string.
  if (s.size() > 5) s.insert(s.size() - 2, ":");
  return s;
}

class CallLogInterceptor : public gx::Interceptor {
 public:
  explicit CallLogInterceptor(gx::ClientRpcInfo* info) {
    std::string full = info->method() ? info->method() : "";
    // gRPC names a method as "/pkg.Service/Get". The leading slash is removed so that the one left
    // separates the service from the method.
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
    // gRPC reports a call without a deadline as time_point::max(). deadline_ then stays empty and
    // attrs() leaves the attribute out.
    if (deadline != std::chrono::system_clock::time_point::max()) deadline_ = rfc3339(deadline);
  }

  void Intercept(gx::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      // Two clocks: the steady one measures the duration, so that a change of the system time
      // cannot distort it, and the wall clock supplies the printed start time. Both are set before
      // attrs() reads start_wall_.
      start_ = std::chrono::steady_clock::now();
      start_wall_ = std::chrono::system_clock::now();
      log::write(log::Level::Debug, "started call", attrs());
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_STATUS)) {
      grpc::Status* st = methods->GetRecvStatus();
      // Without a status the call counts as UNKNOWN, which callLogLevel() puts at error level; no
      // grpc.error is added then.
      grpc::StatusCode code = st ? st->error_code() : grpc::StatusCode::UNKNOWN;
      log::Attrs a = attrs();
      a.push_back({"grpc.code", codeName(code)});
      if (st && !st->ok()) a.push_back({"grpc.error", st->error_message()});
      auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
      a.push_back({"grpc.time_ms", lib::format("%.3f", took)});
      log::write(callLogLevel(code), "finished call", a);
    }
    // Must be reached on every path: the batch does not continue until Proceed() is called.
    methods->Proceed();
  }

 private:
  // Shared by both log lines, so the start and the end of a call carry the same start time and can
  // be matched.
  log::Attrs attrs() const {
    log::Attrs a = {{"grpc.component", "client"},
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

class CallLogInterceptorFactory : public InterceptorFactory {
 public:
  gx::Interceptor* CreateClientInterceptor(gx::ClientRpcInfo* info) override { return new CallLogInterceptor(info); }
};

}  // namespace

std::unique_ptr<InterceptorFactory> headerInterceptor(std::string key, std::string value) {
  return std::make_unique<HeaderInterceptorFactory>(std::move(key), std::move(value));
}

std::unique_ptr<InterceptorFactory> callLogInterceptor() { return std::make_unique<CallLogInterceptorFactory>(); }

log::Level callLogLevel(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return log::Level::Debug;
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::INVALID_ARGUMENT:
    case grpc::StatusCode::NOT_FOUND:
    case grpc::StatusCode::ALREADY_EXISTS:
    case grpc::StatusCode::UNAUTHENTICATED:
      return log::Level::Info;
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::PERMISSION_DENIED:
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
    case grpc::StatusCode::FAILED_PRECONDITION:
    case grpc::StatusCode::ABORTED:
    case grpc::StatusCode::OUT_OF_RANGE:
    case grpc::StatusCode::UNAVAILABLE:
      return log::Level::Warn;
    // UNKNOWN, UNIMPLEMENTED, INTERNAL and DATA_LOSS land here, as does a number outside the
    // enumeration, such as 20.
    default:
      return log::Level::Error;
  }
}

}  // namespace lib::rpc
