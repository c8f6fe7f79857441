#include "cli/commands/run/snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

namespace keldra::run {
namespace {

// "<op> <path>: <reason>" with the lower-case errno texts the program uses
// everywhere ("no such file or directory").
lib::Error osError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += reason;
  return lib::Error(std::move(text));
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string p(dir);
  if (p.back() != '/') p += '/';
  p += name;
  return p;
}

std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t i = path.rfind('/');
  return i == std::string_view::npos || path.size() == 1 ? path : path.substr(i + 1);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);  // close errors are of no use after a read
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Plain read/write; also finishes what copy_file_range started.
lib::Error copyByReadWrite(int in, const std::string& src, int out, const std::string& dst) {
  constexpr size_t kChunk = 1 << 20;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  for (;;) {
    ssize_t n = ::read(in, buf.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("read", src, errno);
    }
    if (n == 0) return {};
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.get() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return osError("write", dst, errno);
      }
      off += w;
    }
  }
}

lib::Error copyBytes(int in, const std::string& src, int out, const std::string& dst) {
  // In-kernel copy first. Whatever it leaves (all of a pseudo file, which it
  // may report as empty; everything when refused for another file system or
  // a directory) read/write copies on from the current offsets, which also
  // gives the usual error texts ("read <src>: is a directory").
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return copyByReadWrite(in, src, out, dst);
  }
}

// The whole file, read straight into a buffer of the file's size.
lib::Result<std::string> readWholeFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return lib::fail(osError("open", path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return lib::fail(osError("stat", path, errno));
  std::string data;
  int err = 0;
  bool eof = false;
  // One byte over the size, so that the end is seen without a further
  // allocation; a file that grows meanwhile is read on in larger steps.
  size_t want = st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096;
  while (!eof && err == 0) {
    size_t have = data.size();
    data.resize_and_overwrite(have + want, [&](char* p, size_t n) {
      size_t got = have;
      while (got < n) {
        ssize_t r = ::read(fd.get(), p + got, n - got);
        if (r < 0) {
          if (errno == EINTR) continue;
          err = errno;
          break;
        }
        if (r == 0) {
          eof = true;
          break;
        }
        got += static_cast<size_t>(r);
      }
      return got;
    });
    want = std::max(want, data.size());
  }
  if (err != 0) return lib::fail(osError("read", path, err));
  return data;
}

// Level 6, zip's and zlib's default, as libdeflate counts it: archives about
// as small as theirs (a little smaller for source code) in half the time.
constexpr int kDeflateLevel = 6;

// One entry's content as raw Deflate data, with what the zip headers need.
struct Deflated {
  std::string data;
  uint64_t size = 0;
  uint32_t crc = 0;
  bool ok = false;  // false only when there was no memory for a compressor
};

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

Deflated deflateRaw(libdeflate_compressor* c, std::string_view in) {
  Deflated out;
  out.size = in.size();
  out.crc = libdeflate_crc32(0, in.data(), in.size());
  // The bound always fits, so the result is never 0 (even empty content
  // compresses to an empty final block).
  out.data.resize_and_overwrite(libdeflate_deflate_compress_bound(c, in.size()), [&](char* p, size_t n) {
    return libdeflate_deflate_compress(c, in.data(), in.size(), p, n);
  });
  out.ok = !out.data.empty();
  return out;
}

// Deflates all contents, on as many threads as there are processors: the
// compression is nearly all of a snapshot's cost and the files are independent.
std::vector<Deflated> deflateAll(const std::vector<std::string_view>& contents) {
  std::vector<Deflated> out(contents.size());
  // Largest first, so that no thread is left with one big file at the end.
  std::vector<size_t> order(contents.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return contents[a].size() > contents[b].size(); });
  size_t total = 0;
  for (auto c : contents) total += c.size();

  std::atomic<size_t> next{0};
  auto work = [&] {
    // A compressor serves one thread at a time.
    std::unique_ptr<libdeflate_compressor, CompressorFree> c(libdeflate_alloc_compressor(kDeflateLevel));
    if (!c) return;  // the entries left undone stay not ok
    for (size_t i; (i = next.fetch_add(1)) < order.size();) out[order[i]] = deflateRaw(c.get(), contents[order[i]]);
  };
  // A typical project is a few small files: not worth a thread.
  constexpr size_t kParallelFrom = 1 << 20;
  size_t helpers = total < kParallelFrom ? 0 : std::min<size_t>(std::thread::hardware_concurrency(), order.size());
  std::vector<std::jthread> pool;
  for (size_t k = 1; k < helpers; ++k) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the others share the work
    }
  }
  work();
  return out;  // after the pool has joined
}

}  // namespace

bool isSnapshotFile(std::string_view name) {
  return name.ends_with(".py") || name.ends_with(".sql") || name == "requirements.txt" ||
         name == "keldra_project.yml" || name == "keldra_project.yaml";
}

lib::Result<std::vector<std::string>> snapshotPackager::PackageSnapshot(const std::vector<std::string>& entries,
                                                                        std::string_view projectDir,
                                                                        std::string_view stagingDir) const {
  std::vector<std::string> staged;
  for (const auto& name : entries) {
    if (!isSnapshotFile(name)) continue;
    std::string dst = joinPath(stagingDir, name);
    if (lib::Error e = copyFile(joinPath(projectDir, name), dst)) return lib::fail(e);
    staged.push_back(std::move(dst));
  }
  return staged;
}

lib::Result<std::string> snapshotPackager::PackageZip(const std::vector<std::string>& stagedPaths) const {
  SnapshotFiles files;
  for (const auto& path : stagedPaths) {
    auto content = readWholeFile(path);
    if (!content) return lib::fail(content.error());
    files[std::string(baseName(path))] = std::move(*content);
  }
  lib::zip::Writer zw;
  if (lib::Error e = addFilesToZip(zw, files)) return lib::fail(e);
  return zw.finish();
}

lib::Error snapshotPackager::addFilesToZip(lib::zip::Writer& zw, const SnapshotFiles& files) const {
  std::vector<std::string_view> contents;
  contents.reserve(files.size());
  for (const auto& [name, content] : files) contents.emplace_back(content);
  std::vector<Deflated> deflated = deflateAll(contents);

  size_t i = 0;
  for (const auto& [name, content] : files) {
    Deflated& entry = deflated[i++];
    if (debug) debug("Adding file to zip", name);
    if (!entry.ok) return lib::Error("zip: deflate " + name + ": out of memory");
    if (lib::Error e = zw.add({.name = name,
                               .method = lib::zip::kDeflated,
                               .data = entry.data,
                               .size = entry.size,
                               .crc = entry.crc,
                               .dosTime = 0,
                               .dosDate = lib::zip::kDosEpochDate})) {
      return e;
    }
    entry.data = std::string();  // the archive holds its own copy now
  }
  return {};
}

lib::Error copyFile(const std::string& src, const std::string& dst) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return osError("open", src, errno);
  Fd out(::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) return osError("open", dst, errno);
  return copyBytes(in.get(), src, out.get(), dst);
}

lib::Result<std::vector<std::string>> readDirNames(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return lib::fail(osError("open", dir, errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) return lib::fail(osError("readdirent", dir, errno));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

lib::Result<StagingDir> StagingDir::create() {
  const char* env = std::getenv("TMPDIR");
  std::string base = env && *env ? env : "/tmp";
  std::string tmpl = joinPath(base, "keldra-snapshot-XXXXXX");
  if (!::mkdtemp(tmpl.data())) return lib::fail(osError("mkdirtemp", joinPath(base, "keldra-snapshot-*"), errno));
  return StagingDir(std::move(tmpl));
}

StagingDir::StagingDir(StagingDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

StagingDir& StagingDir::operator=(StagingDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

StagingDir::~StagingDir() { remove(); }

lib::Error StagingDir::remove() {
  if (path_.empty()) return {};
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  if (ec) return osError("remove", path_, ec.value());
  path_.clear();
  return {};
}

}  // namespace keldra::run
