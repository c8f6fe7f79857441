// gRPC client calls bound to a lib::Context (deadline, cancellation from any
// thread, outgoing metadata), and a failed call's status as an Error in Go's
// "rpc error: code = ... desc = ..." form. Knows no service; never blocks.
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace lib::rpc {

// Kind of the errors made from a call's status; code() is the status code,
// detail() the status message.
inline constexpr std::string_view kStatusError = "GRPCStatus";

// Go's name of a status code ("InvalidArgument", "NotFound", "Code(42)").
std::string codeName(grpc::StatusCode code);

// The error of a finished call, empty for OK. A call that ended because
// `ctx` ended reports the context's reason ("context canceled", "context
// deadline exceeded") with the matching code.
Error statusError(const grpc::Status& status, const Context& ctx);

// The system's trusted roots (PEM) for TLS connections; empty when none are found.
std::string systemRoots();

// Binds `cc` to `ctx` for one call: deadline and metadata now, cancellation
// for as long as the returned registration lives (reset it before `cc` goes).
[[nodiscard]] Context::Registration bind(grpc::ClientContext& cc, const Context& ctx);

}  // namespace lib::rpc
