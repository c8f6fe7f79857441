// The command-line parser's internals that its files share: lookups over a
// linked command tree (tree.cpp), where a command's output goes (tree.cpp) and
// the completion candidates the run prints (completion.cpp). Only the
// parser's own files include this; callers use cliparse.h.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/cliparse/cliparse.h"

namespace lib::cli::internal {

inline constexpr std::string_view kHelpFlagUsage = "show help";

// The standard output as it was before any command ran (help bypasses a pager
// the program may later put on descriptor 1); the first call takes the copy.
int originalStdout();
// Help and completion text for `c`: the nearest command up the tree with an
// output function takes it, else the original standard output (or error).
void emitOut(const Command& c, std::string_view s);
void emitErr(const Command& c, std::string_view s);

bool flagHasName(const Flag& f, std::string_view n);
bool commandHasName(const Command& c, std::string_view n);
// The option of `c` itself (not inherited) with the name `n`.
const Flag* ownFlag(const Command& c, std::string_view n);
bool hasSubcommands(const Command& c);
// The subcommand or built-in command of `c` with the name `word`.
Command* findSubcommand(const Command& c, std::string_view word);
// Subcommands shown in help and completion, built-in ones last.
std::vector<const Command*> visibleSubcommands(const Command& c);
// The layout --help uses at `c`.
HelpLayout layoutFor(const Command& c);
int bitSize(FlagKind k);
bool isInteger(FlagKind k);

struct OwnedFlag {
  const Flag* flag;
  Command* owner;
};
// Ancestors' options that `c` accepts, nearest ancestor first: an option is
// left out when one of its names is a name of an option of `c` or of any
// command between `c` and the option's owner, so the nearer option keeps the name.
std::vector<OwnedFlag> inheritedFlags(const Command& c);
// Names of the built-in help switch at `c`: both, unless an own option took one.
std::vector<std::string> helpFlagNames(const Command& c);
// Every option name accepted at `c`; a null flag stands for the help switch.
using AcceptedFlags = std::map<std::string, OwnedFlag, std::less<>>;
AcceptedFlags acceptedFlags(Command& c);

enum class WordKind { Positional, Option, Terminator, EndOfOptions };
// "-" alone is positional; "-" and a non-letter (a negative number) ends the
// options, as the standard flag scanner does.
WordKind classify(std::string_view w);

// Candidates for the word after `words`: the options matching a final word
// that starts with '-', otherwise the subcommands of the command reached.
std::string completionCandidates(Command& root, std::vector<std::string> words);

}  // namespace lib::cli::internal
