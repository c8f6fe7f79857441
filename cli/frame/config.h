// The effective profile of an invocation (options, then their environment
// variables, then the stored profile, then defaults) and storing the active
// branch. The file behind it is in config_file.h.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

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

// The effective profile for the running command.
lib::Result<ConfigProfile> getProjectConfig(const lib::cli::Command& cmd);

// Stores the profile's active branch under the --profile name and saves the file.
lib::Error storeActiveBranch(const lib::cli::Command& cmd, ConfigProfile profile, const std::string& branch);
}  // namespace keldra
