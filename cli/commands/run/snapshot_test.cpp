/*
 * Runs the snapshot code on real directories and reads its archives back with Python's zipfile, so
 * the zip output is judged by an independent reader. TempDir gives a test its own tree to fill and
 * inspect, and packageProject chains listing, staging and zipping for the end-to-end cases.
 * Expected errors are compared as whole strings, so both wording and path are pinned. Some tests
 * change TMPDIR or the umask, which belong to the whole process, so they can't share it with
 * threads that depend on either. The archive tests need python3 on the PATH.
 */
#include "cli/commands/run/snapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace keldra::run {
namespace {

namespace fs = std::filesystem;

// A scratch directory deleted with its content at the end of its scope. Copying is off because two
// owners of one path would both delete it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kl-snapshot-test-XXXXXX").string();
    // mkdtemp replaces the X's inside tmpl, so the string holds the real name only after the call;
    // on failure path_ stays empty.
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // Entries can't be unlinked from a directory without write and search rights, so the owner
    // gets them back first. The error_code overloads keep a failure from throwing out of the
    // destructor.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // A name with a trailing "/" makes a directory.
  std::string make(const std::string& name, const std::string& content = {}) const {
    // make("out/") creates the directory and returns its path without the slash; make("a/x.py",
    // "1") creates "a" first, then the file.
    if (name.ends_with("/")) {
      fs::create_directories(file(name));
      return file(name.substr(0, name.size() - 1));
    }
    fs::create_directories(fs::path(file(name)).parent_path());
    std::ofstream(file(name), std::ios::binary) << content;
    return file(name);
  }

 private:
  std::string path_;
};

// Binary mode keeps the bytes as they are. A file that can't be opened reads as "", the same as an
// empty one.
std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// directory_iterator promises no order, so the names are sorted before they are compared.
// readDirNames is not used here because it is itself under test.
std::vector<std::string> dirNames(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
  // again. `from` must not be empty, or the loop would not end.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// The archive as Python's zipfile reads it: "crc ok", then one line per entry
// (sorted by name) with name, method, date, extra-field bytes, directory flag
// and size. The contents are extracted into `contents`.
std::vector<std::string> readZip(const std::string& zip, std::map<std::string, std::string>* contents = nullptr) {
  TempDir dir;
  std::string archive = dir.make("a.zip", zip);
  std::string out = dir.make("out/");
  std::string script = dir.make("read.py",
                                "import os, sys, zipfile\n"
                                "z = zipfile.ZipFile(sys.argv[1])\n"
                                "print('crc ok' if z.testzip() is None else 'crc bad')\n"
                                "for i in sorted(z.infolist(), key=lambda i: i.filename):\n"
                                "    d = '%04d-%02d-%02d %02d:%02d:%02d' % i.date_time\n"
                                "    print('\\t'.join([i.filename, str(i.compress_type), d, i.extra.hex(),\n"
                                "                     str(i.is_dir()), str(i.file_size)]))\n"
                                "    open(os.path.join(sys.argv[2], i.filename), 'wb').write(z.read(i))\n");
  // 2>&1 puts a Python traceback into the same text, so an unreadable archive shows up in the
  // returned lines. The single quotes hold as long as the temporary path contains none.
  std::string cmd = "python3 '" + script + "' '" + archive + "' '" + out + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {"popen failed"};
  std::string text;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  ::pclose(p);
  std::vector<std::string> lines;
  for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  if (contents) {
    for (const auto& name : dirNames(out)) (*contents)[name] = readFile(out + "/" + name);
  }
  return lines;
}

// The reader's line for a Deflate entry dated at the DOS epoch, without extra
// fields.
std::string entryLine(const std::string& name, const std::string& content) {
  // 8 is the zip format's number for Deflate. The two tabs in a row enclose the empty extra field,
  // so ("empty.py", "") ends in "False" and 0.
  return name + "\t8\t1980-01-01 00:00:00\t\tFalse\t" + std::to_string(content.size());
}

std::vector<std::string> entryNames(const std::vector<std::string>& readerLines) {
  std::vector<std::string> names;
  // Starts at 1 to pass over the "crc ok" line; the name is what stands before the first tab.
  for (size_t i = 1; i < readerLines.size(); ++i) names.push_back(readerLines[i].substr(0, readerLines[i].find('\t')));
  return names;
}

// The run command's packaging step: list the project, stage, zip, with the
// staging directory alive only for the call. `staging` gets its path.
lib::Result<std::string> packageProject(const std::string& projectDir, std::string& staging) {
  auto names = readDirNames(projectDir);
  if (!names) return lib::fail(names.error());
  auto sd = StagingDir::create();
  if (!sd) return lib::fail(sd.error());
  // Copied out now because path() refers into sd, which is destroyed on return; the caller can
  // then look for the directory after a failure too.
  staging = sd->path();
  snapshotPackager packager;
  auto staged = packager.PackageSnapshot(*names, projectDir, sd->path());
  if (!staged) return lib::fail(staged.error());
  // The archive is a string in memory by the time sd is destroyed, so losing the staged files does
  // not affect it.
  return packager.PackageZip(*staged);
}

TEST(PackageSnapshot, StagesTheTopLevelFilesTheRuleSelects) {
  struct Case {
    std::string name;
    bool selected;
  };
  // Covers matches by suffix and by full name, and near misses by case or by an added suffix.
  // query.sql and query.SQL are made side by side, which takes a case-sensitive filesystem.
  const Case cases[] = {
      {"model.py", true},
      {"query.sql", true},
      {"requirements.txt", true},
      {"keldra_project.yml", true},
      {"keldra_project.yaml", true},
      {".hidden.py", true},
      {".py", true},
      {"my model.py", true},
      {"modèle_été.sql", true},
      {"MODEL.PY", false},
      {"query.SQL", false},
      {"Requirements.txt", false},
      {"requirements.txt.bak", false},
      {"keldra_project.yml.orig", false},
      {"model.pyc", false},
      {"py", false},
      {"notes.md", false},
  };
  TempDir project;
  TempDir staging;
  std::vector<std::string> all, want;
  for (const auto& c : cases) {
    project.make(c.name, "content of " + c.name);
    all.push_back(c.name);
    if (c.selected) want.push_back(c.name);
  }
  // Never descended into, whatever the names inside.
  project.make("models/inner.py", "x");
  project.make("models/requirements.txt", "x");
  all.push_back("models");
  // std::string compares as unsigned bytes, the order readDirNames promises: "models" comes before
  // "modèle_été.sql", whose è starts with byte 0xC3 in UTF-8.
  std::sort(all.begin(), all.end());
  std::sort(want.begin(), want.end());

  auto names = readDirNames(project.path());
  ASSERT_TRUE(names) << names.error().text();
  EXPECT_EQ(*names, all);

  auto staged = snapshotPackager{}.PackageSnapshot(*names, project.path(), staging.path());
  ASSERT_TRUE(staged) << staged.error().text();
  std::vector<std::string> wantPaths;
  for (const auto& n : want) wantPaths.push_back(staging.file(n));
  EXPECT_EQ(*staged, wantPaths);
  EXPECT_EQ(dirNames(staging.path()), want);
  for (const auto& n : want) EXPECT_EQ(readFile(staging.file(n)), "content of " + n) << n;
}

TEST(PackageSnapshot, FirstCopyFailureIsReturnedUnchanged) {
  struct Case {
    std::string name;
    std::vector<std::string> files;  // a trailing "/" makes a directory
    std::vector<std::string> listed;
    bool stagingGone;
    std::string err;                  // <proj> and <staging> stand for the directories
    std::vector<std::string> staged;  // what the staging directory holds afterwards
  };
  // In the first case b.py opens but can't be read, and its destination has been created by then,
  // so a b.py stays behind while c.py is never reached.
  const Case cases[] = {
      {"a directory named like a model",
       {"a.py", "b.py/", "c.py"},
       {"a.py", "b.py", "c.py"},
       false,
       "read <proj>/b.py: is a directory",
       {"a.py", "b.py"}},
      {"a listed file gone",
       {"a.py"},
       {"a.py", "gone.py", "z.py"},
       false,
       "open <proj>/gone.py: no such file or directory",
       {"a.py"}},
      {"the staging directory gone", {"a.py"}, {"a.py"}, true, "open <staging>/a.py: no such file or directory", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir project;
    TempDir tmp;
    std::string staging = c.stagingGone ? tmp.file("gone") : tmp.path();
    for (const auto& f : c.files) project.make(f, "print(1)\n");
    auto staged = snapshotPackager{}.PackageSnapshot(c.listed, project.path(), staging);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().text(), replaceAll(replaceAll(c.err, "<proj>", project.path()), "<staging>", staging));
    // dirNames would throw on a directory that does not exist.
    if (!c.stagingGone) {
      EXPECT_EQ(dirNames(staging), c.staged);
    }
  }
}

TEST(PackageZip, IndependentReaderSeesDeflatedUndatedFilesByBaseName) {
  std::mt19937 rng(7);
  std::string noise(4096, '\0');
  for (auto& ch : noise) ch = static_cast<char>(rng());
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "select col_" + std::to_string(i % 17) + " from t;\n";

  // Entry name -> content; the staged files sit in "a/". Together they are
  // large enough for the compression to be spread over threads.
  std::map<std::string, std::string> want = {
      {"query.sql", text},
      {"my model.py", "x = 1\n"},
      {"modèle_été.py", "y = 2\n"},
      {"empty.py", ""},
      {"noise.py", noise},  // incompressible: still Deflate
      {"model.py", "the later one wins"},
  };
  for (int k = 0; k < 6; ++k) {
    // Each of the six reaches at least 300 KiB, about 1.8 MB together. The running size in each
    // line keeps the lines distinct.
    std::string bulk;
    while (bulk.size() < (300 << 10))
      bulk += "bulk " + std::to_string(k) + " line " + std::to_string(bulk.size()) + "\n";
    want["bulk_" + std::to_string(k) + ".sql"] = bulk;
  }
  TempDir dir;
  // Two staged paths end in model.py. This one comes first, so the entry must hold the content of
  // the later one, as `want` says.
  std::vector<std::string> staged = {dir.make("first/model.py", "replaced by a/model.py")};
  for (const auto& [name, content] : want) staged.push_back(dir.make("a/" + name, content));

  std::vector<std::string> debugNames;
  snapshotPackager packager{[&](std::string_view msg, std::string_view filename) {
    EXPECT_EQ(msg, "Adding file to zip");
    debugNames.emplace_back(filename);
  }};
  auto zip = packager.PackageZip(staged);
  ASSERT_TRUE(zip) << zip.error().text();

  std::vector<std::string> wantLines = {"crc ok"};
  std::vector<std::string> wantNames;
  size_t total = 0;
  for (const auto& [name, content] : want) {
    wantLines.push_back(entryLine(name, content));
    wantNames.push_back(name);
    total += content.size();
  }
  // The noise barely shrinks but is only 4 KiB of more than 1.8 MB, so the repetitive text decides
  // the size. An archive that merely stored the data would fail here.
  EXPECT_LT(zip->size(), total / 4);
  std::map<std::string, std::string> contents;
  EXPECT_EQ(readZip(*zip, &contents), wantLines);
  EXPECT_TRUE(contents == want);  // not EXPECT_EQ: the noise would flood the output
  // The test leaves the order of the debug lines open, but not their number: the replaced model.py
  // must not add a second line.
  std::sort(debugNames.begin(), debugNames.end());
  EXPECT_EQ(debugNames, wantNames);
}

TEST(PackageZip, ReadFailureIsReturnedUnchanged) {
  TempDir dir;
  std::string ok = dir.make("ok.py", "1");
  std::string subdir = dir.make("sub.py/");
  struct Case {
    std::vector<std::string> staged;
    std::string err;
  };
  const Case cases[] = {
      {{ok, dir.file("gone.py")}, "open " + dir.file("gone.py") + ": no such file or directory"},
      {{ok, subdir}, "read " + subdir + ": is a directory"},
  };
  for (const auto& c : cases) {
    auto zip = snapshotPackager{}.PackageZip(c.staged);
    ASSERT_FALSE(zip);
    EXPECT_EQ(zip.error().text(), c.err);
  }
}

TEST(PackageSnapshotAndZip, UnreadableFileFails) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  TempDir project;
  TempDir staging;
  std::string secret = project.make("secret.py", "x");
  // Without read permission open fails, yet TempDir can still delete the file, since that takes
  // rights on the directory and not on the file.
  fs::permissions(secret, fs::perms::none);
  auto staged = snapshotPackager{}.PackageSnapshot({"secret.py"}, project.path(), staging.path());
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().text(), "open " + secret + ": permission denied");
  // Passes the project file itself, unstaged, so that the read inside PackageZip is what fails.
  auto zip = snapshotPackager{}.PackageZip({secret});
  ASSERT_FALSE(zip);
  EXPECT_EQ(zip.error().text(), "open " + secret + ": permission denied");
}

TEST(PackageProject, StagingDirectoryIsGoneOnEveryOutcome) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::vector<std::string> entries;  // the archive's, when it succeeds
    std::string err;
  };
  // keldra_project.yml sorts before x.py, so one copy is already staged when the last case fails.
  const Case cases[] = {
      {"only the project file", {"keldra_project.yml"}, {"keldra_project.yml"}, ""},
      {"nothing selected", {"notes.md", "build/"}, {}, ""},
      {"copy fails", {"keldra_project.yml", "x.py/"}, {}, "read <proj>/x.py: is a directory"},
  };
  TempDir tmp;
  const char* old = std::getenv("TMPDIR");
  // Copied because setenv may invalidate what getenv returned; `old` itself is later only tested
  // for null.
  std::string oldTmp = old ? old : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made under the changed TMPDIR, so it lies in tmp too. It has to be gone, like readZip's
    // directories, before the final check that tmp is empty.
    TempDir project;
    for (const auto& f : c.files) project.make(f, "project:\n  id: p\n");
    std::string staging;
    auto zip = packageProject(project.path(), staging);
    // Shows that a staging directory was really created; with an empty string the next check would
    // pass without proving anything.
    EXPECT_TRUE(staging.starts_with(tmp.path() + "/keldra-snapshot-")) << staging;
    EXPECT_FALSE(fs::exists(staging));
    if (c.err.empty()) {
      ASSERT_TRUE(zip) << zip.error().text();
      auto lines = readZip(*zip);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines[0], "crc ok");
      EXPECT_EQ(entryNames(lines), c.entries);
    } else {
      ASSERT_FALSE(zip);
      EXPECT_EQ(zip.error().text(), replaceAll(c.err, "<proj>", project.path()));
    }
  }
  EXPECT_EQ(dirNames(tmp.path()), std::vector<std::string>{});
  if (old) {
    ::setenv("TMPDIR", oldTmp.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

TEST(StagingDir, PrivateFreshDirectoryRemovedWithItsContent) {
  TempDir tmp;
  const char* old = std::getenv("TMPDIR");
  std::string oldTmp = old ? old : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);

  std::string path;
  {
    auto sd = StagingDir::create();
    ASSERT_TRUE(sd) << sd.error().text();
    path = sd->path();
    EXPECT_THAT(path, ::testing::MatchesRegex(tmp.path() + "/keldra-snapshot-[A-Za-z0-9]{6}"));
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_all);
    std::ofstream(path + "/a.py") << "1";
    fs::create_directories(path + "/nested/deeper");
    std::ofstream(path + "/nested/deeper/b.py") << "2";

    // The move empties sd, so the directory keeps a single owner and is deleted by `moved` at the
    // end of the block.
    StagingDir moved = std::move(*sd);
    EXPECT_EQ(sd->path(), "");
    EXPECT_EQ(moved.path(), path);
    // Made while the first still exists: the names must differ, and removing this one must leave
    // the first tree whole.
    auto other = StagingDir::create();
    ASSERT_TRUE(other);
    EXPECT_NE(other->path(), path);
    ASSERT_TRUE(other->remove().ok());
    EXPECT_EQ(other->path(), "");
    EXPECT_TRUE(other->remove().ok());
    EXPECT_TRUE(fs::exists(path + "/nested/deeper/b.py"));
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(dirNames(tmp.path()), std::vector<std::string>{});

  ::setenv("TMPDIR", tmp.file("gone").c_str(), 1);
  auto missing = StagingDir::create();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "mkdirtemp " + tmp.file("gone") + "/keldra-snapshot-*: no such file or directory");

  ::unsetenv("TMPDIR");
  auto fallback = StagingDir::create();
  ASSERT_TRUE(fallback) << fallback.error().text();
  EXPECT_TRUE(fallback->path().starts_with("/tmp/keldra-snapshot-")) << fallback->path();

  // If TMPDIR was unset at the start, it already is again at this point.
  if (old) ::setenv("TMPDIR", oldTmp.c_str(), 1);
}

TEST(CopyFile, CopiesAllBytesOverAnyOldContent) {
  std::string big(3 << 20, '\0');  // more than one read/write chunk
  // The bytes run 0, 131, 11 and so on, repeating after 251. That length does not divide a
  // power-of-two chunk, so a chunk written twice or out of place changes the content.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  struct Case {
    std::string name;
    std::string content;
    std::string old;  // an existing destination, when non-empty
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"small", "print('hi')\n", ""},
      {"big", big, ""},
      {"over a longer file", "short", std::string(10000, 'z')},
  };
  // Fixes the umask so that the mode check has one answer: 0666 & ~022 = 0644.
  mode_t oldMask = ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string src = dir.make("src.py", c.content);
    std::string dst = dir.file("dst.py");
    if (!c.old.empty()) dir.make("dst.py", c.old);
    lib::Error err = copyFile(src, dst);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_TRUE(readFile(dst) == c.content);
    // An existing destination keeps the mode it had, so only a fresh one is checked.
    if (c.old.empty()) {
      EXPECT_EQ(fs::status(dst).permissions(), static_cast<fs::perms>(0644));
    }
  }
  ::umask(oldMask);

  // A pseudo file reports size 0 but has content; all of it is copied.
  TempDir dir;
  ASSERT_TRUE(copyFile("/proc/self/status", dir.file("status")).ok());
  EXPECT_THAT(readFile(dir.file("status")), ::testing::StartsWith("Name:"));

  // The source is missing, so the message names it and not the destination.
  lib::Error err = copyFile(dir.file("gone"), dir.file("x"));
  EXPECT_EQ(err.text(), "open " + dir.file("gone") + ": no such file or directory");
}

TEST(ReadDirNames, MissingDirectoryFails) {
  TempDir dir;
  auto names = readDirNames(dir.file("gone"));
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().text(), "open " + dir.file("gone") + ": no such file or directory");
}

}  // namespace
}  // namespace keldra::run
