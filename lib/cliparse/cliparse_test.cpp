/*
 * Runs command lines through the parser on a demo command tree and checks what comes out. Most
 * tests are tables: each case sets its environment variables, runs its words on a fresh Demo, and
 * compares either the values read from the selected command or the returned error and recorded
 * events. The events list is the main evidence for order, since handlers, before-steps and actions
 * write to it in turn. Variables are process-wide, so each case removes its own straight after the
 * run.
 */
#include "lib/cliparse/cliparse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "lib/cliparse/test_util.h"

namespace lib::cli {
namespace {

using test::CliParse;
using test::Demo;
using test::kEnvDebug;
using test::kEnvFlags;
using test::kEnvProfile;
using test::kEnvTimeout;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ------------------------------------------------------------------ values

struct ValueCase {
  std::vector<std::string> args;
  // Variables that exist only while this case runs.
  std::vector<std::pair<const char*, const char*>> env;
  // Receives the selected command after a successful run; lookups made on it also reach its
  // ancestors' options.
  std::function<void(const Command&)> check;
};

TEST_F(CliParse, ReadsOptionValuesAndArguments) {
  const ValueCase cases[] = {
      // Option forms: one or two dashes for any name, '=' or the next word.
      {{"--profile", "dev", "version"}, {}, [](const Command& c) { EXPECT_EQ(c.str("profile"), "dev"); }},
      {{"-p=dev", "version"}, {}, [](const Command& c) { EXPECT_EQ(c.str("p"), "dev"); }},
      {{"-profile", "dev", "version"}, {}, [](const Command& c) { EXPECT_EQ(c.str("profile"), "dev"); }},
      {{"--p=dev", "version"}, {}, [](const Command& c) { EXPECT_EQ(c.str("profile"), "dev"); }},
      {{"version", "--profile", "late"}, {}, [](const Command& c) { EXPECT_EQ(c.str("profile"), "late"); }},
      {{"version"},
       {},
       [](const Command& c) {
         // Nothing was given, so these reads fall back to the definitions' defaults, while isSet()
         // stays false.
         EXPECT_EQ(c.str("profile"), "default");
         EXPECT_FALSE(c.isSet("profile"));
         EXPECT_EQ(c.int64("client-timeout"), 1800);
         EXPECT_FALSE(c.flag("debug"));
         EXPECT_THAT(c.list("feature-flag"), IsEmpty());
         // An unknown name reads as empty text and is not an error.
         EXPECT_EQ(c.str("no-such-option"), "");
       }},
      // Switch words.
      {{"--debug", "version"}, {}, [](const Command& c) { EXPECT_TRUE(c.flag("debug")); }},
      {{"--debug=false", "version"}, {}, [](const Command& c) { EXPECT_FALSE(c.flag("debug")); }},
      {{"-d=0", "version"}, {}, [](const Command& c) { EXPECT_FALSE(c.flag("d")); }},
      {{"--debug=YES", "version"}, {}, [](const Command& c) { EXPECT_TRUE(c.flag("debug")); }},
      {{"--debug=Off", "version"},
       {},
       [](const Command& c) {
         EXPECT_FALSE(c.flag("debug"));
         // A switch turned off on the command line still counts as given.
         EXPECT_TRUE(c.isSet("debug"));
       }},
      // A switch takes no next word: "false" stays positional.
      {{"branch", "ls", "--all-zones", "false"},
       {},
       [](const Command& c) {
         EXPECT_TRUE(c.flag("all-zones"));
         EXPECT_EQ(c.arg("BRANCH_NAME"), "false");
       }},
      // Integers in base 0, and the next word whatever it is.
      {{"branch", "ls", "--limit", "0x10"}, {}, [](const Command& c) { EXPECT_EQ(c.int64("limit"), 16); }},
      {{"branch", "ls", "--limit=010"}, {}, [](const Command& c) { EXPECT_EQ(c.int64("limit"), 8); }},
      {{"branch", "ls", "--limit", "1_000"}, {}, [](const Command& c) { EXPECT_EQ(c.int64("limit"), 1000); }},
      {{"branch", "ls", "--limit", "-3"}, {}, [](const Command& c) { EXPECT_EQ(c.int64("limit"), -3); }},
      {{"run", "--priority", "7"}, {}, [](const Command& c) { EXPECT_EQ(c.int64("priority"), 7); }},
      {{"job", "ls"}, {}, [](const Command& c) { EXPECT_EQ(c.int64("limit"), 10); }},
      {{"job", "ls", "-n", "50"}, {}, [](const Command& c) { EXPECT_EQ(c.int64("max-count"), 50); }},
      {{"job", "list", "--max-count", "7"}, {}, [](const Command& c) { EXPECT_EQ(c.int64("limit"), 7); }},
      {{"query"}, {}, [](const Command& c) { EXPECT_EQ(c.int64("max-rows"), 10); }},
      // Options and positional words mix; positional words are trimmed,
      // option values are not.
      {{"branch", "ls", "  main\t", "--name", " x "},
       {},
       [](const Command& c) {
         EXPECT_EQ(c.arg("BRANCH_NAME"), "main");
         // The spaces survive because storeValue() keeps texts as they came; only parseLeaf()
         // trims.
         EXPECT_EQ(c.str("name"), " x ");
       }},
      {{"branch", "ls", "   "}, {}, [](const Command& c) { EXPECT_THAT(c.args(), ElementsAre("")); }},
      {{"query", "\xc2\xa0select 1\n"}, {}, [](const Command& c) { EXPECT_EQ(c.arg("SQL"), "select 1"); }},
      {{"branch", "diff", "a", "b", "surplus"},
       {},
       [](const Command& c) {
         EXPECT_EQ(c.arg("A"), "a");
         // The third word has no declared argument to land in, and asking for an undeclared name
         // gives empty text.
         EXPECT_EQ(c.arg("B"), "b");
         EXPECT_EQ(c.arg("C"), "");
       }},
      {{"branch", "diff", "a"}, {}, [](const Command& c) { EXPECT_EQ(c.arg("B"), ""); }},
      // "--" ends the options and keeps the rest untrimmed; "-" is
      // positional; a negative number ends the options.
      {{"branch", "ls", "--", " x ", "--limit", "3"},
       {},
       [](const Command& c) {
         EXPECT_THAT(c.args(), ElementsAre(" x ", "--limit", "3"));
         // After "--" the word "--limit" is never looked up as an option, so nothing is stored for
         // it.
         EXPECT_FALSE(c.isSet("limit"));
       }},
      {{"branch", "ls", "-", "--limit", "3"},
       {},
       [](const Command& c) {
         // A lone dash is an ordinary word that does not end the options, so the limit after it is
         // still parsed.
         EXPECT_THAT(c.args(), ElementsAre("-"));
         EXPECT_EQ(c.int64("limit"), 3);
       }},
      {{"branch", "ls", "-5", "--limit", " 3 "},
       {},
       [](const Command& c) {
         // The negative number switches options off but not trimming, so " 3 " arrives as "3",
         // unlike the words after "--" above.
         EXPECT_THAT(c.args(), ElementsAre("-5", "--limit", "3"));
         EXPECT_FALSE(c.isSet("limit"));
       }},
      // Lists: every occurrence appends, every value splits at commas.
      {{"run", "--feature-flag", "a=1, b=2", "--feature-flag", "c", "-a", "x,,y"},
       {},
       [](const Command& c) {
         // The first value splits in two and keeps the space before "b=2"; the second occurrence
         // then adds "c".
         EXPECT_THAT(c.list("feature-flag"), ElementsAre("a=1", " b=2", "c"));
         // Two adjacent commas produce an empty element, which is kept.
         EXPECT_THAT(c.list("arg"), ElementsAre("x", "", "y"));
       }},
      // Inheritance: the clashing short names mean the command's own option
      // after its name; the global value is stored once wherever it is given.
      {{"-d", "-p", "dev", "run", "-d", "-p", "proj"},
       {},
       [](const Command& c) {
         // This comes from the "-d" before "run". The one after it belongs to the command, and the
         // next line reads that one because the lookup starts at the selected command.
         EXPECT_TRUE(c.flag("debug"));
         EXPECT_TRUE(c.flag("d"));
         EXPECT_EQ(c.str("profile"), "dev");
         // "p" finds the command's own option first, although the root has a "p" as well; the
         // root's value stays reachable as "profile".
         EXPECT_EQ(c.str("p"), "proj");
         EXPECT_EQ(c.str("project-dir"), "proj");
       }},
      {{"run", "-d"},
       {},
       [](const Command& c) {
         EXPECT_TRUE(c.flag("detach"));
         // The short name after the command must not leak into the root's switch.
         EXPECT_FALSE(c.flag("debug"));
       }},
      {{"branch", "-p", "dev", "ls", "--output", "json"},
       {},
       [](const Command& c) {
         // Given after "branch" but stored at the root that defines it, so the lookup from "ls"
         // finds it on the way up.
         EXPECT_EQ(c.str("profile"), "dev");
         EXPECT_EQ(c.str("output"), "json");
       }},
      {{"-k", "key", "job", "ls", "-k", "run,query"},
       {},
       [](const Command& c) {
         EXPECT_EQ(c.str("api-key"), "key");
         // The same letter means a list here and a text before the command name; each value goes
         // to its own owner.
         EXPECT_THAT(c.list("kind"), ElementsAre("run", "query"));
       }},
      {{"rerun", "--node", "n", "--id", "42"}, {}, [](const Command& c) { EXPECT_EQ(c.str("job-id"), "42"); }},
      // Environment variables: read when the option is absent; an empty
      // variable counts as given.
      {{"version"},
       {{kEnvProfile, "envp"}, {kEnvTimeout, "60"}, {kEnvFlags, "a=1,b=2"}},
       [](const Command& c) {
         EXPECT_EQ(c.str("profile"), "envp");
         // A value from a variable counts as given, just like one from the command line.
         EXPECT_TRUE(c.isSet("profile"));
         EXPECT_EQ(c.int64("client-timeout"), 60);
         EXPECT_THAT(c.list("feature-flag"), ElementsAre("a=1", "b=2"));
       }},
      {{"-p", "cli", "version", "--feature-flag", "c"},
       {{kEnvProfile, "envp"}, {kEnvFlags, "a=1,b=2"}},
       [](const Command& c) {
         EXPECT_EQ(c.str("profile"), "cli");
         // The command line replaces the variable's list instead of adding to it.
         EXPECT_THAT(c.list("feature-flag"), ElementsAre("c"));
       }},
      {{"version"},
       {{kEnvProfile, ""}, {kEnvDebug, ""}, {kEnvFlags, ""}},
       [](const Command& c) {
         EXPECT_EQ(c.str("profile"), "");
         EXPECT_TRUE(c.isSet("profile"));
         // An empty switch variable is read as false and not rejected.
         EXPECT_FALSE(c.flag("debug"));
         EXPECT_TRUE(c.isSet("debug"));
         EXPECT_TRUE(c.isSet("feature-flag"));
         // Set but without elements: an empty variable does not become a list with one empty text.
         EXPECT_THAT(c.list("feature-flag"), IsEmpty());
       }},
      {{"version"}, {{kEnvDebug, "on"}}, [](const Command& c) { EXPECT_TRUE(c.flag("debug")); }},
      // A global option blocked after the command name still takes its
      // variable, and a bad variable is ignored when the option is given.
      {{"run"}, {{kEnvDebug, "1"}}, [](const Command& c) { EXPECT_TRUE(c.flag("debug")); }},
      {{"--debug=f", "version"}, {{kEnvDebug, "maybe"}}, [](const Command& c) { EXPECT_FALSE(c.flag("debug")); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    // Must come before the run, since run() reads the environment itself.
    for (const auto& [k, v] : tc.env) ::setenv(k, v, 1);
    Demo demo;
    Error e = demo.run(tc.args);
    // Removed before the assertions: a failing ASSERT leaves the test function at once and would
    // otherwise leave the variables behind for later tests.
    for (const auto& [k, v] : tc.env) ::unsetenv(k);
    ASSERT_FALSE(e) << e.text();
    // The check below dereferences the pointer, so a missing selection has to stop the test here.
    ASSERT_NE(demo.selected, nullptr);
    tc.check(*demo.selected);
  }
}

TEST_F(CliParse, ValuesAreResetBetweenRuns) {
  // One Demo serves both runs on purpose, because the subject is what the first leaves behind.
  Demo demo;
  // Leaves "dev" at the root and "main" on "ls", so the second run shows whether both levels are
  // cleared.
  ASSERT_FALSE(demo.run({"-p", "dev", "branch", "ls", "main"}));
  ASSERT_FALSE(demo.run({"branch", "ls"}));
  EXPECT_EQ(demo.selected->str("profile"), "default");
  EXPECT_THAT(demo.selected->args(), IsEmpty());
}

// ------------------------------------------------------------------ errors

struct ErrorCase {
  std::vector<std::string> args;
  std::vector<std::pair<const char*, const char*>> env;
  std::string want;       // the error run() returns
  std::string usage_cmd;  // the command whose usage handler gets it; "" when it is no usage error
};

TEST_F(CliParse, ReportsUsageAndEnvironmentErrors) {
  // The message uses the option's main name with one dash, however it was typed, followed by the
  // reason from the integer parser.
  const std::string bad_limit =
      R"(invalid value "abc" for flag -limit: strconv.ParseInt: parsing "abc": invalid syntax)";
  // 3000000000 is above 2147483647, the largest signed 32-bit value, so this checks that the range
  // follows the option's kind.
  const std::string bad_priority =
      R"(invalid value "3000000000" for flag -priority: strconv.ParseInt: parsing "3000000000": value out of range)";
  const std::string env_debug =
      R"(could not parse "maybe" as bool value from environment variable "CLIPARSE_T_DEBUG" for flag debug: parse error)";
  // An empty variable exists and is therefore parsed, which an integer does not survive.
  const std::string env_timeout =
      R"(could not parse "" as int64 value from environment variable "CLIPARSE_T_TIMEOUT" for flag client-timeout: )"
      R"(strconv.ParseInt: parsing "": invalid syntax)";
  // The last column is the command being parsed when the error arose, not the option's owner:
  // "version -d=maybe" concerns the root's switch but is reported on "demo version".
  const ErrorCase cases[] = {
      {{"--nope", "version"}, {}, "flag provided but not defined: -nope", "demo"},
      {{"branch", "ls", "-nope"}, {}, "flag provided but not defined: -nope", "demo branch ls"},
      {{"branch", "--nope=3", "ls"}, {}, "flag provided but not defined: -nope", "demo branch"},
      // After the command name the clashing global options do not exist.
      {{"run", "--debug"}, {}, "flag provided but not defined: -debug", "demo run"},
      {{"run", "--profile", "x"}, {}, "flag provided but not defined: -profile", "demo run"},
      {{"job", "ls", "--api-key", "x"}, {}, "flag provided but not defined: -api-key", "demo job ls"},
      {{"branch", "ls", "-la"}, {}, "flag provided but not defined: -la", "demo branch ls"},
      {{"---x", "version"}, {}, "bad flag syntax: ---x", "demo"},
      {{"branch", "ls", "--limit"}, {}, "flag needs an argument: --limit", "demo branch ls"},
      {{"job", "ls", "-n"}, {}, "flag needs an argument: -n", "demo job ls"},
      {{"branch", "ls", "--limit", "abc"}, {}, bad_limit, "demo branch ls"},
      {{"run", "--priority", "3000000000"}, {}, bad_priority, "demo run"},
      {{"--debug=maybe", "version"}, {}, R"(invalid value "maybe" for flag -debug: parse error)", "demo"},
      {{"version", "-d=maybe"}, {}, R"(invalid value "maybe" for flag -debug: parse error)", "demo version"},
      {{"rerun"}, {}, R"(Required flags "job-id, node" not set)", "demo rerun"},
      {{"rerun", "--id", "1"}, {}, R"(Required flag "node" not set)", "demo rerun"},
      // Environment errors are not usage errors and come before help.
      {{"version"}, {{kEnvDebug, "maybe"}}, env_debug, ""},
      {{"branch", "--help"}, {{kEnvDebug, "maybe"}}, env_debug, ""},
      {{"version"}, {{kEnvTimeout, ""}}, env_timeout, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    for (const auto& [k, v] : tc.env) ::setenv(k, v, 1);
    Demo demo;
    Error e = demo.run(tc.args);
    for (const auto& [k, v] : tc.env) ::unsetenv(k);
    // Without an error there is no text worth comparing.
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), tc.want);
    // Whatever the kind of error, it reaches the root's exit handler, so that event is expected in
    // every case.
    std::vector<std::string> events{"exit[demo]: " + tc.want};
    if (!tc.usage_cmd.empty()) {
      // Only the root has no parent, so every other command is reported as a subcommand.
      bool sub = tc.usage_cmd != "demo";
      // Inserted at the front because the usage handler runs first and its result is what the exit
      // handler gets.
      events.insert(events.begin(), "usage " + tc.usage_cmd + " sub=" + (sub ? "1" : "0") + ": " + tc.want);
    }
    // Compares the whole list, so an event from a before-step or an action would fail the case
    // too.
    EXPECT_EQ(demo.events, events);
    EXPECT_EQ(demo.selected, nullptr);
  }
}

TEST_F(CliParse, UsageErrorWithoutHandlerPrintsHelp) {
  Demo demo;
  Command& ls = demo.at({"branch", "ls"});
  // Only this command loses its handler. The root keeps its own, and the missing usage event below
  // shows that it is not asked instead.
  ls.on_usage_error = nullptr;
  Error e = demo.run({"branch", "ls", "--nope"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "flag provided but not defined: -nope");
  // The message and the help go to different outputs, so each is compared on its own.
  EXPECT_EQ(demo.err, "Incorrect Usage: flag provided but not defined: -nope\n\n");
  // "ls" has no subcommands, hence the command layout.
  EXPECT_EQ(demo.out, renderHelp(ls, HelpLayout::Command));
  EXPECT_THAT(demo.events, ElementsAre("exit[demo]: flag provided but not defined: -nope"));
}

TEST_F(CliParse, UsageHandlerMaySwallowTheError) {
  Demo demo;
  // An empty Error from the handler turns the failed parse into a successful run.
  demo.root->on_usage_error = [](const Context&, Command&, const Error&, bool) { return Error(); };
  EXPECT_FALSE(demo.run({"--nope", "version"}));
  // The run still ends there: no exit handler, before-step or action follows a swallowed error.
  EXPECT_THAT(demo.events, IsEmpty());
}

TEST_F(CliParse, UnknownCommandsGoToTheNearestHandler) {
  // The bracket shows whose handler was called, and the rest shows the command searched and the
  // word. In the second case the unknown word stops the walk before "--help" is read.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"nope"}, "notfound[root] demo nope"},
      {{"-p", "dev", "nope", "--help"}, "notfound[root] demo nope"},
      {{"branch", "nope"}, "notfound[branch] demo branch nope"},
      {{"job", "nope"}, "notfound[root] demo job nope"},  // job has no handler of its own
      {{"help", "nope"}, "notfound[root] demo nope"},
      {{"help", "branch", "nope"}, "notfound[branch] demo branch nope"},
      {{"branch", "help", "nope"}, "notfound[branch] demo branch nope"},
      {{"completion", "tcsh"}, "notfound[root] demo completion tcsh"},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Demo demo;
    // Once a handler has taken the unknown word, run() reports success.
    EXPECT_FALSE(demo.run(args));
    EXPECT_THAT(demo.events, ElementsAre(want));
    // The parser prints no help of its own when a handler exists.
    EXPECT_EQ(demo.out, "");
  }

  Demo bare;
  // The search starts at the root here, so without its handler none is left to find and the
  // parser's own error is returned.
  bare.root->command_not_found = nullptr;
  Error e = bare.run({"nope"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "No help topic for 'nope'");
  EXPECT_THAT(bare.events, ElementsAre("exit[demo]: No help topic for 'nope'"));
}

// ------------------------------------------------------------------ run order

TEST_F(CliParse, RunsBeforeStepsThenActionAndReportsFailures) {
  struct Case {
    std::vector<std::string> args;
    // Text of the error each stage should return; empty lets that stage succeed.
    std::string root_err, run_err, action_err;
    std::vector<std::string> events;
  };
  // "run" shows two before events, the root's step and its own, and both name the selected
  // command. "branch ls" shows only the root's. A failing stage is followed by the exit event
  // alone.
  const Case cases[] = {
      {{"run"}, "", "", "", {"before:demo run", "before:demo run", "action:demo run"}},
      {{"branch", "ls"}, "", "", "", {"before:demo branch ls", "action:demo branch ls"}},
      {{"run"}, "boom", "", "", {"before:demo run", "exit[demo]: boom"}},
      {{"run"}, "", "bad", "", {"before:demo run", "before:demo run", "exit[demo]: bad"}},
      {{"run"}, "", "", "act", {"before:demo run", "before:demo run", "action:demo run", "exit[demo]: act"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    Demo demo;
    if (!tc.root_err.empty()) demo.root_before_err = Error(tc.root_err);
    if (!tc.run_err.empty()) demo.run_before_err = Error(tc.run_err);
    if (!tc.action_err.empty()) demo.action_err = Error(tc.action_err);
    Error e = demo.run(tc.args);
    // At most one of the three texts is set in a case, so joining them gives the expected error,
    // or empty text for success.
    std::string want = tc.root_err + tc.run_err + tc.action_err;
    EXPECT_EQ(e ? e.text() : "", want);
    // Exact comparison checks the order as well as the absence of the later stages.
    EXPECT_EQ(demo.events, tc.events);
  }
}

}  // namespace
}  // namespace lib::cli
