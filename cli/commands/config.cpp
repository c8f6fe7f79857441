// Configuration commands: `config set` stores one setting of a profile and
// `config get` shows one profile or all. A stored API key is never shown in
// full.
#include <map>
#include <optional>
#include <string>

#include "cli/commands/commands.h"
#include "cli/frame/config_file.h"
#include "cli/frame/frame.h"
#include "cli/frame/output.h"
#include "lib/base/format.h"
#include "lib/term/color.h"

namespace keldra {

using lib::Context;
using lib::Error;
using lib::cli::Command;

using lib::Error;

namespace {

// The change is a read-modify-write of the whole file: load, copy one profile, set one field, put
// it back, save. A load that succeeds but holds no config starts from an empty Config. Each early
// return above the save leaves the stored settings as they were.
Error setConfigValue(Terminal& term, const lib::cli::Command& cmd) {
  auto loaded = loadConfigFile();
  if (!loaded) return loaded.error();
  Config cfg = *loaded ? std::move(**loaded) : Config{};
  const std::string profile_name = cmd.str("profile");
  ConfigProfile p;
  // Working on a copy keeps the profile's other settings. A name that is not found starts from a
  // default ConfigProfile, which the assignment further down inserts, so setting a value can also
  // create the profile.
  if (auto it = cfg.profiles.find(profile_name); it != cfg.profiles.end()) p = it->second;

  const std::string name = cmd.arg("NAME");
  const std::string value = cmd.arg("VALUE");
  if (name.empty()) return Error("no config setting name provided");
  if (value.empty()) return Error("no config setting value provided");

  // Pointers to members let one assignment serve all the settings. Names match exactly: "output"
  // is found and "Output" is rejected.
  static const std::map<std::string, std::string ConfigProfile::*> fields = {
      {"env", &ConfigProfile::KeldraEnv},
      {"output", &ConfigProfile::Output},
      {"api_key", &ConfigProfile::APIKey},
      {"namespace", &ConfigProfile::Namespace},
      {"project_dir", &ConfigProfile::ProjectDir},
      {"active_branch", &ConfigProfile::ActiveBranch},
      {"branch_prefix", &ConfigProfile::BranchPrefix},
  };
  auto f = fields.find(name);
  if (f == fields.end()) return lib::errorf("unexpected config setting %q", name);
  p.*(f->second) = value;
  // Storing a key also overwrites the active branch: a profile on "dev" is on "main" afterwards,
  // even if the same key was set again.
  if (name == "api_key") p.ActiveBranch = "main";

  cfg.profiles[profile_name] = std::move(p);
  if (Error e = saveConfigFile(cfg)) return e;

  // Reached only once the save has succeeded. The message names the setting but not its value, so
  // an API key is not echoed.
  term.write(lib::format("Set %s for profile %q\n", name, profile_name));
  if (name == "api_key") term.write(lib::format("Active branch reset to \"main\" for profile %q\n", profile_name));
  return {};
}

// A stored key is shown by its last four characters only; shorter keys are not shown at all.
std::string maskAPIKey(const std::string& key) {
  // "abcdefgh" becomes "***efgh", while "abcd" and an empty key both become "***". The test also
  // guards the subtraction below, which would wrap round for a key shorter than four characters.
  if (key.size() <= 4) return "***";
  return "***" + key.substr(key.size() - 4);
}

Error printConfigProfile(Terminal& term, const std::optional<Config>& cfg, const std::string& name) {
  // A missing config and an unknown name give the same error. The check has to precede at(), which
  // throws for an absent key.
  if (!cfg || !cfg->profiles.count(name)) return lib::errorf("profile %q does not exist", name);
  const ConfigProfile& p = cfg->profiles.at(name);
  // Labels and values go to the same (possibly paged) standard output so lines stay whole.
  auto label = [&term](const std::string& text) {
    term.write(lib::term::stream({lib::term::FgWhite, lib::term::Bold}, text));
  };
  label(lib::format("Profile %q\n", name));
  label("  API Key\t");
  term.write(maskAPIKey(p.APIKey) + "\n");
  if (p.KeldraEnv != "prod") {
    label("  Environment\t");
    term.write(p.KeldraEnv + "\n");
  }
  if (p.ProjectDir != ".") {
    label("  Directory\t");
    term.write(p.ProjectDir + "\n");
  }
  if (!p.ActiveBranch.empty()) {
    label("  Active Branch\t");
    term.write(p.ActiveBranch + "\n");
  }
  if (!p.Namespace.empty()) {
    label("  Default Namespace\t");
    term.write(lib::format("%v\n", p.Namespace));
  }
  if (!p.args().empty()) {
    label("  Default Args\t");
    term.write(lib::format("%v\n", p.args()));
  }
  if (!p.Output.empty() && p.Output != "tty") {
    label("  Output\t");
    term.write(p.Output + "\n");
  }
  return {};
}

}  // namespace

Error cmdConfigSet(const Seams& s, const lib::Context&, lib::cli::Command& cmd) {
  return setConfigValue(s.terminal, cmd);
}

Error cmdConfigGet(const Seams& s, const lib::Context& ctx, lib::cli::Command& cmd) {
  Terminal& term = s.terminal;
  auto loaded = loadConfigFile();
  if (!loaded) return loaded.error();
  // Tested first, so a NAME given together with --all is ignored. Without a config this branch
  // prints nothing and succeeds, whereas asking for one profile then fails.
  if (cmd.flag("all")) {
    if (!*loaded) return {};
    for (const auto& [name, p] : (*loaded)->profiles) {
      if (Error e = printConfigProfile(s.terminal, *loaded, name)) return e;
      term.write("\n");
    }
    return {};
  }
  if (std::string name = cmd.arg("NAME"); !name.empty()) return printConfigProfile(s.terminal, *loaded, name);
  // Only the case without a name needs the frame, to learn which profile applies; open() has to
  // succeed before profile() is read.
  Frame f(s, ctx, cmd, {.local = true});
  if (Error e = f.open()) return e;
  return printConfigProfile(s.terminal, *loaded, f.profile().Name);
}

// ---------------------------------------------------------------- definition

CommandPtr configCommand(const Seams& s) {
  return group("config", "Configure Keldra CLI settings",
               {
                   command("set", {}, "Set a configuration value", {{"NAME", "<NAME> "}, {"VALUE", "<VALUE>"}}, {},
                           bind(s, cmdConfigSet)),
                   command("get", {}, "Get the current configuration", {{"NAME", "<NAME>"}},
                           {switchFlag("all", {"a"}, "Show all the available profiles")}, bind(s, cmdConfigGet)),
               });
}

}  // namespace keldra
