/*
 * Provides path, error-text and file helpers, with trimming and path cleaning delegated to the
 * base library. Paths are handled purely as text except in absPath, which may ask for the working
 * directory. The file functions report failures as values built by osError, which needs errno
 * captured before another call can change it. writeFileAtomic ties the parts together: it derives
 * a temporary name from the target's directory and base name, fills that file and renames it into
 * place.
 */
#include "cli/common/projectmanager/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "lib/base/filepath.h"
#include "lib/base/gofmt.h"

namespace keldra::projectmanager::detail {

bool isSpaceRune(char32_t r) { return lib::is_space(r); }

std::string_view trimSpace(std::string_view s) { return lib::trim_space(s); }

std::string cleanPath(std::string_view p) { return lib::filepath::clean(p); }

std::string joinPath(std::string_view a, std::string_view b) { return lib::filepath::join(a, b); }

std::string dirPath(std::string_view p) {
  size_t i = p.rfind('/');
  if (i == std::string_view::npos) return ".";
  // The slash is kept so that a file directly under the root, such as /a, gives / and not an empty
  // path.
  return cleanPath(p.substr(0, i + 1));
}

// Trailing slashes are dropped first, so a/b// gives b. The loop stops at one character, which
// lets a path made only of slashes end as /.
std::string basePath(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t i = p.rfind('/');
  if (i != std::string_view::npos) p = p.substr(i + 1);
  return std::string(p);
}

lib::Result<std::string> absPath(std::string_view p) {
  if (!p.empty() && p.front() == '/') return cleanPath(p);
  // Given a null buffer, getcwd allocates one of the right size with malloc, hence the free
  // deleter.
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return lib::fail(osError("getwd", "", errno));
  return joinPath(cwd.get(), p);
}

lib::Error osError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  // Go spells errno texts in lower case ("permission denied").
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z')) {
    // Only the first letter changes, and only if the second is not a capital too, so a reason that
    // opens with an acronym keeps its case.
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += reason;
  return lib::Error(std::move(text));
}

// Any stat failure counts as absent, including a dangling link or a parent directory that may not
// be searched.
bool pathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

lib::Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lib::fail(osError("open", path, errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return lib::fail(osError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

lib::Error writeFileAtomic(const std::string& path, std::string_view data, mode_t new_mode) {
  // Write through a symbolic link to the file it names, so the link survives.
  std::string target = path;
  struct stat lst;
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (real) target = real.get();
  }
  struct stat st;
  bool existed = ::stat(target.c_str(), &st) == 0;
  // Keeps the permission, set-id and sticky bits and drops the file type bits, which fchmod does
  // not take.
  mode_t mode = existed ? (st.st_mode & 07777) : new_mode;

  // The temporary file sits beside the target because rename cannot cross file systems. For
  // /p/a.yaml the template is /p/.a.yaml.tmp-XXXXXX.
  std::string tmpl = joinPath(dirPath(target), "." + basePath(target) + ".tmp-XXXXXX");
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return osError("open", path, errno);
  std::string tmp(name.data());

  // The error argument is built before this body runs, so close and unlink cannot disturb the
  // errno it reports.
  auto failWith = [&](lib::Error e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  // mkostemp creates the file readable and writable by its owner alone, so the wanted mode is set
  // explicitly; the umask plays no part in fchmod.
  if (::fchmod(fd, mode) != 0) return failWith(osError("chmod", path, errno));
  if (existed && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    // Best effort: keep the owner of a file we are allowed to replace.
    [[maybe_unused]] int ignored = ::fchown(fd, st.st_uid, st.st_gid);
  }
  size_t off = 0;
  // write may accept fewer bytes than asked, so the loop continues from the offset reached.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failWith(osError("write", path, errno));
    }
    off += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (::fsync(fd) != 0) return failWith(osError("sync", path, errno));
  int rc = ::close(fd);
  // Marks the descriptor as gone even if close failed, so failWith does not close a number that
  // may have been reused.
  fd = -1;
  if (rc != 0) return failWith(osError("close", path, errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    // Copied out at once, since building the message string below could change errno.
    int err = errno;
    return failWith(osError("rename", tmp + " " + target, err));
  }
  // Make the rename itself durable; a failure here does not undo the write.
  int dfd = ::open(dirPath(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace keldra::projectmanager::detail
