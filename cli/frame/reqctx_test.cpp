/*
 * Checks how SetupContext turns command-line options into a request context. Each case goes
 * through the real option parser: withCommand runs a command line against the application's tree
 * and passes the parsed command to the test body. The body then builds a context and looks at its
 * deadline, its done state or its feature-flag header.
 */
#include "cli/frame/reqctx.h"

#include <gtest/gtest.h>

#include "cli/app/tree.h"
#include "tests/support/seams.h"

namespace keldra {
namespace {

// Parses a command line with the real command tree and hands the selected
// command to `fn`.
void withCommand(std::vector<std::string> args, const std::function<void(lib::cli::Command&)>& fn) {
  // Static, so one set of seams serves every call and outlives each command tree built on it.
  static testing_support::TestSeams t;
  auto root = buildApp(t.seams);
  bool ran = false;
  // Replaces the action of the tree's first command, which has to be the one "version" selects;
  // otherwise `ran` stays false and the last assertion fails.
  root->commands.front()->action = [&](const lib::Context&, lib::cli::Command& cmd) {
    fn(cmd);
    ran = true;
    return lib::Error();
  };
  root->out = [](std::string_view) {};
  // {"--client-timeout", "30"} becomes "keldra --client-timeout 30 version", with the options
  // ahead of the command name.
  args.insert(args.begin(), "keldra");
  args.push_back("version");
  ASSERT_FALSE(root->run(lib::Context::background(), args));
  ASSERT_TRUE(ran);
}

std::string flagsHeader(const lib::Context& ctx) {
  for (const auto& [k, v] : ctx.metadata()) {
    if (k == "x-keldra-feature-flags") return v;
  }
  return "<none>";
}

// The first case shows that a deadline exists even without the option, so its default is a real
// limit and not -1.
TEST(RequestContext, ClientTimeout) {
  struct Case {
    std::vector<std::string> args;
    bool has_deadline;
    bool expired;
  } cases[] = {
      {{}, true, false},
      {{"--client-timeout", "-1"}, false, false},
      {{"--client-timeout", "0"}, true, true},
      {{"--client-timeout", "-5"}, true, true},
      {{"--client-timeout", "30"}, true, false},
      // Beyond what the clock can hold: no deadline rather than an overflow.
      {{"--client-timeout", "10000000000"}, false, false},
      {{"--client-timeout", "9223372036854775807"}, false, false},
      {{"--client-timeout", "-9223372036854775808"}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    withCommand(c.args, [&](lib::cli::Command& cmd) {
      lib::Context ctx = SetupContext(lib::Context::background(), "1.0", cmd);
      EXPECT_EQ(ctx.deadline().has_value(), c.has_deadline);
      // Must be read before cancel(), which makes done() true for every context, with or without a
      // deadline.
      EXPECT_EQ(ctx.done(), c.expired);
      ctx.cancel();
      EXPECT_TRUE(ctx.done());
    });
  }
}

// A later entry replaces an earlier one, so a=1 then a=2 sends "2", and the built-in flag can be
// overridden the same way. "=" splits into two empty parts and is kept; "bad" has one part and is
// dropped.
TEST(RequestContext, FeatureFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string version;
    std::string header;
  } cases[] = {
      {{}, "1.0", R"({"check-pypi-version":"true"})"},
      {{}, "", R"({"check-pypi-version":"false"})"},
      {{"--feature-flag", "a=1,b=2"}, "1.0", R"({"a":"1","b":"2","check-pypi-version":"true"})"},
      {{"--feature-flag", "check-pypi-version=false", "--feature-flag", "x=<&>"},
       "1.0",
       R"({"check-pypi-version":"false","x":"\u003c\u0026\u003e"})"},
      // Header values are ASCII: other characters travel as escapes of the same JSON value.
      {{"--feature-flag", "team=Zürich"}, "1.0", R"({"check-pypi-version":"true","team":"Z\u00fcrich"})"},
      {{"--feature-flag", "a=1", "--feature-flag", "a=2", "--feature-flag", "=", "--feature-flag", "bad"},
       "1.0",
       R"({"":"","a":"2","check-pypi-version":"true"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << ::testing::PrintToString(c.args) << " version=" << c.version);
    withCommand(c.args, [&](lib::cli::Command& cmd) {
      lib::Context ctx = SetupContext(lib::Context::background(), c.version, cmd);
      EXPECT_EQ(flagsHeader(ctx), c.header);
      ctx.cancel();
    });
  }
}

}  // namespace
}  // namespace keldra
