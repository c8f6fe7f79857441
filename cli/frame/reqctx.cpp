#include "cli/frame/reqctx.h"

#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "lib/log/log.h"

namespace keldra {

lib::Context SetupContext(const lib::Context& ctx, const std::string& version, const lib::cli::Command& cmd) {
  lib::Context rctx = ctx.withCancel();
  const int64_t timeout = cmd.int64("client-timeout");
  // Saturated: a limit too far away to represent is no limit, and one at or
  // below zero has already passed (the seconds would overflow the clock's
  // nanoseconds otherwise).
  constexpr int64_t kLongest = 100LL * 365 * 24 * 3600;
  if (timeout != -1 && timeout <= 0) {
    rctx = rctx.withTimeout(std::chrono::seconds(0));
  } else if (timeout > 0 && timeout <= kLongest) {
    rctx = rctx.withTimeout(std::chrono::seconds(timeout));
  }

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
  // Header values must be printable ASCII: other characters go as JSON escapes
  // of the same value.
  return ctx.withMetadata({{"x-keldra-feature-flags", lib::json::escapeNonASCII(*text)}});
}

}  // namespace keldra
