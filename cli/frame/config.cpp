/*
 * Turns the YAML text of the per-user configuration file into Config values and back, and works
 * out the profile a command runs with. Loading runs through parseConfig, readConfig and
 * readProfile, whose helpers hand back an Error that is empty on success, so the first failure
 * ends the parse. Saving checks the values first, then serializes the whole Config and replaces
 * the file. getProjectConfig layers defaults and options over a stored profile in memory, while
 * storeActiveBranch loads the file again, swaps in one profile and saves everything.
 */
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "cli/frame/config_file.h"
#include "cli/frame/output.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/base/utf8.h"
#include "lib/fs/fs.h"
#include "lib/term/color.h"
#include "lib/yaml/reader.h"

namespace keldra {

using lib::Error;
using lib::Result;

// Returns a reference in both cases, so an absent list reads as an empty one. The static vector
// lives for the whole program; a reference into Args lasts no longer than the profile that holds
// it.
const std::vector<std::string>& ConfigProfile::args() const {
  static const std::vector<std::string> empty;
  return Args ? *Args : empty;
}

// An unset HOME and an empty one part ways here: the first falls through to the password database,
// the second is an error.
Result<std::string> homeDir() {
  std::string home;
  if (lib::lookupEnv("HOME", &home)) {
    // A user who cleared HOME does not expect files under another home.
    if (home.empty()) return lib::fail(Error("$HOME is not defined"));
    return home;
  }
  // getpwuid gives null for a user id without an entry and otherwise points into storage that
  // later calls may overwrite, so the directory is copied into a string at once.
  if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
  return lib::fail(Error("$HOME is not defined"));
}

Result<std::string> configFilePath() {
  auto home = homeDir();
  if (!home) return lib::fail(home.error());
  return *home + "/.keldra/config.yml";
}

namespace {

// ---- reading ----

std::string tagOf(const YAML::Node& n) {
  // A scalar is reported as !!str whatever it looks like, because the node type does not tell a
  // number from text: "core: 5" is described as !!str.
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

// yaml-cpp counts lines from 0 and people count from 1.
int lineOf(const YAML::Node& n) { return n.Mark().line + 1; }

// The value itself is never quoted: where a map was expected it may well be
// an API key.
Error unmarshalError(const YAML::Node& n, const std::string& into) {
  return lib::errorf("yaml: unmarshal errors:\n  line %d: cannot unmarshal %s into %s", lineOf(n), tagOf(n), into);
}

// Go's YAML decoder treats ~, null and an empty plain scalar as null.
bool is_null(const YAML::Node& n) {
  // The undefined case has to be tested first, since asking an invalid node for its type throws.
  if (!n || n.IsNull()) return true;
  // yaml-cpp tags a plain scalar "?" and a quoted one "!", so a quoted "null" or "" stays text.
  // needsQuotes relies on this to bring such values back unchanged.
  if (n.IsScalar() && n.Tag() == "?") {
    const std::string& s = n.Scalar();
    return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
  }
  return false;
}

// A null leaves *out untouched, so the caller's initial value stands. Numbers arrive as written:
// api_key: 123456 gives the text "123456".
Error readText(const YAML::Node& n, std::string* out) {
  if (is_null(n)) return {};
  if (!n.IsScalar()) return unmarshalError(n, "string");
  *out = n.Scalar();
  return {};
}

// Iterates a mapping, refusing duplicate keys as Go's decoder does.
template <class F>
Error forEachEntry(const YAML::Node& map, F&& fn) {
  std::map<std::string, int> seen;
  for (auto it = map.begin(); it != map.end(); ++it) {
    // A sequence or map used as a key has no text to compare or look up.
    if (!it->first.IsScalar()) return unmarshalError(it->first, "string");
    const std::string key = it->first.Scalar();
    if (auto s = seen.find(key); s != seen.end()) {
      return lib::errorf("yaml: unmarshal errors:\n  line %d: mapping key %q already defined at line %d",
                         lineOf(it->first), key, s->second);
    }
    seen.emplace(key, lineOf(it->first));
    // Stops at the first failure without undoing earlier entries, so the target may be half
    // filled. parseConfig drops its Config in that case.
    if (Error e = fn(key, it->second)) return e;
  }
  return {};
}

// A null profile, as in "p: ~", is accepted and leaves *p with its empty fields; readConfig still
// stores it under its name.
Error readProfile(const YAML::Node& n, ConfigProfile* p) {
  if (is_null(n)) return {};
  if (!n.IsMap()) return unmarshalError(n, "cli.ConfigProfile");
  // Pointers to members let one lookup serve every text field. A key added here also needs a line
  // in emitProfile, or its value is lost on the next save, and one in checkStorable, or it is
  // written unchecked.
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
  return forEachEntry(n, [&](const std::string& key, const YAML::Node& v) -> Error {
    if (auto f = text_fields.find(key); f != text_fields.end()) return readText(v, &(p->*(f->second)));
    if (key == "args") {
      // Null keeps Args absent, while "args: []" goes on to store a list that is present but
      // empty.
      if (is_null(v)) return {};
      if (!v.IsSequence()) return unmarshalError(v, "[]string");
      std::vector<std::string> list;
      for (const auto& item : v) {
        // A fresh string per item means a null item becomes "": [a, ~] is read as "a" and "".
        std::string s;
        if (Error e = readText(item, &s)) return e;
        list.push_back(s);
      }
      // Assigned once the whole list has been read, so a bad item never leaves a partial list
      // behind.
      p->Args = std::move(list);
    }
    return {};  // unknown keys are ignored
  });
}

// An empty document counts as null and gives an empty configuration. Sections may come in any
// order, and a null section is the same as one left out.
Error readConfig(const YAML::Node& root, Config* cfg) {
  if (is_null(root)) return {};
  if (!root.IsMap()) return unmarshalError(root, "cli.Config");
  return forEachEntry(root, [&](const std::string& key, const YAML::Node& v) -> Error {
    if (key == "profiles") {
      if (is_null(v)) return {};
      if (!v.IsMap()) return unmarshalError(v, "map[string]cli.ConfigProfile");
      return forEachEntry(v, [&](const std::string& name, const YAML::Node& pn) -> Error {
        // Declared inside the callback so that nothing carries over from the previous profile.
        ConfigProfile p;
        if (Error e = readProfile(pn, &p)) return e;
        cfg->profiles[name] = std::move(p);
        return {};
      });
    }
    if (key == "queries") {
      if (is_null(v)) return {};
      if (!v.IsMap()) return unmarshalError(v, "map[string]cli.QueryConfig");
      return forEachEntry(v, [&](const std::string& name, const YAML::Node& q) -> Error {
        if (!is_null(q) && !q.IsMap()) return unmarshalError(q, "cli.QueryConfig");
        // YAML nodes are handles onto shared data; the deep copy makes the stored query
        // independent of the parsed document.
        cfg->queries[name] = YAML::Clone(q);
        return {};
      });
    }
    if (key == "core") {
      if (is_null(v)) return {};
      if (!v.IsMap()) return unmarshalError(v, "cli.CoreConfig");
      return forEachEntry(v, [&](const std::string& k, const YAML::Node& c) -> Error {
        return k == "pager" ? readText(c, &cfg->pager) : Error();
      });
    }
    return {};
  });
}

// ---- writing ----

// A plain scalar that a YAML reader would not take back as the same text must be quoted.
bool needsQuotes(const std::string& s) {
  // Written plain, an empty value would be read back as null.
  if (s.empty()) return true;
  static const std::set<std::string> words = {
      "~",  "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE", "yes", "Yes", "YES",  "no",
      "No", "NO",   "on",   "On",   "ON",   "off",  "Off",  "OFF",   "y",     "Y",     "n",   "N",   ".inf", ".nan"};
  if (words.count(s)) return true;
  // A reader strips the spaces around a plain scalar.
  if (s.front() == ' ' || s.back() == ' ') return true;
  // Line breaks and other controls are escaped only inside quotes (plain,
  // a carriage return would be read back as a line break).
  for (char c : s) {
    // Without the cast, bytes from 0x80 up could be negative where char is signed and would pass
    // for controls.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  // Deliberately broad: text made up solely of characters that occur in numbers is quoted, even if
  // it is no number, since needless quotes do not change the value. "0x10" passes to the end and
  // is quoted; "v1.2" stops at the "v".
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

void emitText(YAML::Emitter& out, const std::string& s) {
  // The quoting setting applies to the next value written and then lapses, so it has to come
  // directly before the text.
  if (needsQuotes(s)) out << YAML::DoubleQuoted;
  out << s;
}

void emitProfile(YAML::Emitter& out, const ConfigProfile& p) {
  out << YAML::BeginMap;
  out << YAML::Key << "name" << YAML::Value;
  emitText(out, p.Name);
  // Leaving out an empty field loses nothing, because a missing key is read back as an empty
  // string.
  auto field = [&](const char* key, const std::string& v) {
    if (v.empty()) return;
    out << YAML::Key << key << YAML::Value;
    emitText(out, v);
  };
  field("namespace", p.Namespace);
  field("active_branch", p.ActiveBranch);
  field("env", p.KeldraEnv);
  field("api_key", p.APIKey);
  field("project_dir", p.ProjectDir);
  // An empty list is left out too, so present-but-empty comes back as absent.
  if (p.Args && !p.Args->empty()) {
    out << YAML::Key << "args" << YAML::Value << YAML::BeginSeq;
    for (const auto& a : *p.Args) emitText(out, a);
    out << YAML::EndSeq;
  }
  field("branch_prefix", p.BranchPrefix);
  field("output", p.Output);
  out << YAML::EndMap;
}

}  // namespace

Result<Config> parseConfig(const std::string& text) {
  // A NUL would silently cut a value short; YAML allows no such characters.
  for (size_t i = 0, line = 1; i < text.size(); ++i) {
    // Unsigned, so that the bytes of multi-byte UTF-8 characters are not mistaken for controls.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') ++line;
    if ((c < 0x20 && c != '\n' && c != '\r' && c != '\t') || c == 0x7f) {
      return lib::fail(lib::errorf("yaml: line %d: control characters are not allowed", line));
    }
  }
  // Nesting is bounded before the document is built, with a message that
  // says so (the library's own limit reports a bad file).
  if (auto tree = lib::yaml::parseYaml(text);
      !tree && tree.error().text().find("exceeded max depth") != std::string::npos) {
    // Other failures of this first pass are passed over here; the load below decides about them
    // and words its own errors.
    return lib::fail(tree.error());
  }
  YAML::Node root;
  try {
    // Empty text loads as a null node, which readConfig accepts.
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return lib::fail(lib::errorf("yaml: line %d: %s", e.mark.line + 1, e.msg));
  }
  Config cfg;
  // Walking the nodes can throw as well, so it gets the same conversion from exception to Error.
  try {
    if (Error e = readConfig(root, &cfg)) return lib::fail(e);
  } catch (const YAML::Exception& e) {
    return lib::fail(lib::errorf("yaml: line %d: %s", e.mark.line + 1, e.msg));
  }
  return cfg;
}

// Empty sections are omitted, and profiles and queries come out sorted by name, as the maps hold
// them. A Config with just the pager "less -R" becomes a "core:" line followed by "pager: less -R"
// indented by four spaces.
std::string serializeConfig(const Config& cfg) {
  YAML::Emitter out;
  out.SetIndent(4);
  out << YAML::BeginMap;
  if (!cfg.profiles.empty()) {
    out << YAML::Key << "profiles" << YAML::Value << YAML::BeginMap;
    for (const auto& [name, p] : cfg.profiles) {
      out << YAML::Key;
      // Names go through the same quoting as values, after the Key marker: a profile called 0x10
      // is written as "0x10" in quotes.
      emitText(out, name);
      out << YAML::Value;
      emitProfile(out, p);
    }
    out << YAML::EndMap;
  }
  if (!cfg.queries.empty()) {
    out << YAML::Key << "queries" << YAML::Value << YAML::BeginMap;
    for (const auto& [name, q] : cfg.queries) {
      out << YAML::Key;
      emitText(out, name);
      out << YAML::Value << q;
    }
    out << YAML::EndMap;
  }
  if (!cfg.pager.empty()) {
    out << YAML::Key << "core" << YAML::Value << YAML::BeginMap << YAML::Key << "pager" << YAML::Value;
    emitText(out, cfg.pager);
    out << YAML::EndMap;
  }
  out << YAML::EndMap;
  std::string s = out.c_str();
  // With nothing to store, the text is set to an explicit empty map, which parseConfig reads back
  // as an empty Config.
  if (cfg.profiles.empty() && cfg.queries.empty() && cfg.pager.empty()) s = "{}";
  return s + "\n";
}

// Has three outcomes: a configuration, an empty optional when there is no file, or an error.
Result<std::optional<Config>> loadConfigFile() {
  auto path = configFilePath();
  if (!path) return lib::fail(path.error());
  auto text = lib::fs::readFile(*path, {.wording = lib::fs::Wording::kLibc, .regularOnly = true});
  if (!text) {
    // A missing file alone counts as no configuration. If a read failure did too,
    // storeActiveBranch would start from an empty Config and overwrite the stored profiles.
    if (lib::fs::isNotExist(text.error())) return std::optional<Config>();
    return lib::fail(text.error());
  }
  auto cfg = parseConfig(*text);
  if (!cfg) return lib::fail(cfg.error());
  return std::optional<Config>(std::move(*cfg));
}

namespace {

// The file is UTF-8 text: a value that is not would be stored altered (its
// bad bytes replaced), so it is refused before anything is written.
Error checkStorable(const Config& cfg) {
  auto check = [](const char* key, const std::string& v) -> Error {
    if (!lib::validUtf8(v)) {
      // The message names the field and leaves the value out, since it may be an API key.
      return lib::errorf("cannot store %s in the configuration: the value is not valid UTF-8", key);
    }
    // The YAML writer leaves DEL unescaped, and a raw DEL makes the file unreadable.
    if (v.find('\x7f') != std::string::npos) {
      return lib::errorf("cannot store %s in the configuration: the value holds a DEL character", key);
    }
    return {};
  };
  for (const auto& [name, p] : cfg.profiles) {
    // Pairs a label with a pointer, so no value is copied. The first element spells out std::pair
    // because the list's type is deduced from it.
    for (auto [key, v] : {std::pair{"the profile name", &name},
                          {"name", &p.Name},
                          {"namespace", &p.Namespace},
                          {"active_branch", &p.ActiveBranch},
                          {"env", &p.KeldraEnv},
                          {"api_key", &p.APIKey},
                          {"project_dir", &p.ProjectDir},
                          {"branch_prefix", &p.BranchPrefix},
                          {"output", &p.Output}}) {
      if (Error e = check(key, *v)) return e;
    }
    if (p.Args) {
      for (const auto& a : *p.Args)
        if (Error e = check("args", a)) return e;
    }
  }
  // Saved queries are written back as read; a file read with bad bytes in
  // them could not be written the same.
  std::function<Error(const YAML::Node&)> node = [&](const YAML::Node& n) -> Error {
    if (n.IsScalar()) return check("a saved query", n.Scalar());
    for (auto it = n.begin(); it != n.end(); ++it) {
      // Iterating a map yields key and value, a sequence yields the element itself. A null node
      // has no entries and passes.
      if (n.IsMap()) {
        if (Error e = node(it->first)) return e;
        if (Error e = node(it->second)) return e;
      } else if (Error e = node(*it)) {
        return e;
      }
    }
    return {};
  };
  for (const auto& [name, q] : cfg.queries) {
    if (Error e = check("a saved query", name)) return e;
    if (Error e = node(q)) return e;
  }
  return check("core.pager", cfg.pager);
}

}  // namespace

Error saveConfigFile(const Config& cfg) {
  // Runs before anything touches the disk, so a refused value leaves the folder and the old file
  // as they were.
  if (Error e = checkStorable(cfg)) return e;
  auto home = homeDir();
  if (!home) return home.error();
  std::string dir = *home + "/.keldra";
  // The folder must exist first, because the temporary file is created inside it.
  if (Error e = lib::fs::mkdirAll(dir, 0755, lib::fs::Wording::kLibc)) return e;
  // The file holds API keys, so it is made private again whatever its mode was.
  return lib::fs::writeFileAtomic(dir + "/config.yml", serializeConfig(cfg),
                                  {.mode = 0600, .keepMode = false, .wording = lib::fs::Wording::kLibc});
}

Result<ConfigProfile> getProjectConfig(const lib::cli::Command& cmd) {
  auto loaded = loadConfigFile();
  if (!loaded) return lib::fail(loaded.error());
  const std::string profile_name = cmd.str("profile");
  ConfigProfile p;
  // Null when there is no file; otherwise it points into loaded, which stays alive to the end of
  // the function.
  const Config* cfg = *loaded ? &**loaded : nullptr;
  if (cfg && cfg->profiles.count(profile_name)) {
    p = cfg->profiles.at(profile_name);
    // The map key is the profile's real name and replaces whatever its "name" entry said.
    p.Name = profile_name;
  } else if (profile_name != "default") {
    // "default" may be used without being stored; another name has to be in the file.
    return lib::fail(lib::errorf("profile %q does not exist", profile_name));
  }
  // Defaults fill the gaps before options are applied, so an option wins over both. With env "dev"
  // stored, --env qa gives "qa"; with neither, the result is "prod".
  if (p.ProjectDir.empty()) p.ProjectDir = ".";
  if (p.KeldraEnv.empty()) p.KeldraEnv = "prod";
  if (!p.Args) p.Args = std::vector<std::string>{};
  if (p.Output.empty()) p.Output = "tty";

  if (cmd.isSet("env")) p.KeldraEnv = cmd.str("env");
  if (cmd.isSet("api-key")) p.APIKey = cmd.str("api-key");
  if (cmd.isSet("project-dir")) p.ProjectDir = cmd.str("project-dir");
  if (cmd.isSet("arg")) p.Args = cmd.list("arg");
  if (cmd.isSet("output")) p.Output = cmd.str("output");

  // Checked last, because the key may come from the option rather than the file.
  if (p.APIKey.empty()) {
    return lib::fail(lib::errorf(
        "No API key provided for profile %q.\nYou need to provide an API key for Keldra to function.\nTo configure an "
        "API key, run:\n\n\tkeldra --profile %s config set api_key <key>\n\nThis will create or update "
        "~/.keldra/config.yml",
        profile_name, profile_name));
  }
  return p;
}

// The profile is a copy, so the caller's stays unchanged. Apart from the branch and the API key,
// its fields are stored as passed in.
Error storeActiveBranch(const lib::cli::Command& cmd, ConfigProfile profile, const std::string& branch) {
  profile.ActiveBranch = branch;
  // Read again so that the other profiles, the queries and the pager survive the rewrite of the
  // whole file.
  auto loaded = loadConfigFile();
  if (!loaded) return loaded.error();
  Config cfg = *loaded ? std::move(**loaded) : Config{};
  const std::string name = cmd.str("profile");
  // A key given only through --api-key or KELDRA_API_KEY is never written to
  // disk by a checkout: the stored key (if any) stays as it was.
  auto stored = cfg.profiles.find(name);
  // Must come before the assignment below, which overwrites the stored entry. With k1 in the file
  // and k2 given as an option, k1 is kept; without a stored entry the key is left empty.
  profile.APIKey = stored != cfg.profiles.end() ? stored->second.APIKey : std::string();
  cfg.profiles[name] = std::move(profile);
  return saveConfigFile(cfg);
}
}  // namespace keldra
