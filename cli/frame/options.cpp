/*
 * Builds option and command definitions for the parser and reads option values back with the
 * profile's defaults. The option builders rest on textFlag, which fills a string option whose kind
 * or other fields the rest then change; command and group turn the results into shared tree nodes.
 * When an action runs, the ref getters work as a chain: getCatalogBranchName asks
 * getOptionalBranchName, which asks getOptionalRef, which asks getOptionalString. No state is kept
 * here, so a getter depends only on the command and profile it is given.
 */
#include "cli/frame/options.h"

#include "lib/base/format.h"
#include "lib/base/strings.h"

namespace keldra {

using lib::Error;
using lib::Result;

// ---------------------------------------------------------------- definitions

lib::cli::ActionFunc bind(const Seams& s, SeamAction fn) {
  // Holds the seams by reference, so they must outlive every command that carries the returned
  // action; fn is a plain function pointer and is copied.
  return [&s, fn](const lib::Context& ctx, lib::cli::Command& cmd) { return fn(s, ctx, cmd); };
}

lib::cli::Flag textFlag(std::string name, std::vector<std::string> aliases, std::string usage, std::string def) {
  lib::cli::Flag f;
  f.name = std::move(name);
  f.aliases = std::move(aliases);
  f.kind = lib::cli::FlagKind::String;
  f.usage = std::move(usage);
  f.default_value = std::move(def);
  return f;
}

lib::cli::Flag required(lib::cli::Flag f) {
  // Works on its own copy, so it can wrap any builder's result, as in required(textFlag(...)).
  f.required = true;
  return f;
}

lib::cli::Flag switchFlag(std::string name, std::vector<std::string> aliases, std::string usage) {
  lib::cli::Flag f = textFlag(std::move(name), std::move(aliases), std::move(usage));
  // textFlag left the kind as String and the default as ""; only the kind is replaced.
  f.kind = lib::cli::FlagKind::Bool;
  return f;
}

lib::cli::Flag listFlag(std::string name, std::vector<std::string> aliases, std::string usage) {
  lib::cli::Flag f = textFlag(std::move(name), std::move(aliases), std::move(usage));
  f.kind = lib::cli::FlagKind::StringList;
  return f;
}

lib::cli::Flag intFlag(lib::cli::FlagKind kind, std::string name, std::vector<std::string> aliases, std::string usage,
                       std::string def, bool hide_default) {
  lib::cli::Flag f = textFlag(std::move(name), std::move(aliases), std::move(usage), std::move(def));
  f.kind = kind;
  f.hide_default = hide_default;
  return f;
}

lib::cli::Flag priorityFlag(std::string usage) {
  // The default "0" lies outside the 1-10 named in the standard usage text, and hide_default is
  // set along with it.
  return intFlag(lib::cli::FlagKind::Int32, "priority", {}, std::move(usage), "0", true);
}

lib::cli::Flag jobArgsFlag(std::string usage) { return listFlag("arg", {"a"}, std::move(usage)); }

CommandPtr command(std::string name, std::vector<std::string> aliases, std::string usage,
                   std::vector<lib::cli::Arg> args, std::vector<lib::cli::Flag> flags, lib::cli::ActionFunc action) {
  auto c = std::make_shared<lib::cli::Command>();
  c->name = std::move(name);
  c->aliases = std::move(aliases);
  c->usage = std::move(usage);
  c->arguments = std::move(args);
  c->flags = std::move(flags);
  c->action = std::move(action);
  return c;
}

CommandPtr group(std::string name, std::string usage, std::vector<CommandPtr> subs) {
  auto c = std::make_shared<lib::cli::Command>();
  c->name = std::move(name);
  c->usage = std::move(usage);
  // A group sets no action, options or arguments; those members keep their initial values.
  c->commands = std::move(subs);
  return c;
}

// ---------------------------------------------------------------- option helpers

std::optional<std::string> getOptionalString(const lib::cli::Command& cmd, std::string_view option, bool drop_empty) {
  if (!cmd.isSet(option)) return std::nullopt;
  std::string v = lib::trim(cmd.str(option));
  // Tested after trimming, so a value of two blanks counts as empty: nothing with drop_empty, ""
  // without it.
  if (drop_empty && v.empty()) return std::nullopt;
  return v;
}

std::optional<std::string> getOptionalRef(const lib::cli::Command& cmd, std::string_view option,
                                          const ConfigProfile& profile) {
  // Passing true for drop_empty lets an option set to "" or blanks fall through to the active
  // branch, which is returned untrimmed.
  if (auto v = getOptionalString(cmd, option, true)) return v;
  if (!profile.ActiveBranch.empty()) return profile.ActiveBranch;
  return std::nullopt;
}

Result<std::optional<std::string>> getOptionalBranchName(const lib::cli::Command& cmd, std::string_view option,
                                                         const ConfigProfile& profile) {
  auto ref = getOptionalRef(cmd, option, profile);
  // Looks at the resolved value, so an active branch such as "main@1a2b" from the profile is
  // refused as well, with the message naming the option.
  if (ref && ref->find('@') != std::string::npos) {
    return lib::fail(lib::errorf("--%s: branch name cannot contain references (@), provide branch name only", option));
  }
  return ref;
}

Result<std::string> getCatalogBranchName(const lib::cli::Command& cmd, std::string_view option,
                                         const ConfigProfile& profile) {
  auto name = getOptionalBranchName(cmd, option, profile);
  // This tests the Result, not the optional inside it; a missing branch is no error and becomes ""
  // below.
  if (!name) return lib::fail(name.error());
  return name->value_or("");
}

std::optional<std::string> getOptionalNamespace(const lib::cli::Command& cmd, std::string_view option,
                                                const ConfigProfile& profile) {
  if (cmd.isSet(option)) return cmd.str(option);
  if (!profile.Namespace.empty()) return profile.Namespace;
  return std::nullopt;
}

kldr_proto::commander::service::v2::JobRequestOptionalBool getOptionalBool(const lib::cli::Command& cmd,
                                                                           std::string_view option) {
  namespace pb = kldr_proto::commander::service::v2;
  // Must come before flag(), whose two-way answer could not tell an option never given from one
  // given as false.
  if (!cmd.isSet(option)) return pb::JOB_REQUEST_OPTIONAL_BOOL_UNSPECIFIED;
  return cmd.flag(option) ? pb::JOB_REQUEST_OPTIONAL_BOOL_TRUE : pb::JOB_REQUEST_OPTIONAL_BOOL_FALSE;
}

}  // namespace keldra
