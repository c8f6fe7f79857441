/*
 * Opens the data folder in a fixed order: the folder is made and narrowed to its owner, then
 * locked, and only then is the key read or created. With the lock taken first, two first starts
 * cannot each write a key. The Install object owns the lock's descriptor, so an early return on
 * failure gives the folder free again through the destructor.
 */
#include "local/app/install.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <utility>

#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/fs/fs.h"
#include "lib/log/log.h"
#include "local/store/ids.h"

namespace keldra::local {

lib::Result<std::string> defaultDataDir() {
  std::string home;
  if (!lib::lookupEnv("HOME", &home) || home.empty()) {
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) home = pw->pw_dir;
  }
  if (home.empty()) return lib::fail(lib::Error("cannot find the home folder; give --data-dir"));
  return home + "/.keldra/local";
}

Install::Install(Install&& o) noexcept
    : dir_(std::move(o.dir_)), apiKey_(std::move(o.apiKey_)), lockFd_(std::exchange(o.lockFd_, -1)) {}

Install::~Install() {
  if (lockFd_ >= 0) close(lockFd_);
}

lib::Result<Install> Install::open(const std::string& dataDir) {
  Install in;
  if (dataDir.empty()) {
    auto d = defaultDataDir();
    if (!d) return lib::fail(d.error());
    in.dir_ = *d;
  } else {
    in.dir_ = dataDir;
  }
  while (in.dir_.size() > 1 && in.dir_.back() == '/') in.dir_.pop_back();
  if (lib::Error e = lib::fs::mkdirAll(in.dir_, 0700)) return lib::fail(e);
  char real[PATH_MAX];
  // One folder reached through different links gets one path; if resolving fails, the path stays
  // as given.
  if (realpath(in.dir_.c_str(), real) != nullptr) in.dir_ = real;
  struct stat st {};
  if (stat(in.dir_.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    // The folder holds the key and the organisation's private key.
    chmod(in.dir_.c_str(), st.st_mode & 0700);
  }
  if (lib::Error e = lib::fs::mkdirAll(in.dir_ + "/s3", 0700)) return lib::fail(e);

  // The lock belongs to the open descriptor, not to the file's existence, so a file left by a
  // crash blocks nobody. O_CLOEXEC keeps programs started later from holding the lock on.
  in.lockFd_ = ::open((in.dir_ + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (in.lockFd_ < 0) return lib::fail(lib::fs::osError("open", in.dir_ + "/lock", errno));
  // LOCK_NB fails at once instead of waiting for the other process to end.
  if (flock(in.lockFd_, LOCK_EX | LOCK_NB) != 0) {
    return lib::fail(lib::errorf("another keldra-local is already using %s", in.dir_));
  }

  const std::string keyPath = in.keyFile();
  if (lib::fs::pathExists(keyPath)) {
    auto key = lib::fs::readFile(keyPath, {.maxBytes = 4096, .regularOnly = true});
    if (!key) return lib::fail(key.error());
    // The file ends in a newline, which is not part of the key.
    in.apiKey_ = lib::trim(*key);
    if (in.apiKey_.empty()) return lib::fail(lib::errorf("%s is empty; remove it to make a new key", keyPath));
    if (stat(keyPath.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
      lib::log::warn("The API key file was readable by others; making it owner-only", {{"file", keyPath}});
      chmod(keyPath.c_str(), 0600);
    }
  } else {
    in.apiKey_ = "kll_" + randomHex(24);
    if (lib::Error e = lib::fs::writeFileAtomic(keyPath, in.apiKey_ + "\n", {.mode = 0600, .keepMode = false})) {
      return lib::fail(e);
    }
  }
  return in;
}

}  // namespace keldra::local
