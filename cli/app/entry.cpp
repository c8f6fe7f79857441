#include "cli/app/entry.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cli/app/pager.h"
#include "cli/app/tree.h"
#include "cli/frame/commander.h"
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
#include "lib/term/visible.h"

namespace keldra {

namespace {

using lib::Context;
using lib::Error;
using lib::cli::Command;
using lib::cli::HelpLayout;

// Standard output as the process found it at start, before any pager: help
// and completion go there. Failed writes are remembered for the exit status.
struct OriginalStdout {
  int fd = 1;
  int failure = 0;
  bool wrote = false;

  void write(std::string_view s) {
    if (s.empty()) return;
    wrote = true;
    while (!s.empty()) {
      ssize_t n = ::write(fd, s.data(), s.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (failure == 0) failure = errno;
        return;
      }
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
};

// What the process runs with, made once at start.
struct Process {
  // Descriptor 1 was closed when the process started (now /dev/null).
  bool stdout_was_closed = false;
  OriginalStdout original;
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
[[noreturn]] void endProcess(int status) {
  process().terminal.flush();
  std::fflush(stderr);
  std::exit(status);
}

// A variable that is set to anything at all counts (KLDR_DEBUG=0 included).
bool envSet(const char* name) {
  std::string v;
  return lib::lookupEnv(name, &v) && !v.empty();
}

Error beforeHook(const Context&, Command& cmd) {
  Process& p = process();
  // The settings are handed to the modules that need them; the variables are
  // also set for child processes (the pager).
  if (cmd.flag("debug")) setenv("KLDR_DEBUG", "1", 1);
  if (cmd.flag("verbose")) setenv("KLDR_VERBOSE", "1", 1);
  p.settings.debug = cmd.flag("debug") || envSet("KLDR_DEBUG");
  p.settings.verbose = cmd.flag("verbose") || envSet("KLDR_VERBOSE");
  p.settings.env = cmd.str("env");
  routeLibraryLogs(p.settings.debug);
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
  if (err.wraps(alreadyHandled())) return;
  if (err.text().find("context canceled") != std::string::npos) return;
  const std::string output = root.str("output");
  if (output == "tty") {
    // Error texts carry names and messages from services: shown, never obeyed.
    lib::log::error(lib::term::caretNotation(err.text()));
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
  cmd.printHelp(HelpLayout::Subcommand);
  std::fflush(stdout);
  std::fputs(lib::format("\nerror: '%s' is not a valid %s command\n\n", word, cmd.name).c_str(), stderr);
  endProcess(1);
}

Error showUsageError(const Context&, Command& cmd, const Error& err, bool is_subcommand) {
  cmd.printHelp(is_subcommand ? HelpLayout::Subcommand : HelpLayout::Root);
  std::fflush(stdout);
  std::fputs(lib::format("\nerror: %s\n\n", err.text()).c_str(), stderr);
  endProcess(1);
}

void installHandlers(Command& c, bool is_root) {
  c.on_usage_error = showUsageError;
  if (is_root || !c.commands.empty()) c.command_not_found = showParentHelp;
  for (auto& sub : c.commands) installHandlers(*sub, false);
}

}  // namespace

namespace {

// Before anything opens a file: a closed standard descriptor gets /dev/null,
// so no file the program opens lands on 0, 1 or 2 and is written to as one.
void prepareStandardStreams(Process& p) {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null_fd >= 0 && null_fd != fd) {
      dup2(null_fd, fd);
      close(null_fd);
    }
    if (fd == 1) p.stdout_was_closed = true;
  }
  p.original.fd = fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (p.original.fd < 0) p.original.fd = 1;
  // Past a file-size limit a write fails with an error the program reports,
  // instead of the signal killing it mid-write.
  signal(SIGXFSZ, SIG_IGN);
  // A reader that goes away (as "| head" does) makes the next write fail with
  // EPIPE: the command then ends with status 1 and no message, instead of the
  // signal killing it with a status no other failure has.
  signal(SIGPIPE, SIG_IGN);
}

// "write error: <reason>" when output was lost; a closed pipe ends quietly.
int writeStatus(Process& p) {
  int failure = p.terminal.failure() ? p.terminal.failure() : p.original.failure;
  if (!failure && p.stdout_was_closed && (p.terminal.wrote() || p.original.wrote)) failure = EBADF;
  if (!failure) return 0;
  if (failure != EPIPE) {
    std::string reason = std::strerror(failure);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    std::fputs(("write error: " + reason + "\n").c_str(), stderr);
  }
  return 1;
}

}  // namespace

int runMain(int argc, char** argv) {
  Process& p = process();
  prepareStandardStreams(p);
  applyVersionEnv();
  lib::term::decideColor();

  auto root = buildApp(p.seams);
  root->out = [&p](std::string_view s) { p.original.write(s); };
  root->before = beforeHook;
  root->exit_err_handler = exitErrHandler;
  installHandlers(*root, true);

  std::vector<std::string> args(argv, argv + argc);
  Error err = root->run(Context::background(), args);

  p.terminal.flush();
  p.pager_cleanup();
  p.telemetry_shutdown();
  const int write_status = writeStatus(p);
  std::fflush(stderr);
  return err || write_status ? 1 : 0;
}

}  // namespace keldra
