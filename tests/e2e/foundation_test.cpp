// The program's entry, command line, profiles and output channels, through the
// real binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/harness.h"

namespace keldra::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(Entry, VersionTextAndOverride) {
  Machine m;
  struct Case {
    std::map<std::string, std::string> env;
    std::string out;
  } cases[] = {
      {{}, "0.0.3a503\n"},
      {{{"KLDR_VERSION", " 2.0.1 \t"}}, "2.0.1\n"},
      {{{"KLDR_VERSION", ""}}, "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    auto r = m.run({"version"}, {.env = c.env});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST(Entry, BrokenConfigurationFailsEveryCommandAndIsLeftAlone) {
  Machine m;
  struct Case {
    std::string yaml;
    std::string err_start;
  } cases[] = {
      {"profiles: [oops\n", "failed to load config file: yaml: line "},
      {"profiles:\n  - a\n  - b\n",
       "failed to load config file: yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into "},
      {"profiles:\n  default:\n    api_key: a\n  default:\n    api_key: b\n",
       "failed to load config file: yaml: unmarshal errors:\n  line 4: mapping key \"default\" already defined at "
       "line 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    m.config(c.yaml);
    for (auto args : {std::vector<std::string>{"version"}, {"config", "get"}, {"-o", "json", "version"}}) {
      SCOPED_TRACE(::testing::PrintToString(args));
      auto r = m.run(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(m.config(), c.yaml);
      if (args[0] == "-o") {
        EXPECT_THAT(r.out, StartsWith("{\"error\":\"failed to load config file: "));
        continue;
      }
      EXPECT_EQ(r.out, "");
      EXPECT_THAT(maskLogTimes(r.err), StartsWith(kErr + c.err_start)) << r.err;
    }
  }
}

TEST(Entry, UnknownCommandsPrintHelpAndFail) {
  Machine m;
  auto r = m.run({"nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, StartsWith("keldra\n\nUsage:\n   keldra <command> [flags]\n"));
  EXPECT_EQ(r.err, "\nerror: 'nope' is not a valid keldra command\n\n");

  r = m.run({"branch", "nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, StartsWith("keldra branch - Manage branches\n\nUsage:\n   keldra branch <command> [flags]\n"));
  EXPECT_THAT(r.out, HasSubstr("Available Commands:\n   ls, list "));
  EXPECT_EQ(r.err, "\nerror: 'nope' is not a valid branch command\n\n");

  r = m.run({"help", "nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "\nerror: 'nope' is not a valid keldra command\n\n");
}

TEST(Entry, GroupsAndRootAlonePrintHelp) {
  Machine m;
  for (auto group : {"branch", "tag", "table", "job", "config", "parameter", "namespace"}) {
    SCOPED_TRACE(group);
    auto r = m.run({group});
    EXPECT_EQ(r.status, 0) << group;
    EXPECT_THAT(r.out, StartsWith(std::string("keldra ") + group + " - ")) << group;
    EXPECT_EQ(r.err, "");
  }
  auto r = m.run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, StartsWith("keldra\n\nUsage:\n   keldra <command> [flags]\n\nCommands:\n   version "));
  EXPECT_THAT(r.out, HasSubstr("\nGlobal Flags:\n   --profile string, -p string  "));
}

TEST(Entry, UsageErrors) {
  Machine m;
  struct Case {
    std::vector<std::string> args;
    std::string err;
    std::string help_start;
  } cases[] = {
      {{"branch", "ls", "--limit", "abc"},
       "invalid value \"abc\" for flag -limit: strconv.ParseInt: parsing \"abc\": invalid syntax",
       "keldra branch ls - "},
      {{"run", "--priority", "3000000000"},
       "invalid value \"3000000000\" for flag -priority: strconv.ParseInt: parsing \"3000000000\": value out of "
       "range",
       "keldra run - "},
      {{"rerun"}, "Required flag \"job-id\" not set", "keldra rerun - "},
      {{"table", "create", "--name", "t"}, "Required flag \"search-uri\" not set", "keldra table create - "},
      {{"table", "create-plan"},
       "Required flags \"name, search-uri, save-plan\" not set",
       "keldra table create-plan - "},
      {{"run", "--debug"}, "flag provided but not defined: -debug", "keldra run - "},
      {{"job", "ls", "--api-key", "k"}, "flag provided but not defined: -api-key", "keldra job ls - "},
      {{"table", "create-plan", "--profile", "x"},
       "flag provided but not defined: -profile",
       "keldra table create-plan - "},
      // No clash after `table import`: --profile is accepted, then the required options are missing.
      {{"table", "import", "--profile", "x"}, "Required flags \"name, search-uri\" not set", "keldra table import - "},
      {{"--nope"}, "flag provided but not defined: -nope", "keldra\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = m.run(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, "\nerror: " + c.err + "\n\n");
    EXPECT_THAT(r.out, StartsWith(c.help_start)) << c.err;
  }
}

TEST(Entry, GlobalOptionsBeforeTheCommandAreAccepted) {
  Machine m;
  // --api-key before `job` is accepted; the command then runs (and fails later for its own reasons).
  auto r = m.run({"--api-key", "k", "job", "ls", "--help"});
  EXPECT_EQ(r.status, 0);
  // `rerun --id` is the same option as --job-id.
  r = m.run({"rerun", "--id", "j1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, Not(HasSubstr("Required flag")));
}

TEST(Entry, SwitchEnvironmentValues) {
  Machine m;
  for (auto v : {"1", "0", "t", "F", "TRUE", "false", "yes", "No", "on", "OFF"}) {
    auto r = m.run({"version"}, {.env = {{"KLDR_DEBUG", v}}});
    EXPECT_EQ(r.status, 0) << v;
  }
  auto r = m.run({"version"}, {.env = {{"KLDR_DEBUG", "maybe"}}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(maskLogTimes(r.err),
            std::string(kErr) +
                "could not parse \"maybe\" as bool value from environment variable \"KLDR_DEBUG\" for flag debug: "
                "parse error\n");
}

TEST(Entry, ExitHandlerFollowsTheOutputOption) {
  Machine m;
  auto r = m.run({"-o", "json", "config", "set", "<a&b>", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\"error\":\"unexpected config setting \\\"\\u003ca\\u0026b\\u003e\\\"\"}\n");
  EXPECT_EQ(r.err, "");

  r = m.run({"-o", "yaml", "config", "set", "foo", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  // A stored output setting of "json" does not change how the final error is shown.
  m.config("profiles:\n  default:\n    api_key: abcdefgh\n    output: json\n");
  r = m.run({"config", "set", "foo", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(maskLogTimes(r.err), std::string(kErr) + "unexpected config setting \"foo\"\n");
}

TEST(Config, SetCreatesFileAndProfiles) {
  Machine m;
  auto r = m.run({"config", "set", "api_key", "secretkey1234"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Set api_key for profile \"default\"\nActive branch reset to \"main\" for profile \"default\"\n");
  EXPECT_EQ(m.home().mode(".keldra"), 0755);
  EXPECT_EQ(m.home().mode(".keldra/config.yml"), 0600);

  r = m.run({"--profile", "dev", "config", "set", "env", "dev"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Set env for profile \"dev\"\n");

  r = m.run({"config", "get", "--all"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            // A stored environment or directory that is not set shows its label with no value.
            "Profile \"default\"\n  API Key\t***1234\n  Environment\t\n  Directory\t\n  Active Branch\tmain\n\n"
            "Profile \"dev\"\n  API Key\t***\n  Environment\tdev\n  Directory\t\n\n");
  EXPECT_EQ(r.out.find("secretkey"), std::string::npos);

  // Nothing outside the table is accepted, and the file stays as it was.
  std::string before = m.config();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"config", "set", "colour", "red"}, "unexpected config setting \"colour\""},
      {{"config", "set"}, "no config setting name provided"},
      {{"config", "set", "env"}, "no config setting value provided"},
      {{"config", "set", "env", "   "}, "no config setting value provided"},
      // The file is UTF-8: a value that is not would be stored altered.
      {{"config", "set", "env", "d\xffv"}, "cannot store env in the configuration: the value is not valid UTF-8"},
      {{"--profile", "p\xc3", "config", "set", "env", "dev"},
       "cannot store the profile name in the configuration: the value is not valid UTF-8"},
      {{"config", "set", "env", "d\x7fv"}, "cannot store env in the configuration: the value holds a DEL character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    r = m.run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(maskLogTimes(r.err), std::string(kErr) + c.err + "\n");
    EXPECT_EQ(m.config(), before);
  }
  EXPECT_FALSE(m.home().exists(".keldra/config.yml.tmp"));

  // A file read with bad bytes in a saved query is not written back altered.
  const std::string badQuery = "profiles:\n  default:\n    api_key: abcdefgh\nqueries:\n  q: {sql: \"a\xff\"}\n";
  m.config(badQuery);
  r = m.run({"config", "set", "env", "dev"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(maskLogTimes(r.err),
            std::string(kErr) + "cannot store a saved query in the configuration: the value is not valid UTF-8\n");
  EXPECT_EQ(m.config(), badQuery);
}

TEST(Config, GetShowsStoredValuesWithLabels) {
  Machine m;
  m.config(
      "profiles:\n"
      "  default:\n"
      "    api_key: k1234567\n"
      "    env: qa\n"
      "    project_dir: /p\n"
      "    active_branch: alice.dev\n"
      "    namespace: ns\n"
      "    args: [a=1, b=2]\n"
      "    output: json\n"
      "    unknown_key: ignored\n"
      "queries:\n"
      "  q1:\n"
      "    sql: select 1\n"
      "    template_args: x\n"
      "core:\n"
      "  pager: \"\"\n");
  auto r = m.run({"config", "get"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Profile \"default\"\n  API Key\t***4567\n  Environment\tqa\n  Directory\t/p\n"
            "  Active Branch\talice.dev\n  Default Namespace\tns\n  Default Args\t[a=1 b=2]\n  Output\tjson\n");

  // Colour on a terminal: bold white labels.
  r = m.run({"config", "get", "default"}, {.tty = true});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, StartsWith("\x1b[37;1mProfile \"default\"\n\x1b[0m\x1b[37;1m  API Key\t\x1b[0m***4567\n"));
  r = m.run({"config", "get", "default"}, {.env = {{"NO_COLOR", "1"}}, .tty = true});
  EXPECT_THAT(r.out, StartsWith("Profile \"default\"\n  API Key\t***4567\n"));

  // Saved queries survive a write.
  r = m.run({"config", "set", "namespace", "other"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(m.config(), HasSubstr("select 1"));
  EXPECT_THAT(m.config(), HasSubstr("template_args"));
  EXPECT_THAT(m.config(), Not(HasSubstr("unknown_key")));
}

TEST(Config, ProfileResolution) {
  Machine m;
  // No file, no key.
  auto r = m.run({"config", "get"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(maskLogTimes(r.err),
            std::string(kErr) +
                "No API key provided for profile \"default\".\nYou need to provide an API key for Keldra to "
                "function.\nTo configure an API key, run:\n\n\tkeldra --profile default config set api_key "
                "<key>\n\nThis will create or update ~/.keldra/config.yml\n");
  // A key from the environment, but no stored default profile: the empty name is reported.
  r = m.run({"config", "get"}, {.env = {{"KELDRA_API_KEY", "k"}}});
  EXPECT_EQ(maskLogTimes(r.err), std::string(kErr) + "profile \"\" does not exist\n");
  // A named profile that is not stored.
  r = m.run({"--profile", "nope", "config", "get"}, {.env = {{"KELDRA_API_KEY", "k"}}});
  EXPECT_EQ(maskLogTimes(r.err), std::string(kErr) + "profile \"nope\" does not exist\n");
  r = m.run({"config", "get"}, {.env = {{"KELDRA_API_KEY", "k"}, {"KELDRA_PROFILE", "nope"}}});
  EXPECT_EQ(maskLogTimes(r.err), std::string(kErr) + "profile \"nope\" does not exist\n");
}

TEST(Pager, PagesStandardOutputWholeLines) {
  Machine m;
  m.config("profiles:\n  default:\n    api_key: k1234567\n    env: dev\ncore:\n  pager: \"sed 's/^/P:/'\"\n");
  auto r = m.run({"config", "get"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "P:Profile \"default\"\nP:  API Key\t***4567\nP:  Environment\tdev\nP:  Directory\t\n");
  // Errors are not paged.
  r = m.run({"config", "set", "bad", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("unexpected config setting"));
}

TEST(Validators, RunBeforeTheAction) {
  Machine m;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"parameter", "set", "--name", "p", "--required", "--optional"},
       "cannot set a parameter as both required and optional"},
      {{"table", "create-external", "--name", "t"}, "must specify either --metadata-json-uri or --search-pattern"},
      {{"table", "create-external", "--name", "t", "--metadata-json-uri", "s3://b/m.json", "--search-pattern",
        "s3://b/*.parquet"},
       "cannot specify both --metadata-json-uri and --search-pattern"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = m.run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(maskLogTimes(r.err), std::string(kErr) + c.err + "\n");
  }
}

}  // namespace
}  // namespace keldra::e2e

namespace keldra::e2e {
namespace {

TEST(Entry, OddArgumentsNeverCrash) {
  Machine m;
  const std::string long_value(100000, 'x');
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"--profile", "пользователь", "config", "set", "env", "dev"}, 0},
      {{"--profile", "пользователь", "config", "get", "--all"}, 0},
      {{"config", "set", "namespace", long_value}, 0},
      {{"config", "set", "namespace", ""}, 1},
      {{"--profile", "", "config", "get"}, 1},
      {{"branch", "ls", "--limit", long_value}, 1},
      {{"job", "ls", "--kind", "\xff\xfe"}, 1},
      {{"--client-timeout", "99999999999999999999", "version"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case #" << (&c - cases));
    auto r = m.run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << r.err.substr(0, 200);
  }
  auto r = m.run({"--profile", "пользователь", "config", "get", "--all"});
  EXPECT_THAT(r.out, HasSubstr("Profile \"пользователь\"\n"));
}

TEST(Entry, CompletionScriptsAndCandidates) {
  Machine m;
  for (auto shell : {"bash", "zsh", "fish", "pwsh"}) {
    auto r = m.run({"completion", shell});
    EXPECT_EQ(r.status, 0) << shell;
    EXPECT_THAT(r.out, HasSubstr("keldra")) << shell;
  }
  auto r = m.run({"branch", "--generate-shell-completion"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("ls\n"));
  EXPECT_THAT(r.out, HasSubstr("checkout\n"));
  r = m.run({"job", "ls", "--st", "--generate-shell-completion"});
  EXPECT_THAT(r.out, HasSubstr("--status"));
}

// Start-up cost: libcurl is opened only by what makes an HTTP request. The
// dynamic loader's own account (LD_DEBUG=files) lists every library opened.
TEST(Entry, OnlyCommandsThatMakeHttpRequestsOpenLibcurl) {
  Machine m;
  m.config("profiles:\n  default:\n    api_key: k\n");
  const std::vector<std::vector<std::string>> commands = {
      {"version"}, {"--help"}, {"config", "get"}, {"branch", "--generate-shell-completion"}};
  for (const auto& args : commands) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = m.run(args, {.env = {{"LD_DEBUG", "files"}}});
    EXPECT_THAT(r.err, HasSubstr("file=libc.so.6"));
    EXPECT_THAT(r.err, Not(HasSubstr("libcurl")));
  }
  // A catalog request opens it (so the account above would show it).
  auto r = m.run({"tag", "ls"}, {.env = {{"LD_DEBUG", "files"}, {"KELDRA_CATALOG_ENDPOINT", "http://127.0.0.1:1/"}}});
  EXPECT_NE(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("file=libcurl.so.4"));
}

}  // namespace
}  // namespace keldra::e2e
