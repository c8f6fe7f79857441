/*
 * Runs one traced client call. The constructor opens the span, writes its trace context into a
 * copy of the metadata and binds cc_ to the resulting context; after the RPC, finish() closes the
 * span and converts the status.
 */
#include "lib/rpc/call.h"

#include <chrono>

#include "lib/base/format.h"
#include "lib/trace/propagation.h"

namespace lib::rpc {

CallScope::CallScope(const Context& ctx, std::string_view service, std::string_view method) {
  auto [span_ctx, span] = trace::startSpan(ctx, lib::format("%s/%s", service, method), trace::SpanKind::Client);
  span_ = span;
  span_->setAttribute("rpc.system", "grpc");
  span_->setAttribute("rpc.service", std::string(service));
  span_->setAttribute("rpc.method", std::string(method));

  // The trace context goes with the context's own metadata.
  Metadata md = ctx.metadata();
  trace::HeaderCarrier carrier(md);
  trace::inject(span_ctx, carrier);
  // Kept for the call's lifetime: the cancellation reaches the call through it.
  ctx_ = span_ctx.withMetadata(std::move(md));
  // bind() reads the metadata at once, so the trace headers must already be in ctx_.
  cancel_ = bind(cc_, ctx_);
}

CallScope::~CallScope() {
  // The registered callback refers to cc_, so it is dropped while cc_ still exists.
  cancel_.reset();
  if (span_ && !span_->ended()) span_->end();
}

Error CallScope::finish(const grpc::Status& status) {
  if (finished_) return outcome_;
  finished_ = true;
  cancel_.reset();
  span_->setAttribute("rpc.grpc.status_code", static_cast<int64_t>(status.error_code()));
  if (!status.ok()) span_->set_status(trace::StatusCode::Error, status.error_message());
  span_->end();
  outcome_ = statusError(status, ctx_);
  return outcome_;
}

}  // namespace lib::rpc
