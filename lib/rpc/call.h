// One gRPC client call or server stream bound to a context and traced: the
// call's deadline, cancellation and metadata come from the context, and each
// call is a client span whose trace context travels in the call's metadata.
// Knows no service; the caller names it.
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/rpc/rpc.h"
#include "lib/trace/trace.h"

namespace lib::rpc {

// Everything one call needs: the gRPC client context bound to `ctx` and the
// call's client span "<service>/<method>".
class CallScope {
 public:
  CallScope(const Context& ctx, std::string_view service, std::string_view method);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  grpc::ClientContext* get() { return &cc_; }
  // The context the call runs on (carrying its span).
  const Context& ctx() const { return ctx_; }
  // Records the outcome on the span and turns it into an Error (once; later
  // calls return the first outcome).
  Error finish(const grpc::Status& status);

 private:
  Context ctx_;
  grpc::ClientContext cc_;
  std::shared_ptr<trace::Span> span_;
  Context::Registration cancel_;
  bool finished_ = false;
  Error outcome_;
};

// A unary call: `fn` is the stub's method.
template <class Stub, class Req, class Resp>
Result<Resp> unary(const Context& ctx, std::string_view service, std::string_view method, Stub& stub,
                   grpc::Status (Stub::*fn)(grpc::ClientContext*, const Req&, Resp*), const Req& req) {
  CallScope scope(ctx, service, method);
  Resp resp;
  grpc::Status st = (stub.*fn)(scope.get(), req, &resp);
  if (Error e = scope.finish(st)) return fail(e);
  return resp;
}

// A server stream: one request, then messages until the stream ends, fails
// or the context ends.
template <class Msg>
class ServerStream {
 public:
  // `start` opens the call on the given client context, e.g.
  // [&](grpc::ClientContext* cc) { return stub.SubscribeLogs(cc, req); }.
  template <class Start>
  ServerStream(const Context& ctx, std::string_view service, std::string_view method, Start start)
      : scope_(ctx, service, method), reader_(start(scope_.get())) {}
  ~ServerStream() {
    if (!done_) {
      // Nobody reads the rest: cancel, so that Finish does not wait for the server.
      scope_.get()->TryCancel();
      (void)scope_.finish(reader_->Finish());
    }
  }
  ServerStream(const ServerStream&) = delete;
  ServerStream& operator=(const ServerStream&) = delete;

  // The next message; nullopt when the stream ended normally, the call's
  // error when it failed (and on every later call).
  Result<std::optional<Msg>> next() {
    if (!done_) {
      Msg m;
      if (reader_->Read(&m)) return std::optional<Msg>(std::move(m));
      error_ = scope_.finish(reader_->Finish());
      done_ = true;
    }
    if (error_) return fail(error_);
    return std::nullopt;
  }
  // Ends the stream early, from any thread; next() then reports a cancelled call.
  void cancel() { scope_.get()->TryCancel(); }

 private:
  CallScope scope_;
  std::unique_ptr<grpc::ClientReaderInterface<Msg>> reader_;
  bool done_ = false;
  Error error_;
};

}  // namespace lib::rpc
