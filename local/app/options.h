// keldra-local's command line: where the data lives, where to listen, how
// many jobs run at once, how much to log. Parsing is pure: no files are
// touched and nothing is printed here.
#pragma once

#include <string>
#include <vector>

#include "lib/base/error.h"

namespace keldra::local {

inline constexpr int kDefaultCommanderPort = 2758;
inline constexpr int kDefaultApiPort = 35432;

struct Options {
  std::string dataDir;  // empty: ~/.keldra/local
  std::string listen = "127.0.0.1";
  int commanderPort = kDefaultCommanderPort;  // 0: any free port
  int apiPort = kDefaultApiPort;              // 0: any free port
  int workers = 2;
  bool verbose = false;
  std::string readyFile;  // written with the ports once listening
  bool help = false;
  bool version = false;
};

lib::Result<Options> parseOptions(const std::vector<std::string>& args);
std::string usageText();

// True for the addresses that only this machine can reach.
bool isLoopback(const std::string& host);

}  // namespace keldra::local
