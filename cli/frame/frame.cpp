/*
 * Ties a command's contexts, span, profile, outputter and service clients to one object and tears
 * them down in its destructor. A non-local frame makes its context and span on construction, a
 * local one on the first call that needs them, such as ctx() or debug(). open() must succeed
 * before the profile, outputter or clients are used, because they depend on members it fills. The
 * clients are then made on demand and kept.
 */
#include "cli/frame/frame.h"

#include "cli/frame/catalog_client.h"
#include "cli/frame/commander.h"
#include "cli/frame/reqctx.h"
#include "cli/frame/version.h"

namespace keldra {

Frame::Frame(const Seams& seams, const lib::Context& ctx, const lib::cli::Command& cmd, FrameOptions opts)
    : seams_(seams), cmd_(cmd), opts_(std::move(opts)), parent_(ctx), stdout_(seams.terminal) {
  if (!opts_.local) start();
}

// Const because accessors such as ctx() call it, so everything it sets is mutable. The contexts
// nest: the optional limit wraps the parent, the request context wraps that, and the span goes on
// top.
void Frame::start() const {
  if (started_) return;
  started_ = true;
  limited_ = opts_.limit ? parent_.withTimeout(*opts_.limit) : parent_.withCancel();
  rctx_ = SetupContext(limited_, versionText(), cmd_);
  if (!opts_.span.empty()) span_.emplace(rctx_, opts_.span);
}

Frame::~Frame() {
  // The connection is released while the context it was dialled with is still live.
  commander_.reset();
  // The span ends first, then everything still waiting on the request ends.
  span_.reset();
  if (started_) {
    rctx_.cancel();
    limited_.cancel();
  }
  out_.reset();
}

namespace {

// Request headers (HTTP and gRPC metadata) carry printable ASCII only; a key
// with anything else would abort the gRPC library or split an HTTP header.
lib::Error checkAPIKey(const std::string& key) {
  for (char c : key) {
    // Bytes outside ASCII fail whether char is signed or not: 0xC3 is -61, below 0x20, or 195,
    // above 0x7e. An empty key passes.
    if (c < 0x20 || c > 0x7e)
      return lib::Error("the API key contains characters that cannot be sent in a request header");
  }
  return {};
}

}  // namespace

lib::Error Frame::open() {
  auto p = getProjectConfig(cmd_);
  if (!p) return p.error();
  profile_ = std::move(*p);
  out_ = makeOutputter(seams_.terminal, profile_->Output);
  // Commands that talk to a service check the key before any request.
  if (!opts_.local) return checkAPIKey(profile_->APIKey);
  return {};
}

const lib::Context& Frame::ctx() const {
  start();
  return span_ ? span_->ctx() : rctx_;
}

std::string Frame::traceId() const {
  start();
  return span_ ? span_->trace_id() : std::string();
}

const CatalogClient& Frame::catalog() { return *sharedCatalog(); }

std::shared_ptr<const CatalogClient> Frame::sharedCatalog() {
  if (!catalog_) catalog_ = seams_.clients.catalog(*profile_);
  return catalog_;
}

lib::Result<CommanderConn*> Frame::commander() {
  if (!commander_) {
    // open() skips this check for a local frame, so it is made here before dialling.
    if (lib::Error e = checkAPIKey(profile_->APIKey)) return lib::fail(e);
    auto conn = seams_.clients.commander(ctx(), *profile_);
    if (!conn) return lib::fail(conn.error());
    commander_ = std::move(*conn);
  }
  return commander_.get();
}

void Frame::debug(std::string_view msg, const lib::log::Attrs& attrs, std::source_location loc) const {
  lib::log::Attrs all;
  all.reserve(attrs.size() + 2);
  all.push_back({"traceID", traceId()});
  all.push_back({"profile", profile_->Name});
  all.insert(all.end(), attrs.begin(), attrs.end());
  out_->Debug(msg, all, loc);
}

std::shared_ptr<const CatalogClient> ServiceClients::catalog(const ConfigProfile& profile) const {
  return std::make_shared<const catalogClient>(profile.APIKey, profile.KeldraEnv);
}

lib::Result<std::unique_ptr<CommanderConn>> ServiceClients::commander(const lib::Context& ctx,
                                                                      const ConfigProfile& profile) const {
  return dialCommander(ctx, profile, settings_.verbose);
}

// Reads the frame's context and profile, so it must be created after a successful open() and
// destroyed before the frame.
TraceLinkOnExit::~TraceLinkOnExit() { logHoneycombTraceURL(f_.ctx(), f_.profile().KeldraEnv); }

void stopSpinner(Frame& f, const lib::Context& spinner) {
  if (f.jsonOutput()) {
    spinner.cancel();
  } else {
    cancelSpinner(f.terminal(), spinner);
  }
}

}  // namespace keldra
