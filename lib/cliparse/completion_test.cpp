/*
 * Checks shell completion at three levels: the candidates printed for given words, the text of the
 * generated scripts, and a real bash session that loads one. The first two run the Demo program in
 * process and compare its output and recorded events. For the real session a small wrapper named
 * demo starts this same test binary again with an environment variable set. The initializer at the
 * end sees that variable, acts as the demo program and exits, so the tests do not start a second
 * time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib/cliparse/cliparse.h"
#include "lib/cliparse/test_util.h"

namespace lib::cli {
namespace {

using test::CliParse;
using test::Demo;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ------------------------------------------------------------------ completion

TEST_F(CliParse, PrintsCompletionCandidates) {
  // One request: the shell named in the environment, the words typed so far without the completion
  // flag, and the exact output expected.
  struct Case {
    std::string shell;
    std::vector<std::string> args;
    std::string want;
  };
  // The order of the lines matters, because the output is compared as a whole. In the words "-p
  // dev branch", "dev" has to be taken as the value of -p for the subcommands of branch to come
  // out.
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
    // A new Demo for each case keeps output and events of one request out of the next.
    Demo demo;
    std::vector<std::string> args = tc.args;
    // The flag goes last, where the generated scripts put it.
    args.emplace_back(kGenerateCompletionFlag);
    EXPECT_FALSE(demo.run(args));
    EXPECT_EQ(demo.out, tc.want);
    // A completion request must not set off anything that Demo records, not even for the unknown
    // word "nope", which gives empty output and no error.
    EXPECT_THAT(demo.events, IsEmpty());
  }
}

TEST_F(CliParse, CompletionFlagIsUnknownWithoutCompletion) {
  Demo demo;
  demo.root->enable_shell_completion = false;
  demo.root->builtins_.clear();
  Error e = demo.run({"version", std::string(kGenerateCompletionFlag)});
  ASSERT_TRUE(e);
  // The message shows the flag with one dash although two were typed.
  EXPECT_EQ(e.text(), "flag provided but not defined: -generate-shell-completion");
  // Drops whatever the failed run recorded, so the last check sees only the events of the second
  // one.
  demo.events.clear();
  // With completion off, "completion" is just a word that names no command. The run returns no
  // error and the miss shows up as a notfound event.
  EXPECT_FALSE(demo.run({"completion", "bash"}));  // no completion command either
  EXPECT_THAT(demo.events, ElementsAre("notfound[root] demo completion"));
}

TEST_F(CliParse, CompletionCommandPrintsScripts) {
  for (std::string_view shell : kCompletionShells) {
    SCOPED_TRACE(shell);
    Demo demo;
    ASSERT_FALSE(demo.run({"completion", std::string(shell)}));
    // Equality alone would also hold if both sides were empty, so the substring checks below make
    // sure that there is a script and that its marks were filled in.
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
  // The shell string is put in front unchanged, so it can carry options, as in "bash -n". Error
  // output is merged in, which makes a syntax complaint show up in the compared text.
  std::string cmd = shell + " " + script.string() + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  // This text matches none of the expected outputs, so a failed start fails the calling test.
  if (!p) return "popen failed";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

bool have(const std::string& program) {
  // The shell's exit status is 0 only when it finds the program.
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// A directory of its own for one test, created on construction and deleted with all its contents
// on destruction, also when an ASSERT leaves the test early.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cliparse-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer and not a constant
    // string.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, const std::string& content) const {
    // The stream is a temporary that closes at the end of this statement. The content is therefore
    // on file before the path is returned and a shell reads or executes it.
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
  // The wrapper needs the execute bit, because the completion script starts it by name through
  // PATH.
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  // The directory goes first in PATH so that the wrapper wins over any installed demo. The unset
  // drops a shell name left in the environment, for instance by the setenv in the candidates test.
  // try() imitates bash: its last argument is the word under the cursor, and the function is
  // called directly.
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
  // One line per try. "l" after branch leaves only "ls" of the three candidates because the script
  // filters plain words, while "-p" keeps both long options because those come already matched.
  // The unknown word gives the empty line.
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
  // "bash -n" parses without executing, so empty output means that no syntax error was found. The
  // dash in "my-prog" tests that function names are made valid.
  EXPECT_EQ(runShell("bash -n", dir.write("c.bash", completionScript("bash", "my-prog"))), "");
  // zsh and fish are checked only where they happen to be installed.
  for (auto [shell, check] : {std::pair{"zsh", "zsh -n"}, {"fish", "fish -n"}}) {
    if (!have(shell)) continue;
    EXPECT_EQ(runShell(check, dir.write(std::string("c.") + shell, completionScript(shell, "my-prog"))), "") << shell;
  }
  // The PowerShell script is checked only as text; no shell parses it here.
  std::string pwsh = completionScript("pwsh", "my-prog");
  EXPECT_THAT(pwsh, ::testing::HasSubstr("Register-ArgumentCompleter -Native -CommandName 'my-prog'"));
  EXPECT_THAT(completionScript("zsh", "my-prog"), ::testing::StartsWith("#compdef my-prog\n"));
  EXPECT_THAT(completionScript("fish", "my-prog"), ::testing::HasSubstr("complete -c my-prog "));
  // Both forms of the name appear in one line: underscore in the function name, dash in the
  // command it completes.
  EXPECT_THAT(completionScript("bash", "my-prog"), ::testing::HasSubstr("-F _my_prog_complete my-prog\n"));
}

// When the bash completion test runs this binary through its `demo` wrapper,
// behave as the demo program and exit before any test runs.
const bool kDemoHelper = [] {
  // Runs during static initialization, before main. In a normal test run the variable is not set
  // and nothing else happens.
  if (!std::getenv("CLIPARSE_DEMO_HELPER")) return false;
  // An initializer gets no argc and argv, so the arguments are read back from /proc, where each
  // one ends with a zero byte.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> argv;
  // Empty arguments are kept: for "a", "" and "b" the bytes are a, 0, 0, b, 0, and the second
  // round finds end equal to start and pushes an empty string. Dropping it would shift the words
  // that follow.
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
  // Leaves at once, without running destructors of static objects or reaching main, and passes
  // success or failure on as the exit status.
  std::_Exit(e ? 1 : 0);
}();

}  // namespace
}  // namespace lib::cli
