/*
 * Pins the exact bytes sprint and stream produce with colour on and off, and the decision
 * decideColor takes from the environment and standard output. The colour flag is shared by the
 * whole process, so the fixture turns it off after each test and the byte tests set it themselves
 * first. For the decision, decideWith points the real descriptor 1 at a pseudo-terminal or a pipe,
 * then restores the surroundings but not the flag.
 */
#include "lib/term/color.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace lib::term {
namespace {

class Color : public ::testing::Test {
 protected:
  void TearDown() override { setColorEnabled(false); }
};

TEST_F(Color, TextBuildingResetsEachAttribute) {
  setColorEnabled(true);
  EXPECT_EQ(sprint({FgGreen}, "x"), "\x1b[32mx\x1b[0m");
  EXPECT_EQ(sprint({FgWhite, Bold}, "NAME"), "\x1b[37;1mNAME\x1b[0;22m");
  EXPECT_EQ(sprint({Faint}, "=> "), "\x1b[2m=> \x1b[22m");
  EXPECT_EQ(sprint({Bold}, "MODEL t\n"), "\x1b[1mMODEL t\n\x1b[22m");
  EXPECT_EQ(sprint({FgBlack}, "Skipped"), "\x1b[30mSkipped\x1b[0m");
  EXPECT_EQ(sprint({FgBlue, Bold}, "\"k\""), "\x1b[34;1m\"k\"\x1b[0;22m");
  // Resets follow the order of the codes: 3, 4 and 7 are undone by 23, 24 and 27, and the bright
  // red 91 by 0.
  EXPECT_EQ(sprint({Italic, Underline, ReverseVideo, FgHiRed}, "y"), "\x1b[3;4;7;91my\x1b[23;24;27;0m");
}

TEST_F(Color, StreamingAlwaysResetsWithZero) {
  setColorEnabled(true);
  EXPECT_EQ(stream({FgWhite, Bold}, "Profile \"dev\"\n"), "\x1b[37;1mProfile \"dev\"\n\x1b[0m");
  EXPECT_EQ(stream({FgGreen}, "+TABLE ns.t\n"), "\x1b[32m+TABLE ns.t\n\x1b[0m");
  EXPECT_EQ(stream({Faint}, "x"), "\x1b[2mx\x1b[0m");
}

TEST_F(Color, OffLeavesTextUnchanged) {
  setColorEnabled(false);
  EXPECT_FALSE(colorEnabled());
  EXPECT_EQ(sprint({FgWhite, Bold}, "NAME"), "NAME");
  EXPECT_EQ(stream({FgGreen}, "x\n"), "x\n");
}

// Runs decideColor() with the given environment and standard output, then
// restores both.
bool decideWith(std::optional<std::string> no_color, std::optional<std::string> term, int stdout_fd) {
  // No value removes the variable, while an empty string sets it to empty; the rows tell these two
  // cases apart.
  auto set = [](const char* name, const std::optional<std::string>& v) {
    if (v) {
      setenv(name, v->c_str(), 1);
    } else {
      unsetenv(name);
    }
  };
  // Copies the value, since the pointer from getenv may no longer hold after setenv or unsetenv.
  auto saved = [](const char* name) -> std::optional<std::string> {
    const char* v = getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  auto old_no_color = saved("NO_COLOR");
  auto old_term = saved("TERM");
  set("NO_COLOR", no_color);
  set("TERM", term);
  // Text that stdio still holds goes to the real output before descriptor 1 points elsewhere.
  std::fflush(stdout);
  // dup2 closes what descriptor 1 referred to, so this copy keeps the original output open for the
  // way back.
  int old_stdout = dup(STDOUT_FILENO);
  dup2(stdout_fd, STDOUT_FILENO);
  decideColor();
  dup2(old_stdout, STDOUT_FILENO);
  close(old_stdout);
  set("NO_COLOR", old_no_color);
  set("TERM", old_term);
  return colorEnabled();
}

TEST_F(Color, DecisionFromEnvironmentAndTerminal) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminals here";
  // The other end can be opened only after grantpt and unlockpt.
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int tty = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(tty, 0);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);

  EXPECT_TRUE(isTerminal(tty));
  EXPECT_FALSE(isTerminal(pipe_fds[1]));

  struct Row {
    std::optional<std::string> no_color, term;
    bool terminal;
    bool want;
  };
  const Row rows[] = {
      {std::nullopt, "xterm-256color", true, true},
      {std::nullopt, std::nullopt, true, true},
      {"", "xterm", true, true},  // an empty NO_COLOR does not count
      {"1", "xterm", true, false},
      {std::nullopt, "dumb", true, false},
      {std::nullopt, "xterm", false, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(decideWith(r.no_color, r.term, r.terminal ? tty : pipe_fds[1]), r.want)
        << "NO_COLOR=" << r.no_color.value_or("<unset>") << " TERM=" << r.term.value_or("<unset>")
        << " terminal=" << r.terminal;
  }
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  close(tty);
  close(master);
}

}  // namespace
}  // namespace lib::term
