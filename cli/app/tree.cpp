/*
 * Builds the root command with its global flags and attaches the command groups, each made by its
 * own function from the same seams. The order of both lists is the order help shows, and callers
 * link the finished tree themselves.
 */
#include "cli/app/tree.h"

#include "cli/commands/commands.h"
#include "cli/frame/options.h"

namespace keldra {

namespace {

std::vector<lib::cli::Flag> globalFlags() {
  // Works on its own copy of the flag and replaces the variable list with the one name given, so
  // the flag builders need not know about variables.
  auto with_env = [](lib::cli::Flag f, const char* var) {
    f.env_vars = {var};
    return f;
  };
  // `output` and `client-timeout` are not wrapped and so have no variable. Flags without a default
  // argument here, such as `api-key`, take whatever their builder sets.
  return {
      with_env(textFlag("profile", {"p"}, "Name of the profile to use", "default"), "KELDRA_PROFILE"),
      with_env(textFlag("env", {"e"}, "Keldra environment to use", "prod"), "KLDR_ENV"),
      with_env(textFlag("api-key", {"k"}, "Keldra API key to use."), "KELDRA_API_KEY"),
      textFlag("output", {"o"}, "Output format (options: tty, json)", "tty"),
      with_env(switchFlag("debug", {"d"}, "Run in Debug mode"), "KLDR_DEBUG"),
      with_env(switchFlag("verbose", {"x"}, "Print verbose logs"), "KLDR_VERBOSE"),
      with_env(listFlag("feature-flag", {}, "Set a feature flag. Format: key=value. Can be used multiple times."),
               "KLDR_FEATURE_FLAGS"),
      intFlag(lib::cli::FlagKind::Int64, "client-timeout", {},
              "Timeout (in seconds) for client operations. (-1 = no timeout, default is command specific)", "1800"),
  };
}

}  // namespace

std::shared_ptr<lib::cli::Command> buildApp(const Seams& s) {
  auto root = std::make_shared<lib::cli::Command>();
  root->name = "keldra";
  root->enable_shell_completion = true;
  root->flags = globalFlags();
  // Help order.
  root->commands = {
      versionCommand(s), runCommand(s),       rerunCommand(s), branchCommand(s),   tagCommand(s),
      commitCommand(s),  namespaceCommand(s), tableCommand(s), queryCommand(s),    parameterCommand(s),
      configCommand(s),  infoCommand(s),      jobCommand(s),   checkoutCommand(s),
  };
  return root;
}

}  // namespace keldra
