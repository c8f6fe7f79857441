// The run log processor in-process: events in, the run state, standard
// output, standard error and log lines out, with a clock the test moves.
#include "cli/commands/run/processor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

#include "lib/term/color.h"
#include "tests/fakes/run_events.h"
#include "tests/support/log_capture.h"

namespace keldra::run {
namespace {

namespace pb = kldr_proto::commander::service::v2;
namespace ev = fakes::run_events;
using fakes::PreviewColumn;
using fakes::RunTask;
using std::chrono::seconds;

// Feeds hand-built runner events to the log processor and compares whole outputs: terminal text,
// error stream, log lines and the recorded run state. Processing wires the processor to in-memory
// streams and to a clock that stands still until the test moves it. Its feed moves that clock one
// second before each event, so the nth event happens at kT0 plus n seconds and durations can be
// written out exactly. The small string builders spell out the expected log lines, escape
// sequences included. Most tests are tables whose rows each get a fresh Processing, so no state
// carries over from row to row.
const TimePoint kT0 = TimePoint(std::chrono::seconds(1705312200));

class ManualClock final : public Clock {
 public:
  // Reading the clock does not advance it, so all reads made while one event is processed give the
  // same instant.
  TimePoint now() const override { return t; }
  TimePoint t = kT0;
};

// Collects what the processor writes to standard error. The mutex covers both members, so a write
// from another thread cannot overlap a read, and text() hands back a copy made under the lock.
class MemoryWriter final : public Writer {
 public:
  void write(std::string_view s) override {
    std::lock_guard lock(mu_);
    text_ += s;
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Renders attributes as a log line carries them: a space, the key and "=" dimmed, then the value
// as given. {"took", "1.00s"} becomes " took=1.00s" with the escapes around "took=". Nothing is
// quoted here, so a caller that expects quotes has to put them in the value, and the pairs must
// come in the logged order.
std::string attrs(const std::vector<std::pair<std::string, std::string>>& kv) {
  std::string s;
  for (const auto& [k, v] : kv) s += " \x1b[2m" + k + "=\x1b[0m" + v;
  return s;
}
// TIME takes the place of the timestamp in captured lines. The level keeps its colour codes here
// even though most tests run with terminal colours switched off.
std::string inf(const std::string& msg, const std::vector<std::pair<std::string, std::string>>& kv = {}) {
  return "TIME \x1b[92mINF\x1b[0m " + msg + attrs(kv) + "\n";
}
std::string wrn(const std::string& msg, const std::vector<std::pair<std::string, std::string>>& kv = {}) {
  return "TIME \x1b[93mWRN\x1b[0m " + msg + attrs(kv) + "\n";
}
std::string err(const std::string& msg, const std::vector<std::pair<std::string, std::string>>& kv = {}) {
  return "TIME \x1b[91mERR\x1b[0m " + msg + attrs(kv) + "\n";
}
// Debug lines are expected without colour codes and, unlike the other levels, this builder takes
// no attributes.
std::string dbg(const std::string& msg) { return "TIME DBG " + msg + "\n"; }

// A processor over memory streams, in the terminal or the JSON form.
class Processing {
 public:
  // The outputter gets the memory terminal in the terminal form alone. The JSON outputter never
  // sees it, so text that shows up in term during a JSON test was written through the processor's
  // own terminal reference.
  explicit Processing(bool json = false, bool showPreviews = true, bool color = false)
      : out_(json ? std::unique_ptr<Outputter>(std::make_unique<JSONOutputter>())
                  : std::unique_ptr<Outputter>(std::make_unique<TTYOutputter>(term))),
        state(NewRunState(cmd_, profile(), kT0, json)),
        processor(*out_, term, errors, clock, state,
                  {.jobID = "j-1",
                   .reRunJobID = "",
                   .spinnerCtx = lib::Context().withCancel(),
                   .showPreviews = showPreviews}) {
    // The colour switch is a global setting, not part of this object, which is why the destructor
    // turns it off again: a coloured test would otherwise change the output expected by the tests
    // after it.
    lib::term::setColorEnabled(color);
    // The commands store the job ID in the state before they build the processor. Here the state
    // gets it separately from the options, with the same value.
    state.JobID = "j-1";
  }
  ~Processing() { lib::term::setColorEnabled(false); }

  static ConfigProfile profile() {
    ConfigProfile p;
    p.KeldraEnv = "local";
    p.ProjectDir = "/proj";
    return p;
  }

  // Feeds the events, one second apart; true when the last one ended the job.
  bool feed(const std::vector<pb::RunnerEvent>& events) {
    // An empty list returns false, since no event ended the job.
    bool done = false;
    for (const auto& e : events) {
      // The clock moves before the event is handed over, so the first event is seen at kT0 plus 1
      // second, not at kT0 itself.
      clock.t += seconds(1);
      auto r = processor.ProcessLog(lib::Context(), e);
      EXPECT_TRUE(r.has_value());
      // A failed call already fails the expectation above; value_or(true) merely keeps the helper
      // from reading a value that is not there.
      done = r.value_or(true);
    }
    return done;
  }

  // Members are constructed in the order they are declared, whatever the constructor's list says,
  // and that order matters here: the processor keeps references to the terminal, the error writer,
  // the clock and the state, so it comes last and is destroyed first.
  testing_support::LogCapture log;
  MemoryTerminal term{false};
  MemoryWriter errors;
  ManualClock clock;

 private:
  // Declared ahead of the state and the processor, because the state is built from the command and
  // the processor from the outputter. That is why this private section sits between two public
  // ones.
  lib::cli::Command cmd_;
  std::unique_ptr<Outputter> out_;

 public:
  RunState state;
  RunLogProcessor processor;
};

TEST(LogPrefix, FromTheTaskMetadata) {
  struct Case {
    std::string name;
    RunTask task;
    std::string want;
  };
  // Starts as a model task and changes just the type, so the file name and line stay and the row
  // shows that the type alone picks the word before the dot.
  RunTask expectation = RunTask::modelTask("check");
  expectation.type = "USER_CODE_EXPECTATION";
  RunTask lineZero = RunTask::modelTask("m");
  lineZero.line = 0;
  // Neither a model nor an expectation, with no names and no line. The fixed characters of the
  // pattern stay, giving ". @ ".
  RunTask bare;
  bare.type = "SQL";
  const Case cases[] = {
      {"model", RunTask::modelTask("orders"), "model.orders @ models/orders.py:1"},
      {"expectation", expectation, "expectation.check @ models/check.py:1"},
      {"line 0 left out", lineZero, "model.m @ models/m.py"},
      {"other kind, nothing known", bare, ". @ "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logPrefix(c.task.metadata()), c.want);
  }
  // Default metadata without even a type gives the same result as the unknown kind above.
  EXPECT_EQ(logPrefix(pb::TaskMetadata()), ". @ ");
}

// The limit counts the bytes kept and not the dots: 201 bytes of plain letters become 200 plus
// "...". In the last row the two-byte character occupies bytes 200 and 201, so a cut at 200 would
// split it; the whole character goes and 199 letters remain.
TEST(SpinnerLabel, LongNamesCutAtACharacterBoundary) {
  const std::string limit(kSpinnerLabelLimit, 'a');
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"short", "orders", "orders"},
      {"exactly the limit", limit, limit},
      {"one byte over", limit + "b", limit + "..."},
      {"inside a two-byte character", std::string(kSpinnerLabelLimit - 1, 'a') + "é",
       std::string(kSpinnerLabelLimit - 1, 'a') + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(spinnerLabel(c.in), c.want);
  }
}

// Runs a whole pipeline of 20 events through the processor and checks each output and each part of
// the state. The job's 20.00s is the distance from the state's start time, kT0, to the last event.
TEST(RunLogProcessor, PipelineRecordedAndReported) {
  Processing p;
  EXPECT_TRUE(p.feed(ev::pipeline(ev::jobSuccess())));
  EXPECT_FALSE(p.processor.runFailed());

  EXPECT_EQ(p.term.text(),
            "model.orders @ models/orders.py:1 |  reading orders\n"
            "=> MODEL orders\n"
            " => ID     NAME  \n"
            " => 1  Alice \n"
            " => 22 Bob   \n"
            "\n");
  EXPECT_EQ(p.errors.text(),
            "model.orders @ models/orders.py:1 |  deprecated call\n"
            "model.orders @ models/orders.py:1 |  slow scan\n");
  // The pip task is recorded as started and stopped below, yet has no success line here: its
  // completion is kept but not announced.
  EXPECT_EQ(p.log.text(), inf("Task success", {{"description", "checkout"}, {"took", "1.00s"}}) +
                              inf("Task success", {{"description", "scan_orders"}, {"took", "1.00s"}}) +
                              inf("Task success", {{"description", "orders"}, {"took", "4.00s"}}) +
                              inf("Task success", {{"description", "totals"}, {"took", "1.00s"}}) +
                              wrn("Task failed: 2 rows failed") +
                              inf("Run success, summary below", {{"took", "20.00s"}, {"jobID", "j-1"}}) +
                              inf("Access in Web UI", {{"url", "http://localhost:5173/jobs/j-1"}, {"jobID", "j-1"}}));

  const RunState& s = p.state;
  EXPECT_EQ(s.RunnerEvents.size(), 20u);
  const std::vector<std::string> started = {"check_totals", "checkout", "orders", "pip",
                                            "scan_orders",  "stale",    "totals"};
  // Iterating the map gives the names sorted by key, so this list is alphabetical. The list of
  // kept start events further down is in order of arrival instead.
  std::vector<std::string> names;
  for (const auto& [k, v] : s.TasksStarted) names.push_back(k);
  EXPECT_EQ(names, started);
  // The orders task starts with the 8th event and stops with the 12th, which is where its logged
  // 4.00s comes from.
  EXPECT_EQ(s.TasksStarted.at("orders"), kT0 + seconds(8));
  EXPECT_EQ(s.TasksStopped.at("orders"), kT0 + seconds(12));
  EXPECT_EQ(s.TasksStopped.at("pip"), kT0 + seconds(3));
  EXPECT_EQ(s.TasksSkipped, (std::map<std::string, std::string>{{"stale", "USER_CODE_MODEL"}}));
  // The same task stands in both failure records, so code reading the state must not treat them as
  // exclusive.
  EXPECT_EQ(s.FailedFatalTaskName, "check_totals");
  EXPECT_EQ(s.FailedNonfatalTaskDescriptions, (std::map<std::string, bool>{{"check_totals", true}}));
  // Only the first start of each task is kept for the summary, "PIP_INSTALL" aside.
  std::vector<std::string> kept;
  for (const auto& e : s.RunnerEvents.taskStarts()) kept.push_back(e.task_start().task_name());
  EXPECT_EQ(kept, (std::vector<std::string>{"checkout", "scan_orders", "orders", "totals", "check_totals", "stale"}));
}

// A non-fatal failure is a warning with the task's message joined directly to "Task failed:". A
// fatal one is logged as a bare "Task failed" error without its message, "hard". Each failure goes
// into its own record: "a" as non-fatal, "b" as the fatal task.
TEST(RunLogProcessor, TaskFailuresFatalAndNot) {
  const RunTask a = RunTask::modelTask("a");
  const RunTask b = RunTask::modelTask("b");
  Processing p;
  EXPECT_TRUE(p.feed({ev::task_start(a), ev::taskFailure(a, "soft", false), ev::task_start(b),
                      ev::taskFailure(b, "hard", true), ev::jobFailure("model b failed: <boom>")}));
  EXPECT_TRUE(p.processor.runFailed());
  EXPECT_EQ(p.log.text(),
            wrn("Task failed:soft") + err("Task failed") + err("model b failed: <boom>", {{"jobID", "j-1"}}));
  EXPECT_EQ(p.state.FailedFatalTaskName, "b");
  EXPECT_EQ(p.state.FailedNonfatalTaskDescriptions, (std::map<std::string, bool>{{"a", true}}));
}

// One completion event per row. Each of them ends the job, whatever the outcome, and the success
// alone clears runFailed. Outcomes are written as log lines, so the terminal text stays empty.
TEST(RunLogProcessor, EveryJobOutcome) {
  struct Case {
    std::string name;
    pb::RunnerEvent event;
    std::string log;
    bool failed;
  };
  const std::vector<std::pair<std::string, std::string>> id = {{"jobID", "j-1"}};
  // Calling mutable_failure() marks the failure as the chosen outcome while its message stays
  // empty. That differs from a completion with no outcome set: this one logs an empty error
  // message, the other "Unrecognized run failure".
  pb::RunnerEvent emptyFailure;
  emptyFailure.mutable_job_completion()->mutable_failure();
  const Case cases[] = {
      {"success", ev::jobSuccess(),
       inf("Run success, summary below", {{"took", "1.00s"}, {"jobID", "j-1"}}) +
           inf("Access in Web UI", {{"url", "http://localhost:5173/jobs/j-1"}, {"jobID", "j-1"}}),
       false},
      {"failure", ev::jobFailure("division by zero"), err("division by zero", id), true},
      {"failure without a message", emptyFailure, err("", id), true},
      {"timeout", ev::jobTimeout(),
       err("Run timed out: The job exceeded its maximum allowed runtime and was stopped automatically", id), true},
      {"cancellation", ev::jobCancellation(), err("Run cancelled", id), true},
      {"heartbeat failure", ev::jobHeartbeatFailure(),
       err("Run failed due to unresponsive runner: no heartbeat received, indicating a possible crash or "
           "connection loss. Please retry",
           id),
       true},
      {"rejected", ev::jobRejected("quota exceeded"),
       err("Run request rejected", {{"jobID", "j-1"}, {"reason", "\"quota exceeded\""}}), true},
      {"no outcome", ev::jobNoOutcome(), err("Unrecognized run failure", id), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Processing p;
    EXPECT_TRUE(p.feed({c.event}));
    EXPECT_EQ(p.log.text(), c.log);
    EXPECT_EQ(p.processor.runFailed(), c.failed);
    EXPECT_EQ(p.term.text(), "");
  }
  // OnJobComplete given something that is not a job completion.
  Processing p;
  // A false Error means that no error came back, although the event is no completion. The logged
  // ID is the argument, j-9, and not the j-1 given in the options.
  EXPECT_FALSE(p.processor.OnJobComplete("j-9", ev::heartbeat()));
  EXPECT_EQ(p.log.text(), err("Unrecognized run failure", {{"jobID", "j-9"}}));
}

// Where a line goes depends on its type first: user lines follow their output stream, system lines
// their level. Each row also checks that the event is recorded once, shown or not, and that a log
// line does not end the job.
TEST(RunLogProcessor, LogLinesByTypeStreamAndLevel) {
  struct Case {
    std::string name;
    pb::RunnerEvent event;
    std::string out, err, log;
  };
  const RunTask m = RunTask::modelTask("m");
  const RunTask pip = RunTask::systemTask("pip", "PIP_INSTALL", "Install");
  pb::RunnerEvent untyped = ev::userLog(m, "untyped info", pb::RuntimeLogEvent::OUTPUT_STREAM_UNSPECIFIED);
  // Clearing the type on what was a user line shows that an unspecified type takes the system
  // path, where the info level makes it a debug line.
  untyped.mutable_runtime_user_log()->set_type(pb::RuntimeLogEvent::LOG_TYPE_UNSPECIFIED);
  pb::RunnerEvent noMetadata;
  // The metadata is left unset on purpose. The prefix then falls back to ". @ ", and the line is
  // still printed.
  noMetadata.mutable_runtime_user_log()->set_type(pb::RuntimeLogEvent::LOG_TYPE_USER);
  noMetadata.mutable_runtime_user_log()->set_output_stream(pb::RuntimeLogEvent::OUTPUT_STREAM_STDOUT);
  noMetadata.mutable_runtime_user_log()->set_msg("bare");
  // Printed lines have one more space after this prefix, while debug lines follow it directly,
  // hence prefix + " hi" but prefix + "one".
  const std::string prefix = "model.m @ models/m.py:1 | ";
  // In the last row the message is built with an explicit length of 18 because it holds a zero
  // byte, at which a plain literal would end. Its colour codes pass through, the screen-clearing
  // sequence is dropped and the zero byte is shown as ^@. In the task's name even the escape
  // character is made visible, as ^[.
  const Case cases[] = {
      {"user stdout", ev::userLog(m, "hi", pb::RuntimeLogEvent::OUTPUT_STREAM_STDOUT), prefix + " hi\n", "", ""},
      {"user stderr", ev::userLog(m, "oops", pb::RuntimeLogEvent::OUTPUT_STREAM_STDERR), "", prefix + " oops\n", ""},
      {"user, no stream: recorded only", ev::userLog(m, "lost", pb::RuntimeLogEvent::OUTPUT_STREAM_UNSPECIFIED), "", "",
       ""},
      {"system error", ev::systemLog(m, "bad", pb::RuntimeLogEvent::LOG_LEVEL_ERROR), "", prefix + " bad\n", ""},
      {"system warning", ev::systemLog(m, "meh", pb::RuntimeLogEvent::LOG_LEVEL_WARNING), "", prefix + " meh\n", ""},
      {"system info, one debug line per line", ev::systemLog(m, "one\ntwo", pb::RuntimeLogEvent::LOG_LEVEL_INFO), "",
       "", dbg(prefix + "one") + dbg(prefix + "two")},
      {"untyped is a system line", untyped, "", "", dbg(prefix + "untyped info")},
      {"pip install lines are never shown", ev::userLog(pip, "pip", pb::RuntimeLogEvent::OUTPUT_STREAM_STDOUT), "", "",
       ""},
      {"no metadata", noMetadata, ". @  |  bare\n", "", ""},
      {"control characters in a name are shown, a user's colours kept",
       ev::userLog(RunTask::modelTask("o\x01r\x1b]0;t\x07"), std::string("\x1b[31mred\x1b[0m\x1b[2J\x00!", 18),
                   pb::RuntimeLogEvent::OUTPUT_STREAM_STDOUT),
       "model.o^Ar^[]0;t^G @ models/o^Ar^[]0;t^G.py:1 |  \x1b[31mred\x1b[0m^@!\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Processing p;
    EXPECT_FALSE(p.feed({c.event}));
    EXPECT_EQ(p.term.text(), c.out);
    EXPECT_EQ(p.errors.text(), c.err);
    EXPECT_EQ(p.log.text(), c.log);
    EXPECT_EQ(p.state.RunnerEvents.size(), 1u);
  }
}

// With colours on, the prefix is dim for standard output, red for user errors and yellow for
// system warnings.
TEST(RunLogProcessor, ColouredLinesAndPreview) {
  Processing p(false, true, true);
  const RunTask m = RunTask::modelTask("m");
  p.feed({ev::userLog(m, "hi", pb::RuntimeLogEvent::OUTPUT_STREAM_STDOUT),
          ev::userLog(m, "oops", pb::RuntimeLogEvent::OUTPUT_STREAM_STDERR),
          ev::systemLog(m, "meh", pb::RuntimeLogEvent::LOG_LEVEL_WARNING),
          ev::taskSuccess(m, {ev::preview("t", {{"id", {"1", "22"}}, {"name", {"Alice", "Bob"}}})})});
  const std::string prefix = "model.m @ models/m.py:1 | ";
  // The header's first column is wider than the rows' by the bytes of the arrow before it. Rows
  // use 3 here; the header uses 16, which is 3 plus 4 for the arrow plus 9 for its two escape
  // sequences. Without colours it is 3 plus 4, so 7.
  EXPECT_EQ(p.term.text(), "\x1b[2m" + prefix + "\x1b[22m hi\n" +
                               "\x1b[2m=> \x1b[22m\x1b[1mMODEL t\n\x1b[22m"
                               "\x1b[2m => \x1b[22m"
                               "ID              NAME  \n"
                               "\x1b[2m => \x1b[22m1  Alice \n"
                               "\x1b[2m => \x1b[22m22 Bob   \n"
                               "\n");
  EXPECT_EQ(p.errors.text(), "\x1b[31m" + prefix + "\x1b[0m oops\n\x1b[33m" + prefix + "\x1b[0m meh\n");
}

// Each row completes one task with some previews and compares the full terminal text. The row
// count follows the longest column: with 3, 1 and 0 cells, three rows are printed and the gaps are
// padded. A preview without columns prints not even its title.
TEST(RunLogProcessor, Previews) {
  struct Case {
    std::string name;
    std::vector<pb::RuntimeTablePreview> previews;
    bool show;
    std::string out;
  };
  std::vector<std::string> many;
  // 1500 rows against a limit of 1000 leave 500 for the closing line.
  for (int i = 0; i < 1500; ++i) many.push_back(std::to_string(i % 10));
  std::vector<PreviewColumn> wide;
  // Two columns over the limit of 100, so the closing line has to count 2.
  for (size_t i = 0; i < kPreviewColumnLimit + 2; ++i) wide.push_back({"c", {"v"}});
  std::string manyRows;
  for (size_t i = 0; i < kPreviewRowLimit; ++i) manyRows += " => " + std::to_string(i % 10) + " \n";
  // The first header cell carries the extra padding for the arrow; the loop then adds the other 99
  // columns, giving 100 in all.
  std::string wideHeader = "C     ", wideRow = " => v ";
  for (size_t i = 1; i < kPreviewColumnLimit; ++i) {
    wideHeader += "C ";
    wideRow += "v ";
  }
  const Case cases[] = {
      {"ragged columns padded with empty cells",
       {ev::preview("t", {{"a", {"1", "2", "3"}}, {"b", {"x"}}, {"c", {}}})},
       true,
       "=> MODEL t\n => A     B C \n => 1 x   \n => 2     \n => 3     \n\n"},
      {"no columns: nothing at all", {ev::preview("empty", {})}, true, ""},
      {"names written literally",
       {ev::preview("p", {{"pct_%d", {"5%"}}})},
       true,
       "=> MODEL p\n => PCT_%D \n => 5% \n\n"},
      {"two previews in order",
       {ev::preview("a", {{"x", {"1"}}}), ev::preview("b", {{"y", {"2"}}})},
       true,
       "=> MODEL a\n => X     \n => 1 \n\n=> MODEL b\n => Y     \n => 2 \n\n"},
      {"previews off", {ev::preview("t", {{"a", {"1"}}})}, false, ""},
      {"rows beyond the limit are counted",
       {ev::preview("big", {{"n", many}})},
       true,
       "=> MODEL big\n => N     \n" + manyRows + " => 500 more rows not shown\n\n"},
      {"columns beyond the limit are counted",
       {ev::preview("wide", wide)},
       true,
       "=> MODEL wide\n => " + wideHeader + "\n" + wideRow + "\n => 2 more columns not shown\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Processing p(false, c.show);
    const RunTask m = RunTask::modelTask("m");
    p.feed({ev::task_start(m), ev::taskSuccess(m, c.previews)});
    EXPECT_EQ(p.term.text(), c.out);
  }
}

// The ghost task succeeds without a start, so its duration is "N/A". Its cancellation comes one
// second later and replaces the stop time, hence kT0 plus 2 seconds. A start without a name is
// kept under the empty key.
TEST(RunLogProcessor, OddEventsAreRecordedWithoutHarm) {
  Processing p;
  const RunTask ghost = RunTask::modelTask("ghost");
  RunTask pip = RunTask::systemTask("pip", "PIP_INSTALL", "Install");
  pb::RunnerEvent noName;
  noName.mutable_task_start();
  EXPECT_FALSE(p.feed({
      ev::taskSuccess(ghost),  // never started: no duration to show
      ev::taskCancelled(ghost),
      pb::RunnerEvent(),  // no member at all
      noName,             // no metadata, no name
      ev::task_start(pip),
      ev::taskSuccess(pip),
  }));
  EXPECT_EQ(p.log.text(), inf("Task success", {{"description", "ghost"}, {"took", "N/A"}}));
  EXPECT_EQ(p.state.RunnerEvents.size(), 6u);
  EXPECT_EQ(p.state.TasksStarted.count(""), 1u);
  EXPECT_EQ(p.state.TasksStopped.at("ghost"), kT0 + seconds(2));
}

TEST(RunLogProcessor, TasksBeyondTheLimitAreNotFollowed) {
  Processing p;
  std::vector<pb::RunnerEvent> events;
  // Five more starts than the state admits. Past the limit a start is still recorded as an event,
  // but gets no start time and is not kept for the summary.
  for (size_t i = 0; i < kMaxTasks + 5; ++i) events.push_back(ev::task_start(RunTask::modelTask(std::to_string(i))));
  // Task "0" started with the 1st event and completes with the 10006th, hence 10005.00s. Task
  // 10001 was turned away at its start, so its success shows "N/A".
  events.push_back(ev::taskSuccess(RunTask::modelTask("0")));
  events.push_back(ev::taskSuccess(RunTask::modelTask(std::to_string(kMaxTasks + 1))));
  p.feed(events);
  EXPECT_EQ(p.state.TasksStarted.size(), kMaxTasks);
  EXPECT_EQ(p.state.RunnerEvents.taskStarts().size(), kMaxTasks);
  EXPECT_EQ(p.state.RunnerEvents.size(), kMaxTasks + 7);
  // Five tasks were over the limit, but the warning is expected once.
  EXPECT_EQ(p.log.text(), wrn("Too many tasks in this run: only the first 10000 are followed") +
                              inf("Task success", {{"description", "0"}, {"took", "10005.00s"}}) +
                              inf("Task success", {{"description", "10001"}, {"took", "N/A"}}));
}

// The whole pipeline in the JSON form: terminal, error stream and log stay empty, while the state
// and the run's failure are tracked as in the terminal form.
TEST(RunLogProcessor, JsonFormPrintsNothingButRecords) {
  Processing p(true);
  EXPECT_TRUE(p.feed(ev::pipeline(ev::jobFailure("bad"))));
  EXPECT_EQ(p.term.text(), "");
  EXPECT_EQ(p.errors.text(), "");
  EXPECT_EQ(p.log.text(), "");
  EXPECT_TRUE(p.processor.runFailed());
  EXPECT_EQ(p.state.RunnerEvents.size(), 20u);
}

TEST(RunLogProcessor, VerboseEchoComesFirstInEveryForm) {
  // The variable is set before the processor is built and removed after the events are fed, so it
  // does not reach later tests.
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "terminal");
    ::setenv("KLDR_VERBOSE", "1", 1);
    Processing p(json);
    const RunTask m = RunTask::modelTask("m");
    p.feed({ev::heartbeat(), pb::RunnerEvent(), ev::userLog(m, "hi <b>", pb::RuntimeLogEvent::OUTPUT_STREAM_STDOUT)});
    ::unsetenv("KLDR_VERBOSE");
    // One JSON text per event: a heartbeat is an object with an empty member, and an event with no
    // member set prints as null. The "<b>" in the message is not escaped.
    const std::string echo =
        "{\n  \"GlobalLivelinessHeartbeat\": {}\n}\nnull\n"
        "{\n  \"RuntimeUserLog\": {\n    \"emit_timestamp_ns\": 1705312205123456789,\n    \"level\": 4,\n"
        "    \"msg\": \"hi <b>\",\n    \"output_stream\": 1,\n    \"task_metadata\": {\n"
        "      \"file_name\": \"models/m.py\",\n      \"function_name\": \"m\",\n"
        "      \"human_readable_task_type\": \"Python Model\",\n      \"level\": 1,\n      \"line_number\": 1,\n"
        "      \"model_name\": \"m\",\n      \"task_type\": \"USER_CODE_MODEL\"\n    },\n    \"type\": 2\n  }\n}\n";
    // The echo appears in the JSON form too. In the terminal form the usual log line follows its
    // event's echo; the first two events print nothing else.
    EXPECT_EQ(p.term.text(), json ? echo : echo + "model.m @ models/m.py:1 |  hi <b>\n");
  }
}

}  // namespace
}  // namespace keldra::run
