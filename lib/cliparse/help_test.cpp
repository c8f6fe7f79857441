/*
 * Pins the help text of the demo command tree and checks which command and layout each way of
 * asking for help selects. The first test calls renderHelp directly and compares the result with
 * literal text, so spacing and column widths count. The second sends argument lists through
 * Demo::run and compares the captured output with renderHelp for the expected command; it
 * therefore proves the choice of layout and leaves the wording to the first. Both take their
 * commands from the Demo fixture, looked up by path with at().
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "lib/cliparse/cliparse.h"
#include "lib/cliparse/test_util.h"

namespace lib::cli {
namespace {

using test::CliParse;
using test::Demo;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Column widths are worked out per section, not per page: under "branch" the lone --help row is
// padded to its own width, while the Global Flags below it are padded to the long --feature-flag
// row. Adding a longer option to the demo tree thus shifts the other rows of its section in these
// literals.
TEST_F(CliParse, HelpLayoutsAreExact) {
  Demo demo;
  // At the root the help switch is listed among the Global Flags, because the root's own options
  // are the global ones. For a subcommand it moves to that command's Flags section.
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

  // "branch" declares no options of its own, so its Flags section holds just the help switch.
  // Aliases follow the main name in the command list, as in "ls, list".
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

  // The expected text is exactly 120 characters long, ending with the newline after "Flags:". A
  // change to the usage or description of "query" needs a new count as well as new text.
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
  // The same leaf gets a different usage line in each layout: Command spells out the declared
  // arguments, while Subcommand falls back to a generic "[arguments...]" when there are no
  // subcommands to offer.
  EXPECT_THAT(renderHelp(demo.at({"branch", "diff"}), HelpLayout::Command),
              ::testing::HasSubstr("   demo branch diff [flags] <A> [B]\n"));
  EXPECT_THAT(renderHelp(demo.at({"branch", "diff"}), HelpLayout::Subcommand),
              ::testing::HasSubstr("   demo branch diff [arguments...]\n"));
}

TEST_F(CliParse, HelpIsPrintedInTheRightLayoutWithoutRunningAnything) {
  // One command line, given without the program's name, and the help it must print. The path leads
  // from the root to the described command; an empty path means the root itself.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string_view> path;
    HelpLayout layout;
  };
  // The rows cover where help is asked for and what comes before it. In "-h branch ls" the switch
  // precedes the command, so the root is described; in "-p x branch --help" the word x is the
  // value of -p and "branch" is still found. "help branch list" resolves an alias to "ls", a group
  // named without a subcommand prints its own help, and "help --help" describes the help command.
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
    // A new Demo for each row keeps output and events of one run out of the next.
    Demo demo;
    // ASSERT leaves the whole test at the first row that fails here, so later rows are not tried;
    // the trace above names the arguments.
    ASSERT_FALSE(demo.run(tc.args));
    EXPECT_EQ(demo.out, renderHelp(demo.at(tc.path), tc.layout));
    // No recorded event means that no command's action ran on the way to the help text.
    EXPECT_THAT(demo.events, IsEmpty());
  }
  // "completion" can be described when asked for by name, yet the root's help must not mention it.
  Demo demo;
  EXPECT_THAT(renderHelp(demo.at({"completion"}), HelpLayout::Subcommand),
              ::testing::StartsWith("demo completion - Output shell completion script for bash, zsh, fish, or "
                                    "Powershell\n\nUsage:\n   demo completion <command> [flags]\n"));
  EXPECT_THAT(renderHelp(*demo.root, HelpLayout::Root), ::testing::Not(::testing::HasSubstr("completion")));
}

}  // namespace
}  // namespace lib::cli
