// The per-user configuration file ~/.keldra/config.yml and the effective
// profile of an invocation (options, then their environment variables, then the
// stored profile, then defaults). The file holds API keys: it is written 0600,
// atomically, and never logged.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/cliparse/cliparse.h"

namespace keldra {

struct ConfigProfile {
  std::string Name;
  std::string Namespace;
  std::string ActiveBranch;
  std::string KeldraEnv;
  std::string APIKey;
  std::string ProjectDir;
  std::optional<std::vector<std::string>> Args;  // absent differs from empty only before defaults
  std::string BranchPrefix;
  std::string Output;

  // The first non-empty value, or "".
  template <class... S>
  static std::string FirstNonEmpty(const S&... values) {
    std::string r;
    ((r.empty() && !std::string_view(values).empty() ? (void)(r = std::string(values)) : (void)0), ...);
    return r;
  }
  const std::vector<std::string>& args() const;
};

struct Config {
  std::map<std::string, ConfigProfile> profiles;
  // Saved queries are not used by any command; kept as read and written back.
  std::map<std::string, YAML::Node> queries;
  std::string pager;  // core.pager
};

// Home directory of the user ($HOME, else the password database).
lib::Result<std::string> home_dir();
// Path of the configuration file.
lib::Result<std::string> config_file_path();

// Loads the file; no file gives no configuration and no error.
lib::Result<std::optional<Config>> loadConfigFile();
// Writes the whole file atomically (temporary file in the same folder, then rename), mode 0600.
lib::Error saveConfigFile(const Config& cfg);
// Serialised form, for tests.
std::string serialize_config(const Config& cfg);
lib::Result<Config> parse_config(const std::string& text);

// The effective profile for the running command.
lib::Result<ConfigProfile> getProjectConfig(const lib::cli::Command& cmd);

// Stores the profile's active branch under the --profile name and saves the file.
lib::Error store_active_branch(const lib::cli::Command& cmd, ConfigProfile profile, const std::string& branch);

lib::Error cmdConfigSet(const lib::Context& ctx, lib::cli::Command& cmd);
lib::Error cmdConfigGet(const lib::Context& ctx, lib::cli::Command& cmd);

}  // namespace keldra
