#include "lib/cliparse/cliparse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace lib::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Environment variables the demo tree reads; every test starts without them.
constexpr const char* kEnvProfile = "CLIPARSE_T_PROFILE";
constexpr const char* kEnvKey = "CLIPARSE_T_KEY";
constexpr const char* kEnvDebug = "CLIPARSE_T_DEBUG";
constexpr const char* kEnvFlags = "CLIPARSE_T_FLAGS";
constexpr const char* kEnvTimeout = "CLIPARSE_T_TIMEOUT";
constexpr const char* kAllEnv[] = {kEnvProfile, kEnvKey, kEnvDebug, kEnvFlags, kEnvTimeout};

Flag text(std::string name, std::vector<std::string> aliases, std::string usage, std::string def = "") {
  Flag f;
  f.name = std::move(name);
  f.aliases = std::move(aliases);
  f.usage = std::move(usage);
  f.default_value = std::move(def);
  return f;
}

Flag ofKind(FlagKind kind, Flag f) {
  f.kind = kind;
  return f;
}

// A small program shaped like the real one: global options with environment
// variables, groups of leaves, short names that clash with global ones,
// required, integer and list options. Every hook records what it saw.
struct Demo {
  std::shared_ptr<Command> root = std::make_shared<Command>();
  std::string out, err;
  std::vector<std::string> events;
  Command* selected = nullptr;
  Error root_before_err, run_before_err, action_err;

  Error run(std::vector<std::string> args) {
    args.insert(args.begin(), "demo");
    return root->run(Context::background(), args);
  }

  // The command at a path of names below the root ("branch", "ls").
  Command& at(const std::vector<std::string_view>& path) {
    Command* c = root.get();
    for (auto name : path) {
      Command* next = nullptr;
      for (const auto& list : {&c->commands, &c->builtins_}) {
        for (const auto& sub : *list) {
          if (sub->name == name) next = sub.get();
        }
      }
      if (!next) throw std::runtime_error("no command " + std::string(name));
      c = next;
    }
    return *c;
  }

  std::shared_ptr<Command> leaf(std::string name, std::string usage) {
    auto c = std::make_shared<Command>();
    c->name = std::move(name);
    c->usage = std::move(usage);
    c->action = [this](const Context&, Command& cmd) {
      selected = &cmd;
      events.push_back("action:" + cmd.full_name());
      return action_err;
    };
    c->on_usage_error = [this](const Context&, Command& cmd, const Error& e, bool sub) {
      events.push_back("usage " + cmd.full_name() + " sub=" + (sub ? "1" : "0") + ": " + e.text());
      return e;
    };
    return c;
  }

  std::shared_ptr<Command> group(std::string name, std::string usage, std::vector<std::shared_ptr<Command>> subs) {
    auto g = leaf(std::move(name), std::move(usage));
    g->action = nullptr;
    g->commands = std::move(subs);
    return g;
  }

  void notFoundHandler(Command& c, std::string label) {
    c.command_not_found = [this, label](const Context&, Command& cmd, const std::string& word) {
      events.push_back("notfound[" + label + "] " + cmd.full_name() + " " + word);
    };
  }

  Demo() {
    Command& r = *root;
    r.name = "demo";
    r.description = "A demo program.\n\nIt has two paragraphs.";
    r.enable_shell_completion = true;
    Flag profile = text("profile", {"p"}, "Name of the profile to use", "default");
    profile.env_vars = {kEnvProfile};
    Flag key = text("api-key", {"k"}, "API key to use.");
    key.env_vars = {kEnvKey};
    Flag debug = ofKind(FlagKind::Bool, text("debug", {"d"}, "Run in Debug mode"));
    debug.env_vars = {kEnvDebug};
    Flag features = ofKind(FlagKind::StringList, text("feature-flag", {}, "Set a feature flag. Format: key=value."));
    features.env_vars = {kEnvFlags};
    Flag timeout = ofKind(FlagKind::Int64, text("client-timeout", {}, "Timeout (in seconds)", "1800"));
    timeout.env_vars = {kEnvTimeout};
    Flag secret = ofKind(FlagKind::Bool, text("secret", {}, "Not listed"));
    secret.hidden = true;
    r.flags = {
        profile, text("output", {"o"}, "Output format (options: tty, json)", "tty"), key, debug, features, timeout,
        secret};
    r.before = [this](const Context&, Command& cmd) {
      events.push_back("before:" + cmd.full_name());
      return root_before_err;
    };
    r.exit_err_handler = [this](const Context&, Command& cmd, const Error& e) {
      events.push_back("exit[" + cmd.name + "]: " + e.text());
    };
    r.on_usage_error = leaf("x", "")->on_usage_error;
    r.out = [this](std::string_view s) { out += s; };
    r.err = [this](std::string_view s) { err += s; };
    notFoundHandler(r, "root");

    auto version = leaf("version", "Show the version");

    auto run = leaf("run", "Execute a run");
    Flag priority = ofKind(FlagKind::Int32, text("priority", {}, "Set the job priority"));
    priority.hide_default = true;
    run->flags = {ofKind(FlagKind::StringList, text("arg", {"a"}, "Arguments to pass to the job")),
                  text("project-dir", {"p"}, "Path to the project.", "."),
                  ofKind(FlagKind::Bool, text("detach", {"d"}, "Run in the background")), priority};
    run->before = [this](const Context&, Command& cmd) {
      events.push_back("before:" + cmd.full_name());
      return run_before_err;
    };

    auto rerun = leaf("rerun", "Re-execute a run");
    Flag job_id = text("job-id", {"id"}, "Run ID to re-run");
    job_id.required = true;
    Flag node = text("node", {}, "Node to run on");
    node.required = true;
    rerun->flags = {job_id, node};

    auto ls = leaf("ls", "List branches");
    ls->aliases = {"list"};
    ls->arguments = {{"BRANCH_NAME", "[BRANCH_NAME]"}};
    ls->flags = {ofKind(FlagKind::Bool, text("all-zones", {"a"}, "Show all branches")),
                 text("name", {"n"}, "Filter by name"),
                 ofKind(FlagKind::Int64, text("limit", {}, "Limit the number of branches"))};
    auto diff = leaf("diff", "Show the diff");
    diff->arguments = {{"A", "<A>"}, {"B", " [B]"}};
    auto hidden = leaf("purge", "Not listed");
    hidden->hidden = true;
    auto branch = group("branch", "Manage branches", {ls, diff, hidden});
    notFoundHandler(*branch, "branch");

    auto job_ls = leaf("ls", "List jobs");
    job_ls->aliases = {"list"};
    job_ls->flags = {ofKind(FlagKind::StringList, text("kind", {"k"}, "Filter by kind")),
                     ofKind(FlagKind::Int32, text("limit", {"max-count", "n"}, "Maximum number of jobs", "10"))};
    auto job = group("job", "Manage jobs", {job_ls});

    auto query = leaf("query", "Run a query");
    query->arguments = {{"SQL", ""}};
    query->description = "Runs one query.\nPrints the rows.";
    query->flags = {ofKind(FlagKind::Int, text("max-rows", {}, "Limit number of returned rows.", "10"))};

    r.commands = {version, run, rerun, branch, job, query};
    r.linkTree();
  }
};

class CliParse : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kAllEnv) ::unsetenv(v);
    ::setenv(std::string(kCompletionShellEnv).c_str(), "bash", 1);
  }
  void TearDown() override {
    for (const char* v : kAllEnv) ::unsetenv(v);
    ::unsetenv(std::string(kCompletionShellEnv).c_str());
  }
};

// ------------------------------------------------------------------ values

struct ValueCase {
  std::vector<std::string> args;
  std::vector<std::pair<const char*, const char*>> env;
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
         EXPECT_EQ(c.str("profile"), "default");
         EXPECT_FALSE(c.isSet("profile"));
         EXPECT_EQ(c.int64("client-timeout"), 1800);
         EXPECT_FALSE(c.flag("debug"));
         EXPECT_THAT(c.list("feature-flag"), IsEmpty());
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
         EXPECT_EQ(c.str("name"), " x ");
       }},
      {{"branch", "ls", "   "}, {}, [](const Command& c) { EXPECT_THAT(c.args(), ElementsAre("")); }},
      {{"query", "\xc2\xa0select 1\n"}, {}, [](const Command& c) { EXPECT_EQ(c.arg("SQL"), "select 1"); }},
      {{"branch", "diff", "a", "b", "surplus"},
       {},
       [](const Command& c) {
         EXPECT_EQ(c.arg("A"), "a");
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
         EXPECT_FALSE(c.isSet("limit"));
       }},
      {{"branch", "ls", "-", "--limit", "3"},
       {},
       [](const Command& c) {
         EXPECT_THAT(c.args(), ElementsAre("-"));
         EXPECT_EQ(c.int64("limit"), 3);
       }},
      {{"branch", "ls", "-5", "--limit", " 3 "},
       {},
       [](const Command& c) {
         EXPECT_THAT(c.args(), ElementsAre("-5", "--limit", "3"));
         EXPECT_FALSE(c.isSet("limit"));
       }},
      // Lists: every occurrence appends, every value splits at commas.
      {{"run", "--feature-flag", "a=1, b=2", "--feature-flag", "c", "-a", "x,,y"},
       {},
       [](const Command& c) {
         EXPECT_THAT(c.list("feature-flag"), ElementsAre("a=1", " b=2", "c"));
         EXPECT_THAT(c.list("arg"), ElementsAre("x", "", "y"));
       }},
      // Inheritance: the clashing short names mean the command's own option
      // after its name; the global value is stored once wherever it is given.
      {{"-d", "-p", "dev", "run", "-d", "-p", "proj"},
       {},
       [](const Command& c) {
         EXPECT_TRUE(c.flag("debug"));
         EXPECT_TRUE(c.flag("d"));
         EXPECT_EQ(c.str("profile"), "dev");
         EXPECT_EQ(c.str("p"), "proj");
         EXPECT_EQ(c.str("project-dir"), "proj");
       }},
      {{"run", "-d"},
       {},
       [](const Command& c) {
         EXPECT_TRUE(c.flag("detach"));
         EXPECT_FALSE(c.flag("debug"));
       }},
      {{"branch", "-p", "dev", "ls", "--output", "json"},
       {},
       [](const Command& c) {
         EXPECT_EQ(c.str("profile"), "dev");
         EXPECT_EQ(c.str("output"), "json");
       }},
      {{"-k", "key", "job", "ls", "-k", "run,query"},
       {},
       [](const Command& c) {
         EXPECT_EQ(c.str("api-key"), "key");
         EXPECT_THAT(c.list("kind"), ElementsAre("run", "query"));
       }},
      {{"rerun", "--node", "n", "--id", "42"}, {}, [](const Command& c) { EXPECT_EQ(c.str("job-id"), "42"); }},
      // Environment variables: read when the option is absent; an empty
      // variable counts as given.
      {{"version"},
       {{kEnvProfile, "envp"}, {kEnvTimeout, "60"}, {kEnvFlags, "a=1,b=2"}},
       [](const Command& c) {
         EXPECT_EQ(c.str("profile"), "envp");
         EXPECT_TRUE(c.isSet("profile"));
         EXPECT_EQ(c.int64("client-timeout"), 60);
         EXPECT_THAT(c.list("feature-flag"), ElementsAre("a=1", "b=2"));
       }},
      {{"-p", "cli", "version", "--feature-flag", "c"},
       {{kEnvProfile, "envp"}, {kEnvFlags, "a=1,b=2"}},
       [](const Command& c) {
         EXPECT_EQ(c.str("profile"), "cli");
         EXPECT_THAT(c.list("feature-flag"), ElementsAre("c"));
       }},
      {{"version"},
       {{kEnvProfile, ""}, {kEnvDebug, ""}, {kEnvFlags, ""}},
       [](const Command& c) {
         EXPECT_EQ(c.str("profile"), "");
         EXPECT_TRUE(c.isSet("profile"));
         EXPECT_FALSE(c.flag("debug"));
         EXPECT_TRUE(c.isSet("debug"));
         EXPECT_TRUE(c.isSet("feature-flag"));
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
    for (const auto& [k, v] : tc.env) ::setenv(k, v, 1);
    Demo demo;
    Error e = demo.run(tc.args);
    for (const auto& [k, v] : tc.env) ::unsetenv(k);
    ASSERT_FALSE(e) << e.text();
    ASSERT_NE(demo.selected, nullptr);
    tc.check(*demo.selected);
  }
}

TEST_F(CliParse, ValuesAreResetBetweenRuns) {
  Demo demo;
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
  const std::string bad_limit =
      R"(invalid value "abc" for flag -limit: strconv.ParseInt: parsing "abc": invalid syntax)";
  const std::string bad_priority =
      R"(invalid value "3000000000" for flag -priority: strconv.ParseInt: parsing "3000000000": value out of range)";
  const std::string env_debug =
      R"(could not parse "maybe" as bool value from environment variable "CLIPARSE_T_DEBUG" for flag debug: parse error)";
  const std::string env_timeout =
      R"(could not parse "" as int64 value from environment variable "CLIPARSE_T_TIMEOUT" for flag client-timeout: )"
      R"(strconv.ParseInt: parsing "": invalid syntax)";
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
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), tc.want);
    std::vector<std::string> events{"exit[demo]: " + tc.want};
    if (!tc.usage_cmd.empty()) {
      bool sub = tc.usage_cmd != "demo";
      events.insert(events.begin(), "usage " + tc.usage_cmd + " sub=" + (sub ? "1" : "0") + ": " + tc.want);
    }
    EXPECT_EQ(demo.events, events);
    EXPECT_EQ(demo.selected, nullptr);
  }
}

TEST_F(CliParse, UsageErrorWithoutHandlerPrintsHelp) {
  Demo demo;
  Command& ls = demo.at({"branch", "ls"});
  ls.on_usage_error = nullptr;
  Error e = demo.run({"branch", "ls", "--nope"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "flag provided but not defined: -nope");
  EXPECT_EQ(demo.err, "Incorrect Usage: flag provided but not defined: -nope\n\n");
  EXPECT_EQ(demo.out, renderHelp(ls, HelpLayout::Command));
  EXPECT_THAT(demo.events, ElementsAre("exit[demo]: flag provided but not defined: -nope"));
}

TEST_F(CliParse, UsageHandlerMaySwallowTheError) {
  Demo demo;
  demo.root->on_usage_error = [](const Context&, Command&, const Error&, bool) { return Error(); };
  EXPECT_FALSE(demo.run({"--nope", "version"}));
  EXPECT_THAT(demo.events, IsEmpty());
}

TEST_F(CliParse, UnknownCommandsGoToTheNearestHandler) {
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
    EXPECT_FALSE(demo.run(args));
    EXPECT_THAT(demo.events, ElementsAre(want));
    EXPECT_EQ(demo.out, "");
  }

  Demo bare;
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
    std::string root_err, run_err, action_err;
    std::vector<std::string> events;
  };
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
    std::string want = tc.root_err + tc.run_err + tc.action_err;
    EXPECT_EQ(e ? e.text() : "", want);
    EXPECT_EQ(demo.events, tc.events);
  }
}

// ------------------------------------------------------------------ help

TEST_F(CliParse, HelpLayoutsAreExact) {
  Demo demo;
  EXPECT_EQ(renderHelp(*demo.root, HelpLayout::Root),
            "demo\n"
            "\n"
            "Usage:\n"
            "   demo <command> [flags]\n"
            "\n"
            "Description:\n"
            "   A demo program.\n"
            "\n"
            "   It has two paragraphs.\n"
            "\n"
            "Commands:\n"
            "   version  Show the version\n"
            "   run      Execute a run\n"
            "   rerun    Re-execute a run\n"
            "   branch   Manage branches\n"
            "   job      Manage jobs\n"
            "   query    Run a query\n"
            "   help, h  Shows a list of commands or help for one command\n"
            "\n"
            "Global Flags:\n"
            "   --profile string, -p string                      Name of the profile to use (default: "
            "\"default\") [$CLIPARSE_T_PROFILE]\n"
            "   --output string, -o string                       Output format (options: tty, json) "
            "(default: \"tty\")\n"
            "   --api-key string, -k string                      API key to use. [$CLIPARSE_T_KEY]\n"
            "   --debug, -d                                      Run in Debug mode [$CLIPARSE_T_DEBUG]\n"
            "   --feature-flag string [ --feature-flag string ]  Set a feature flag. Format: key=value. "
            "[$CLIPARSE_T_FLAGS]\n"
            "   --client-timeout int                             Timeout (in seconds) (default: 1800) "
            "[$CLIPARSE_T_TIMEOUT]\n"
            "   --help, -h                                       show help\n");

  EXPECT_EQ(renderHelp(demo.at({"branch"}), HelpLayout::Subcommand),
            "demo branch - Manage branches\n"
            "\n"
            "Usage:\n"
            "   demo branch <command> [flags]\n"
            "\n"
            "Available Commands:\n"
            "   ls, list  List branches\n"
            "   diff      Show the diff\n"
            "   help, h   Shows a list of commands or help for one command\n"
            "\n"
            "Flags:\n"
            "   --help, -h  show help\n"
            "\n"
            "Global Flags:\n"
            "   --profile string, -p string                      Name of the profile to use (default: \"default\") "
            "[$CLIPARSE_T_PROFILE]\n"
            "   --output string, -o string                       Output format (options: tty, json) (default: "
            "\"tty\")\n"
            "   --api-key string, -k string                      API key to use. [$CLIPARSE_T_KEY]\n"
            "   --debug, -d                                      Run in Debug mode [$CLIPARSE_T_DEBUG]\n"
            "   --feature-flag string [ --feature-flag string ]  Set a feature flag. Format: key=value. "
            "[$CLIPARSE_T_FLAGS]\n"
            "   --client-timeout int                             Timeout (in seconds) (default: 1800) "
            "[$CLIPARSE_T_TIMEOUT]\n");

  // The leaf's own -p and -d push the global --profile and --debug out.
  EXPECT_EQ(renderHelp(demo.at({"run"}), HelpLayout::Command),
            "demo run - Execute a run\n"
            "\n"
            "Usage:\n"
            "   demo run [flags]\n"
            "\n"
            "Flags:\n"
            "   --arg string, -a string [ --arg string, -a string ]  Arguments to pass to the job\n"
            "   --project-dir string, -p string                      Path to the project. (default: \".\")\n"
            "   --detach, -d                                         Run in the background\n"
            "   --priority int                                       Set the job priority\n"
            "   --help, -h                                           show help\n"
            "\n"
            "Global Flags:\n"
            "   --output string, -o string                       Output format (options: tty, json) (default: "
            "\"tty\")\n"
            "   --api-key string, -k string                      API key to use. [$CLIPARSE_T_KEY]\n"
            "   --feature-flag string [ --feature-flag string ]  Set a feature flag. Format: key=value. "
            "[$CLIPARSE_T_FLAGS]\n"
            "   --client-timeout int                             Timeout (in seconds) (default: 1800) "
            "[$CLIPARSE_T_TIMEOUT]\n");

  EXPECT_EQ(renderHelp(demo.at({"query"}), HelpLayout::Command).substr(0, 120),
            "demo query - Run a query\n"
            "\n"
            "Usage:\n"
            "   demo query [flags] SQL\n"
            "\n"
            "Description:\n"
            "   Runs one query.\n"
            "   Prints the rows.\n"
            "\n"
            "Flags:\n");
  EXPECT_THAT(renderHelp(demo.at({"branch", "diff"}), HelpLayout::Command),
              ::testing::HasSubstr("   demo branch diff [flags] <A> [B]\n"));
  EXPECT_THAT(renderHelp(demo.at({"branch", "diff"}), HelpLayout::Subcommand),
              ::testing::HasSubstr("   demo branch diff [arguments...]\n"));
}

TEST_F(CliParse, HelpIsPrintedInTheRightLayoutWithoutRunningAnything) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string_view> path;
    HelpLayout layout;
  };
  const Case cases[] = {
      {{}, {}, HelpLayout::Root},
      {{"--help"}, {}, HelpLayout::Root},
      {{"-h", "branch", "ls"}, {}, HelpLayout::Root},
      {{"help"}, {}, HelpLayout::Root},
      {{"h", "branch"}, {"branch"}, HelpLayout::Subcommand},
      {{"help", "branch", "list"}, {"branch", "ls"}, HelpLayout::Command},
      {{"branch"}, {"branch"}, HelpLayout::Subcommand},
      {{"-p", "x", "branch", "--help"}, {"branch"}, HelpLayout::Subcommand},
      {{"branch", "help"}, {"branch"}, HelpLayout::Subcommand},
      {{"branch", "help", "ls"}, {"branch", "ls"}, HelpLayout::Command},
      {{"branch", "ls", "main", "-h"}, {"branch", "ls"}, HelpLayout::Command},
      {{"rerun", "--help"}, {"rerun"}, HelpLayout::Command},  // no required-option error
      {{"help", "--help"}, {"help"}, HelpLayout::Command},
      {{"completion"}, {"completion"}, HelpLayout::Subcommand},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    Demo demo;
    ASSERT_FALSE(demo.run(tc.args));
    EXPECT_EQ(demo.out, renderHelp(demo.at(tc.path), tc.layout));
    EXPECT_THAT(demo.events, IsEmpty());
  }
  Demo demo;
  EXPECT_THAT(renderHelp(demo.at({"completion"}), HelpLayout::Subcommand),
              ::testing::StartsWith("demo completion - Output shell completion script for bash, zsh, fish, or "
                                    "Powershell\n\nUsage:\n   demo completion <command> [flags]\n"));
  EXPECT_THAT(renderHelp(*demo.root, HelpLayout::Root), ::testing::Not(::testing::HasSubstr("completion")));
}

// ------------------------------------------------------------------ completion

TEST_F(CliParse, PrintsCompletionCandidates) {
  struct Case {
    std::string shell;
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {"bash", {}, "version\nrun\nrerun\nbranch\njob\nquery\nhelp\n"},
      {"zsh",
       {"branch"},
       "ls:List branches\ndiff:Show the diff\nhelp:Shows a list of commands or help for one command\n"},
      {"fish",
       {"-p", "dev", "branch"},
       "ls:List branches\ndiff:Show the diff\nhelp:Shows a list of commands or help for one command\n"},
      {"bash", {"-p", "dev", "branch", "ls"}, ""},
      {"bash", {"branch", "ls", "--li"}, "--limit\n"},
      {"zsh", {"branch", "ls", "--li"}, "--limit:Limit the number of branches\n"},
      // Single dash: long and one-letter main names; the clashing global
      // --profile is not offered after run.
      {"bash", {"run", "-p"}, "--project-dir\n--priority\n"},
      {"bash", {"--d"}, "--debug\n"},
      // --api-key lost its -k to the command's own --kind.
      {"bash",
       {"job", "ls", "-"},
       "--kind\n--limit\n--help\n--profile\n--output\n--debug\n--feature-flag\n--client-timeout\n"},
      {"bash", {"nope"}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.shell + " " + ::testing::PrintToString(tc.args));
    ::setenv(std::string(kCompletionShellEnv).c_str(), tc.shell.c_str(), 1);
    Demo demo;
    std::vector<std::string> args = tc.args;
    args.emplace_back(kGenerateCompletionFlag);
    EXPECT_FALSE(demo.run(args));
    EXPECT_EQ(demo.out, tc.want);
    EXPECT_THAT(demo.events, IsEmpty());
  }
}

TEST_F(CliParse, CompletionFlagIsUnknownWithoutCompletion) {
  Demo demo;
  demo.root->enable_shell_completion = false;
  demo.root->builtins_.clear();
  Error e = demo.run({"version", std::string(kGenerateCompletionFlag)});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "flag provided but not defined: -generate-shell-completion");
  demo.events.clear();
  EXPECT_FALSE(demo.run({"completion", "bash"}));  // no completion command either
  EXPECT_THAT(demo.events, ElementsAre("notfound[root] demo completion"));
}

TEST_F(CliParse, CompletionCommandPrintsScripts) {
  for (std::string_view shell : kCompletionShells) {
    SCOPED_TRACE(shell);
    Demo demo;
    ASSERT_FALSE(demo.run({"completion", std::string(shell)}));
    EXPECT_EQ(demo.out, completionScript(shell, "demo"));
    EXPECT_THAT(demo.out, ::testing::HasSubstr(std::string(kGenerateCompletionFlag)));
    EXPECT_THAT(demo.out, ::testing::HasSubstr(std::string(kCompletionShellEnv)));
    EXPECT_THAT(demo.events, IsEmpty());
  }
  EXPECT_EQ(completionScript("tcsh", "demo"), "");
}

// ------------------------------------------------------------------ real shells

std::string selfExe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Runs `script` with bash and returns its standard output.
std::string runShell(const std::string& shell, const std::filesystem::path& script) {
  std::string cmd = shell + " " + script.string() + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

bool have(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cliparse-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, const std::string& content) const {
    std::ofstream(path_ / name) << content;
    return path_ / name;
  }

 private:
  std::filesystem::path path_;
};

TEST_F(CliParse, BashCompletionWorksForReal) {
  TempDir dir;
  Demo demo;
  ASSERT_FALSE(demo.run({"completion", "bash"}));
  dir.write("demo.bash", demo.out);
  // `demo` on PATH is this test binary, which acts as the demo program when
  // CLIPARSE_DEMO_HELPER is set (see the helper at the end of this file).
  auto wrapper = dir.write("demo", "#!/bin/sh\nCLIPARSE_DEMO_HELPER=1 exec '" + selfExe() + "' \"$@\"\n");
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  auto driver = dir.write("driver.sh", "export PATH='" + dir.path().string() +
                                           "':\"$PATH\"\n"
                                           "unset " +
                                           std::string(kCompletionShellEnv) +
                                           "\n"
                                           "source '" +
                                           (dir.path() / "demo.bash").string() +
                                           "'\n"
                                           "try() {\n"
                                           "  COMP_WORDS=(\"$@\"); COMP_CWORD=$(( $# - 1 )); COMPREPLY=()\n"
                                           "  _demo_complete\n"
                                           "  echo \"${COMPREPLY[*]}\"\n"
                                           "}\n"
                                           "try demo ''\n"
                                           "try demo br\n"
                                           "try demo branch ''\n"
                                           "try demo -p dev branch l\n"
                                           "try demo branch ls --li\n"
                                           "try demo run -p\n"
                                           "try demo nope ''\n"
                                           "complete -p demo\n");
  EXPECT_EQ(runShell("bash", driver),
            "version run rerun branch job query help\n"
            "branch\n"
            "ls diff help\n"
            "ls\n"
            "--limit\n"
            "--project-dir --priority\n"
            "\n"
            "complete -o bashdefault -o default -F _demo_complete demo\n");
}

TEST_F(CliParse, OtherCompletionScriptsParse) {
  TempDir dir;
  EXPECT_EQ(runShell("bash -n", dir.write("c.bash", completionScript("bash", "my-prog"))), "");
  // zsh and fish are checked only where they happen to be installed.
  for (auto [shell, check] : {std::pair{"zsh", "zsh -n"}, {"fish", "fish -n"}}) {
    if (!have(shell)) continue;
    EXPECT_EQ(runShell(check, dir.write(std::string("c.") + shell, completionScript(shell, "my-prog"))), "") << shell;
  }
  std::string pwsh = completionScript("pwsh", "my-prog");
  EXPECT_THAT(pwsh, ::testing::HasSubstr("Register-ArgumentCompleter -Native -CommandName 'my-prog'"));
  EXPECT_THAT(completionScript("zsh", "my-prog"), ::testing::StartsWith("#compdef my-prog\n"));
  EXPECT_THAT(completionScript("fish", "my-prog"), ::testing::HasSubstr("complete -c my-prog "));
  EXPECT_THAT(completionScript("bash", "my-prog"), ::testing::HasSubstr("-F _my_prog_complete my-prog\n"));
}

// When the bash completion test runs this binary through its `demo` wrapper,
// behave as the demo program and exit before any test runs.
const bool kDemoHelper = [] {
  if (!std::getenv("CLIPARSE_DEMO_HELPER")) return false;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> argv;
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    argv.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  Demo demo;
  demo.root->out = nullptr;  // the real standard output
  demo.root->err = nullptr;
  Error e = demo.root->run(Context::background(), argv);
  std::_Exit(e ? 1 : 0);
}();

}  // namespace
}  // namespace lib::cli
