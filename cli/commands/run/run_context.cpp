/*
 * Builds the context of a run or a rerun from parsed options and the profile. Both constructors
 * hand their object to one shared filler, which works on the common base type, and then add the
 * single field that differs between them. Errors are returned as values: the first failing step
 * ends the build, and the caller gets that error instead of a half-filled context.
 */
#include "cli/commands/run/run_context.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "cli/frame/options.h"
#include "cli/frame/telemetry.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"

namespace keldra::run {

lib::Result<std::string> hostName() {
  // The call is told of one byte less than the buffer holds, so the last zero byte survives and
  // the string is terminated even if the name fills the space.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return lib::fail(lib::errorf("hostname: %s", std::strerror(errno)));
  return std::string(buf);
}

namespace {

lib::Error fill(CodeSnapshotReRunContext& c, const lib::cli::Command& cmd, const ConfigProfile& profile,
                lib::trace::Span* span) {
  c.ref = getOptionalRef(cmd, "ref", profile);
  c.namespace_ = getOptionalNamespace(cmd, "namespace", profile);
  c.dryRun = getOptionalBool(cmd, "dry-run");
  c.strict = lib::trim(cmd.str("strict"));
  // The same option is read twice: here as a plain bool, below in the optional form that the job
  // request type uses.
  c.debug = cmd.flag("debug");
  c.debugFlag = getOptionalBool(cmd, "debug");
  c.verbose = cmd.flag("verbose");
  c.outputFormat = profile.Output;
  c.transaction = lib::trim(cmd.str("transaction"));
  c.cacheMode = lib::trim(cmd.str("cache"));
  c.preview = lib::trim(cmd.str("preview"));
  auto args = processFeatureArgs(profile.args(), span);
  if (!args) return args.error();
  c.args = std::move(*args);
  auto host = hostName();
  if (!host) return host.error();
  c.hostname = std::move(*host);
  return {};
}

}  // namespace

lib::Result<std::map<std::string, std::string>> processFeatureArgs(const std::vector<std::string>& items,
                                                                   lib::trace::Span* span) {
  std::map<std::string, std::string> out;
  for (const auto& item : items) {
    auto parts = lib::split(item, "=");
    // An item such as "a=b=c" gives three parts and fails the whole list, so a value cannot
    // contain "=".
    if (parts.size() != 2) return lib::fail(lib::Error("invalid argument format. expected 'key=value'"));
    if (span != nullptr && isTracedJobArg(parts[0])) span->setAttribute("app.cli.job_args." + parts[0], parts[1]);
    out[parts[0]] = parts[1];
  }
  return out;
}

lib::Result<CodeSnapshotRunContext> NewCodeSnapshotRunFromCliContext(const lib::cli::Command& cmd,
                                                                     const ConfigProfile& profile,
                                                                     lib::trace::Span* span) {
  CodeSnapshotRunContext c;
  if (lib::Error e = fill(c, cmd, profile, span)) return lib::fail(e);
  // Left unset without the option, so an explicit 0 stays distinct from no priority.
  if (cmd.isSet("priority")) c.priority = static_cast<int32_t>(cmd.int64("priority"));
  return c;
}

lib::Result<CodeSnapshotReRunContext> NewCodeSnapshotFromCliContext(const lib::cli::Command& cmd,
                                                                    const ConfigProfile& profile,
                                                                    lib::trace::Span* span) {
  CodeSnapshotReRunContext c;
  if (lib::Error e = fill(c, cmd, profile, span)) return lib::fail(e);
  c.reRunJobID = lib::trim(cmd.str("job-id"));
  return c;
}

}  // namespace keldra::run
