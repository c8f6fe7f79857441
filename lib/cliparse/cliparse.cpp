#include "lib/cliparse/cliparse.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <set>

#include "lib/base/format.h"
#include "lib/base/quote.h"
#include "lib/base/strconv.h"
#include "lib/base/utf8.h"

namespace lib::cli {
namespace {

constexpr std::string_view kHelpCommandUsage = "Shows a list of commands or help for one command";
constexpr std::string_view kHelpFlagUsage = "show help";
constexpr std::string_view kCompletionUsage = "Output shell completion script for bash, zsh, fish, or Powershell";
constexpr int kHelpPadding = 2;

// ---------------------------------------------------------------- output

// Help must bypass a pager that the program may later put on fd 1, so the
// descriptor is copied once, before any command runs. Close-on-exec keeps the
// copy out of child processes (the pager itself).
int originalStdout() {
  static const int fd = [] {
    int d = ::fcntl(1, F_DUPFD_CLOEXEC, 0);
    return d < 0 ? 1 : d;
  }();
  return fd;
}

void writeFd(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void emitOut(const Command& c, std::string_view s) {
  for (const Command* p = &c; p; p = p->parent_) {
    if (p->out) {
      p->out(s);
      return;
    }
  }
  writeFd(originalStdout(), s);
}

void emitErr(const Command& c, std::string_view s) {
  for (const Command* p = &c; p; p = p->parent_) {
    if (p->err) {
      p->err(s);
      return;
    }
  }
  writeFd(2, s);
}

// ---------------------------------------------------------------- text helpers

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string s;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) s += sep;
    s += parts[i];
  }
  return s;
}

std::vector<std::string> splitLines(std::string_view s) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    lines.emplace_back(s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::vector<std::string> splitCommas(std::string_view v) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t c = v.find(',', start);
    out.emplace_back(v.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start));
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
  return out;
}

// Go's text/tabwriter with padding 2, for the cell before the first tab of
// each line: adjacent lines holding a tab form a block whose first cells are
// padded to the block's widest plus the padding. Help lines have one tab.
std::string align(std::string_view text) {
  std::vector<std::string> lines = splitLines(text);
  std::string out;
  for (size_t i = 0; i < lines.size();) {
    if (lines[i].find('\t') == std::string::npos) {
      out += lines[i];
      if (i + 1 < lines.size()) out += '\n';
      ++i;
      continue;
    }
    size_t end = i;
    size_t width = 0;
    while (end < lines.size() && lines[end].find('\t') != std::string::npos) {
      width = std::max(width, lib::runeCount(std::string_view(lines[end]).substr(0, lines[end].find('\t'))));
      ++end;
    }
    width += kHelpPadding;
    for (; i < end; ++i) {
      size_t tab = lines[i].find('\t');
      std::string_view cell = std::string_view(lines[i]).substr(0, tab);
      out += cell;
      out.append(width - lib::runeCount(cell), ' ');
      out += std::string_view(lines[i]).substr(tab + 1);
      if (i + 1 < lines.size()) out += '\n';
    }
  }
  return out;
}

// ---------------------------------------------------------------- tree helpers

bool flagHasName(const Flag& f, std::string_view n) {
  return f.name == n || std::find(f.aliases.begin(), f.aliases.end(), n) != f.aliases.end();
}

bool commandHasName(const Command& c, std::string_view n) {
  return c.name == n || std::find(c.aliases.begin(), c.aliases.end(), n) != c.aliases.end();
}

const Flag* ownFlag(const Command& c, std::string_view n) {
  for (const Flag& f : c.flags) {
    if (flagHasName(f, n)) return &f;
  }
  return nullptr;
}

bool hasSubcommands(const Command& c) { return !c.commands.empty() || !c.builtins_.empty(); }

Command* findSubcommand(const Command& c, std::string_view word) {
  for (const auto& list : {&c.commands, &c.builtins_}) {
    for (const auto& sub : *list) {
      if (commandHasName(*sub, word)) return sub.get();
    }
  }
  return nullptr;
}

std::vector<const Command*> visibleSubcommands(const Command& c) {
  std::vector<const Command*> out;
  for (const auto& list : {&c.commands, &c.builtins_}) {
    for (const auto& sub : *list) {
      if (!sub->hidden) out.push_back(sub.get());
    }
  }
  return out;
}

HelpLayout layoutFor(const Command& c) {
  if (!c.parent_) return HelpLayout::Root;
  return hasSubcommands(c) ? HelpLayout::Subcommand : HelpLayout::Command;
}

int bitSize(FlagKind k) { return k == FlagKind::Int32 ? 32 : 64; }

bool is_integer(FlagKind k) { return k == FlagKind::Int32 || k == FlagKind::Int64 || k == FlagKind::Int; }

struct OwnedFlag {
  const Flag* flag;
  Command* owner;
};

// Ancestors' options that `c` accepts, nearest ancestor first: an option is
// left out when one of its names is a name of an option of `c` or of any
// command between `c` and the option's owner, so the nearer option keeps the name.
std::vector<OwnedFlag> inheritedFlags(const Command& c) {
  std::set<std::string, std::less<>> taken;
  auto take = [&](const Command& x) {
    for (const Flag& f : x.flags) {
      taken.insert(f.name);
      taken.insert(f.aliases.begin(), f.aliases.end());
    }
  };
  take(c);
  std::vector<OwnedFlag> out;
  for (Command* p = c.parent_; p; p = p->parent_) {
    for (const Flag& f : p->flags) {
      bool clash = taken.contains(f.name) ||
                   std::any_of(f.aliases.begin(), f.aliases.end(), [&](const auto& a) { return taken.contains(a); });
      if (!clash) out.push_back({&f, p});
    }
    take(*p);
  }
  return out;
}

// Names of the built-in help switch at `c`: both, unless an own option took one.
std::vector<std::string> helpFlagNames(const Command& c) {
  std::vector<std::string> names;
  for (const char* n : {"help", "h"}) {
    if (!ownFlag(c, n)) names.emplace_back(n);
  }
  return names;
}

// Every option name accepted at `c`; a null flag stands for the help switch.
using AcceptedFlags = std::map<std::string, OwnedFlag, std::less<>>;

AcceptedFlags acceptedFlags(Command& c) {
  AcceptedFlags m;
  auto add = [&](const Flag* f, Command* owner) {
    m.try_emplace(f->name, OwnedFlag{f, owner});
    for (const auto& a : f->aliases) m.try_emplace(a, OwnedFlag{f, owner});
  };
  for (const Flag& f : c.flags) add(&f, &c);
  for (const auto& n : helpFlagNames(c)) m.try_emplace(n, OwnedFlag{nullptr, &c});
  for (const auto& [f, owner] : inheritedFlags(c)) add(f, owner);
  return m;
}

void resetValues(Command& c) {
  c.values_.clear();
  c.args_.clear();
  for (const auto& list : {&c.commands, &c.builtins_}) {
    for (const auto& sub : *list) resetValues(*sub);
  }
}

// ---------------------------------------------------------------- values

enum class WordKind { Positional, Option, Terminator, EndOfOptions };

// "-" alone is positional; "-" and a non-letter (a negative number) ends the
// options, as the standard flag scanner does.
WordKind classify(std::string_view w) {
  if (w.size() < 2 || w[0] != '-') return WordKind::Positional;
  if (w == "--") return WordKind::Terminator;
  auto c = static_cast<unsigned char>(w[1]);
  if (c == '-' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80) return WordKind::Option;
  return WordKind::EndOfOptions;
}

Error invalidValue(const Flag& f, std::string_view value, std::string_view why) {
  return Error("invalid value " + lib::quote(value) + " for flag -" + f.name + ": " + std::string(why));
}

// Stores a value given on the command line for a value-taking option.
Error storeValue(const Flag& f, Command::FlagValue& fv, const std::string& value) {
  if (is_integer(f.kind)) {
    auto n = lib::parseInt(value, 0, bitSize(f.kind));
    if (!n) return invalidValue(f, value, n.error().text());
    fv.values = {std::to_string(*n)};
  } else if (f.kind == FlagKind::StringList) {
    for (auto& v : splitCommas(value)) fv.values.push_back(std::move(v));
  } else {
    fv.values = {value};
  }
  fv.set = true;
  return {};
}

// Parses the option word at words[i] (and its value word), advancing i.
Error parseOption(const AcceptedFlags& accepted, const std::vector<std::string>& words, size_t& i, bool& help) {
  const std::string& word = words[i++];
  std::string_view body(word);
  body.remove_prefix(word[1] == '-' ? 2 : 1);
  if (body.empty() || body[0] == '-' || body[0] == '=') return Error("bad flag syntax: " + word);
  size_t eq = body.find('=');
  std::string_view name = body.substr(0, eq);
  std::optional<std::string> inline_value;
  if (eq != std::string_view::npos) inline_value = std::string(body.substr(eq + 1));

  auto it = accepted.find(name);
  if (it == accepted.end()) return Error("flag provided but not defined: -" + std::string(name));
  const Flag* f = it->second.flag;
  if (!f) {
    std::optional<bool> on =
        inline_value ? lib::parseBoolWord(*inline_value, lib::BoolWords::kWordsAndLetters) : std::optional<bool>(true);
    if (!on) return Error("invalid value " + lib::quote(*inline_value) + " for flag -help: parse error");
    help = *on;
    return {};
  }
  Command::FlagValue& fv = it->second.owner->values_[f];
  if (f->kind == FlagKind::Bool) {
    std::optional<bool> on =
        inline_value ? lib::parseBoolWord(*inline_value, lib::BoolWords::kWordsAndLetters) : std::optional<bool>(true);
    if (!on) return invalidValue(*f, *inline_value, "parse error");
    fv.set = true;
    fv.values = {*on ? "true" : "false"};
    return {};
  }
  if (inline_value) return storeValue(*f, fv, *inline_value);
  if (i >= words.size()) return Error("flag needs an argument: " + word);
  return storeValue(*f, fv, words[i++]);
}

std::string_view kindTypeName(FlagKind k) {
  switch (k) {
    case FlagKind::Bool:
      return "bool";
    case FlagKind::Int32:
      return "int32";
    case FlagKind::Int64:
      return "int64";
    case FlagKind::Int:
      return "int";
    default:
      return "string";
  }
}

// Fills options that the command line left out from their environment
// variables. A variable that exists counts even when empty.
Error applyEnv(const std::vector<Command*>& path) {
  for (Command* c : path) {
    for (const Flag& f : c->flags) {
      Command::FlagValue& fv = c->values_[&f];
      if (fv.set) continue;
      for (const auto& var : f.env_vars) {
        const char* raw = std::getenv(var.c_str());
        if (!raw) continue;
        std::string v(raw);
        auto bad = [&](std::string_view why) {
          return Error("could not parse " + lib::quote(v) + " as " + std::string(kindTypeName(f.kind)) +
                       " value from environment variable " + lib::quote(var) + " for flag " + f.name + ": " +
                       std::string(why));
        };
        if (f.kind == FlagKind::Bool) {
          std::optional<bool> on =
              v.empty() ? std::optional<bool>(false) : lib::parseBoolWord(v, lib::BoolWords::kWordsAndLetters);
          if (!on) return bad("parse error");
          fv.values = {*on ? "true" : "false"};
        } else if (is_integer(f.kind)) {
          auto n = lib::parseInt(v, 0, bitSize(f.kind));
          if (!n) return bad(n.error().text());
          fv.values = {std::to_string(*n)};
        } else if (f.kind == FlagKind::StringList) {
          if (!v.empty()) fv.values = splitCommas(v);
        } else {
          fv.values = {v};
        }
        fv.set = true;
        break;
      }
    }
  }
  return {};
}

// ---------------------------------------------------------------- help text

std::string_view flagPlaceholder(const Flag& f) {
  return f.kind == FlagKind::Bool ? "" : is_integer(f.kind) ? "int" : "string";
}

std::string dashed(const std::string& name) { return (lib::runeCount(name) > 1 ? "--" : "-") + name; }

std::string flagNamesText(const Flag& f) {
  std::string placeholder(flagPlaceholder(f));
  if (!placeholder.empty()) placeholder.insert(placeholder.begin(), ' ');
  std::vector<std::string> names;
  auto add = [&](const std::string& n) { names.push_back(dashed(n) + placeholder); };
  add(f.name);
  for (const auto& a : f.aliases) add(a);
  std::string s = join(names, ", ");
  if (f.kind == FlagKind::StringList) s += " [ " + join(names, ", ") + " ]";
  return s;
}

// The value help shows as "(default: <value>)"; empty when it shows none.
std::string flagDefaultValue(const Flag& f) {
  if (f.hide_default || f.required) return "";
  if (f.kind == FlagKind::String) return f.default_value.empty() ? "" : lib::quote(f.default_value);
  if (is_integer(f.kind)) {
    if (f.default_value.empty()) return "0";
    auto n = lib::parseInt(f.default_value, 0, bitSize(f.kind));
    return n ? std::to_string(*n) : f.default_value;
  }
  return "";
}

std::string flagDefaultText(const Flag& f) {
  std::string v = flagDefaultValue(f);
  return v.empty() ? "" : "(default: " + v + ")";
}

std::string flagLine(const Flag& f) {
  std::vector<std::string> parts;
  if (!f.usage.empty()) parts.push_back(f.usage);
  if (auto d = flagDefaultText(f); !d.empty()) parts.push_back(std::move(d));
  if (!f.env_vars.empty()) {
    std::vector<std::string> vars;
    for (const auto& v : f.env_vars) vars.push_back("$" + v);
    parts.push_back("[" + join(vars, ", ") + "]");
  }
  return flagNamesText(f) + "\t" + join(parts, " ");
}

std::vector<std::string> ownFlagLines(const Command& c) {
  std::vector<std::string> lines;
  for (const Flag& f : c.flags) {
    if (!f.hidden) lines.push_back(flagLine(f));
  }
  std::vector<std::string> names;
  for (const auto& n : helpFlagNames(c)) names.push_back((n.size() > 1 ? "--" : "-") + n);
  if (!names.empty()) lines.push_back(join(names, ", ") + "\t" + std::string(kHelpFlagUsage));
  return lines;
}

std::vector<std::string> inheritedFlagLines(const Command& c) {
  std::vector<std::string> lines;
  for (const auto& [f, owner] : inheritedFlags(c)) {
    if (!f->hidden) lines.push_back(flagLine(*f));
  }
  return lines;
}

std::string commandEntry(const Command& c) {
  std::vector<std::string> names{c.name};
  names.insert(names.end(), c.aliases.begin(), c.aliases.end());
  return join(names, ", ") + "\t" + c.usage;
}

// Visible subcommands, grouped under their category names when any has one
// (commands without a category first).
std::vector<std::string> commandLines(const Command& c) {
  std::vector<const Command*> subs = visibleSubcommands(c);
  std::vector<std::string> lines;
  std::vector<std::string> categories;
  for (const Command* s : subs) {
    if (s->category.empty()) {
      lines.push_back(commandEntry(*s));
    } else if (std::find(categories.begin(), categories.end(), s->category) == categories.end()) {
      categories.push_back(s->category);
    }
  }
  std::sort(categories.begin(), categories.end());
  for (const auto& cat : categories) {
    lines.push_back("");
    lines.push_back(cat + ":");
    for (const Command* s : subs) {
      if (s->category == cat) lines.push_back("  " + commandEntry(*s));
    }
  }
  if (!lines.empty() && lines.front().empty()) lines.erase(lines.begin());
  return lines;
}

std::vector<std::string> bodyLines(const std::string& text) {
  if (text.empty()) return {};
  std::vector<std::string> lines = splitLines(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::string argumentsUsage(const Command& c) {
  std::string s;
  for (const Arg& a : c.arguments) s += a.usage.empty() ? a.name : a.usage;
  return s;
}

std::string helpUsageLine(const Command& c, HelpLayout layout) {
  bool subs = !visibleSubcommands(c).empty();
  std::string line = c.full_name();
  switch (layout) {
    case HelpLayout::Root:
    case HelpLayout::Subcommand:
      if (subs) line += " <command> [flags]";
      if (!c.arguments.empty()) line += " [arguments...]";
      break;
    case HelpLayout::Command:
      line += " [flags]";
      if (subs) line += " <command> [flags]";
      if (!c.arguments.empty()) line += " " + argumentsUsage(c);
      break;
  }
  return line;
}

HelpFlag helpFlag(const Flag& f) {
  HelpFlag h;
  h.flag = &f;
  h.names.push_back(dashed(f.name));
  for (const auto& a : f.aliases) h.names.push_back(dashed(a));
  h.placeholder = flagPlaceholder(f);
  h.repeatable = f.kind == FlagKind::StringList;
  h.usage = f.usage;
  h.default_value = flagDefaultValue(f);
  h.env_vars = f.env_vars;
  return h;
}

struct Section {
  std::string_view title;
  std::vector<std::string> body;
};

std::string render(const Command& c, const std::vector<Section>& sections) {
  std::string s = c.full_name();
  if (!c.usage.empty()) s += " - " + c.usage;
  s += "\n";
  for (const auto& sec : sections) {
    if (sec.body.empty()) continue;
    s += "\n";
    s += sec.title;
    s += "\n";
    for (const auto& line : sec.body) s += line.empty() ? "\n" : "   " + line + "\n";
  }
  return align(s);
}

std::vector<std::string> oneLine(const std::string& s) {
  if (s.empty()) return {};
  return {s};
}

// ---------------------------------------------------------------- completion

bool describedCandidates() {
  if (const char* shell = std::getenv(std::string(kCompletionShellEnv).c_str())) {
    std::string_view s(shell);
    return s == "zsh" || s == "fish";
  }
  const char* sh = std::getenv("SHELL");
  return sh && std::string_view(sh).ends_with("zsh");
}

// Candidates for the word after `words`: the options matching a final word
// that starts with '-', otherwise the subcommands of the command reached.
std::string completionCandidates(Command& root, std::vector<std::string> words) {
  std::optional<std::string> prefix;
  if (!words.empty() && words.back().starts_with('-')) {
    prefix = words.back();
    words.pop_back();
  }
  Command* cur = &root;
  for (size_t i = 0; i < words.size(); ++i) {
    WordKind kind = classify(words[i]);
    if (kind == WordKind::Option) {
      if (words[i].find('=') != std::string::npos) continue;
      std::string_view name(words[i]);
      name.remove_prefix(name[1] == '-' ? 2 : 1);
      AcceptedFlags accepted = acceptedFlags(*cur);
      auto it = accepted.find(name);
      if (it != accepted.end() && it->second.flag && it->second.flag->kind != FlagKind::Bool) ++i;
      continue;
    }
    if (kind != WordKind::Positional || !hasSubcommands(*cur)) break;
    Command* sub = findSubcommand(*cur, words[i]);
    // Past a word that names no subcommand nothing sensible can follow.
    if (!sub) return "";
    cur = sub;
  }

  bool described = describedCandidates();
  std::string out;
  auto emit = [&](std::string word, std::string_view usage) {
    if (described && !usage.empty()) word += ":" + std::string(usage);
    out += word + "\n";
  };
  if (prefix) {
    bool long_only = prefix->starts_with("--");
    std::string_view want(*prefix);
    want.remove_prefix(long_only ? 2 : 1);
    auto offer = [&](std::string_view name, std::string_view usage) {
      size_t runes = lib::runeCount(name);
      if ((long_only && runes == 1) || !name.starts_with(want)) return;
      emit((runes > 1 ? "--" : "-") + std::string(name), usage);
    };
    for (const Flag& f : cur->flags) {
      if (!f.hidden) offer(f.name, f.usage);
    }
    auto help_names = helpFlagNames(*cur);
    if (!help_names.empty()) offer(help_names.front(), kHelpFlagUsage);
    for (const auto& [f, owner] : inheritedFlags(*cur)) {
      if (!f->hidden) offer(f->name, f->usage);
    }
  } else {
    for (const Command* s : visibleSubcommands(*cur)) emit(s->name, s->usage);
  }
  return out;
}

// ---------------------------------------------------------------- builtins

std::shared_ptr<Command> makeHelpCommand() {
  auto h = std::make_shared<Command>();
  h->name = "help";
  h->aliases = {"h"};
  h->usage = kHelpCommandUsage;
  h->arguments = {Arg{"command", "[command]"}};
  h->builtin_ = Command::Builtin::Help;
  return h;
}

std::shared_ptr<Command> makeCompletionCommand() {
  auto c = std::make_shared<Command>();
  c->name = "completion";
  c->usage = kCompletionUsage;
  c->hidden = true;
  c->builtin_ = Command::Builtin::Completion;
  for (std::string_view shell : kCompletionShells) {
    auto s = std::make_shared<Command>();
    s->name = shell;
    s->usage = "Output shell completion script for " + std::string(shell);
    s->hidden = true;
    s->builtin_ = Command::Builtin::CompletionScript;
    c->commands.push_back(std::move(s));
  }
  return c;
}

// ---------------------------------------------------------------- the run

class Runner {
 public:
  Runner(const Context& ctx, Command& root) : ctx_(ctx), root_(root) {}

  Error run(std::vector<std::string> words) {
    if (root_.enable_shell_completion && !words.empty() && words.back() == kGenerateCompletionFlag) {
      words.pop_back();
      emitOut(root_, completionCandidates(root_, std::move(words)));
      return {};
    }

    std::vector<Command*> path{&root_};
    Command* cur = &root_;
    size_t i = 0;
    bool help = false;
    // Walk down: a command with subcommands takes options up to its first
    // other word, which must name a subcommand unless it has an action.
    while (hasSubcommands(*cur)) {
      AcceptedFlags accepted = acceptedFlags(*cur);
      while (i < words.size()) {
        WordKind kind = classify(words[i]);
        if (kind == WordKind::Terminator) {
          ++i;
          break;
        }
        if (kind != WordKind::Option) break;
        if (Error e = parseOption(accepted, words, i, help)) return usageError(*cur, e);
      }
      if (help || i == words.size()) break;
      if (Command* sub = findSubcommand(*cur, words[i])) {
        ++i;
        cur = sub;
        path.push_back(sub);
        continue;
      }
      if (cur->action) break;
      if (Error e = applyEnv(path)) return fail(e);
      return not_found(*cur, words[i]);
    }

    bool group_alone = hasSubcommands(*cur) && i == words.size() && !cur->action;
    if (!help && !group_alone) {
      if (Error e = parseLeaf(*cur, words, i, help)) return usageError(*cur, e);
    }

    // Environment values are read before anything runs, help included, so a
    // bad switch variable fails every invocation alike.
    if (Error e = applyEnv(path)) return fail(e);
    if (help) {
      cur->printHelp(layoutFor(*cur));
      return {};
    }
    if (group_alone) {
      cur->printHelp(cur->parent_ ? HelpLayout::Subcommand : HelpLayout::Root);
      return {};
    }
    if (cur->builtin_ == Command::Builtin::Help) return runHelp(*cur);
    if (cur->builtin_ == Command::Builtin::CompletionScript) {
      emitOut(*cur, completionScript(cur->name, root_.name));
      return {};
    }
    if (Error e = checkRequired(path)) return usageError(*cur, e);
    if (!cur->action) {
      cur->printHelp(layoutFor(*cur));
      return {};
    }

    // The root's before-step sees the selected command, so it can read every
    // option along the path and know what is about to run.
    if (root_.before) {
      if (Error e = root_.before(ctx_, *cur)) return fail(e);
    }
    if (cur != &root_ && cur->before) {
      if (Error e = cur->before(ctx_, *cur)) return fail(e);
    }
    if (Error e = cur->action(ctx_, *cur)) return fail(e);
    return {};
  }

 private:
  // Options and positional words mixed; "--" makes the rest positional and
  // untrimmed, a negative-number-like word makes it and the rest positional.
  static Error parseLeaf(Command& c, const std::vector<std::string>& words, size_t i, bool& help) {
    AcceptedFlags accepted = acceptedFlags(c);
    bool options = true, raw = false;
    while (i < words.size()) {
      const std::string& w = words[i];
      if (raw) {
        c.args_.push_back(w);
        ++i;
        continue;
      }
      if (options) {
        WordKind kind = classify(w);
        if (kind == WordKind::Terminator) {
          raw = true;
          ++i;
          continue;
        }
        if (kind == WordKind::EndOfOptions) options = false;
        if (kind == WordKind::Option) {
          if (Error e = parseOption(accepted, words, i, help)) return e;
          continue;
        }
      }
      c.args_.push_back(std::string(lib::trimSpace(w)));
      ++i;
    }
    return {};
  }

  static Error checkRequired(const std::vector<Command*>& path) {
    std::vector<std::string> missing;
    for (Command* c : path) {
      for (const Flag& f : c->flags) {
        auto it = c->values_.find(&f);
        if (f.required && (it == c->values_.end() || !it->second.set)) missing.push_back(f.name);
      }
    }
    if (missing.empty()) return {};
    if (missing.size() == 1) return Error("Required flag " + lib::quote(missing.front()) + " not set");
    return Error("Required flags " + lib::quote(join(missing, ", ")) + " not set");
  }

  Error runHelp(Command& help_cmd) {
    Command* target = help_cmd.parent_;
    if (help_cmd.args_.empty()) {
      target->printHelp(target->parent_ ? HelpLayout::Subcommand : HelpLayout::Root);
      return {};
    }
    for (const auto& word : help_cmd.args_) {
      Command* sub = findSubcommand(*target, word);
      if (!sub) return not_found(*target, word);
      target = sub;
    }
    target->printHelp(hasSubcommands(*target) ? HelpLayout::Subcommand : HelpLayout::Command);
    return {};
  }

  Error fail(const Error& e) {
    if (root_.exit_err_handler) root_.exit_err_handler(ctx_, root_, e);
    return e;
  }

  Error usageError(Command& c, const Error& e) {
    Error result;
    if (c.on_usage_error) {
      result = c.on_usage_error(ctx_, c, e, c.parent_ != nullptr);
    } else {
      emitErr(c, "Incorrect Usage: " + e.text() + "\n\n");
      c.printHelp(layoutFor(c));
      result = e;
    }
    return result ? fail(result) : result;
  }

  Error not_found(Command& c, const std::string& word) {
    for (Command* p = &c; p; p = p->parent_) {
      if (p->command_not_found) {
        p->command_not_found(ctx_, c, word);
        return {};
      }
    }
    return fail(Error("No help topic for '" + word + "'"));
  }

  const Context& ctx_;
  Command& root_;
};

}  // namespace

// ---------------------------------------------------------------- Command

Error Command::run(const Context& ctx, const std::vector<std::string>& argv) {
  originalStdout();
  linkTree();
  resetValues(*this);
  std::vector<std::string> words;
  if (argv.size() > 1) words.assign(argv.begin() + 1, argv.end());
  return Runner(ctx, *this).run(std::move(words));
}

void Command::linkTree() {
  if (builtins_.empty()) {
    if (!parent_ && enable_shell_completion) builtins_.push_back(makeCompletionCommand());
    if (!commands.empty() || !builtins_.empty()) builtins_.push_back(makeHelpCommand());
  }
  for (auto& c : commands) {
    c->parent_ = this;
    c->linkTree();
  }
  for (auto& b : builtins_) {
    b->parent_ = this;
    // The parser's own commands report usage errors like the command that holds them.
    if (!b->on_usage_error) b->on_usage_error = on_usage_error;
    b->linkTree();
  }
}

const Flag* Command::findFlag(std::string_view flag_name, const Command** owner) const {
  for (const Command* c = this; c; c = c->parent_) {
    if (const Flag* f = ownFlag(*c, flag_name)) {
      if (owner) *owner = c;
      return f;
    }
  }
  return nullptr;
}

const Command::FlagValue* Command::findValue(std::string_view flag_name, const Flag** flag) const {
  const Command* owner = nullptr;
  const Flag* f = findFlag(flag_name, &owner);
  if (flag) *flag = f;
  if (!f) return nullptr;
  auto it = owner->values_.find(f);
  return it == owner->values_.end() || !it->second.set ? nullptr : &it->second;
}

std::string Command::str(std::string_view flag_name) const {
  const Flag* f = nullptr;
  if (const FlagValue* v = findValue(flag_name, &f)) return v->values.empty() ? "" : v->values.back();
  return f ? f->default_value : "";
}

bool Command::flag(std::string_view flag_name) const {
  const Flag* f = nullptr;
  if (const FlagValue* v = findValue(flag_name, &f)) return !v->values.empty() && v->values.back() == "true";
  return f && !f->default_value.empty() &&
         lib::parseBoolWord(f->default_value, lib::BoolWords::kWordsAndLetters).value_or(false);
}

int64_t Command::int64(std::string_view flag_name) const {
  const Flag* f = nullptr;
  if (const FlagValue* v = findValue(flag_name, &f)) {
    int64_t n = 0;
    if (!v->values.empty())
      std::from_chars(v->values.back().data(), v->values.back().data() + v->values.back().size(), n);
    return n;
  }
  if (!f || f->default_value.empty()) return 0;
  return lib::parseInt(f->default_value, 0, bitSize(f->kind)).value_or(0);
}

std::vector<std::string> Command::list(std::string_view flag_name) const {
  if (const FlagValue* v = findValue(flag_name, nullptr)) return v->values;
  return {};
}

bool Command::isSet(std::string_view flag_name) const { return findValue(flag_name, nullptr) != nullptr; }

std::string Command::arg(std::string_view arg_name) const {
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i].name == arg_name) return i < args_.size() ? args_[i] : "";
  }
  return "";
}

Command& Command::root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

std::string Command::full_name() const { return parent_ ? parent_->full_name() + " " + name : name; }

std::string Command::helpText(HelpLayout layout) const {
  const std::string usage_line = helpUsageLine(*this, layout);
  switch (layout) {
    case HelpLayout::Root:
      return render(*this, {{"Usage:", {usage_line}},
                            {"Description:", bodyLines(description)},
                            {"Commands:", commandLines(*this)},
                            {"Global Flags:", ownFlagLines(*this)}});
    case HelpLayout::Command:
      return render(*this, {{"Usage:", {usage_line}},
                            {"Category:", oneLine(category)},
                            {"Description:", bodyLines(description)},
                            {"Flags:", ownFlagLines(*this)},
                            {"Global Flags:", inheritedFlagLines(*this)}});
    case HelpLayout::Subcommand:
      return render(*this, {{"Usage:", {usage_line}},
                            {"Category:", oneLine(category)},
                            {"Description:", bodyLines(description)},
                            {"Available Commands:", commandLines(*this)},
                            {"Flags:", ownFlagLines(*this)},
                            {"Global Flags:", inheritedFlagLines(*this)}});
  }
  return {};
}

void Command::printHelp(HelpLayout layout) const { emitOut(*this, helpText(layout)); }

std::string renderHelp(const Command& cmd, HelpLayout layout) { return cmd.helpText(layout); }

HelpLayout defaultHelpLayout(const Command& cmd) { return layoutFor(cmd); }

HelpModel helpModel(const Command& cmd, HelpLayout layout) {
  HelpModel m;
  m.usage_line = helpUsageLine(cmd, layout);
  for (const Command* s : visibleSubcommands(cmd)) {
    HelpCommand hc;
    hc.command = s;
    hc.names.push_back(s->name);
    hc.names.insert(hc.names.end(), s->aliases.begin(), s->aliases.end());
    hc.usage = s->usage;
    m.commands.push_back(std::move(hc));
  }
  for (const Flag& f : cmd.flags) {
    if (!f.hidden) m.flags.push_back(helpFlag(f));
  }
  if (auto names = helpFlagNames(cmd); !names.empty()) {
    HelpFlag h;
    for (const auto& n : names) h.names.push_back(dashed(n));
    h.usage = kHelpFlagUsage;
    m.flags.push_back(std::move(h));
  }
  // At the root the own options are the global ones help lists.
  if (layout != HelpLayout::Root) {
    for (const auto& [f, owner] : inheritedFlags(cmd)) {
      if (!f->hidden) m.globalFlags.push_back(helpFlag(*f));
    }
  }
  return m;
}

}  // namespace lib::cli
