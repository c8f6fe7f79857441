/*
 * Renders one small command tree as manual pages and as Markdown and compares literal fragments of
 * the result. Each rendering test builds its own Tree, whose constructor links it, and passes the
 * root with info() to manPages or markdownReference; the two escape functions are checked
 * separately from tables of inputs and wanted outputs. One test also runs the pages through groff
 * when that is installed. The expectations repeat the tree's texts word for word, so a change to
 * Tree or info() has to be carried into them.
 */
#include "lib/cliparse/reference.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace lib::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Properties without a parameter here (hidden, required, hide_default, env_vars) are set by the
// caller on the returned copy before it goes into a command's list.
Flag flag(std::string name, std::vector<std::string> aliases, std::string usage, FlagKind kind = FlagKind::String,
          std::string def = "") {
  Flag f;
  f.name = std::move(name);
  f.aliases = std::move(aliases);
  f.usage = std::move(usage);
  f.kind = kind;
  f.default_value = std::move(def);
  return f;
}

std::shared_ptr<Command> command(std::string name, std::string usage) {
  auto c = std::make_shared<Command>();
  c->name = std::move(name);
  c->usage = std::move(usage);
  // The action does nothing; it only makes the node a runnable command. Tree clears it again to
  // turn "thing" into a pure group.
  c->action = [](const Context&, Command&) { return Error(); };
  return c;
}

// A tree with what a reference must get right: aliases, hidden commands and
// options, hidden defaults, required and list options, environment
// variables, a short name that hides a global option, and texts full of
// characters roff and Markdown treat specially.
struct Tree {
  std::shared_ptr<Command> root = std::make_shared<Command>();
  // Borrowed pointers into the tree; the shared pointers reachable from root keep the commands
  // alive.
  Command* group = nullptr;
  Command* leaf = nullptr;
  Command* odd = nullptr;

  Tree() {
    root->name = "demo";
    // Brings in a completion command, which the tests expect to be absent from both kinds of
    // output.
    root->enable_shell_completion = true;
    Flag profile = flag("profile", {"p"}, "Profile to use", FlagKind::String, "default");
    profile.env_vars = {"DEMO_PROFILE"};
    Flag debug = flag("debug", {"d"}, "Debug mode", FlagKind::Bool);
    debug.env_vars = {"DEMO_DEBUG", "DEMO_DBG"};
    // This hidden option and the hidden command below share the word "secret", so in the Markdown
    // one search for it covers both.
    Flag secret = flag("secret", {}, "Not for users");
    secret.hidden = true;
    root->flags = {profile, debug, secret, flag("timeout", {}, "Seconds", FlagKind::Int64, "30")};

    auto g = command("thing", "Manage things");
    g->action = nullptr;
    auto ls = command("ls", "List | filter things");
    ls->aliases = {"list", "l"};
    ls->arguments = {{"NAME", "[NAME]"}};
    Flag name = flag("name", {}, "Name *exact*", FlagKind::String);
    name.required = true;
    Flag prio = flag("priority", {}, "Priority", FlagKind::Int32, "0");
    // The default "0" is set but must not be printed, unlike the "10" of limit.
    prio.hide_default = true;
    Flag hidden = flag("internal", {}, "Hidden option");
    hidden.hidden = true;
    // The short name d is also the global debug option's. The clash takes --debug away after this
    // command too, and the reference has to say so.
    ls->flags = {flag("detach", {"d"}, "Run in the background", FlagKind::Bool),
                 name,
                 flag("tag", {"t"}, "Tags <a>, [b]", FlagKind::StringList),
                 flag("limit", {"max-count", "n"}, "Limit", FlagKind::Int64, "10"),
                 prio,
                 hidden};
    leaf = ls.get();
    auto secret_cmd = command("secret", "Hidden command");
    secret_cmd->hidden = true;
    g->commands = {ls, secret_cmd};
    group = g.get();

    auto o = command("odd", ".starts with a dot");
    // One text gathers the hard cases: a leading apostrophe and a line starting with a dot, which
    // roff would read as requests, a backslash, quotes, two-byte and four-byte UTF-8, a blank
    // line, and a run of three backticks that would close an ordinary Markdown fence.
    o->description =
        "'Quoted line first\n  \\backslash and \"quotes\" \xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80\n\n.dot line\n```fence```";
    o->flags = {flag("path", {}, "Path like C:\\dir or -x", FlagKind::String, "a\"b")};
    odd = o.get();
    root->commands = {command("version", "Show the version"), g, o};
    // Linking comes last, once every command hangs in the tree, because both renderers need a
    // linked tree.
    root->linkTree();
  }
};

ReferenceInfo info() {
  ReferenceInfo i;
  i.summary = "demo program";
  // The backticks must turn into bold or code, the blank line into a paragraph break, and the lone
  // dash must be escaped in roff only.
  i.description = "Runs `demo` things.\n\nSecond paragraph with a - dash.";
  i.version = "demo 1.2";
  i.date = "2024-02-03";
  i.manual = "Demo Manual";
  // The term "DEMO_A, DEMO_B" is expected to come out as two literal names with a plain comma
  // between them. The second section has no items, so its text must stand alone.
  i.sections = {{"Environment", "Variables:", {{"DEMO_A, DEMO_B", "Both `on`."}}}, {"Exit status", "`0` or `1`.", {}}};
  return i;
}

// Looking up a page that was not produced yields an empty string, so the HasSubstr checks on it
// fail instead of the test crashing.
std::map<std::string, std::string> pagesByName(const Tree& t) {
  std::map<std::string, std::string> out;
  for (auto& p : manPages(*t.root, info())) out[p.file_name] = p.text;
  return out;
}

TEST(RoffEscape, EveryTextPrintsAsWritten) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The control character row passes length 10 for nine written bytes, so the literal's closing
  // NUL is part of the input and must be dropped too. In the UTF-8 rows the bytes C3 A9 decode to
  // U+00E9, a stray FF becomes the replacement character U+FFFD, and C2 85 is the control
  // character U+0085, which vanishes.
  const Case cases[] = {
      {"plain", "plain text", "plain text"},
      {"dash", "--flag", "\\-\\-flag"},
      {"backslash", "a\\b", "a\\eb"},
      {"leading dot", ".TH x", "\\&.TH x"},
      {"leading apostrophe", "'quote", "\\&'quote"},
      {"dot after a newline", "a\n.b", "a\n\\&.b"},
      {"dot inside a line", "a.b", "a.b"},
      {"tab", "a\tb", "a b"},
      {"control characters dropped", std::string("a\x01\x1b[31mb\x7f", 10), "a[31mb"},
      {"two-byte UTF-8", "\xc3\xa9", "\\[u00E9]"},
      {"four-byte UTF-8", "\xf0\x9f\x98\x80", "\\[u1F600]"},
      {"invalid UTF-8", "\xff", "\\[uFFFD]"},
      {"C1 control dropped", "a\xc2\x85z", "az"},
      {"quotes kept in text lines", "say \"hi\"", "say \"hi\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(roffEscape(c.in), c.want);
  }
}

TEST(MarkdownEscape, MarkupCharactersAreEscaped) {
  struct Case {
    std::string in, want;
  };
  // Parentheses, dots and equal signs stay bare, which keeps ordinary prose readable in the
  // source; a pipe is escaped because it would end a table cell.
  const Case cases[] = {
      {"plain (text), e.g. a=b.", "plain (text), e.g. a=b."},
      {"a|b", "a\\|b"},
      {"*bold* _em_", "\\*bold\\* \\_em\\_"},
      {"`code`", "\\`code\\`"},
      {"<tag> [link]", "\\<tag\\> \\[link\\]"},
      {"back\\slash", "back\\\\slash"},
      {"~~strike~~", "\\~\\~strike\\~\\~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(markdownEscape(c.in), c.want);
  }
}

TEST(ManPages, OnePagePerVisibleCommandAndOneForTheRoot) {
  Tree t;
  auto pages = manPages(*t.root, info());
  std::vector<std::string> names;
  // Comparing the whole list also fixes the order: the root first, then its commands in the order
  // they were added. "thing ls" is absent because its group's page covers it.
  for (const auto& p : pages) names.push_back(p.file_name);
  // No page for the hidden completion command nor the built-in help.
  EXPECT_EQ(names, (std::vector<std::string>{"demo.1", "demo-version.1", "demo-thing.1", "demo-odd.1"}));
}

TEST(ManPages, RootPageListsCommandsGlobalFlagsAndSections) {
  Tree t;
  // The page is copied out of the temporary map; a reference to it would dangle after this
  // statement.
  const std::string page = pagesByName(t)["demo.1"];
  // Dashes are escaped even inside the quoted header arguments, so the date 2024-02-03 appears
  // with a backslash before each dash.
  EXPECT_THAT(page, HasSubstr(".TH \"DEMO\" 1 \"2024\\-02\\-03\" \"demo 1.2\" \"Demo Manual\"\n.SH NAME\ndemo \\- demo "
                              "program\n"));
  // Literal names are set in bold, and the \% in front keeps roff from hyphenating them at a line
  // end.
  EXPECT_THAT(page, HasSubstr(".SH SYNOPSIS\n\\fB\\%demo\\fR <command> [flags]\n"));
  EXPECT_THAT(page, HasSubstr("Runs \\fB\\%demo\\fR things.\n.PP\nSecond paragraph with a \\- dash.\n"));
  // A group's entry points to the page of its own that manPages makes for it.
  EXPECT_THAT(page, HasSubstr(".TP\n\\fB\\%thing\\fR\nManage things; see \\fB\\%demo\\-thing\\fR(1).\n"));
  EXPECT_THAT(page,
              HasSubstr(".TP\n\\fB\\%help\\fR, \\fB\\%h\\fR\nShows a list of commands or help for one command\n"));
  // Each spelling repeats the value placeholder. A string default is shown in quotes, while the
  // integer default of timeout further down is bare.
  EXPECT_THAT(page,
              HasSubstr(".TP\n\\fB\\%\\-\\-profile\\fR \\fIstring\\fR, \\fB\\%\\-p\\fR \\fIstring\\fR\nProfile to "
                        "use (default: \"default\") [$DEMO_PROFILE]\n"));
  // A Bool option takes no value, so it has neither a placeholder nor a default; its variables
  // share one pair of brackets.
  EXPECT_THAT(page, HasSubstr(".TP\n\\fB\\%\\-\\-debug\\fR, \\fB\\%\\-d\\fR\nDebug mode [$DEMO_DEBUG, $DEMO_DBG]\n"));
  EXPECT_THAT(page, HasSubstr(".TP\n\\fB\\%\\-\\-timeout\\fR \\fIint\\fR\nSeconds (default: 30)\n"));
  EXPECT_THAT(page, Not(HasSubstr("secret")));
  EXPECT_THAT(page, Not(HasSubstr("completion")));
  EXPECT_THAT(page, HasSubstr(".SH \"ENVIRONMENT\"\nVariables:\n.TP\n\\fB\\%DEMO_A\\fR, \\fB\\%DEMO_B\\fR\nBoth "
                              "\\fB\\%on\\fR.\n"));
  EXPECT_THAT(page, HasSubstr(".SH \"EXIT STATUS\"\n\\fB\\%0\\fR or \\fB\\%1\\fR.\n"));
  EXPECT_THAT(page, HasSubstr(".SH \"SEE ALSO\"\n\\fB\\%demo\\-version\\fR(1),\n\\fB\\%demo\\-thing\\fR(1),\n"
                              "\\fB\\%demo\\-odd\\fR(1)\n"));
}

TEST(ManPages, GroupPageCoversEverySubcommand) {
  Tree t;
  const std::string page = pagesByName(t)["demo-thing.1"];
  EXPECT_THAT(page, HasSubstr(".SH NAME\ndemo\\-thing \\- Manage things\n"));
  // Two usage lines need a no-fill block, or roff would join them into one paragraph; the root's
  // single line does without. Each word of the command path carries its own \%.
  EXPECT_THAT(page, HasSubstr(".SH SYNOPSIS\n.nf\n\\fB\\%demo \\%thing\\fR <command> [flags]\n\\fB\\%demo "
                              "\\%thing \\%ls\\fR [flags] [NAME]\n.fi\n"));
  EXPECT_THAT(page, HasSubstr(".SS \"demo thing ls\"\nList | filter things\n.PP\nAliases: \\fB\\%list\\fR, "
                              "\\fB\\%l\\fR\n"));
  EXPECT_THAT(page, HasSubstr(".TP\n\\fB\\%\\-\\-detach\\fR, \\fB\\%\\-d\\fR\nRun in the background\n"));
  // The asterisks come from the tree, so they are printed as they are; only the added "(required)"
  // is set in italics.
  EXPECT_THAT(page, HasSubstr(".TP\n\\fB\\%\\-\\-name\\fR \\fIstring\\fR\nName *exact* \\fI(required)\\fR\n"));
  EXPECT_THAT(page, HasSubstr(".TP\n\\fB\\%\\-\\-tag\\fR \\fIstring\\fR, \\fB\\%\\-t\\fR \\fIstring\\fR\nTags <a>, [b] "
                              "\\fI(repeatable; each value is also split at commas)\\fR\n"));
  // Names follow in declared order, the main one first. A single character gets one dash and a
  // longer name two, so max-count becomes --max-count and n becomes -n.
  EXPECT_THAT(page, HasSubstr(".TP\n\\fB\\%\\-\\-limit\\fR \\fIint\\fR, \\fB\\%\\-\\-max\\-count\\fR \\fIint\\fR, "
                              "\\fB\\%\\-n\\fR \\fIint\\fR\nLimit (default: 10)\n"));
  // A hidden default shows no default at all.
  EXPECT_THAT(page, HasSubstr(".TP\n\\fB\\%\\-\\-priority\\fR \\fIint\\fR\nPriority\n"));
  EXPECT_THAT(page, Not(HasSubstr("internal")));
  EXPECT_THAT(page, Not(HasSubstr("Hidden command")));
  // -d is the command's own here, so the global --debug is refused after it.
  EXPECT_THAT(page, HasSubstr("The global flags \\fB\\%\\-\\-debug\\fR, \\fB\\%\\-d\\fR are not accepted after "
                              "\\fB\\%demo \\%thing \\%ls\\fR,"));
}

TEST(ManPages, DescriptionsKeepTheirLinesAndHostileTextStaysText) {
  Tree t;
  const std::string page = pagesByName(t)["demo-odd.1"];
  // The usage text starts with a dot but stands in the middle of this line, where a dot has no
  // special meaning, so no \& is added.
  EXPECT_THAT(page, HasSubstr(".SH NAME\ndemo\\-odd \\- .starts with a dot\n"));
  // Inside the no-fill block the line breaks and the indent survive, and the blank line becomes
  // .sp. The backticks stay because the text comes from the tree.
  EXPECT_THAT(page, HasSubstr(".nf\n\\&'Quoted line first\n  \\ebackslash and \"quotes\" \\[u00E9]t\\[u00E9] "
                              "\\[u1F600]\n.sp\n\\&.dot line\n```fence```\n.fi\n"));
  // The input C:\dir turns into \e, which prints a backslash, followed by "dir". The default a"b
  // is first quoted as "a\"b" and then its backslash is escaped the same way.
  EXPECT_THAT(page, HasSubstr("Path like C:\\edir or \\-x (default: \"a\\e\"b\")"));
  // No line of the page starts a request the text did not ask for.
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(".") || line.starts_with("'")) {
      // These are the requests the renderer itself writes. Guarded text lines start with \& and
      // never get here, so any other request means that text leaked through unescaped.
      static const char* kRequests[] = {".TH ", ".SH ", ".SS ", ".PP", ".TP", ".nf", ".fi", ".sp"};
      bool known = false;
      for (const char* r : kRequests) known = known || line.starts_with(r);
      EXPECT_TRUE(known) << line;
    }
  }
}

// Returns what the command printed. A failed start, a nonzero exit or death by a signal adds text
// of its own, so comparing the result with an empty string also catches a command that fails
// silently.
std::string runAndCapture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  // The number is the raw wait status, so on Linux an exit code of 1 is shown as 256.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "\n(exit status " + std::to_string(status) + ")";
  return out;
}

TEST(ManPages, GroffRendersEveryPageWithoutWarnings) {
  if (std::system("command -v groff >/dev/null 2>&1") != 0) GTEST_SKIP() << "groff is not installed";
  Tree t;
  // The process id keeps test runs that overlap from writing into each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("reference_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  for (const auto& p : manPages(*t.root, info())) {
    SCOPED_TRACE(p.file_name);
    auto path = dir / p.file_name;
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before groff opens it.
    std::ofstream(path) << p.text;
    // -ww turns on all warnings, -z suppresses the formatted page, and 2>&1 brings the warnings
    // into the captured text, so an empty result means a quiet and successful run.
    EXPECT_EQ(runAndCapture("groff -ww -man -Tutf8 -z " + path.string() + " 2>&1"), "");
    // What a reader sees: the hostile texts come out as written.
    std::string shown = runAndCapture("groff -man -Tutf8 -P-cbou " + path.string() + " 2>&1");
    if (p.file_name == "demo-odd.1") {
      EXPECT_THAT(shown, HasSubstr("'Quoted line first"));
      EXPECT_THAT(shown, HasSubstr("\\backslash and \"quotes\" \xc3\xa9t\xc3\xa9"));
      EXPECT_THAT(shown, HasSubstr(".dot line"));
      EXPECT_THAT(shown, HasSubstr("Path like C:\\dir or -x"));
    }
  }
  // Reached after mismatches as well, since a failed EXPECT does not end the test.
  std::filesystem::remove_all(dir);
}

TEST(MarkdownReference, SectionsTablesAndEscaping) {
  Tree t;
  const std::string md = markdownReference(*t.root, info());
  EXPECT_TRUE(md.starts_with("# demo 1.2 command reference\n\n"));
  // The contents list indents a subcommand below its group, and a link target joins the path with
  // dashes: "demo thing ls" becomes #demo-thing-ls.
  EXPECT_THAT(md, HasSubstr("- [demo](#demo)\n- [demo version](#demo-version)\n- [demo thing](#demo-thing)\n  - [demo "
                            "thing ls](#demo-thing-ls)\n- [demo odd](#demo-odd)\n"));
  EXPECT_THAT(md, HasSubstr("## demo\n\nRuns `demo` things.\n\nSecond paragraph with a - dash.\n\n```text\ndemo "
                            "<command> [flags]\n```\n"));
  EXPECT_THAT(md, HasSubstr("| [`thing`](#demo-thing) |  | Manage things |\n"));
  // The built-in help command is listed but not linked, unlike "thing" above it.
  EXPECT_THAT(md, HasSubstr("| `help` | `h` | Shows a list of commands or help for one command |\n"));
  // Empty cells are kept so that the columns still line up for options without a default or a
  // variable.
  EXPECT_THAT(md, HasSubstr("| Flag | Meaning | Default | Environment |\n|---|---|---|---|\n"
                            "| `--profile string`, `-p string` | Profile to use | `\"default\"` | `DEMO_PROFILE` |\n"
                            "| `--debug`, `-d` | Debug mode |  | `DEMO_DEBUG`, `DEMO_DBG` |\n"
                            "| `--timeout int` | Seconds | `30` |  |\n"));
  EXPECT_THAT(md, HasSubstr("Every command also takes `--help`, `-h`: show help.\n"));
  EXPECT_THAT(md, HasSubstr("### Environment\n\nVariables:\n\n- `DEMO_A`, `DEMO_B`: Both `on`.\n"));
  EXPECT_THAT(md, HasSubstr("### demo thing ls\n\nList \\| filter things\n\nAliases: `list`, `l`\n\n```text\ndemo "
                            "thing ls [flags] [NAME]\n```\n"));
  // These rows have three cells, not four: none of this command's options reads an environment
  // variable. The asterisks from the usage text are escaped, those around "(required)" are real
  // emphasis.
  EXPECT_THAT(md, HasSubstr("| `--name string` | Name \\*exact\\* *(required)* |  |\n"));
  EXPECT_THAT(md, HasSubstr("| `--tag string`, `-t string` | Tags \\<a\\>, \\[b\\] *(repeatable; each value is also "
                            "split at commas)* |  |\n"));
  EXPECT_THAT(md, HasSubstr("| `--limit int`, `--max-count int`, `-n int` | Limit | `10` |\n"));
  EXPECT_THAT(md, HasSubstr("| `--priority int` | Priority |  |\n"));
  EXPECT_THAT(md, HasSubstr("The global flags `--debug`, `-d` are not accepted after `demo thing ls`"));
  // A description with a fence inside gets a longer fence.
  EXPECT_THAT(md, HasSubstr("\n````text\n'Quoted line first\n"));
  EXPECT_THAT(md, HasSubstr("```fence```\n````\n"));
  // The path in the prose cell has its backslash doubled for Markdown. The default sits in a code
  // span, where escapes do not apply, so its one backslash comes from quoting a"b.
  EXPECT_THAT(md, HasSubstr("| `--path string` | Path like C:\\\\dir or -x | `\"a\\\"b\"` |\n"));
  EXPECT_THAT(md, Not(HasSubstr("secret")));
  EXPECT_THAT(md, Not(HasSubstr("internal")));
  EXPECT_THAT(md, Not(HasSubstr("completion")));
}

}  // namespace
}  // namespace lib::cli
