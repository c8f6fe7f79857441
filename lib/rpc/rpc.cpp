/*
 * Carries a lib::Context into a gRPC call and the call's status back out. bind() runs before the
 * call and hands over metadata, deadline and cancellation; statusError() runs after it and
 * consults the context again to tell a local ending from one the server reported. codeName()
 * supplies the code's spelling for that error text. systemRoots() stands apart and only reads a
 * certificate file.
 */
#include "lib/rpc/rpc.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include "lib/base/format.h"
#include "lib/base/strconv.h"
#include "lib/base/utf8.h"

namespace lib::rpc {

// These spellings appear in error texts and in the grpc.code log attribute. Note "Canceled" with
// one l, unlike gRPC's constant.
std::string codeName(grpc::StatusCode code) {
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

Error statusError(const grpc::Status& status, const Context& ctx) {
  if (status.ok()) return {};
  grpc::StatusCode code = status.error_code();
  std::string msg = status.error_message();
  // Once the context has ended, its reason decides both code and message: CANCELLED under an
  // expired context becomes DEADLINE_EXCEEDED. Other codes, such as NOT_FOUND, are the server's
  // answer and stay as they are.
  if (ctx.done() && (code == grpc::StatusCode::CANCELLED || code == grpc::StatusCode::DEADLINE_EXCEEDED)) {
    Error cause = ctx.err();
    code = Context::isDeadlineExceeded(cause) ? grpc::StatusCode::DEADLINE_EXCEEDED : grpc::StatusCode::CANCELLED;
    msg = cause.text();
  } else if (code == grpc::StatusCode::DEADLINE_EXCEEDED) {
    // gRPC's timer for the deadline it was given may fire a moment before
    // the context's own: the context's deadline has (all but) passed.
    auto deadline = ctx.deadline();
    // With 40 ms left the context's wording is used; with an hour left the status message is kept.
    // The code is the same either way.
    if (deadline && *deadline <= Context::Clock::now() + std::chrono::milliseconds(100))
      msg = "context deadline exceeded";
  }
  return Error(lib::format("rpc error: code = %s desc = %s", codeName(code), msg))
      .withKind(std::string(kStatusError), static_cast<int>(code), msg);
}

std::string systemRoots() {
  // The first file that opens is returned whole; the two are not merged.
  for (const char* path : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt"}) {
    std::ifstream f(path);
    if (!f) continue;
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  return {};
}

Context::Registration bind(grpc::ClientContext& cc, const Context& ctx) {
  for (const auto& [k, v] : ctx.metadata()) {
    std::string key = k;
    for (char& c : key)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');  // gRPC wants lower-case keys
    cc.AddMetadata(key, v);
  }
  if (auto deadline = ctx.deadline()) {
    // The time left is carried over, not the time point, because the two clocks need not share an
    // epoch. A deadline already past gives a negative remainder and so a call that has expired
    // from the start.
    auto left = *deadline - Context::Clock::now();
    cc.set_deadline(std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  return ctx.onDone([&cc] { cc.TryCancel(); });
}

}  // namespace lib::rpc
