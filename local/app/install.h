// The install's data folder: made owner-only at first start, locked while
// a keldra-local uses it (two services on one catalog would corrupt it), and
// holding the per-install API key in an owner-only file. The key is read
// here and handed to the servers; it is never printed or logged.
#pragma once

#include <string>

#include "lib/base/error.h"

namespace keldra::local {

class Install {
 public:
  // `dataDir` empty: ~/.keldra/local.
  static lib::Result<Install> open(const std::string& dataDir);
  Install(Install&& o) noexcept;
  Install& operator=(Install&&) = delete;
  ~Install();

  const std::string& dir() const { return dir_; }
  const std::string& apiKey() const { return apiKey_; }
  std::string keyFile() const { return dir_ + "/api_key"; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  Install() = default;
  std::string dir_;
  std::string apiKey_;
  int lockFd_ = -1;
};

// The default data folder, from HOME (or the password database).
lib::Result<std::string> defaultDataDir();

}  // namespace keldra::local
