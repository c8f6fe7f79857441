// The one frame every action runs in: the request context (client time limit,
// feature-flag header, cancelled when the frame ends), an optional extra time
// limit, the command span, the effective profile, the outputter and the
// service clients, made on first use from the seams it is given:
//
//   Frame f(seams, ctx, cmd, {.span = "cmdTagCreate"});
//   if (Error e = f.open()) return e;
//   ... check arguments ...
//   f.debug("Creating tag", {{"tag", name}});
//   auto r = f.catalog().CreateTag(f.ctx(), name, from);
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "cli/frame/config.h"
#include "cli/frame/output.h"
#include "cli/frame/seams.h"
#include "cli/frame/telemetry.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/cliparse/cliparse.h"
#include "lib/json/json.h"
#include "lib/log/log.h"

namespace keldra {

class CatalogClient;
class CommanderConn;

// Every member has a default, so a command names only the options it sets.
struct FrameOptions {
  // Name of the command span; empty for commands that open none.
  std::string span{};
  // A limit on top of --client-timeout (the job commands end within a minute).
  std::optional<std::chrono::seconds> limit{};
  // Commands working on local files make the request context only when they
  // first talk to a service.
  bool local = false;
};

class Frame {
 public:
  Frame(const Seams& seams, const lib::Context& ctx, const lib::cli::Command& cmd, FrameOptions opts);
  ~Frame();
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  // Starts the span and resolves the profile (its error is returned
  // unchanged), then picks the outputter.
  lib::Error open();

  // The context every call of the action uses: the request context, with the
  // command span when there is one.
  const lib::Context& ctx() const;
  // The request context alone (no span); ending it ends ctx() too.
  const lib::Context& requestCtx() const {
    start();
    return rctx_;
  }
  // Ends ctx() and everything waiting on it.
  void cancel() const { requestCtx().cancel(); }
  const ConfigProfile& profile() const { return *profile_; }
  Outputter& out() const { return *out_; }
  // JSON documents instead of human output: the profile's output setting
  // (the option when given, else the stored one) is "json".
  bool jsonOutput() const { return profile_->Output == "json"; }
  // The span's trace id, or "" without a span.
  std::string traceId() const;
  lib::trace::Span* span() {
    start();
    return span_ ? &span_->span() : nullptr;
  }

  // Made on first use from the profile.
  const CatalogClient& catalog();
  std::shared_ptr<const CatalogClient> sharedCatalog();
  // Connected on first use (bounded by ctx()); closed when the frame ends.
  lib::Result<CommanderConn*> commander();

  const Seams& seams() const { return seams_; }
  Terminal& terminal() const { return seams_.terminal; }
  const Clock& clock() const { return seams_.clock; }
  const lib::cli::Command& command() const { return cmd_; }

  // A writer over standard output.
  StdoutWriter& stdoutWriter() { return stdout_; }
  // The command's document on standard output.
  lib::Error printJSON(JSONLayout layout, const lib::json::Json& doc, std::string_view what = "") const {
    return writeJSONDocument(seams_.terminal, doc, layout, what);
  }

  // The command's debug line: `traceID` and `profile` first, then `attrs`.
  void debug(std::string_view msg, const lib::log::Attrs& attrs = {},
             std::source_location loc = std::source_location::current()) const;

 private:
  // Makes the request context and the span, once.
  void start() const;

  const Seams& seams_;
  const lib::cli::Command& cmd_;
  FrameOptions opts_;
  lib::Context parent_;
  mutable bool started_ = false;
  mutable lib::Context limited_;
  mutable lib::Context rctx_;
  mutable std::optional<CommandSpan> span_;
  std::optional<ConfigProfile> profile_;
  std::unique_ptr<Outputter> out_;
  std::shared_ptr<const CatalogClient> catalog_;
  std::unique_ptr<CommanderConn> commander_;
  StdoutWriter stdout_;
};

// Logs the trace link when the command returns, on every path after the
// profile is resolved.
class TraceLinkOnExit {
 public:
  explicit TraceLinkOnExit(Frame& f) : f_(f) {}
  ~TraceLinkOnExit();
  TraceLinkOnExit(const TraceLinkOnExit&) = delete;
  TraceLinkOnExit& operator=(const TraceLinkOnExit&) = delete;

 private:
  Frame& f_;
};

// Stops a spinner the command started: the line erase only where something
// was drawn (never in the JSON form, whose document is the only output).
void stopSpinner(Frame& f, const lib::Context& spinner);

}  // namespace keldra
