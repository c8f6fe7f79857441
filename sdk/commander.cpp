/*
 * Finds the commander's address and opens a gRPC channel to it. dialCommander takes the target and
 * TLS choice from resolveCommanderAddress, hangs the call log and headers on the channel as
 * interceptors, and gives it up to 30 seconds to start connecting. A channel that is not ready by
 * then is still returned, so callers use neverConnected on a later failure to tell a dead
 * connection from a server's answer.
 */
#include "sdk/commander.h"

#include <chrono>
#include <cstdlib>
#include <vector>

#include "keldra/deployment.h"
#include "lib/base/strings.h"
#include "lib/rpc/interceptors.h"

namespace keldra::sdk {

namespace gx = grpc::experimental;

CommanderAddress resolveCommanderAddress(const std::string& environment) {
  const char* raw = std::getenv("KELDRA_API_ENDPOINT");
  // A variable of blanks alone trims to empty and counts as unset.
  const std::string override = raw ? std::string(lib::trim(raw)) : std::string();
  if (!override.empty()) {
    if (lib::startsWith(override, "http://")) return {override.substr(7), false};
    if (lib::startsWith(override, "https://")) return {override.substr(8), true};
    return {override, true};
  }
  if (environment == "qa") return {std::string(deployment::kQAAPIHost) + ":443", true};
  if (environment == "dev") return {std::string(deployment::kDevAPIHost) + ":443", true};
  if (environment == "local") return {"localhost:2758", false};
  // An empty or unknown environment name ends up here too.
  return {std::string(deployment::kProdAPIHost) + ":443", true};
}

void awaitConnecting(grpc::Channel& channel, const lib::Context& ctx, std::chrono::milliseconds limit) {
  // Passing true makes an idle channel start connecting; gRPC channels otherwise stay idle until
  // the first call.
  const grpc_connectivity_state state = channel.GetState(true);
  if (state == GRPC_CHANNEL_READY) return;
  // One change of state, in short steps so that the end of ctx ends the wait.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ctx.done()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    if (auto d = ctx.deadline(); d && *d <= now) return;
    // With 30 ms left the step is 30 ms, otherwise 100 ms, so a cancelled ctx is noticed within
    // about one step.
    auto step = std::min(until - now, std::chrono::steady_clock::duration(std::chrono::milliseconds(100)));
    if (channel.WaitForStateChange(state, std::chrono::system_clock::now() + step)) return;
  }
}

bool neverConnected(const lib::Error& err, grpc::Channel& channel) {
  lib::Error s = err.find(lib::rpc::kStatusError);
  // A server can answer UNAVAILABLE too, so the channel's state decides. Passing false looks at it
  // without starting a new attempt.
  return s && s.code() == static_cast<int>(grpc::StatusCode::UNAVAILABLE) &&
         channel.GetState(false) != GRPC_CHANNEL_READY;
}

lib::Result<std::unique_ptr<CommanderConn>> dialCommander(const lib::Context& ctx, const Config& cfg) {
  const CommanderAddress addr = resolveCommanderAddress(cfg.Environment);
  if (addr.target.empty())
    return lib::fail(lib::Error("could not connect to Commander; check network or contact support"));

  grpc::ChannelArguments args;
  args.SetMaxSendMessageSize(kMaxMessageSize);
  args.SetMaxReceiveMessageSize(kMaxMessageSize);

  std::vector<std::unique_ptr<gx::ClientInterceptorFactoryInterface>> interceptors;
  if (cfg.Debug) interceptors.push_back(lib::rpc::callLogInterceptor());
  // Without a credential no version header goes either.
  if (!cfg.SessionToken.empty()) {
    // The session token wins when both credentials are set.
    interceptors.push_back(lib::rpc::headerInterceptor("x-keldra-user-session-token", cfg.SessionToken));
    interceptors.push_back(lib::rpc::headerInterceptor("x-keldra-pypi-version", kModuleVersion));
  } else if (!cfg.APIKey.empty()) {
    interceptors.push_back(lib::rpc::headerInterceptor("authorization", "Bearer " + cfg.APIKey));
    interceptors.push_back(lib::rpc::headerInterceptor("x-keldra-pypi-version", kModuleVersion));
  }

  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (addr.tls) {
    grpc::SslCredentialsOptions opts;
    opts.pem_root_certs = lib::rpc::systemRoots();
    creds = grpc::SslCredentials(opts);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  std::shared_ptr<grpc::Channel> channel =
      interceptors.empty() ? grpc::CreateCustomChannel(addr.target, creds, args)
                           : gx::CreateCustomChannelWithInterceptors(addr.target, creds, args, std::move(interceptors));
  if (!channel) return lib::fail(lib::Error("could not connect to Commander; check network or contact support"));
  awaitConnecting(*channel, ctx, std::chrono::seconds(30));
  return std::make_unique<CommanderConn>(std::move(channel));
}

bool debugOn() {
  const char* v = std::getenv("KLDR_DEBUG");
  // Read afresh on each call; a variable set to nothing counts as off.
  return v != nullptr && *v != '\0';
}

void debugLine(std::string_view msg, const lib::log::Attrs& attrs) {
  if (debugOn()) lib::log::debug(msg, attrs);
}

}  // namespace keldra::sdk
