// The pipeline project file (keldra_project.yml or .yaml): finding and reading
// it with line-numbered errors, looking up and editing its typed parameters,
// resolving a run's parameters from the command line, and writing it back
// atomically. It never talks to a service and never holds a secret's plain text.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cli/common/projectmanager/parameter.h"
#include "lib/base/error.h"
#include "lib/yaml/reader.h"

namespace keldra::projectmanager {

inline constexpr std::string_view kProjectFileBaseName = "keldra_project";

struct Project {
  std::string ID;
  std::string Name;
  std::string Description;
};

// Parameters by name; std::map iterates in ascending byte order.
using ParameterMap = std::map<std::string, Parameter>;

class KeldraProjectManager {
 public:
  ::keldra::projectmanager::Project Project;
  // The `defaults` value as read, written back unchanged; null when absent.
  lib::yaml::YamlNodePtr Defaults;
  ParameterMap Parameters;

  // The absolute path of the project file and its directory.
  const std::string& GetFilePath() const { return filePath_; }
  const std::string& GetProjectDir() const { return projectDir_; }
  // Whether the file can be queried for status now.
  bool FileExists() const;

  // Name-rule errors come first; then "parameter not found: %s".
  bool HasParameter(std::string_view name) const;
  lib::Result<Parameter*> GetParameter(std::string_view name);
  lib::Result<const Parameter*> GetParameter(std::string_view name) const;
  lib::Error RemoveParameter(std::string_view name);

  // Creates or updates a parameter from text: an existing parameter takes a
  // non-empty `type`; a new one gets `type` or "str". On failure the project is
  // left as it was. The file is not written.
  lib::Result<Parameter*> SetParameterDefault(std::string_view name, std::string_view type, std::string_view text,
                                              const std::optional<EncryptionDetails>& encryption);

  // True when some "name=value" item names a declared "secret" parameter.
  bool HasSecretCLIParameters(const std::vector<std::string>& items) const;
  // The run's parameter set: every declared parameter (empty definitions
  // skipped) with the given values applied; the project itself is unchanged.
  lib::Result<ParameterMap> ResolveCLIParameters(const std::vector<std::string>& items,
                                                 const std::optional<EncryptionDetails>& encryption) const;
  lib::Result<ParameterMap> ResolveParametersFromMap(const std::map<std::string, std::string>& values,
                                                     const std::optional<EncryptionDetails>& encryption) const;

  // The file's YAML text as SaveToFile writes it.
  lib::Result<std::string> ToYaml() const;
  // Rewrites the file atomically (a new file gets mode 0600, an existing one
  // keeps its mode). Comments and unknown top-level keys are not kept.
  lib::Error SaveToFile() const;

 private:
  friend lib::Result<KeldraProjectManager> NewKeldraProjectManager(std::string_view path);
  lib::Error loadFromFile();

  std::string filePath_;
  std::string projectDir_;
};

// Opens the project file at `path`.
lib::Result<KeldraProjectManager> NewKeldraProjectManager(std::string_view path);
// Finds keldra_project.yml or keldra_project.yaml in the directory and opens it.
lib::Result<KeldraProjectManager> loadKeldraProject(std::string_view project_dir);

// Orders parameter names the way the file lists them: text compared rune by
// rune, with runs of digits compared by value ("p2" before "p10").
bool parameterNameLess(std::string_view a, std::string_view b);

}  // namespace keldra::projectmanager
