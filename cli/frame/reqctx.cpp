#include "cli/frame/reqctx.h"

#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "lib/log/log.h"

namespace keldra {

lib::Context SetupContext(const lib::Context& ctx, const std::string& version, const lib::cli::Command& cmd) {
  lib::Context rctx = ctx.with_cancel();
  const int64_t timeout = cmd.int64("client-timeout");
  if (timeout != -1) rctx = rctx.with_timeout(std::chrono::seconds(timeout));

  FeatureFlags flags;
  flags["check-pypi-version"] = version.empty() ? "false" : "true";
  for (const auto& entry : cmd.list("feature-flag")) {
    auto parts = lib::split(entry, "=");
    if (parts.size() != 2) {
      lib::log::error("Invalid feature flag format", {{"flag", entry}});
      continue;
    }
    flags[parts[0]] = parts[1];
  }
  return SetFeatureFlagsHeader(rctx, flags);
}

lib::Context SetFeatureFlagsHeader(const lib::Context& ctx, const FeatureFlags& flags) {
  lib::json::Json obj = lib::json::Json::object();
  for (const auto& [k, v] : flags) obj[k] = v;
  auto text = lib::json::encode(obj);
  if (!text) {
    // Only text that cannot be encoded fails here; the calls then go without flags.
    lib::log::error("Setting feature flags header had an error", {{"error", text.error()}});
    return ctx;
  }
  return ctx.with_metadata({{"x-keldra-feature-flags", *text}});
}

}  // namespace keldra
