// The argument parser on hostile command lines, against the program's real
// command tree with every action and before-step replaced by one that only
// reads the parsed values, so nothing is configured, read or connected. The
// input is split into arguments at NUL bytes. Help and completion output go
// nowhere; the usage and unknown-command handlers return instead of ending
// the process.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cli/app/tree.h"
#include "cli/frame/seams.h"
#include "cli/frame/terminal.h"
#include "lib/base/context.h"
#include "lib/cliparse/cliparse.h"

namespace {

using lib::cli::Command;

constexpr size_t kMaxArgs = 64;

// Reads every value the parser recorded for the selected command and its ancestors.
lib::Error readValues(const lib::Context&, Command& cmd) {
  for (Command* c = &cmd; c != nullptr; c = c->parent()) {
    for (const auto& f : c->flags) {
      (void)cmd.isSet(f.name);
      switch (f.kind) {
        case lib::cli::FlagKind::Bool:
          (void)cmd.flag(f.name);
          break;
        case lib::cli::FlagKind::StringList:
          (void)cmd.list(f.name);
          break;
        case lib::cli::FlagKind::String:
          (void)cmd.str(f.name);
          break;
        default:
          (void)cmd.int64(f.name);
          break;
      }
    }
    for (const auto& a : c->arguments) (void)cmd.arg(a.name);
  }
  (void)cmd.args();
  (void)cmd.full_name();
  return {};
}

void tame(Command& cmd, bool root) {
  cmd.action = readValues;
  cmd.before = nullptr;
  cmd.on_usage_error = [](const lib::Context&, Command&, const lib::Error& e, bool) { return e; };
  cmd.command_not_found = [](const lib::Context&, Command&, const std::string&) {};
  cmd.out = [](std::string_view) {};
  cmd.err = [](std::string_view) {};
  if (root) cmd.exit_err_handler = [](const lib::Context&, Command&, const lib::Error&) {};
  for (auto& sub : cmd.commands) tame(*sub, false);
}

struct World {
  keldra::MemoryTerminal term;
  keldra::SystemClock clock;
  keldra::Settings settings;
  keldra::ServiceClients clients{settings};
  keldra::Seams seams{term, clock, clients, settings};
};

World& world() {
  static World w;
  return w;
}

void unsetFlagVariables(const Command& cmd) {
  for (const auto& f : cmd.flags)
    for (const auto& v : f.env_vars) unsetenv(v.c_str());
  for (const auto& sub : cmd.commands) unsetFlagVariables(*sub);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Option values come from the command line only, whatever the environment holds.
  unsetFlagVariables(*keldra::buildApp(world().seams));
  unsetenv("SHELL");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> argv{"keldra"};
  std::string cur;
  for (size_t i = 0; i < size && argv.size() < kMaxArgs; ++i) {
    if (data[i] == 0) {
      argv.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  if (argv.size() < kMaxArgs && (!cur.empty() || size == 0 || data[size - 1] == 0)) argv.push_back(cur);
  // A fresh tree per input: parsed values live in the commands.
  auto root = keldra::buildApp(world().seams);
  tame(*root, true);
  (void)root->run(lib::Context::background(), argv);
  return 0;
}
