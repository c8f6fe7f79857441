/*
 * Answers the questions the parser and help share about a command tree: where output goes, which
 * command or option a word names, which options a command accepts, and what kind of word an
 * argument is. Most functions only read the tree, and several climb parent_, so the tree has to be
 * linked first. The pointers they return lead into the commands' own lists and last only while
 * those lists stay unchanged.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "lib/cliparse/internal.h"

namespace lib::cli::internal {

// Help must bypass a pager that the program may later put on fd 1, so the
// descriptor is copied once, before any command runs. Close-on-exec keeps the
// copy out of child processes (the pager itself).
int originalStdout() {
  // Initialized by the first call only, so that call must come before fd 1 is replaced. If copying
  // fails, for instance because fd 1 is closed, fd 1 itself is used.
  static const int fd = [] {
    int d = ::fcntl(1, F_DUPFD_CLOEXEC, 0);
    return d < 0 ? 1 : d;
  }();
  return fd;
}

namespace {

// Loops because write() may take only part of the text. An interrupted call is repeated; any other
// error drops the rest silently.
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

}  // namespace

void emitOut(const Command& c, std::string_view s) {
  // The nearest hook on the way up to the root wins, so one set on the root serves the whole tree.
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
  // The program's own commands come first, so one named like a built-in command hides it.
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

bool isInteger(FlagKind k) { return k == FlagKind::Int32 || k == FlagKind::Int64 || k == FlagKind::Int; }

// One shared name drops the whole option: a command's own -d also removes a global --debug, -d.
// Nearer ancestors come first.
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
    // Taken only after the whole level is checked, so options of one command never hide each
    // other. Dropped options still block their names further up.
    take(*p);
  }
  return out;
}

std::vector<std::string> helpFlagNames(const Command& c) {
  std::vector<std::string> names;
  for (const char* n : {"help", "h"}) {
    if (!ownFlag(c, n)) names.emplace_back(n);
  }
  return names;
}

AcceptedFlags acceptedFlags(Command& c) {
  AcceptedFlags m;
  auto add = [&](const Flag* f, Command* owner) {
    m.try_emplace(f->name, OwnedFlag{f, owner});
    for (const auto& a : f->aliases) m.try_emplace(a, OwnedFlag{f, owner});
  };
  for (const Flag& f : c.flags) add(&f, &c);
  // A null flag marks the built-in help option. Since try_emplace keeps the first entry, the order
  // sets precedence: own, help, inherited.
  for (const auto& n : helpFlagNames(c)) m.try_emplace(n, OwnedFlag{nullptr, &c});
  for (const auto& [f, owner] : inheritedFlags(c)) add(f, owner);
  return m;
}

WordKind classify(std::string_view w) {
  // So "" and "-" are positional, "-p" is an option, and "-5" ends the options.
  if (w.size() < 2 || w[0] != '-') return WordKind::Positional;
  if (w == "--") return WordKind::Terminator;
  auto c = static_cast<unsigned char>(w[1]);
  if (c == '-' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80) return WordKind::Option;
  return WordKind::EndOfOptions;
}

}  // namespace lib::cli::internal
