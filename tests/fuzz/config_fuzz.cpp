// The configuration file on hostile YAML. Mode 0: the text is parsed; what
// parses must print and parse back to the same print. Mode 1: the text is
// ~/.keldra/config.yml (HOME is a scratch folder) and a command of the real
// tree resolves its profile with getProjectConfig, for a profile name and
// options taken from the input, then stores an active branch; the file must
// still load afterwards and hold that branch.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/app/tree.h"
#include "cli/frame/config.h"
#include "cli/frame/config_file.h"
#include "cli/frame/seams.h"
#include "cli/frame/terminal.h"
#include "lib/base/context.h"
#include "lib/base/utf8.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using lib::cli::Command;

std::string& home() {
  static std::string h;
  return h;
}

void roundTrip(const std::string& text) {
  auto cfg = keldra::parseConfig(text);
  if (!cfg) return;
  std::string printed = keldra::serializeConfig(*cfg);
  // A file that is not UTF-8 is read, but never written back (saving refuses
  // such values), so only UTF-8 text must print the same again.
  if (!lib::validUtf8(text)) return;
  auto again = keldra::parseConfig(printed);
  if (!again) {
    std::fprintf(stderr, "printed configuration does not parse: %s\n%s\n", again.error().text().c_str(),
                 printed.c_str());
    std::abort();
  }
  if (std::string second = keldra::serializeConfig(*again); second != printed) {
    std::fprintf(stderr, "printed:\n%s\nprinted again:\n%s\n", printed.c_str(), second.c_str());
    std::abort();
  }
}

struct World {
  keldra::MemoryTerminal term;
  keldra::SystemClock clock;
  keldra::Settings settings;
  keldra::ServiceClients clients{settings};
  keldra::Seams seams{term, clock, clients, settings};
};

void setAction(Command& cmd, const lib::cli::ActionFunc& action) {
  cmd.action = action;
  cmd.before = nullptr;
  cmd.on_usage_error = [](const lib::Context&, Command&, const lib::Error& e, bool) { return e; };
  cmd.command_not_found = [](const lib::Context&, Command&, const std::string&) {};
  cmd.out = [](std::string_view) {};
  cmd.err = [](std::string_view) {};
  for (auto& sub : cmd.commands) setAction(*sub, action);
}

void resolve(fuzz::Input& in) {
  static World w;
  std::string profile = in.str(16);
  std::string branch = in.str(16);
  std::vector<std::string> argv{"keldra", "--profile", profile};
  static const char* const kOptions[] = {"--env", "--api-key", "--project-dir", "--arg", "--output"};
  for (size_t n = in.below(4); n > 0; --n) {
    argv.push_back(in.pick(kOptions));
    argv.push_back(in.str(12));
  }
  argv.push_back("branch");
  argv.push_back("ls");
  std::filesystem::create_directories(home() + "/.keldra");
  {
    std::ofstream f(home() + "/.keldra/config.yml", std::ios::binary | std::ios::trunc);
    f << in.rest();
  }
  auto root = keldra::buildApp(w.seams);
  setAction(*root, [&](const lib::Context&, Command& cmd) -> lib::Error {
    auto p = keldra::getProjectConfig(cmd);
    if (!p) return p.error();
    if (branch.empty()) return {};
    if (lib::Error e = keldra::storeActiveBranch(cmd, *p, branch)) return e;
    auto loaded = keldra::loadConfigFile();
    if (!loaded || !*loaded) std::abort();
    auto it = (*loaded)->profiles.find(profile);
    if (it == (*loaded)->profiles.end() || it->second.ActiveBranch != branch) std::abort();
    return {};
  });
  root->exit_err_handler = [](const lib::Context&, Command&, const lib::Error&) {};
  (void)root->run(lib::Context::background(), argv);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Memory-backed when there is /dev/shm: every input writes and syncs files.
  std::string tmpl = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  tmpl += "/keldra-fuzz-config-XXXXXX";
  const char* dir = mkdtemp(tmpl.data());
  if (dir == nullptr) std::abort();
  home() = dir;
  setenv("HOME", dir, 1);
  for (const char* v : {"KELDRA_PROFILE", "KELDRA_API_KEY", "KLDR_ENV", "KLDR_DEBUG", "KLDR_VERBOSE"}) unsetenv(v);
  std::atexit([] { std::filesystem::remove_all(home()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  if (in.byte() % 2 == 0) {
    roundTrip(in.rest());
  } else {
    resolve(in);
  }
  return 0;
}
