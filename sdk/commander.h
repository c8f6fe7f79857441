// The library's own way to the commander: its address table (with the
// KELDRA_API_ENDPOINT override), its headers (session token or API key, and
// the module version), optional call logging, and one traced connection per
// operation. Internal to the library.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "kldr_proto/commander/service/v2/service.grpc.pb.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/log/log.h"
#include "lib/rpc/call.h"
#include "sdk/client.h"

namespace keldra::sdk {

inline constexpr const char* kCommanderService = "kldr_proto.commander.service.v2.V2CommanderService";
// Largest message sent and received, on both the commander and the Flight connections.
inline constexpr int kMaxMessageSize = 12582912;

struct CommanderAddress {
  std::string target;  // host and port, handed to the dialer unchanged
  bool tls = true;
};

// KELDRA_API_ENDPOINT (trimmed; "http://" plaintext, "https://" or no prefix
// TLS) when set, else the environment's host.
CommanderAddress resolveCommanderAddress(const std::string& environment);

// One connection to the commander.
class CommanderConn {
 public:
  explicit CommanderConn(std::shared_ptr<grpc::Channel> channel)
      : channel_(std::move(channel)),
        stub_(kldr_proto::commander::service::v2::V2CommanderService::NewStub(channel_)) {}

  using Stub = kldr_proto::commander::service::v2::V2CommanderService::Stub;
  Stub& stub() { return *stub_; }
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

  template <class Req, class Resp>
  lib::Result<Resp> call(const lib::Context& ctx, std::string_view method,
                         grpc::Status (Stub::*fn)(grpc::ClientContext*, const Req&, Resp*), const Req& req) {
    return lib::rpc::unary(ctx, kCommanderService, method, *stub_, fn, req);
  }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<Stub> stub_;
};

// Opens a connection with the configuration's headers. Connecting starts at
// once; a connection that does not come up fails on its first call.
lib::Result<std::unique_ptr<CommanderConn>> dialCommander(const lib::Context& ctx, const Config& cfg);

// Starts connecting and, unless the channel is ready, waits for its state to
// change once, at most `limit` and never past the end of `ctx`.
void awaitConnecting(grpc::Channel& channel, const lib::Context& ctx, std::chrono::milliseconds limit);

// Whether a failure of the first message of a stream is the connection's
// (the call never reached a server) rather than the server's answer.
bool neverConnected(const lib::Error& err, grpc::Channel& channel);

// The library's debug lines: written only while KLDR_DEBUG is non-empty.
void debugLine(std::string_view msg, const lib::log::Attrs& attrs = {});
bool debugOn();

}  // namespace keldra::sdk
