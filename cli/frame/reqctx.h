// The request context every service-talking command builds: the client time
// limit (--client-timeout) and the feature-flag header sent with each
// commander call.
#pragma once

#include <map>
#include <string>

#include "lib/base/context.h"
#include "lib/cliparse/cliparse.h"

namespace keldra {

using FeatureFlags = std::map<std::string, std::string>;

// A cancellable child of `ctx` with the --client-timeout deadline (-1: none; 0
// or any other negative value: already expired) and the feature-flag header.
// The caller cancels it when done.
lib::Context SetupContext(const lib::Context& ctx, const std::string& version, const lib::cli::Command& cmd);

lib::Context SetFeatureFlagsHeader(const lib::Context& ctx, const FeatureFlags& flags);

// Cancels a context when the scope ends.
class CancelOnExit {
 public:
  explicit CancelOnExit(lib::Context ctx) : ctx_(std::move(ctx)) {}
  ~CancelOnExit() { ctx_.cancel(); }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  lib::Context ctx_;
};

}  // namespace keldra
