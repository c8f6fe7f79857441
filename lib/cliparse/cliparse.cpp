// Parsing and running: the words of a command line walked down the tree,
// option values from the command line and the environment, required
// options, before-steps and the action, and the parsed values actions read.
#include "lib/cliparse/cliparse.h"

#include <charconv>
#include <cstdlib>
#include <optional>

#include "lib/base/quote.h"
#include "lib/base/strconv.h"
#include "lib/base/strings.h"
#include "lib/base/utf8.h"
#include "lib/cliparse/internal.h"

namespace lib::cli {

using namespace internal;

namespace {

constexpr std::string_view kHelpCommandUsage = "Shows a list of commands or help for one command";
constexpr std::string_view kCompletionUsage = "Output shell completion script for bash, zsh, fish, or Powershell";

// Clears the whole subtree, built-in commands included. storeValue() appends to lists, so without
// this a second run() on the same tree would add to the first run's elements.
void resetValues(Command& c) {
  c.values_.clear();
  c.args_.clear();
  for (const auto& list : {&c.commands, &c.builtins_}) {
    for (const auto& sub : *list) resetValues(*sub);
  }
}

// ---------------------------------------------------------------- values

Error invalidValue(const Flag& f, std::string_view value, std::string_view why) {
  return Error("invalid value " + lib::quote(value) + " for flag -" + f.name + ": " + std::string(why));
}

// Stores a value given on the command line for a value-taking option.
Error storeValue(const Flag& f, Command::FlagValue& fv, const std::string& value) {
  // Integers are read in base 0 and stored again as plain decimal, so "0x10" is kept as "16" and
  // int64() can read it back without knowing the prefix.
  if (isInteger(f.kind)) {
    auto n = lib::parseInt(value, 0, bitSize(f.kind));
    if (!n) return invalidValue(f, value, n.error().text());
    fv.values = {std::to_string(*n)};
  } else if (f.kind == FlagKind::StringList) {
    // Lists append, so repeated options add up, while the other kinds overwrite and the last
    // occurrence wins. "x,,y" adds three elements, the middle one empty.
    for (auto& v : lib::split(value, ",")) fv.values.push_back(std::move(v));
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
  // One and two dashes mean the same: "-p=dev" and "--p=dev" both leave "p=dev".
  body.remove_prefix(word[1] == '-' ? 2 : 1);
  // Rejects words with no name after the dashes, such as "---x" or "--=x".
  if (body.empty() || body[0] == '-' || body[0] == '=') return Error("bad flag syntax: " + word);
  // Only the first '=' separates, so "--feature-flag=a=1" gives the name "feature-flag" and the
  // value "a=1".
  size_t eq = body.find('=');
  std::string_view name = body.substr(0, eq);
  std::optional<std::string> inline_value;
  if (eq != std::string_view::npos) inline_value = std::string(body.substr(eq + 1));

  auto it = accepted.find(name);
  if (it == accepted.end()) return Error("flag provided but not defined: -" + std::string(name));
  const Flag* f = it->second.flag;
  // An accepted name without a Flag is the help switch. It has no stored value, only the caller's
  // bool, and a later "--help=false" turns it off again.
  if (!f) {
    std::optional<bool> on =
        inline_value ? lib::parseBoolWord(*inline_value, lib::BoolWords::kWordsAndLetters) : std::optional<bool>(true);
    if (!on) return Error("invalid value " + lib::quote(*inline_value) + " for flag -help: parse error");
    help = *on;
    return {};
  }
  // The value is stored at the command that defines the option, which may be an ancestor of the
  // one being parsed. findValue() looks in the owner's map, so both must use the same place.
  Command::FlagValue& fv = it->second.owner->values_[f];
  if (f->kind == FlagKind::Bool) {
    // A switch without '=' is simply on and leaves the next word alone; turning it off takes the
    // "--debug=false" form.
    std::optional<bool> on =
        inline_value ? lib::parseBoolWord(*inline_value, lib::BoolWords::kWordsAndLetters) : std::optional<bool>(true);
    if (!on) return invalidValue(*f, *inline_value, "parse error");
    fv.set = true;
    fv.values = {*on ? "true" : "false"};
    return {};
  }
  if (inline_value) return storeValue(*f, fv, *inline_value);
  if (i >= words.size()) return Error("flag needs an argument: " + word);
  // The next word is taken whatever it looks like, so "--limit -3" gives -3 and a following option
  // word would be used as the value too.
  return storeValue(*f, fv, words[i++]);
}

// Type word for the messages of applyEnv(); texts and lists share "string".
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
      // This creates an entry even for an option nobody gave, so presence in values_ means nothing
      // and readers must test `set`.
      Command::FlagValue& fv = c->values_[&f];
      // The command line wins, and the variable is not even read, so a malformed one does no harm
      // when the option was given.
      if (fv.set) continue;
      for (const auto& var : f.env_vars) {
        const char* raw = std::getenv(var.c_str());
        // The first variable that exists decides; later names in env_vars are tried only while the
        // earlier ones are absent.
        if (!raw) continue;
        std::string v(raw);
        auto bad = [&](std::string_view why) {
          return Error("could not parse " + lib::quote(v) + " as " + std::string(kindTypeName(f.kind)) +
                       " value from environment variable " + lib::quote(var) + " for flag " + f.name + ": " +
                       std::string(why));
        };
        if (f.kind == FlagKind::Bool) {
          // An empty switch variable means false. Integers have no such case below, so an empty
          // variable fails in parseInt.
          std::optional<bool> on =
              v.empty() ? std::optional<bool>(false) : lib::parseBoolWord(v, lib::BoolWords::kWordsAndLetters);
          if (!on) return bad("parse error");
          fv.values = {*on ? "true" : "false"};
        } else if (isInteger(f.kind)) {
          auto n = lib::parseInt(v, 0, bitSize(f.kind));
          if (!n) return bad(n.error().text());
          fv.values = {std::to_string(*n)};
        } else if (f.kind == FlagKind::StringList) {
          // An empty variable gives a list without elements, not a list holding one empty text;
          // the option still counts as set.
          if (!v.empty()) fv.values = lib::split(v, ",");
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

// ---------------------------------------------------------------- builtins

std::shared_ptr<Command> makeHelpCommand() {
  auto h = std::make_shared<Command>();
  h->name = "help";
  h->aliases = {"h"};
  h->usage = kHelpCommandUsage;
  h->arguments = {Arg{"command", "[command]"}};
  // The command has no action; Runner recognises it by this mark and calls runHelp().
  h->builtin_ = Command::Builtin::Help;
  return h;
}

std::shared_ptr<Command> makeCompletionCommand() {
  auto c = std::make_shared<Command>();
  c->name = "completion";
  c->usage = kCompletionUsage;
  c->hidden = true;
  c->builtin_ = Command::Builtin::Completion;
  // Each shell becomes a subcommand whose name Runner passes to completionScript(), so an unknown
  // shell is handled like any unknown subcommand.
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

  // Works in three stages: walk down the groups, parse the remaining words for the selected
  // command, then read the environment and choose between help, a built-in and the action. `i` is
  // the next unread word throughout the first two.
  Error run(std::vector<std::string> words) {
    // The request counts only as the last word and is answered before any parsing, so a half-typed
    // command line raises no usage error.
    if (root_.enable_shell_completion && !words.empty() && words.back() == kGenerateCompletionFlag) {
      words.pop_back();
      emitOut(root_, completionCandidates(root_, std::move(words)));
      return {};
    }

    // Holds the commands from the root to the selected one, in that order; applyEnv() and
    // checkRequired() look at just these.
    std::vector<Command*> path{&root_};
    Command* cur = &root_;
    size_t i = 0;
    bool help = false;
    // Walk down: a command with subcommands takes options up to its first
    // other word, which must name a subcommand unless it has an action.
    while (hasSubcommands(*cur)) {
      // Built anew at each level, since the names accepted depend on the command reached.
      AcceptedFlags accepted = acceptedFlags(*cur);
      while (i < words.size()) {
        WordKind kind = classify(words[i]);
        // Here "--" ends only this level's options; the word after it is still looked up as a
        // subcommand.
        if (kind == WordKind::Terminator) {
          ++i;
          break;
        }
        if (kind != WordKind::Option) break;
        if (Error e = parseOption(accepted, words, i, help)) return usageError(*cur, e);
      }
      // Help stops the walk at the command where it was asked for, and later words are not
      // examined.
      if (help || i == words.size()) break;
      if (Command* sub = findSubcommand(*cur, words[i])) {
        ++i;
        cur = sub;
        path.push_back(sub);
        continue;
      }
      // A group with its own action keeps the unknown word, which parseLeaf() then reads as a
      // positional argument.
      if (cur->action) break;
      // A bad variable is reported ahead of the unknown command.
      if (Error e = applyEnv(path)) return fail(e);
      return not_found(*cur, words[i]);
    }

    // A group without an action, named with nothing after it, is a request for its help and not an
    // error.
    bool group_alone = hasSubcommands(*cur) && i == words.size() && !cur->action;
    if (!help && !group_alone) {
      // Parsing here can still turn `help` on, which is why it is tested again below.
      if (Error e = parseLeaf(*cur, words, i, help)) return usageError(*cur, e);
    }

    // Environment values are read before anything runs, help included, so a
    // bad switch variable fails every invocation alike.
    if (Error e = applyEnv(path)) return fail(e);
    // Help comes before the check for required options, so it can be read without giving them.
    if (help) {
      cur->printHelp(layoutFor(*cur));
      return {};
    }
    if (group_alone) {
      cur->printHelp(cur->parent_ ? HelpLayout::Subcommand : HelpLayout::Root);
      return {};
    }
    // Built-ins return before the required options and before-steps, so a root option marked
    // required does not block them.
    if (cur->builtin_ == Command::Builtin::Help) return runHelp(*cur);
    if (cur->builtin_ == Command::Builtin::CompletionScript) {
      emitOut(*cur, completionScript(cur->name, root_.name));
      return {};
    }
    // Must follow applyEnv(), because a variable satisfies a required option as well as a word
    // does.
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
    // The first test keeps the root's before-step from running twice when the root itself is
    // selected. Groups between the root and the selected command do not have theirs run.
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
    // Two separate states: `options` off still trims words, `raw` does not. After "-5" the word "
    // 3 " becomes "3"; after "--" it stays as typed.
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
        // No `continue` here: the word that ends the options is itself an argument and falls
        // through to be stored.
        if (kind == WordKind::EndOfOptions) options = false;
        if (kind == WordKind::Option) {
          // parseOption() has already moved `i` past the option and its value.
          if (Error e = parseOption(accepted, words, i, help)) return e;
          continue;
        }
      }
      // A blank word is kept as an empty argument, so the ones after it hold their positions.
      c.args_.push_back(std::string(lib::trimSpace(w)));
      ++i;
    }
    return {};
  }

  static Error checkRequired(const std::vector<Command*>& path) {
    // Collects all names along the path, root first, so one message reports everything missing. A
    // default value does not satisfy `required`.
    std::vector<std::string> missing;
    for (Command* c : path) {
      for (const Flag& f : c->flags) {
        auto it = c->values_.find(&f);
        if (f.required && (it == c->values_.end() || !it->second.set)) missing.push_back(f.name);
      }
    }
    if (missing.empty()) return {};
    if (missing.size() == 1) return Error("Required flag " + lib::quote(missing.front()) + " not set");
    return Error("Required flags " + lib::quote(lib::join(missing, ", ")) + " not set");
  }

  Error runHelp(Command& help_cmd) {
    // The search starts at the group that holds this help command, so "branch help ls" and "help
    // branch ls" reach the same target.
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
    // At least one step down was made, so the root layout cannot apply here.
    target->printHelp(hasSubcommands(*target) ? HelpLayout::Subcommand : HelpLayout::Command);
    return {};
  }

  Error fail(const Error& e) {
    // The handler is the root's and receives the root, whichever command failed. It only observes;
    // the error is returned regardless.
    if (root_.exit_err_handler) root_.exit_err_handler(ctx_, root_, e);
    return e;
  }

  Error usageError(Command& c, const Error& e) {
    Error result;
    if (c.on_usage_error) {
      // The handler's result replaces the error. If it returns an empty one, the run ends as a
      // success and fail() is not called.
      result = c.on_usage_error(ctx_, c, e, c.parent_ != nullptr);
    } else {
      emitErr(c, "Incorrect Usage: " + e.text() + "\n\n");
      c.printHelp(layoutFor(c));
      result = e;
    }
    return result ? fail(result) : result;
  }

  Error not_found(Command& c, const std::string& word) {
    // Climbs from the searched command to the root and stops at the first handler, which is given
    // the searched command `c`, not the ancestor that owns the handler.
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
  // Parent links and built-ins must exist before Runner starts, as lookups, help and handler
  // searches climb through parent_.
  linkTree();
  resetValues(*this);
  std::vector<std::string> words;
  // An empty argv, or one with just the program name, leaves no words.
  if (argv.size() > 1) words.assign(argv.begin() + 1, argv.end());
  return Runner(ctx, *this).run(std::move(words));
}

void Command::linkTree() {
  // The built-ins are added once, so linking again only renews the parent links.
  if (builtins_.empty()) {
    if (!parent_ && enable_shell_completion) builtins_.push_back(makeCompletionCommand());
    // A command with no subcommands gets no help command, and this also ends the recursion: the
    // help command itself stays a leaf.
    if (!commands.empty() || !builtins_.empty()) builtins_.push_back(makeHelpCommand());
  }
  for (auto& c : commands) {
    // Set before recursing, because the child tells from parent_ that it is not a root.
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
  // The nearest definition wins, so a command's own "p" hides an ancestor's "p", while the
  // ancestor's longer name still finds its option.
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
  // Null covers both an unknown option and one not given; callers that need a default tell them
  // apart through `flag`.
  return it == owner->values_.end() || !it->second.set ? nullptr : &it->second;
}

std::string Command::str(std::string_view flag_name) const {
  const Flag* f = nullptr;
  if (const FlagValue* v = findValue(flag_name, &f)) return v->values.empty() ? "" : v->values.back();
  return f ? f->default_value : "";
}

bool Command::flag(std::string_view flag_name) const {
  const Flag* f = nullptr;
  // Parsing stores only "true" or "false" for switches, so a plain comparison is enough; the
  // default below may be any accepted switch word.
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
  // Unlike stored values, the default is text from the definition and may have a base prefix; one
  // that does not parse reads as 0.
  return lib::parseInt(f->default_value, 0, bitSize(f->kind)).value_or(0);
}

std::vector<std::string> Command::list(std::string_view flag_name) const {
  // default_value is not consulted for lists; one that was not given is empty.
  if (const FlagValue* v = findValue(flag_name, nullptr)) return v->values;
  return {};
}

bool Command::isSet(std::string_view flag_name) const { return findValue(flag_name, nullptr) != nullptr; }

std::string Command::arg(std::string_view arg_name) const {
  for (size_t i = 0; i < arguments.size(); ++i) {
    // Declared position is the index into args_. Words beyond the declared arguments are reachable
    // only through args().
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

}  // namespace lib::cli
