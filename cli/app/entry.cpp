#include "cli/app/entry.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "cli/app/pager.h"
#include "cli/app/tree.h"
#include "cli/frame/config_file.h"
#include "cli/frame/errors.h"
#include "cli/frame/output.h"
#include "cli/frame/seams.h"
#include "cli/frame/telemetry.h"
#include "cli/frame/version.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "lib/log/log.h"
#include "lib/term/color.h"

namespace keldra {

namespace {

using lib::Context;
using lib::Error;
using lib::cli::Command;
using lib::cli::HelpLayout;

// What the process runs with, made once at start.
struct Process {
  ProcessTerminal terminal;
  SystemClock clock;
  Settings settings;
  ServiceClients clients{settings};
  Seams seams{terminal, clock, clients, settings};
  // Replaced by the before-hook once the pager / telemetry are set up.
  std::function<void()> pager_cleanup = [] {};
  std::function<void()> telemetry_shutdown = [] {};
};

Process& process() {
  static Process p;
  return p;
}

// Ends the process from the parser's usage handlers, which end it by design.
[[noreturn]] void end_process(int status) {
  process().terminal.flush();
  std::fflush(stderr);
  std::exit(status);
}

// A variable that is set to anything at all counts (KLDR_DEBUG=0 included).
bool env_set(const char* name) {
  std::string v;
  return lib::lookupEnv(name, &v) && !v.empty();
}

Error beforeHook(const Context&, Command& cmd) {
  Process& p = process();
  // The settings are handed to the modules that need them; the variables are
  // also set for child processes (the pager).
  if (cmd.flag("debug")) setenv("KLDR_DEBUG", "1", 1);
  if (cmd.flag("verbose")) setenv("KLDR_VERBOSE", "1", 1);
  p.settings.debug = cmd.flag("debug") || env_set("KLDR_DEBUG");
  p.settings.verbose = cmd.flag("verbose") || env_set("KLDR_VERBOSE");
  p.settings.env = cmd.str("env");
  setenv("KLDR_ENV", p.settings.env.c_str(), 1);

  // Commands that open no span set up nothing of the tracer.
  const Command* top = &cmd;
  while (top->parent() && top->parent()->parent()) top = top->parent();
  const bool traced = top->parent() && top->name != "version" && top->name != "config" && top->name != "parameter";
  auto shutdown = setupTelemetry(p.settings, traced);
  if (!shutdown) return lib::errorf("failed to setup telemetry: %v", shutdown.error());
  p.telemetry_shutdown = std::move(*shutdown);

  auto cfg = loadConfigFile();
  if (!cfg) return lib::errorf("failed to load config file: %v", cfg.error());
  auto cleanup = setupPager(*cfg);
  if (!cleanup) return lib::errorf("failed to setup pager: %v", cleanup.error());
  p.pager_cleanup = std::move(*cleanup);
  p.terminal.decide();
  return {};
}

void exitErrHandler(const Context&, Command& root, const Error& err) {
  if (!err) return;
  if (err.wraps(already_handled())) return;
  if (err.text().find("context canceled") != std::string::npos) return;
  const std::string output = root.str("output");
  if (output == "tty") {
    lib::log::error(err.text());
  } else if (output == "json") {
    lib::json::Json doc = lib::json::Json::object();
    doc["error"] = err.text();
    auto text = lib::json::encode(doc);
    if (!text) {
      lib::log::error(text.error().text());
      return;
    }
    process().terminal.write(*text + "\n");
  }
}

void showParentHelp(const Context&, Command& cmd, const std::string& word) {
  cmd.print_help(HelpLayout::Subcommand);
  std::fflush(stdout);
  std::fputs(lib::format("\nerror: '%s' is not a valid %s command\n\n", word, cmd.name).c_str(), stderr);
  end_process(1);
}

Error showUsageError(const Context&, Command& cmd, const Error& err, bool is_subcommand) {
  cmd.print_help(is_subcommand ? HelpLayout::Subcommand : HelpLayout::Root);
  std::fflush(stdout);
  std::fputs(lib::format("\nerror: %s\n\n", err.text()).c_str(), stderr);
  end_process(1);
}

void install_handlers(Command& c, bool is_root) {
  c.on_usage_error = showUsageError;
  if (is_root || !c.commands.empty()) c.command_not_found = showParentHelp;
  for (auto& sub : c.commands) install_handlers(*sub, false);
}

}  // namespace

int run_main(int argc, char** argv) {
  apply_version_env();
  lib::term::decide_color();
  Process& p = process();

  auto root = build_app(p.seams);
  root->before = beforeHook;
  root->exit_err_handler = exitErrHandler;
  install_handlers(*root, true);

  std::vector<std::string> args(argv, argv + argc);
  Error err = root->run(Context::background(), args);

  p.terminal.flush();
  p.pager_cleanup();
  p.telemetry_shutdown();
  std::fflush(stderr);
  return err ? 1 : 0;
}

}  // namespace keldra
