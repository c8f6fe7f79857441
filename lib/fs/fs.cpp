#include "lib/fs/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/fs/path.h"

namespace lib::fs {

lib::Error osError(std::string_view op, std::string_view path, int err, Wording wording) {
  std::string reason = std::strerror(err);
  // Go spells errno texts in lower case ("permission denied").
  if (wording == Wording::kGo && !reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += reason;
  return lib::Error(std::move(text)).withKind(std::string(kOsErrorKind), err);
}

bool isNotExist(const lib::Error& e) {
  lib::Error os = e.find(kOsErrorKind);
  return os && os.code() == ENOENT;
}

bool pathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

lib::Result<std::string> readFile(const std::string& path, ReadOptions opts) {
  // Non-blocking, so opening a FIFO returns at once and can be refused.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (opts.regularOnly ? O_NONBLOCK : 0));
  if (fd < 0) return lib::fail(osError("open", path, errno, opts.wording));
  if (opts.regularOnly) {
    struct stat st {};
    // A folder is let through: reading it fails at once with "is a directory".
    if (::fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
      ::close(fd);
      return lib::fail(lib::Error(path + " is not a regular file"));
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  std::string data;
  char buf[65536];
  for (;;) {
    size_t want = sizeof buf;
    // One byte past the limit is enough to know the file is too long.
    if (opts.maxBytes > 0) want = std::min(want, opts.maxBytes + 1 - data.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return lib::fail(osError("read", path, err, opts.wording));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (opts.maxBytes > 0 && data.size() > opts.maxBytes) {
      ::close(fd);
      return lib::fail(lib::Error("read " + path + ": file is larger than the limit of " +
                                  std::to_string(opts.maxBytes) + " bytes"));
    }
  }
  ::close(fd);
  return data;
}

lib::Error writeFileAtomic(const std::string& path, std::string_view data, WriteOptions opts) {
  // Write through a symbolic link to the file it names, so the link survives.
  std::string target = path;
  struct stat lst;
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (real) target = real.get();
  }
  struct stat st;
  bool existed = ::stat(target.c_str(), &st) == 0;
  bool keep = existed && opts.keepMode;
  mode_t mode = keep ? (st.st_mode & 07777) : opts.mode;
  auto osFail = [&](const char* op, std::string_view what, int err) { return osError(op, what, err, opts.wording); };

  std::string tmpl = joinPath(dirPath(target), "." + basePath(target) + ".tmp-XXXXXX");
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return osFail("open", path, errno);
  std::string tmp(name.data());

  auto discard = [&](lib::Error e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  if (::fchmod(fd, mode) != 0) return discard(osFail("chmod", path, errno));
  if (keep && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    // Best effort: keep the owner of a file we are allowed to replace.
    [[maybe_unused]] int ignored = ::fchown(fd, st.st_uid, st.st_gid);
  }
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return discard(osFail("write", path, errno));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return discard(osFail("sync", path, errno));
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return discard(osFail("close", path, errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    return discard(osFail("rename", tmp + " " + target, err));
  }
  // Make the rename itself durable; a failure here does not undo the write.
  int dfd = ::open(dirPath(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

lib::Error mkdirAll(const std::string& path, mode_t mode, Wording wording) {
  // Every leading part in turn; those that exist already are passed over.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || (path[i] == '/' && i > 0)) {
      std::string part = path.substr(0, i);
      if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return osError("mkdir", part, errno, wording);
    }
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return osError("mkdir", path, errno, wording);
  if (!S_ISDIR(st.st_mode)) return osError("mkdir", path, ENOTDIR, wording);
  return {};
}

}  // namespace lib::fs
