// Command-line parser: a tree of commands and groups with aliases, options
// (text, switch, list, integers) bound to environment variables, positional
// arguments, before-steps, help in three layouts and shell completion.
// It knows nothing of the program it parses for; handlers decide what errors
// print. Definitions are plain data; after run() the same Command objects
// hold the parsed values that actions read. It never throws and never exits
// the process: every outcome comes back from run() as an Error.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace lib::cli {

enum class FlagKind { String, Bool, StringList, Int32, Int64, Int };

struct Flag {
  std::string name;                  // main name, without dashes ("profile")
  std::vector<std::string> aliases;  // further names, long or one letter ("p", "max-count")
  FlagKind kind = FlagKind::String;
  std::string usage;
  std::string default_value;  // textual default for String and integers ("", "default", "1800")
  bool hide_default = false;  // help shows no "(default: ...)"
  bool required = false;
  std::vector<std::string> env_vars;  // read when the option is absent from the command line
  bool hidden = false;
};

struct Arg {
  std::string name;   // "BRANCH_NAME"
  std::string usage;  // "<BRANCH_NAME>"; help shows the name when empty
};

class Command;

using ActionFunc = std::function<Error(const Context&, Command&)>;
using BeforeFunc = std::function<Error(const Context&, Command&)>;
// Called with the root command whenever a before-step or an action fails.
using ExitErrHandlerFunc = std::function<void(const Context&, Command& root, const Error&)>;
// Called for an unknown subcommand word (and `help <unknown>`) with the command
// whose subcommands were searched; the handler of that command or of its
// nearest ancestor that has one is used. run() then returns no error; with no
// handler at all it returns "No help topic for '<word>'".
using CommandNotFoundFunc = std::function<void(const Context&, Command&, const std::string& word)>;
// Called for usage errors (unknown option, bad value, missing required option)
// on the command where the error happened; not inherited. Its result is what
// run() returns. Without one, run() prints "Incorrect Usage: <msg>" and help.
using UsageErrorFunc = std::function<Error(const Context&, Command&, const Error&, bool is_subcommand)>;

enum class HelpLayout { Root, Command, Subcommand };

class Command {
 public:
  // ---- definition ----
  std::string name;
  std::vector<std::string> aliases;
  std::string usage;        // one line, shown after " - " in the name line and in command lists
  std::string description;  // shown under "Description:"
  std::string category;
  std::vector<Arg> arguments;
  std::vector<Flag> flags;
  std::vector<std::shared_ptr<Command>> commands;
  bool hidden = false;
  bool enable_shell_completion = false;  // root only: adds `completion` and --generate-shell-completion
  ActionFunc action;
  BeforeFunc before;
  ExitErrHandlerFunc exit_err_handler;
  CommandNotFoundFunc command_not_found;
  UsageErrorFunc on_usage_error;
  // Where help and completion output go (default: standard output).
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;  // default: standard error

  // Parses `argv` (argv[0] is the program name and is skipped) and runs the
  // selected command: root before-step (given the selected command), the
  // command's before-step, its action.
  // Returns the first error; every error it returns has been handed to the
  // root's exit handler first. Help and completion output run no before-step.
  Error run(const Context& ctx, const std::vector<std::string>& argv);

  // Sets the parent links of the whole tree below this command and adds the
  // built-in `help` (and, at a root with completion, `completion`) commands.
  // run() does it; call it before rendering help of a tree that has not run.
  void linkTree();

  // ---- parsed values (valid once run() has selected this command) ----
  // Lookup by any name of an option, on this command first, then its ancestors.
  std::string str(std::string_view flag_name) const;
  bool flag(std::string_view flag_name) const;
  int64_t int64(std::string_view flag_name) const;
  std::vector<std::string> list(std::string_view flag_name) const;
  // True when given on the command line or through its environment variable.
  bool isSet(std::string_view flag_name) const;
  // Positional argument by declared name, trimmed; empty when missing.
  std::string arg(std::string_view arg_name) const;
  const std::vector<std::string>& args() const { return args_; }

  Command* parent() const { return parent_; }
  Command& root();
  std::string full_name() const;  // "keldra branch ls"

  std::string helpText(HelpLayout layout) const;
  void printHelp(HelpLayout layout) const;

  // Internal state, public for the parser's free functions.
  struct FlagValue {
    bool set = false;  // command line or environment
    std::vector<std::string> values;
  };
  std::map<const Flag*, FlagValue> values_;
  std::vector<std::string> args_;
  Command* parent_ = nullptr;
  // Commands the parser adds itself (help, completion); looked up after `commands`.
  std::vector<std::shared_ptr<Command>> builtins_;
  enum class Builtin { None, Help, Completion, CompletionScript };
  Builtin builtin_ = Builtin::None;

 private:
  const Flag* findFlag(std::string_view flag_name, const Command** owner) const;
  const FlagValue* findValue(std::string_view flag_name, const Flag** flag) const;
};

// The help text of `cmd` in `layout` (same as cmd.helpText(layout)).
std::string renderHelp(const Command& cmd, HelpLayout layout);

// The layout `--help` uses for `cmd`: Root at the root, Subcommand for a
// command with subcommands, Command otherwise.
HelpLayout defaultHelpLayout(const Command& cmd);

// Help in pieces, for renderers other than helpText() (manual pages, a
// Markdown reference). The texts are the ones helpText() lays out, so such a
// reference says what the program's own help says.
struct HelpFlag {
  const Flag* flag = nullptr;      // null for the built-in help switch
  std::vector<std::string> names;  // with dashes: "--limit", "--max-count", "-n"
  std::string placeholder;         // "string" or "int"; empty for a switch
  bool repeatable = false;         // a list option
  std::string usage;
  std::string default_value;  // what help shows after "default: " ("\"tty\"", "1800"); empty when nothing
  std::vector<std::string> env_vars;
};

struct HelpCommand {
  const Command* command = nullptr;
  std::vector<std::string> names;  // name, then aliases
  std::string usage;
};

struct HelpModel {
  std::string usage_line;             // the line under "Usage:"
  std::vector<HelpCommand> commands;  // visible subcommands, built-in ones last
  std::vector<HelpFlag> flags;        // visible own options, then the help switch
  std::vector<HelpFlag> globalFlags;  // visible ancestors' options accepted after the name
};

// The tree must be linked (linkTree()), so the options `cmd` inherits are known.
HelpModel helpModel(const Command& cmd, HelpLayout layout);

// Shells the completion command knows, in the order it lists them.
inline constexpr std::string_view kCompletionShells[] = {"bash", "zsh", "fish", "pwsh"};
// The word that, given last, makes run() print completion candidates.
inline constexpr std::string_view kGenerateCompletionFlag = "--generate-shell-completion";
// Environment variable the completion scripts set to their shell's name so
// candidates come bare (bash, pwsh) or as "name:usage" (zsh, fish). Without
// it, a $SHELL ending in "zsh" selects the described form.
inline constexpr std::string_view kCompletionShellEnv = "CLI_COMPLETION_SHELL";

// A completion script for `shell` ("bash", "zsh", "fish", "pwsh") that asks
// `prog` for candidates through kGenerateCompletionFlag; "" for other shells.
std::string completionScript(std::string_view shell, std::string_view prog);

}  // namespace lib::cli
