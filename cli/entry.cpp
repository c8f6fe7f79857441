/*
 * Runs one invocation of the program: builds the command tree, attaches the hooks and error
 * handlers, runs the arguments and turns the resulting error into exit status 0 or 1. The
 * before-hook stores the cleanup functions of the pager and telemetry in two globals, which
 * run_main calls at the end. Usage errors and unknown commands leave through end_process instead.
 */
#include "cli/entry.h"

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "cli/app.h"
#include "cli/commands.h"
#include "cli/config.h"
#include "cli/errors.h"
#include "cli/output.h"
#include "cli/pager.h"
#include "cli/telemetry.h"
#include "cli/version.h"
#include "lib/base/gofmt.h"
#include "lib/json/json.h"
#include "lib/log/log.h"
#include "lib/term/color.h"

namespace keldra {

using lib::cli::HelpLayout;

// Built on first use and shared by all callers, so exitErrHandler can recognise it even inside a
// wrapping error.
const Error& already_handled() {
  static const Error e("already handled", "AlreadyHandled");
  return e;
}

namespace {

// Replaced by the before-hook once the pager / telemetry are set up.
std::function<void()> g_pager_cleanup = [] {};
// Starts as a no-op so run_main can call it even if the hook failed early or never ran.
std::function<void()> g_telemetry_shutdown = [] {};

void end_process(int status) {
  stdout_flush();
  std::fflush(stderr);
  std::exit(status);
}

// The environment variables are set first so that the setup calls after them can see them. Any
// failure returns at once and leaves the remaining cleanups as no-ops.
Error beforeHook(const Context&, Command& cmd) {
  if (cmd.flag("debug")) setenv("KLDR_DEBUG", "1", 1);
  if (cmd.flag("verbose")) setenv("KLDR_VERBOSE", "1", 1);
  const std::string env = cmd.str("env");
  setenv("KLDR_ENV", env.c_str(), 1);

  // Commands that open no span set up nothing of the tracer.
  const Command* top = &cmd;
  while (top->parent() && top->parent()->parent()) top = top->parent();
  // top is now the command directly below the root: for root > a > b it is a. The root itself has
  // no parent and is not traced.
  const bool traced = top->parent() && top->name != "version" && top->name != "config" && top->name != "parameter";
  auto shutdown = setupTelemetry(env, traced);
  if (!shutdown) return lib::errorf("failed to setup telemetry: %v", shutdown.error());
  g_telemetry_shutdown = std::move(*shutdown);

  auto cfg = loadConfigFile();
  if (!cfg) return lib::errorf("failed to load config file: %v", cfg.error());
  auto cleanup = setupPager(*cfg);
  if (!cleanup) return lib::errorf("failed to setup pager: %v", cleanup.error());
  g_pager_cleanup = std::move(*cleanup);
  return {};
}

// An output setting other than tty or json prints nothing here.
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
    stdout_write(*text + "\n");
  }
}

void showParentHelp(const Context&, Command& cmd, const std::string& word) {
  cmd.print_help(HelpLayout::Subcommand);
  // Flushed before stderr is written, so the help appears ahead of the error.
  std::fflush(stdout);
  std::fputs(lib::format("\nerror: '%s' is not a valid %s command\n\n", word, cmd.name).c_str(), stderr);
  end_process(1);
}

Error showUsageError(const Context&, Command& cmd, const Error& err, bool is_subcommand) {
  cmd.print_help(is_subcommand ? HelpLayout::Subcommand : HelpLayout::Root);
  std::fflush(stdout);
  std::fputs(lib::format("\nerror: %s\n\n", err.text()).c_str(), stderr);
  end_process(1);
  return err;
}

// Walks the whole tree; a command without subcommands gets no not-found handler unless it is the
// root.
void install_handlers(Command& c, bool is_root) {
  c.on_usage_error = showUsageError;
  if (is_root || !c.commands.empty()) c.command_not_found = showParentHelp;
  for (auto& sub : c.commands) install_handlers(*sub, false);
}

}  // namespace

Error cmdVersion(const Context&, Command&) {
  stdout_write(version_text() + "\n");
  return {};
}

int run_main(int argc, char** argv) {
  apply_version_env();
  lib::term::decide_color();

  auto root = build_app();
  root->before = beforeHook;
  root->exit_err_handler = exitErrHandler;
  install_handlers(*root, true);

  std::vector<std::string> args(argv, argv + argc);
  Error err = root->run(Context::background(), args);

  // Pending output goes out before the pager is cleaned up; stderr comes last to catch messages
  // from both cleanups.
  stdout_flush();
  g_pager_cleanup();
  g_telemetry_shutdown();
  std::fflush(stderr);
  return err ? 1 : 0;
}

}  // namespace keldra
