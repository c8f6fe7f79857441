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

lib::Error zipError(std::string_view what, zip_error_t* ze) {
  return lib::Error("zip: " + std::string(what) + ": " + zip_error_strerror(ze));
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

// What libzip leaves behind for an archive without entries is no archive at
// all, so the empty archive (just the end-of-central-directory record) is
// written here.
constexpr char kEmptyZip[22] = {'P', 'K', 5, 6};

// Entries carry no time of their own: every one is dated at the DOS epoch,
// 1980-01-01 00:00:00, the earliest time the format holds and what readers
// such as Python's zipfile assume for an undated entry. (A date field of zero
// is no valid date; libzip, and many readers, turn it into 1979-11-30.)
constexpr zip_uint16_t kDosEpochDate = (1 << 5) | 1;  // year 1980 + 0, month 1, day 1

struct ZipDiscard {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct ZipSourceFree {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};

// Level 6, zip's and zlib's default, as libdeflate counts it: archives about
// as small as theirs (a little smaller for source code) in half the time.
constexpr int kDeflateLevel = 6;

// One entry's content as raw Deflate data, with what the zip headers need.
struct Deflated {
  std::string data;
  zip_uint64_t size = 0;
  zip_uint32_t crc = 0;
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

// A libzip source of data that is already Deflate-compressed: its status
// names the method, sizes and CRC, so libzip copies it into the archive as it
// is. The source owns the data and frees it with itself.
struct DeflatedSource {
  Deflated entry;
  zip_uint64_t pos = 0;
  zip_error_t error;

  static zip_int64_t call(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* self = static_cast<DeflatedSource*>(userdata);
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        self->pos = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        zip_uint64_t n = std::min<zip_uint64_t>(len, self->entry.data.size() - self->pos);
        std::memcpy(data, self->entry.data.data() + self->pos, n);
        self->pos += n;
        return static_cast<zip_int64_t>(n);
      }
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        st->valid |=
            ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC | ZIP_STAT_ENCRYPTION_METHOD;
        st->size = self->entry.size;
        st->comp_size = self->entry.data.size();
        st->comp_method = ZIP_CM_DEFLATE;
        st->crc = self->entry.crc;
        st->encryption_method = ZIP_EM_NONE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&self->error, data, len);
      case ZIP_SOURCE_FREE:
        zip_error_fini(&self->error);
        delete self;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);
      default:
        zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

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
  if (files.empty()) return std::string(kEmptyZip, sizeof kEmptyZip);

  zip_error_t ze;
  zip_error_init(&ze);
  std::unique_ptr<zip_source_t, ZipSourceFree> out(zip_source_buffer_create(nullptr, 0, 0, &ze));
  if (!out) {
    lib::Error e = zipError("create buffer", &ze);
    zip_error_fini(&ze);
    return lib::fail(e);
  }
  std::unique_ptr<zip_t, ZipDiscard> zw(zip_open_from_source(out.get(), ZIP_CREATE | ZIP_TRUNCATE, &ze));
  if (!zw) {
    lib::Error e = zipError("open", &ze);
    zip_error_fini(&ze);
    return lib::fail(e);
  }
  zip_error_fini(&ze);
  // The archive now owns a reference to the buffer; ours keeps it readable
  // after zip_close.
  zip_source_keep(out.get());

  if (lib::Error e = addFilesToZip(zw.get(), files)) return lib::fail(e);
  if (zip_close(zw.get()) != 0) return lib::fail(zipError("close", zip_get_error(zw.get())));
  zw.release();  // zip_close freed it

  zip_stat_t st;
  if (zip_source_stat(out.get(), &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0 || zip_source_open(out.get()) != 0) {
    return lib::fail(zipError("read archive", zip_source_error(out.get())));
  }
  std::string bytes;
  zip_int64_t got = 0;
  bytes.resize_and_overwrite(st.size, [&](char* p, size_t n) {
    got = zip_source_read(out.get(), p, n);
    return got < 0 ? 0 : static_cast<size_t>(got);
  });
  if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) {
    lib::Error e = zipError("read archive", zip_source_error(out.get()));
    zip_source_close(out.get());
    return lib::fail(e);
  }
  zip_source_close(out.get());
  return bytes;
}

lib::Error snapshotPackager::addFilesToZip(zip_t* zw, const SnapshotFiles& files) const {
  std::vector<std::string_view> contents;
  contents.reserve(files.size());
  for (const auto& [name, content] : files) contents.emplace_back(content);
  std::vector<Deflated> deflated = deflateAll(contents);

  size_t i = 0;
  for (const auto& [name, content] : files) {
    Deflated& entry = deflated[i++];
    if (debug) debug("Adding file to zip", name);
    if (!entry.ok) return lib::Error("zip: deflate " + name + ": out of memory");
    auto* state = new DeflatedSource{std::move(entry), 0, {}};
    zip_error_init(&state->error);
    zip_source_t* src = zip_source_function(zw, &DeflatedSource::call, state);
    if (!src) {
      zip_error_fini(&state->error);
      delete state;
      return zipError("add " + name, zip_get_error(zw));
    }
    zip_int64_t idx = zip_file_add(zw, name.c_str(), src, ZIP_FL_ENC_GUESS);
    if (idx < 0) {
      zip_source_free(src);
      return zipError("add " + name, zip_get_error(zw));
    }
    if (zip_file_set_dostime(zw, static_cast<zip_uint64_t>(idx), 0, kDosEpochDate, 0) != 0) {
      return zipError("add " + name, zip_get_error(zw));
    }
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
