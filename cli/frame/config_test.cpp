/*
 * Checks that configuration text survives a trip through serializeConfig and parseConfig, and that
 * parse errors point at the right line. The tests work on strings in memory and never touch the
 * user's file.
 */
#include <gtest/gtest.h>

#include "cli/frame/config_file.h"

namespace keldra {
namespace {

// The values are chosen to be misread when written plain: digits, null and boolean words, outer
// spaces and carriage returns. They have to come back as the same text.
TEST(ConfigFile, RoundTripKeepsValuesThatLookLikeOtherTypes) {
  Config cfg;
  ConfigProfile p;
  p.APIKey = "123456";
  p.Namespace = "~";
  p.ActiveBranch = "true";
  p.KeldraEnv = "null";
  p.ProjectDir = " spaced ";
  p.Args = std::vector<std::string>{"a=1", "yes", ""};
  p.Output = "json";
  p.BranchPrefix = ".\r\r";  // a carriage return only survives quoted
  cfg.profiles["default"] = p;
  // An empty profile under a number-like name tests quoting of map keys and supplies the empty
  // name looked for below.
  cfg.profiles["0x10"] = ConfigProfile{};
  cfg.pager = "less -R";
  const std::string text = serializeConfig(cfg);
  auto back = parseConfig(text);
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_EQ(back->profiles.count("default"), 1u);
  const auto& q = back->profiles.at("default");
  EXPECT_EQ(q.APIKey, "123456");
  EXPECT_EQ(q.Namespace, "~");
  EXPECT_EQ(q.ActiveBranch, "true");
  EXPECT_EQ(q.KeldraEnv, "null");
  EXPECT_EQ(q.ProjectDir, " spaced ");
  EXPECT_EQ(q.Output, "json");
  EXPECT_EQ(q.BranchPrefix, ".\r\r");
  EXPECT_EQ(*q.Args, (std::vector<std::string>{"a=1", "yes", ""}));
  EXPECT_EQ(back->profiles.count("0x10"), 1u);
  EXPECT_EQ(back->pager, "less -R");
  // Keys in field order, name always written.
  EXPECT_NE(text.find("name: \"\"\n"), std::string::npos);
  // find returns the first match. "0x10" sorts before "default" but writes just its name, so these
  // positions all lie in the "default" profile.
  EXPECT_LT(text.find("namespace:"), text.find("active_branch:"));
  EXPECT_LT(text.find("api_key:"), text.find("args:"));
}

TEST(ConfigFile, ParseErrorsNameTheLine) {
  struct Case {
    std::string text;
    // Just the start is compared, which leaves yaml-cpp free to word its own syntax errors.
    std::string err_start;
  } cases[] = {
      {"profiles: [", "yaml: line "},
      {"- a\n- b\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into cli.Config"},
      {"profiles:\n  p:\n    args: five\n", "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str into []string"},
      {"profiles:\n  p:\n    name: [x]\n", "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!seq into string"},
      {"core: 5\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str into cli.CoreConfig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parseConfig(c.text);
    ASSERT_FALSE(r) << c.text;
    // rfind with position 0 can match at the very start alone, so this is a prefix test.
    EXPECT_EQ(r.error().text().rfind(c.err_start, 0), 0u) << r.error().text();
  }
  // Empty and null documents are empty configurations; unknown keys are ignored.
  for (auto text : {"", "~\n", "other: 1\nprofiles: ~\n"}) {
    SCOPED_TRACE(text);
    auto r = parseConfig(text);
    ASSERT_TRUE(r) << text;
    EXPECT_TRUE(r->profiles.empty());
  }
}

}  // namespace
}  // namespace keldra
