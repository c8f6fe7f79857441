/*
 * Runs join() and rel() over tables of paths and compares the exact text, with clean() covered
 * mostly through join().
 */
#include "lib/base/filepath.h"

#include <gtest/gtest.h>

namespace lib::filepath {
namespace {

TEST(Filepath, CleanAndJoin) {
  struct Case {
    std::string a, b, join;
  } cases[] = {
      {".", "f.py", "f.py"},
      {"/proj", "models/a.py", "/proj/models/a.py"},
      {"proj/", "/a.py", "proj/a.py"},
      {"a", "../b", "b"},
      {"", "", ""},
      {"", "x//y/./z/", "x/y/z"},
      {"/", "..", "/"},
      {"..", "../x", "../../x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " + " + c.b);
    EXPECT_EQ(join(c.a, c.b), c.join);
  }
  EXPECT_EQ(clean(""), ".");
  EXPECT_EQ(clean("a/.."), ".");
}

// For base "a" and target "../b" nothing is shared, so one ".." leaves "a" and the target's own
// elements follow: "../../b". A base of ".." is refused, since the way back down needs a name the
// text does not hold.
TEST(Filepath, Rel) {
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
    auto r = rel(c.base, c.target);
    if (c.want.starts_with("!")) {
      // Stops the test on an unexpected success, before error() is read.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.want.substr(1));
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, c.want);
    }
  }
}

}  // namespace
}  // namespace lib::filepath
