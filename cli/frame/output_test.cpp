/*
 * Checks the bytes that spinners and outputters send to the real standard output. Each test first
 * creates a CapturedStdout, which puts a pseudo-terminal or a pipe in place of descriptor 1, then
 * runs the code through a ProcessTerminal and compares what finish() returns. The spinner tests
 * depend on real sleeps measured against the delays in runSpinner.
 */
#include "cli/frame/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

namespace keldra {
namespace {

using namespace std::chrono_literals;

// Points standard output at a pseudo-terminal (or a pipe) for the test's
// duration and collects what was written.
class CapturedStdout {
 public:
  explicit CapturedStdout(bool terminal) {
    // Text buffered earlier must leave through the old descriptor, or it would show up in the
    // capture.
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    int w = -1;
    if (terminal) {
      openpty(&read_fd_, &w, nullptr, nullptr, nullptr);
      termios t{};
      tcgetattr(w, &t);
      // With output processing on, the terminal would turn "\n" into "\r\n" and the exact
      // comparisons would fail.
      t.c_oflag &= ~OPOST;
      tcsetattr(w, TCSANOW, &t);
    } else {
      int p[2];
      if (pipe(p) != 0) std::abort();
      read_fd_ = p[0];
      w = p[1];
    }
    dup2(w, STDOUT_FILENO);
    // Descriptor 1 is now the only write end held here, so restoring it in finish() lets the
    // reader see the end of the stream.
    close(w);
    reader_ = std::thread([this] {
      char buf[4096];
      while (true) {
        pollfd f{read_fd_, POLLIN, 0};
        // The 50 ms limit lets the loop notice stop_ when nothing arrives; waiting data is read
        // first, so a stop takes effect only after an empty poll.
        if (poll(&f, 1, 50) > 0) {
          ssize_t n = read(read_fd_, buf, sizeof buf);
          if (n <= 0) break;
          std::lock_guard l(mu_);
          data_.append(buf, static_cast<size_t>(n));
        } else if (stop_) {
          break;
        }
      }
    });
  }
  // Call exactly once, before the object goes away: the reader thread is joined only here, and
  // destroying a joinable std::thread ends the process. The flush comes before the restore so that
  // buffered text still reaches the capture.
  std::string finish() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    std::this_thread::sleep_for(100ms);
    stop_ = true;
    reader_.join();
    close(read_fd_);
    std::lock_guard l(mu_);
    return data_;
  }

 private:
  int saved_ = -1, read_fd_ = -1;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string data_;
};

// The cancel at 20 ms falls inside the 100 ms delay, so no frame is drawn; the clean-up then has
// width 0 and leaves just its two carriage returns.
TEST(Spinner, QuickWaitsDrawNothing) {
  CapturedStdout cap(true);
  auto ctx = lib::Context::background().withCancel();
  ProcessTerminal term;
  std::thread t([&] { runSpinner(term, ctx, "loading"); });
  std::this_thread::sleep_for(20ms);
  ctx.cancel();
  t.join();
  EXPECT_EQ(cap.finish(), "\r\r");
}

TEST(Spinner, FramesThenElapsedSecondsThenCleanLine) {
  CapturedStdout cap(true);
  auto ctx = lib::Context::background().withCancel();
  ProcessTerminal term;
  std::thread t([&] { runSpinner(term, ctx, "planning"); });
  std::this_thread::sleep_for(2500ms);
  ctx.cancel();
  t.join();
  std::string out = cap.finish();
  EXPECT_EQ(out.rfind("\r\x1b[2m=> planning | \x1b[0m", 0), 0u) << out;
  EXPECT_NE(out.find("\r\x1b[2m=> planning / \x1b[0m"), std::string::npos);
  // Frames drawn between 2000 and 2500 ms carry this count, placed after the colour reset.
  EXPECT_NE(out.find(" \x1b[0m2s "), std::string::npos);
  // The clean-up line blanks the width of the last frame drawn: its length minus one.
  const size_t last_start = out.rfind("\r\x1b[2m=> ");
  ASSERT_NE(last_start, std::string::npos);
  const size_t last_end = out.find('\r', last_start + 1);
  ASSERT_NE(last_end, std::string::npos);
  const std::string tail = "\r" + std::string(last_end - last_start - 1, ' ') + "\r";
  EXPECT_EQ(out.substr(last_end), tail);
}

// On a pipe runSpinner returns at once without waiting for the context, and cancelSpinner cancels
// but writes nothing.
TEST(Spinner, NothingWhenNotATerminal) {
  CapturedStdout cap(false);
  auto ctx = lib::Context::background().withCancel();
  ProcessTerminal term;
  std::thread t([&] { runSpinner(term, ctx, "x"); });
  std::this_thread::sleep_for(300ms);
  cancelSpinner(term, ctx);
  t.join();
  EXPECT_EQ(cap.finish(), "");
}

// No spinner runs here, so the erase sequence comes from cancelSpinner alone.
TEST(Spinner, CancelErasesTheLineOnATerminal) {
  CapturedStdout cap(true);
  auto ctx = lib::Context::background().withCancel();
  ProcessTerminal term;
  cancelSpinner(term, ctx);
  EXPECT_TRUE(ctx.done());
  EXPECT_EQ(cap.finish(), "\x1b[2K\r");
}

TEST(Outputter, JsonFormIsSilent) {
  CapturedStdout cap(false);
  ProcessTerminal term;
  auto out = makeOutputter(term, "json");
  EXPECT_TRUE(out->silent());
  out->Print("hello");
  out->Printf("%s\n", "x");
  StdoutWriter w(term);
  out->Fprintf(w, "%d\n", 3);
  out->Fprintln(w, "a", "b");
  out->Info("not shown");
  auto ctx = lib::Context::background().withCancel();
  out->Spinner(ctx, "spin");
  ctx.cancel();
  EXPECT_EQ(cap.finish(), "");
  // Only the exact text "json" selects the silent form; other case or an empty setting gives the
  // terminal one.
  EXPECT_FALSE(makeOutputter(term, "tty")->silent());
  EXPECT_FALSE(makeOutputter(term, "JSON")->silent());
  EXPECT_FALSE(makeOutputter(term, "")->silent());
}

TEST(Outputter, TerminalFormPrints) {
  CapturedStdout cap(false);
  ProcessTerminal term;
  auto out = makeOutputter(term, "tty");
  out->Printf("%s=%q\n", "a", "b c");
  StdoutWriter w(term);
  out->Fprintln(w, "x", 1, 2.5);
  // The widest cell in the first column, "long", has 4 characters; with the gap of 2 the second
  // column starts after 6, so "A" is followed by 5 blanks.
  AlignedStdout table(term, 2);
  out->Fprintf(table, "A\tB\n");
  out->Fprintf(table, "long\tc\n");
  table.flush();
  EXPECT_EQ(cap.finish(), "a=\"b c\"\nx 1 2.5\nA     B\nlong  c\n");
}

}  // namespace
}  // namespace keldra
