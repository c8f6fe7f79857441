#include "cli/frame/config_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <set>

#include "cli/common/projectmanager/yaml_tree.h"
#include "cli/frame/output.h"
#include "lib/base/strings.h"
#include "lib/base/format.h"
#include "lib/fs/fs.h"
#include "lib/term/color.h"

namespace keldra {

using lib::Error;
using lib::Result;

const std::vector<std::string>& ConfigProfile::args() const {
  static const std::vector<std::string> empty;
  return Args ? *Args : empty;
}

Result<std::string> home_dir() {
  std::string home;
  if (lib::lookupEnv("HOME", &home)) {
    // A user who cleared HOME does not expect files under another home.
    if (home.empty()) return lib::fail(Error("$HOME is not defined"));
    return home;
  }
  if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
  return lib::fail(Error("$HOME is not defined"));
}

Result<std::string> config_file_path() {
  auto home = home_dir();
  if (!home) return lib::fail(home.error());
  return *home + "/.keldra/config.yml";
}

namespace {

// ---- reading ----

std::string tag_of(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Map:
      return "!!map";
    case YAML::NodeType::Null:
      return "!!null";
    default:
      return "!!str";
  }
}

int line_of(const YAML::Node& n) { return n.Mark().line + 1; }

// The value itself is never quoted: where a map was expected it may well be
// an API key.
Error unmarshal_error(const YAML::Node& n, const std::string& into) {
  return lib::errorf("yaml: unmarshal errors:\n  line %d: cannot unmarshal %s into %s", line_of(n), tag_of(n), into);
}

// Go's YAML decoder treats ~, null and an empty plain scalar as null.
bool is_null(const YAML::Node& n) {
  if (!n || n.IsNull()) return true;
  if (n.IsScalar() && n.Tag() == "?") {
    const std::string& s = n.Scalar();
    return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
  }
  return false;
}

Error read_text(const YAML::Node& n, std::string* out) {
  if (is_null(n)) return {};
  if (!n.IsScalar()) return unmarshal_error(n, "string");
  *out = n.Scalar();
  return {};
}

// Iterates a mapping, refusing duplicate keys as Go's decoder does.
template <class F>
Error for_each_entry(const YAML::Node& map, F&& fn) {
  std::map<std::string, int> seen;
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (!it->first.IsScalar()) return unmarshal_error(it->first, "string");
    const std::string key = it->first.Scalar();
    if (auto s = seen.find(key); s != seen.end()) {
      return lib::errorf("yaml: unmarshal errors:\n  line %d: mapping key %q already defined at line %d",
                         line_of(it->first), key, s->second);
    }
    seen.emplace(key, line_of(it->first));
    if (Error e = fn(key, it->second)) return e;
  }
  return {};
}

Error read_profile(const YAML::Node& n, ConfigProfile* p) {
  if (is_null(n)) return {};
  if (!n.IsMap()) return unmarshal_error(n, "cli.ConfigProfile");
  static const std::map<std::string, std::string ConfigProfile::*> text_fields = {
      {"name", &ConfigProfile::Name},
      {"namespace", &ConfigProfile::Namespace},
      {"active_branch", &ConfigProfile::ActiveBranch},
      {"env", &ConfigProfile::KeldraEnv},
      {"api_key", &ConfigProfile::APIKey},
      {"project_dir", &ConfigProfile::ProjectDir},
      {"branch_prefix", &ConfigProfile::BranchPrefix},
      {"output", &ConfigProfile::Output},
  };
  return for_each_entry(n, [&](const std::string& key, const YAML::Node& v) -> Error {
    if (auto f = text_fields.find(key); f != text_fields.end()) return read_text(v, &(p->*(f->second)));
    if (key == "args") {
      if (is_null(v)) return {};
      if (!v.IsSequence()) return unmarshal_error(v, "[]string");
      std::vector<std::string> list;
      for (const auto& item : v) {
        std::string s;
        if (Error e = read_text(item, &s)) return e;
        list.push_back(s);
      }
      p->Args = std::move(list);
    }
    return {};  // unknown keys are ignored
  });
}

Error read_config(const YAML::Node& root, Config* cfg) {
  if (is_null(root)) return {};
  if (!root.IsMap()) return unmarshal_error(root, "cli.Config");
  return for_each_entry(root, [&](const std::string& key, const YAML::Node& v) -> Error {
    if (key == "profiles") {
      if (is_null(v)) return {};
      if (!v.IsMap()) return unmarshal_error(v, "map[string]cli.ConfigProfile");
      return for_each_entry(v, [&](const std::string& name, const YAML::Node& pn) -> Error {
        ConfigProfile p;
        if (Error e = read_profile(pn, &p)) return e;
        cfg->profiles[name] = std::move(p);
        return {};
      });
    }
    if (key == "queries") {
      if (is_null(v)) return {};
      if (!v.IsMap()) return unmarshal_error(v, "map[string]cli.QueryConfig");
      return for_each_entry(v, [&](const std::string& name, const YAML::Node& q) -> Error {
        if (!is_null(q) && !q.IsMap()) return unmarshal_error(q, "cli.QueryConfig");
        cfg->queries[name] = YAML::Clone(q);
        return {};
      });
    }
    if (key == "core") {
      if (is_null(v)) return {};
      if (!v.IsMap()) return unmarshal_error(v, "cli.CoreConfig");
      return for_each_entry(v, [&](const std::string& k, const YAML::Node& c) -> Error {
        return k == "pager" ? read_text(c, &cfg->pager) : Error();
      });
    }
    return {};
  });
}

// ---- writing ----

// A plain scalar that a YAML reader would not take back as the same text must be quoted.
bool needs_quotes(const std::string& s) {
  if (s.empty()) return true;
  static const std::set<std::string> words = {
      "~",  "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE", "yes", "Yes", "YES",  "no",
      "No", "NO",   "on",   "On",   "ON",   "off",  "Off",  "OFF",   "y",     "Y",     "n",   "N",   ".inf", ".nan"};
  if (words.count(s)) return true;
  if (s.front() == ' ' || s.back() == ' ') return true;
  bool numeric = true;
  for (char c : s) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E' ||
          c == '_' || c == 'x' || c == 'o')) {
      numeric = false;
      break;
    }
  }
  return numeric;
}

void emit_text(YAML::Emitter& out, const std::string& s) {
  if (needs_quotes(s)) out << YAML::DoubleQuoted;
  out << s;
}

void emit_profile(YAML::Emitter& out, const ConfigProfile& p) {
  out << YAML::BeginMap;
  out << YAML::Key << "name" << YAML::Value;
  emit_text(out, p.Name);
  auto field = [&](const char* key, const std::string& v) {
    if (v.empty()) return;
    out << YAML::Key << key << YAML::Value;
    emit_text(out, v);
  };
  field("namespace", p.Namespace);
  field("active_branch", p.ActiveBranch);
  field("env", p.KeldraEnv);
  field("api_key", p.APIKey);
  field("project_dir", p.ProjectDir);
  if (p.Args && !p.Args->empty()) {
    out << YAML::Key << "args" << YAML::Value << YAML::BeginSeq;
    for (const auto& a : *p.Args) emit_text(out, a);
    out << YAML::EndSeq;
  }
  field("branch_prefix", p.BranchPrefix);
  field("output", p.Output);
  out << YAML::EndMap;
}

}  // namespace

Result<Config> parse_config(const std::string& text) {
  // A NUL would silently cut a value short; YAML allows no such characters.
  for (size_t i = 0, line = 1; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') ++line;
    if ((c < 0x20 && c != '\n' && c != '\r' && c != '\t') || c == 0x7f) {
      return lib::fail(lib::errorf("yaml: line %d: control characters are not allowed", line));
    }
  }
  // Nesting is bounded before the document is built, with a message that
  // says so (the library's own limit reports a bad file).
  if (auto tree = projectmanager::parseYaml(text);
      !tree && tree.error().text().find("exceeded max depth") != std::string::npos) {
    return lib::fail(tree.error());
  }
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return lib::fail(lib::errorf("yaml: line %d: %s", e.mark.line + 1, e.msg));
  }
  Config cfg;
  try {
    if (Error e = read_config(root, &cfg)) return lib::fail(e);
  } catch (const YAML::Exception& e) {
    return lib::fail(lib::errorf("yaml: line %d: %s", e.mark.line + 1, e.msg));
  }
  return cfg;
}

std::string serialize_config(const Config& cfg) {
  YAML::Emitter out;
  out.SetIndent(4);
  out << YAML::BeginMap;
  if (!cfg.profiles.empty()) {
    out << YAML::Key << "profiles" << YAML::Value << YAML::BeginMap;
    for (const auto& [name, p] : cfg.profiles) {
      out << YAML::Key;
      emit_text(out, name);
      out << YAML::Value;
      emit_profile(out, p);
    }
    out << YAML::EndMap;
  }
  if (!cfg.queries.empty()) {
    out << YAML::Key << "queries" << YAML::Value << YAML::BeginMap;
    for (const auto& [name, q] : cfg.queries) {
      out << YAML::Key;
      emit_text(out, name);
      out << YAML::Value << q;
    }
    out << YAML::EndMap;
  }
  if (!cfg.pager.empty()) {
    out << YAML::Key << "core" << YAML::Value << YAML::BeginMap << YAML::Key << "pager" << YAML::Value;
    emit_text(out, cfg.pager);
    out << YAML::EndMap;
  }
  out << YAML::EndMap;
  std::string s = out.c_str();
  if (cfg.profiles.empty() && cfg.queries.empty() && cfg.pager.empty()) s = "{}";
  return s + "\n";
}

Result<std::optional<Config>> loadConfigFile() {
  auto path = config_file_path();
  if (!path) return lib::fail(path.error());
  auto text = lib::fs::readFile(*path, {.wording = lib::fs::Wording::kLibc, .regularOnly = true});
  if (!text) {
    if (lib::fs::isNotExist(text.error())) return std::optional<Config>();
    return lib::fail(text.error());
  }
  auto cfg = parse_config(*text);
  if (!cfg) return lib::fail(cfg.error());
  return std::optional<Config>(std::move(*cfg));
}

Error saveConfigFile(const Config& cfg) {
  auto home = home_dir();
  if (!home) return home.error();
  std::string dir = *home + "/.keldra";
  if (Error e = lib::fs::mkdirAll(dir, 0755, lib::fs::Wording::kLibc)) return e;
  // The file holds API keys, so it is made private again whatever its mode was.
  return lib::fs::writeFileAtomic(dir + "/config.yml", serialize_config(cfg),
                                  {.mode = 0600, .keepMode = false, .wording = lib::fs::Wording::kLibc});
}

Result<ConfigProfile> getProjectConfig(const lib::cli::Command& cmd) {
  auto loaded = loadConfigFile();
  if (!loaded) return lib::fail(loaded.error());
  const std::string profile_name = cmd.str("profile");
  ConfigProfile p;
  const Config* cfg = *loaded ? &**loaded : nullptr;
  if (cfg && cfg->profiles.count(profile_name)) {
    p = cfg->profiles.at(profile_name);
    p.Name = profile_name;
  } else if (profile_name != "default") {
    return lib::fail(lib::errorf("profile %q does not exist", profile_name));
  }
  if (p.ProjectDir.empty()) p.ProjectDir = ".";
  if (p.KeldraEnv.empty()) p.KeldraEnv = "prod";
  if (!p.Args) p.Args = std::vector<std::string>{};
  if (p.Output.empty()) p.Output = "tty";

  if (cmd.is_set("env")) p.KeldraEnv = cmd.str("env");
  if (cmd.is_set("api-key")) p.APIKey = cmd.str("api-key");
  if (cmd.is_set("project-dir")) p.ProjectDir = cmd.str("project-dir");
  if (cmd.is_set("arg")) p.Args = cmd.list("arg");
  if (cmd.is_set("output")) p.Output = cmd.str("output");

  if (p.APIKey.empty()) {
    return lib::fail(lib::errorf(
        "No API key provided for profile %q.\nYou need to provide an API key for Keldra to function.\nTo configure an "
        "API key, run:\n\n\tkeldra --profile %s config set api_key <key>\n\nThis will create or update "
        "~/.keldra/config.yml",
        profile_name, profile_name));
  }
  return p;
}

Error store_active_branch(const lib::cli::Command& cmd, ConfigProfile profile, const std::string& branch) {
  profile.ActiveBranch = branch;
  auto loaded = loadConfigFile();
  if (!loaded) return loaded.error();
  Config cfg = *loaded ? std::move(**loaded) : Config{};
  const std::string name = cmd.str("profile");
  // A key given only through --api-key or KELDRA_API_KEY is never written to
  // disk by a checkout: the stored key (if any) stays as it was.
  auto stored = cfg.profiles.find(name);
  profile.APIKey = stored != cfg.profiles.end() ? stored->second.APIKey : std::string();
  cfg.profiles[name] = std::move(profile);
  return saveConfigFile(cfg);
}
}  // namespace keldra
