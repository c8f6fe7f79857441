/*
 * Pins the order of the layout names, the value each one maps to, and the error text for names
 * that are refused. Matching must be exact, so other case, surrounding blanks and an empty name
 * all fail.
 */
#include "cli/common/cliparams/cliparams.h"

#include <gtest/gtest.h>

namespace keldra::cliparams {
namespace {

TEST(CommitPretty, ListKeepsTheFixedOrder) { EXPECT_EQ(CommitPrettyList(), "oneline, short, medium, full, fuller"); }

TEST(CommitPretty, NamesMatchExactly) {
  const std::pair<std::string_view, CommitPretty> known[] = {
      {"oneline", CommitPretty::Oneline}, {"short", CommitPretty::Short},   {"medium", CommitPretty::Medium},
      {"full", CommitPretty::Full},       {"fuller", CommitPretty::Fuller},
  };
  for (const auto& [name, want] : known) {
    auto got = GetCommitPretty(name);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(*got, want) << name;
  }

  // The expected texts also fix the quoting of %q: a newline appears as \n, a valid accented
  // letter stays as it is, and the stray byte 0xff is written as \xff.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"ONELINE", "unsupported pretty type: \"ONELINE\""},
      {"Medium", "unsupported pretty type: \"Medium\""},
      {" medium", "unsupported pretty type: \" medium\""},
      {"", "unsupported pretty type: \"\""},
      {"raw", "unsupported pretty type: \"raw\""},
      {"full\n", "unsupported pretty type: \"full\\n\""},
      {"m\xc3\xa9\xff", "unsupported pretty type: \"m\xc3\xa9\\xff\""},
  };
  for (const auto& [name, text] : refused) {
    SCOPED_TRACE(name);
    auto got = GetCommitPretty(name);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().text(), text);
  }
}

}  // namespace
}  // namespace keldra::cliparams
