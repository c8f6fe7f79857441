/*
 * Table-driven tests for the path functions. The tables hold inputs beside the exact text
 * expected, and SCOPED_TRACE names the failing row. The working directory differs between runs, so
 * the absPath test computes its relative expectations with joinPath, cleanPath and dirPath, which
 * makes it depend on those being right.
 */
#include "lib/fs/path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace lib::fs {
namespace {

TEST(Path, CleanAsFilepathDoes) {
  struct Case {
    std::string in, want;
  };
  // The rows cover empty input, repeated and trailing slashes, and ".." that cancels an element,
  // piles up in a relative path or vanishes at the root.
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/b/", "a/b"},
      {"a//b", "a/b"},
      {"./a", "a"},
      {"a/./b", "a/b"},
      {"a/../b", "b"},
      {"a/..", "."},
      {"../a", "../a"},
      {"../../a", "../../a"},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"a/b/../../../c", "../c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.want);
  }
}

TEST(Path, JoinDirBase) {
  struct Case {
    std::string a, b, join;
  };
  // "/" joined with ".." checks that joining can't climb above the root.
  const Case joins[] = {
      {"", "", ""},           {"a", "", "a"},     {"", "b", "b"},   {"a", "b", "a/b"},
      {"/a/", "/b/", "/a/b"}, {"a", "../b", "b"}, {"/", "..", "/"},
  };
  for (const auto& c : joins) {
    SCOPED_TRACE(c.a + " + " + c.b);
    EXPECT_EQ(joinPath(c.a, c.b), c.join);
  }
  struct Split {
    std::string in, dir, base;
  };
  // "a/b/" shows the difference between the two: dirPath cuts at the last slash and keeps b, while
  // basePath ignores that slash and also yields b.
  const Split splits[] = {
      {"", ".", "."},       {"a", ".", "a"}, {"/a", "/", "a"},     {"/a/b", "/a", "b"},
      {"a/b/", "a/b", "b"}, {"/", "/", "/"}, {"//x//", "/x", "x"}, {"x/../y/z", "y", "z"},
  };
  for (const auto& c : splits) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(dirPath(c.in), c.dir);
    EXPECT_EQ(basePath(c.in), c.base);
  }
}

TEST(Path, AbsJoinsTheWorkingDirectory) {
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  ASSERT_TRUE(cwd);
  const std::string wd = cwd.get();
  struct Case {
    std::string in, want;
  };
  // The absolute row must ignore the working directory; the empty one must return it cleaned.
  const Case cases[] = {
      {"/a/../b/", "/b"},
      {"x/./y", joinPath(wd, "x/y")},
      {"", cleanPath(wd)},
      {"..", dirPath(wd)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = absPath(c.in);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(PathTest, Rel) {
  struct Case {
    std::string base, target, want;  // want "!" + error text for a failure
  } cases[] = {
      {"/home/u", "/home/u/proj", "proj"},
      {"/home/u/proj", "/home/u", ".."},
      {"/home/u", "/other/p", "../../other/p"},
      {"/home/u", "/home/u/", "."},
      {"/", "/a/b", "a/b"},
      {".", "a", "a"},
      {"a", "../b", "../../b"},
      {"/home/u", "proj", "!Rel: can't make proj relative to /home/u"},
      {"..", "a", "!Rel: can't make a relative to .."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " -> " + c.target);
    auto r = relPath(c.base, c.target);
    // The marker splits the table into two kinds of row; substr(1) drops it before the error text
    // is compared.
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.want.substr(1));
    } else {
      // ASSERT stops the test here, because the next line dereferences the result.
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, c.want);
    }
  }
}

}  // namespace
}  // namespace lib::fs
