/*
 * Runs the file helpers against real files in a fresh temporary folder and checks content,
 * permission bits, exact error texts and which names are left behind. Most tests walk a table of
 * cases, with SCOPED_TRACE naming the row that failed. An Error converts to true when it holds a
 * failure, so ASSERT_FALSE around a call means that it succeeded. Listings of the folder include
 * hidden names, which is how a leftover temporary file from an atomic write would show up.
 */
#include "lib/fs/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "lib/base/format.h"

namespace lib::fs {
namespace {

// A temporary folder removed with its content at the end of the test.
class TempDir {
 public:
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy of the
  // template. If it fails, path_ stays empty.
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kl-fs-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) != nullptr) path_ = buf.data();
  }
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do. An empty path means that no folder was made.
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the same folder a second time, and while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::string write(const std::string& name, const std::string& content, mode_t mode = 0644) const {
    std::string p = file(name);
    // The stream is a temporary, so the content is flushed and the file closed at the end of this
    // statement. The mode is set afterwards by chmod, because the umask would cut the bits given
    // at creation.
    std::ofstream(p, std::ios::binary) << content;
    ::chmod(p.c_str(), mode);
    return p;
  }
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Keeps only the permission bits and drops the file type. Follows links, and gives 0 when the
  // path can't be queried.
  static mode_t mode(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  // Every name in the folder, sorted, hidden ones included.
  std::vector<std::string> entries(const std::string& sub = "") const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(sub.empty() ? path_ : file(sub)))
      out.push_back(e.path().filename().string());
    // directory_iterator promises no order, so the names are sorted to compare with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::string path_;
};

TEST(OsError, WordsTheReasonAsAsked) {
  struct Case {
    std::string op, path;
    int err;
    Wording wording;
    std::string want;
  };
  const Case cases[] = {
      {"open", "/x/y", ENOENT, Wording::kGo, "open /x/y: no such file or directory"},
      {"open", "/x/y", ENOENT, Wording::kLibc, "open /x/y: No such file or directory"},
      {"read", "d", EISDIR, Wording::kGo, "read d: is a directory"},
      {"write", "f", EFBIG, Wording::kLibc, "write f: File too large"},
      {"getwd", "", EACCES, Wording::kGo, "getwd: permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Error e = osError(c.op, c.path, c.err, c.wording);
    EXPECT_EQ(e.text(), c.want);
    EXPECT_EQ(e.kind(), kOsErrorKind);
    EXPECT_EQ(e.code(), c.err);
    // Comparing with the errno lets the same rows check both answers: true for ENOENT, false for
    // the others.
    EXPECT_EQ(isNotExist(e), c.err == ENOENT);
    // Found through wrapping, as callers add their own context.
    EXPECT_EQ(isNotExist(lib::errorf("loading: %w", e)), c.err == ENOENT);
  }
  // The text alone doesn't count: without the operating-system kind and errno, an error that reads
  // the same is not recognised.
  EXPECT_FALSE(isNotExist(Error("open x: no such file or directory")));
  EXPECT_FALSE(isNotExist(Error()));
}

TEST(PathExists, FollowsLinks) {
  TempDir dir;
  dir.write("file", "x");
  std::filesystem::create_directory(dir.file("folder"));
  // Link targets are relative to the folder that holds the link, not to the working directory.
  std::filesystem::create_symlink("file", dir.file("link"));
  std::filesystem::create_symlink("missing", dir.file("dangling"));
  struct Case {
    std::string name;
    bool want;
  } cases[] = {{"file", true}, {"folder", true}, {"link", true}, {"dangling", false}, {"missing", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pathExists(dir.file(c.name)), c.want);
  }
}

TEST(ReadFile, WholeContentLimitAndErrors) {
  TempDir dir;
  // With a 65536-byte buffer, 200000 bytes take three full reads and one of 3392.
  const std::string big(200000, 'b');  // several reads' worth
  dir.write("small", "hello\n");
  dir.write("empty", "");
  dir.write("big", big);
  std::filesystem::create_directory(dir.file("folder"));
  struct Case {
    std::string name;
    ReadOptions opts;
    std::string want;  // the content, or the error text when `fails`
    bool fails = false;
  };
  // The limits sit on both sides of the boundary. With 6, "hello\n" just fits: the next read asks
  // for one byte and meets the end. With 5, the first read asks for 6 bytes, gets them and fails.
  // With 70000, the second read asks for 70001 - 65536 = 4465 bytes, which takes the total one
  // past the limit. A folder opens for reading without error, so its failure is worded as "read",
  // not "open".
  const Case cases[] = {
      {"small", {}, "hello\n"},
      {"empty", {}, ""},
      {"big", {}, big},
      {"small", {.maxBytes = 6}, "hello\n"},
      {"big", {.maxBytes = big.size()}, big},
      {"small", {.maxBytes = 5}, "read " + dir.file("small") + ": file is larger than the limit of 5 bytes", true},
      {"big", {.maxBytes = 70000}, "read " + dir.file("big") + ": file is larger than the limit of 70000 bytes", true},
      {"missing", {}, "open " + dir.file("missing") + ": no such file or directory", true},
      {"missing", {.wording = Wording::kLibc}, "open " + dir.file("missing") + ": No such file or directory", true},
      {"folder", {}, "read " + dir.file("folder") + ": is a directory", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " limit " + std::to_string(c.opts.maxBytes));
    auto r = readFile(dir.file(c.name), c.opts);
    if (c.fails) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.want);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(*r, c.want);
    }
  }
  EXPECT_TRUE(isNotExist(readFile(dir.file("missing")).error()));
  EXPECT_FALSE(isNotExist(readFile(dir.file("folder")).error()));
}

TEST(WriteFileAtomic, ModesOfNewAndExistingFiles) {
  struct Case {
    std::string name;
    mode_t before;  // 0: no file yet
    WriteOptions opts;
    mode_t want;
  };
  // 0604 differs from the requested 0600, so the third row can tell a kept mode from a newly
  // applied one.
  const Case cases[] = {
      {"new file gets the mode", 0, {.mode = 0640}, 0640},
      {"new private file", 0, {}, 0600},
      {"existing file keeps its mode", 0604, {.mode = 0600}, 0604},
      {"existing file forced to the mode", 0644, {.mode = 0600, .keepMode = false}, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row writes the same name, so each needs its own folder; otherwise a "new" file would
    // already exist.
    TempDir dir;
    const std::string path = dir.file("f.yml");
    if (c.before != 0) dir.write("f.yml", "old", c.before);
    ASSERT_FALSE(writeFileAtomic(path, "new content", c.opts));
    EXPECT_EQ(TempDir::read(path), "new content");
    EXPECT_EQ(TempDir::mode(path), c.want);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"f.yml"});
  }
}

TEST(WriteFileAtomic, WritesThroughASymbolicLink) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("real"));
  dir.write("real/target.yml", "old", 0640);
  std::filesystem::create_symlink("real/target.yml", dir.file("link.yml"));
  ASSERT_FALSE(writeFileAtomic(dir.file("link.yml"), "through"));
  // Renaming over the link's own path would have put a regular file in its place.
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link.yml")));
  EXPECT_EQ(TempDir::read(dir.file("real/target.yml")), "through");
  // The default options keep the mode of the link's target, 0640, rather than applying 0600.
  EXPECT_EQ(TempDir::mode(dir.file("real/target.yml")), 0640u);
  // The temporary file was made beside the target, not beside the link.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"link.yml", "real"}));
  EXPECT_EQ(dir.entries("real"), std::vector<std::string>{"target.yml"});
}

TEST(WriteFileAtomic, FailuresLeaveNoTemporaryFile) {
  struct Case {
    std::string name;
    std::function<std::string(const TempDir&)> setup;  // returns the path written to
    WriteOptions opts;
    std::function<std::string(const TempDir&)> want;  // the whole error text, or its start for `prefix`
    bool prefix = false;
  };
  // The first two rows fail while creating the temporary file, before there is anything to clean
  // up. The last gets as far as the rename, so it checks that a fully written temporary file is
  // removed.
  const Case cases[] = {
      {"missing folder",
       [](const TempDir& d) { return d.file("nowhere/f.yml"); },
       {},
       [](const TempDir& d) { return "open " + d.file("nowhere/f.yml") + ": no such file or directory"; }},
      {"missing folder, C wording",
       [](const TempDir& d) { return d.file("nowhere/f.yml"); },
       {.wording = Wording::kLibc},
       [](const TempDir& d) { return "open " + d.file("nowhere/f.yml") + ": No such file or directory"; }},
      {"a folder in the way",
       [](const TempDir& d) {
         std::filesystem::create_directory(d.file("f.yml"));
         d.write("f.yml/inside", "x");
         return d.file("f.yml");
       },
       {},
       [](const TempDir&) { return std::string("rename "); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("other", "keep");
    const std::string path = c.setup(dir);
    // Taken after the setup, so the folder made there counts as part of the state to preserve.
    const auto before = dir.entries();
    Error e = writeFileAtomic(path, "data", c.opts);
    ASSERT_TRUE(e);
    // The rename error names the temporary file, whose suffix is random, so only the start and the
    // end of the text can be compared.
    if (c.prefix) {
      EXPECT_TRUE(e.text().starts_with(c.want(dir))) << e.text();
      EXPECT_TRUE(e.text().ends_with(": is a directory")) << e.text();
    } else {
      EXPECT_EQ(e.text(), c.want(dir));
    }
    EXPECT_EQ(e.kind(), kOsErrorKind);
    EXPECT_EQ(dir.entries(), before);
    EXPECT_EQ(TempDir::read(dir.file("other")), "keep");
  }
}

TEST(MkdirAll, CreatesParentsAndRefusesFiles) {
  // The umask applies to the whole process, so it is fixed here for predictable modes and put back
  // at the end. 022 clears no bit of 0750, so folders get exactly that mode.
  const mode_t old_mask = ::umask(022);
  struct Case {
    std::string name;
    std::string make;  // relative to the temporary folder
    Wording wording;
    std::string err;  // "" when it succeeds; "<dir>" stands for the temporary folder
  };
  // An existing file makes mkdir answer EEXIST, which is passed over, and the final check that the
  // path is a folder then refuses it. Below a file, that same step is passed over and the mkdir of
  // "file/sub" fails by itself.
  const Case cases[] = {
      {"nested", "a/b/c", Wording::kGo, ""},
      {"trailing slash", "a/b/", Wording::kGo, ""},
      {"existing folder", "existing", Wording::kGo, ""},
      {"existing file", "file", Wording::kGo, "mkdir <dir>/file: not a directory"},
      {"existing file, C wording", "file", Wording::kLibc, "mkdir <dir>/file: Not a directory"},
      {"below a file", "file/sub", Wording::kGo, "mkdir <dir>/file/sub: not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("file", "x");
    std::filesystem::create_directory(dir.file("existing"));
    const std::string path = dir.file(c.make);
    Error e = mkdirAll(path, 0750, c.wording);
    if (c.err.empty()) {
      EXPECT_FALSE(e) << e.text();
      EXPECT_TRUE(std::filesystem::is_directory(path));
    } else {
      std::string want = c.err;
      // 5 is the length of "<dir>". Each error text in the table has to contain that marker, or
      // the replace would throw.
      want.replace(want.find("<dir>"), 5, dir.path());
      EXPECT_EQ(e.text(), want);
    }
  }
  TempDir dir;
  ASSERT_FALSE(mkdirAll(dir.file("x/y"), 0750));
  // The parent made along the way gets the same mode as the last folder.
  EXPECT_EQ(TempDir::mode(dir.file("x")), 0750u);
  EXPECT_EQ(TempDir::mode(dir.file("x/y")), 0750u);
  ::umask(old_mask);
}

}  // namespace
}  // namespace lib::fs
