// The receive loop, its decisions, the subscribe time-out and the event echo,
// in-process with scripted streams and a recording processor.
#include "cli/frame/event_stream.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <deque>
#include <string>
#include <vector>

#include "lib/term/color.h"
#include "tests/fakes/run_events.h"
#include "tests/support/log_capture.h"

namespace keldra {
namespace {

namespace pb = kldr_proto::commander::service::v2;
namespace ev = fakes::run_events;
using namespace std::chrono_literals;

// A processor that records the events it sees and ends on a job completion
// (or fails on a chosen event).
class Recorder final : public LogProcessor {
 public:
  explicit Recorder(Outputter& out) : LogProcessor(out) {}
  lib::Result<bool> ProcessLog(const lib::Context&, const pb::RunnerEvent& e) override {
    // Recorded before the failure check, so an event the processor rejects still counts in `seen`.
    seen.push_back(e.event_case());
    if (failOn && e.event_case() == *failOn) return lib::fail(lib::Error("processor says no"));
    return e.has_job_completion();
  }
  std::vector<pb::RunnerEvent::EventCase> seen;
  std::optional<pb::RunnerEvent::EventCase> failOn;
};

// A scripted stream: messages, then its end (an error or the normal end);
// `block` makes Recv wait until the context ends, like a stalled server.
class Script final : public RunnerEventStream {
 public:
  Script(std::vector<pb::SubscribeLogsResponse> msgs, lib::Error end = {})
      : msgs_(msgs.begin(), msgs.end()), end_(end) {}
  // Queued messages are handed out first. Only when they run out does `block` or the scripted end
  // apply, so a script can deliver one heartbeat and then stall.
  bool Recv(pb::SubscribeLogsResponse* out, lib::Error* err) override {
    ++calls;
    if (!msgs_.empty()) {
      *out = msgs_.front();
      msgs_.pop_front();
      return true;
    }
    if (block) {
      // The stall ends only when this context does. The error then carries the context's own text
      // after a fixed prefix, for example "rpc error: code = Canceled desc = context canceled",
      // which lets a test tell a cancellation from a passed deadline.
      block->wait();
      *err = lib::errorf("rpc error: code = Canceled desc = %s", block->err().text());
      return false;
    }
    *err = end_;
    return false;
  }
  std::optional<lib::Context> block;
  int calls = 0;

 private:
  std::deque<pb::SubscribeLogsResponse> msgs_;
  lib::Error end_;
};

pb::SubscribeLogsResponse msg(const pb::RunnerEvent& e) {
  pb::SubscribeLogsResponse r;
  *r.mutable_runner_event() = e;
  return r;
}

// Pins the order of the checks in handleRunnerRecv: receive error, missing event, cancelled
// command, and only then the processor. The `processed` count shows whether the processor was
// reached, which the returned pair alone cannot: a completion and a cancelled command both give
// {true, no error}, but with 1 and 0 events seen.
TEST(HandleRunnerRecv, DecisionsInOrder) {
  MemoryTerminal term;
  TTYOutputter out(term);
  const lib::Context live;
  const lib::Context cancelled = lib::Context().withCancel();
  cancelled.cancel();
  const pb::RunnerEvent hb = ev::heartbeat();
  const pb::RunnerEvent done = ev::jobSuccess();
  struct Case {
    std::string name;
    lib::Error recvErr;
    const pb::RunnerEvent* event;
    lib::Context ctx;
    bool done;
    std::string err;
    size_t processed;
  } cases[] = {
      {"message without an event",
       {},
       nullptr,
       live,
       true,
       "Connection interrupted. Check your internet connection or contact the support team.",
       0},
      {"event, live context", {}, &hb, live, false, "", 1},
      {"completion, live context", {}, &done, live, true, "", 1},
      {"event after cancellation is not processed", {}, &hb, cancelled, true, "", 0},
      {"receive error wins", lib::Error("rpc error: code = Unavailable desc = gone"), &hb, live, true,
       "rpc error: code = Unavailable desc = gone", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder p(out);
    auto [d, e] = handleRunnerRecv(c.ctx, c.recvErr, c.event, p);
    EXPECT_EQ(d, c.done);
    EXPECT_EQ(e ? e.text() : "", c.err);
    EXPECT_EQ(p.seen.size(), c.processed);
  }
}

// Runs whole scripts through the loop. In the first case three messages are queued, the second is
// a completion, and so `processed` is 2: the trailing heartbeat is never handed to the processor.
TEST(RecvRunnerEvents, EndsByCompletionStreamEndOrError) {
  MemoryTerminal term;
  TTYOutputter out(term);
  pb::SubscribeLogsResponse noEvent;
  // The message has content but no runner event, so the loop passes a null event on and reports an
  // interrupted connection.
  noEvent.set_job_id("j-1");
  struct Case {
    std::string name;
    std::vector<pb::SubscribeLogsResponse> msgs;
    lib::Error end;
    std::optional<pb::RunnerEvent::EventCase> failOn;
    std::string err;
    size_t processed;
  } cases[] = {
      {"completion ends the loop; later messages unread",
       {msg(ev::heartbeat()), msg(ev::jobSuccess()), msg(ev::heartbeat())},
       {},
       {},
       "",
       2},
      {"normal end before any completion", {msg(ev::heartbeat())}, {}, {}, "", 1},
      {"normal end at once", {}, {}, {}, "", 0},
      {"receive error after events",
       {msg(ev::heartbeat())},
       lib::Error("rpc error: code = Internal desc = boom"),
       {},
       "rpc error: code = Internal desc = boom",
       1},
      {"message without an event",
       {msg(ev::heartbeat()), noEvent, msg(ev::jobSuccess())},
       {},
       {},
       "Connection interrupted. Check your internet connection or contact the support team.",
       1},
      {"processor error",
       {msg(ev::heartbeat()), msg(ev::jobSuccess())},
       {},
       pb::RunnerEvent::kGlobalLivelinessHeartbeat,
       "processor says no",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder p(out);
    p.failOn = c.failOn;
    Script s(c.msgs, c.end);
    // The cancel action belongs to the time-out alone. No way of ending the loop here may call it,
    // not even an error or a stream that ends before its first message.
    bool cancelled = false;
    lib::Error e = recvRunnerEvents(
        lib::Context(), [&] { cancelled = true; }, &s, p);
    EXPECT_EQ(e ? e.text() : "", c.err);
    EXPECT_EQ(p.seen.size(), c.processed);
    EXPECT_FALSE(cancelled);
  }
  // A null stream is refused before the time-out watcher is made, so the processor sees nothing.
  Recorder p(out);
  EXPECT_EQ(recvRunnerEvents(
                lib::Context(), [] {}, nullptr, p)
                .text(),
            "could not get job event stream");
}

// Four runs of the first-message time-out: it fires, it is disarmed by a message, the command is
// cancelled first, and it fires with a silent outputter.
TEST(RecvRunnerEvents, SubscribeTimeoutOnlyForTheFirstMessage) {
  testing_support::LogCapture log;
  MemoryTerminal term;
  TTYOutputter out(term);

  // Nothing arrives: the error line, the command cancelled, the receive
  // error (a cancellation) ends the loop.
  {
    const lib::Context cmd = lib::Context().withCancel();
    Recorder p(out);
    Script s({});
    // Recv is released only by the cancel action. After 50 ms the watcher writes its line and
    // cancels `cmd`, Recv returns the cancellation error, and the loop ends with it. If the action
    // were not called, this run would hang.
    s.block = cmd;
    lib::Error e = recvRunnerEvents(
        cmd, [&] { cmd.cancel(); }, &s, p, 50ms);
    EXPECT_EQ(e.text(), "rpc error: code = Canceled desc = context canceled");
    EXPECT_EQ(log.text(), "TIME \x1b[91mERR\x1b[0m Timed out waiting for logs from server\n");
  }
  // The first message in time disarms it for good, however long the rest takes.
  {
    log.clear();
    const lib::Context cmd = lib::Context().withCancel();
    // Atomic because the cancel action, if it ran, would run on the watcher's thread.
    std::atomic<bool> cancelled = false;
    Recorder p(out);
    Script s({msg(ev::heartbeat())});
    // The heartbeat is returned at once and disarms the 50 ms limit; the second Recv then blocks
    // until this separate 300 ms context expires. The command itself stays live, so the error text
    // names the deadline of the stall.
    s.block = lib::Context().withTimeout(300ms);  // a stall well past the time-out
    lib::Error e = recvRunnerEvents(
        cmd, [&] { cancelled = true; }, &s, p, 50ms);
    EXPECT_EQ(e.text(), "rpc error: code = Canceled desc = context deadline exceeded");
    EXPECT_FALSE(cancelled);
    EXPECT_EQ(log.text(), "");
  }
  // A command cancelled (Ctrl-C) while waiting: no time-out line.
  {
    log.clear();
    const lib::Context cmd = lib::Context().withCancel();
    Recorder p(out);
    Script s({});
    s.block = cmd;
    // The cancel may land before or after the loop starts waiting. Either way the watcher's
    // context ends as cancelled, not as past its deadline, so it returns without a line and long
    // before the 10 s limit.
    std::thread interrupt([&] { cmd.cancel(); });
    lib::Error e = recvRunnerEvents(
        cmd, [&] { cmd.cancel(); }, &s, p, 10s);
    // Joined before the checks, since destroying a joinable std::thread terminates the process.
    interrupt.join();
    EXPECT_EQ(e.text(), "rpc error: code = Canceled desc = context canceled");
    EXPECT_EQ(log.text(), "");
  }
  // In the JSON form the time-out line is silent.
  {
    log.clear();
    JSONOutputter json;
    const lib::Context cmd = lib::Context().withCancel();
    Recorder p(json);
    Script s({});
    s.block = cmd;
    // Only the line is suppressed: the watcher still cancels the command, and the loop still
    // returns the cancellation as an error.
    EXPECT_TRUE(recvRunnerEvents(
        cmd, [&] { cmd.cancel(); }, &s, p, 50ms));
    EXPECT_EQ(log.text(), "");
  }
}

// Compares the echo byte for byte, including indentation, colour codes and the final newline of
// each document.
TEST(PrintVerboseLogRunnerEvent, ColouredSortedPayloadOnlyWhenVerbose) {
  MemoryTerminal term;
  const pb::RunnerEvent e = ev::jobRejected("no <way>");
  ::unsetenv("KLDR_VERBOSE");
  // An unset variable and an empty one both count as off, so neither call may write anything.
  printVerboseLogRunnerEvent(term, e);
  ::setenv("KLDR_VERBOSE", "", 1);
  printVerboseLogRunnerEvent(term, e);
  EXPECT_EQ(term.text(), "");

  ::setenv("KLDR_VERBOSE", "0", 1);  // any non-empty value
  // Forced on so that the expected escape codes do not depend on where the test runs. It is
  // switched off again before the empty event, which is why the last document is a bare "null".
  lib::term::setColorEnabled(true);
  pb::RunnerEvent log;
  log.mutable_runtime_user_log()->set_level(pb::RuntimeLogEvent::LOG_LEVEL_INFO);
  // A line number of zero is still expected in the output, as is the level, which appears as the
  // number 4 and not as its name.
  log.mutable_runtime_user_log()->mutable_task_metadata()->set_line_number(0);
  printVerboseLogRunnerEvent(term, e);
  printVerboseLogRunnerEvent(term, log);
  lib::term::setColorEnabled(false);
  printVerboseLogRunnerEvent(term, pb::RunnerEvent());
  ::unsetenv("KLDR_VERBOSE");
  // The quotes lie inside the coloured part of a key, while the colon after it stays plain.
  auto k = [](const std::string& s) { return "\x1b[34;1m\"" + s + "\"\x1b[0;22m"; };
  EXPECT_EQ(term.text(), "{\n  " + k("JobCompletion") + ": {\n    " + k("Outcome") + ": {\n      " + k("Rejected") +
                             ": {\n        " + k("reason") +
                             ": \x1b[32;1m\"no <way>\"\x1b[0;22m\n      }\n    }\n  }\n}\n" + "{\n  " +
                             k("RuntimeUserLog") + ": {\n    " + k("level") + ": \x1b[36;1m4\x1b[0;22m,\n    " +
                             k("task_metadata") + ": {\n      " + k("line_number") +
                             ": \x1b[36;1m0\x1b[0;22m\n    }\n  }\n}\n" + "null\n");
}

}  // namespace
}  // namespace keldra
