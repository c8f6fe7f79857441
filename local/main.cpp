// keldra-local: the Keldra services on one machine. Parses the options,
// starts the service, prints where it listens and waits for Ctrl-C or
// SIGTERM; a second signal while stopping ends the process at once.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "lib/fs/fs.h"
#include "lib/log/log.h"
#include "local/app/banner.h"
#include "local/app/options.h"
#include "local/app/service.h"

int main(int argc, char** argv) {
  using namespace keldra::local;
  // Everything the service writes (keys, databases, plans) is the user's alone.
  umask(077);
  // Signals are taken by sigwait below, never by a thread of a library.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + 1, argv + argc);
  auto opts = parseOptions(args);
  if (!opts) {
    std::fprintf(stderr, "keldra-local: %s\n", opts.error().text().c_str());
    return 1;
  }
  if (opts->help) {
    std::fputs(usageText().c_str(), stdout);
    return 0;
  }
  if (opts->version) {
    std::printf("keldra-local %s\n", serviceVersion().c_str());
    return 0;
  }
  lib::log::Options logOptions;
  logOptions.level = opts->verbose ? lib::log::Level::Debug : lib::log::Level::Info;
  lib::log::setup(logOptions);

  auto service = Service::start(*opts);
  if (!service) {
    lib::log::error("keldra-local cannot start", {{"error", service.error().text()}});
    return 1;
  }
  BannerInfo b{serviceVersion(),
               opts->listen,
               (*service)->commanderPort(),
               (*service)->apiPort(),
               (*service)->install().dir(),
               (*service)->install().keyFile()};
  std::fputs(bannerText(b).c_str(), stdout);
  std::fflush(stdout);
  if (!opts->readyFile.empty()) {
    std::string doc = "{\"commander_port\":" + std::to_string(b.commanderPort) +
                      ",\"api_port\":" + std::to_string(b.apiPort) + ",\"pid\":" + std::to_string(getpid()) + "}\n";
    if (lib::Error e = lib::fs::writeFileAtomic(opts->readyFile, doc, {.mode = 0600})) {
      lib::log::error("Cannot write the ready file", {{"error", e.text()}});
      return 1;
    }
  }

  int sig = 0;
  sigwait(&stopSignals, &sig);
  lib::log::info("Stopping: running jobs end as cancelled",
                 {{"signal", std::string(sig == SIGINT ? "interrupt" : "terminated")}});
  std::thread([stopSignals] {
    int again = 0;
    sigwait(&stopSignals, &again);
    std::fputs("keldra-local: stopping at once\n", stderr);
    _exit(1);
  }).detach();
  (*service)->stop();
  lib::log::info("Stopped");
  return 0;
}
