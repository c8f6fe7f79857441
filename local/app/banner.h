// What keldra-local prints once it listens: its addresses and the lines a
// user runs to point keldra at it. The API key itself is never printed: the
// lines read it from its file.
#pragma once

#include <string>

namespace keldra::local {

struct BannerInfo {
  std::string version;
  std::string listen;  // the address served on
  int commanderPort = 0;
  int apiPort = 0;
  std::string dataDir;
  std::string keyFile;
};

std::string bannerText(const BannerInfo& b);
// A word for a POSIX shell: single-quoted unless it is plainly safe.
std::string shellQuote(const std::string& s);

}  // namespace keldra::local
