// Client interceptors shared by every gRPC connection the program opens: a
// fixed header on every call and stream, and a log line at the start and the
// end of each call. The logging never writes metadata, which carries keys.
#pragma once

#include <grpcpp/support/client_interceptor.h>

#include <memory>
#include <string>

#include "lib/log/log.h"

namespace lib::rpc {

using InterceptorFactory = grpc::experimental::ClientInterceptorFactoryInterface;

// Appends `key: value` to the outgoing metadata of every call.
std::unique_ptr<InterceptorFactory> headerInterceptor(std::string key, std::string value);

// Writes "started call" when a call or stream starts and "finished call"
// when it ends, with the service, method, call kind, start time, deadline,
// status code and duration: successful calls at debug level, failed ones at
// the level their status code calls for.
std::unique_ptr<InterceptorFactory> callLogInterceptor();

// The level a call that ended with `code` is logged at.
log::Level callLogLevel(grpc::StatusCode code);

}  // namespace lib::rpc
