// What every command's definition and action share about options: the
// builders of options and commands used by each group's subtree, and the
// helpers reading refs, branches and namespaces with the profile's defaults.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/frame/config.h"
#include "cli/frame/seams.h"
#include "kldr_proto/commander/service/v2/common.pb.h"
#include "lib/base/error.h"
#include "lib/cliparse/cliparse.h"

namespace keldra {

// ---------------------------------------------------------------- definitions

using CommandPtr = std::shared_ptr<lib::cli::Command>;

// A text option.
lib::cli::Flag textFlag(std::string name, std::vector<std::string> aliases, std::string usage, std::string def = "");
lib::cli::Flag required(lib::cli::Flag f);
// A switch.
lib::cli::Flag switchFlag(std::string name, std::vector<std::string> aliases, std::string usage);
// A repeatable text option.
lib::cli::Flag listFlag(std::string name, std::vector<std::string> aliases, std::string usage);
lib::cli::Flag intFlag(lib::cli::FlagKind kind, std::string name, std::vector<std::string> aliases, std::string usage,
                       std::string def, bool hide_default = false);
// --priority of the job commands.
lib::cli::Flag priorityFlag(std::string usage = "Set the job priority (1-10, where 10 is highest priority)");
// --arg of the job commands.
lib::cli::Flag jobArgsFlag(std::string usage = "Arguments to pass to the job. Format: key=value");

// An action given the seams it runs with.
using SeamAction = lib::Error (*)(const Seams&, const lib::Context&, lib::cli::Command&);
// The parser's action calling `fn` with `s`.
lib::cli::ActionFunc bind(const Seams& s, SeamAction fn);

inline constexpr const char* kProjectDirUsage = "Path to the root Keldra project directory.";

CommandPtr command(std::string name, std::vector<std::string> aliases, std::string usage,
                   std::vector<lib::cli::Arg> args, std::vector<lib::cli::Flag> flags, lib::cli::ActionFunc action);
CommandPtr group(std::string name, std::string usage, std::vector<CommandPtr> subs);

// ---------------------------------------------------------------- option helpers

// Nothing when the option was not set; else its trimmed value (nothing for
// an empty one when `drop_empty`).
std::optional<std::string> getOptionalString(const lib::cli::Command& cmd, std::string_view option, bool drop_empty);
// The option's trimmed value when set and non-empty, else the profile's
// active branch when non-empty, else nothing.
std::optional<std::string> getOptionalRef(const lib::cli::Command& cmd, std::string_view option,
                                          const ConfigProfile& profile);
// As getOptionalRef, refusing a value with "@" (a ref with a hash).
lib::Result<std::optional<std::string>> getOptionalBranchName(const lib::cli::Command& cmd, std::string_view option,
                                                              const ConfigProfile& profile);
// As getOptionalBranchName, nothing being "".
lib::Result<std::string> getCatalogBranchName(const lib::cli::Command& cmd, std::string_view option,
                                              const ConfigProfile& profile);
// The option's value unchanged when set (even ""), else the profile's
// namespace when non-empty, else nothing.
std::optional<std::string> getOptionalNamespace(const lib::cli::Command& cmd, std::string_view option,
                                                const ConfigProfile& profile);
// Unspecified when not set, else true or false.
kldr_proto::commander::service::v2::JobRequestOptionalBool getOptionalBool(const lib::cli::Command& cmd,
                                                                           std::string_view option);

}  // namespace keldra
