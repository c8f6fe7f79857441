// The per-user configuration file ~/.keldra/config.yml. The file holds API
// keys: it is written 0600, atomically, and never logged.
#pragma once

#include <yaml-cpp/yaml.h>

#include <map>
#include <optional>
#include <string>

#include "cli/frame/config.h"
#include "lib/base/error.h"

namespace keldra {

struct Config {
  std::map<std::string, ConfigProfile> profiles;
  // Saved queries are not used by any command; kept as read and written back.
  std::map<std::string, YAML::Node> queries;
  std::string pager;  // core.pager
};

// Home directory of the user ($HOME, else the password database).
lib::Result<std::string> homeDir();
// Path of the configuration file.
lib::Result<std::string> configFilePath();

// Loads the file; no file gives no configuration and no error.
lib::Result<std::optional<Config>> loadConfigFile();
// Writes the whole file atomically (temporary file in the same folder, then rename), mode 0600.
lib::Error saveConfigFile(const Config& cfg);
// Serialised form, for tests.
std::string serializeConfig(const Config& cfg);
lib::Result<Config> parseConfig(const std::string& text);

}  // namespace keldra
