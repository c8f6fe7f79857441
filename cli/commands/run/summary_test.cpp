// The run summary: relative times, task times, the two tables with their
// columns, colours and truncation.
#include "cli/commands/run/summary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/term/color.h"
#include "tests/fakes/run_events.h"

namespace keldra::run {
namespace {

namespace ev = fakes::run_events;
using fakes::RunTask;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The tests pass this fixed instant as the current time and give task times as offsets back from
// it, so a phrase such as "10 seconds ago" can be compared exactly, whatever the clock says when
// the tests run.
const TimePoint kNow = TimePoint(seconds(1705312200));

// Fills a cell with spaces up to `width`, the way the aligned tables do. `width` must be at least
// the length of `s`: the subtraction is unsigned, so a shorter width would wrap round to a huge
// count of spaces.
std::string pad(const std::string& s, size_t width) { return s + std::string(width - s.size(), ' '); }

// Builds a run state whose kept events are the given task starts, in that order, which is also the
// row order the tables are checked for. Start, stop and skip maps are left for the test to fill.
// The command is static and so outlives the returned state.
RunState stateWith(const std::vector<RunTask>& starts) {
  static const lib::cli::Command cmd;
  ConfigProfile profile;
  profile.ProjectDir = "/proj";
  RunState s = NewRunState(cmd, profile, kNow - seconds(600), false);
  for (const auto& t : starts) s.RunnerEvents.append(ev::task_start(t), true);
  return s;
}

// Probes both sides of the unit boundaries. Counts are cut, not rounded: 1999 ms is still "1
// second ago". The exception is the second year, which starts at 540 days (a year and a half of
// 360 days); from 720 days whole years count again, so 1000 days give 1000 / 360 = 2. The last
// limit is 37 * 360 = 13320 days. Negative values lie in the future and use the same steps.
TEST(RunSummary, RelativeTimes) {
  struct Case {
    std::chrono::milliseconds ago;
    std::string want;
  };
  constexpr int64_t day = 86400;
  const Case cases[] = {
      {milliseconds(0), "now"},
      {milliseconds(999), "now"},
      {seconds(1), "1 second ago"},
      {milliseconds(1999), "1 second ago"},
      {seconds(2), "2 seconds ago"},
      {seconds(59), "59 seconds ago"},
      {seconds(60), "1 minute ago"},
      {seconds(119), "1 minute ago"},
      {seconds(120), "2 minutes ago"},
      {seconds(3599), "59 minutes ago"},
      {seconds(3600), "1 hour ago"},
      {seconds(7200), "2 hours ago"},
      {seconds(day - 1), "23 hours ago"},
      {seconds(day), "1 day ago"},
      {seconds(2 * day), "2 days ago"},
      {seconds(7 * day - 1), "6 days ago"},
      {seconds(7 * day), "1 week ago"},
      {seconds(14 * day - 1), "1 week ago"},
      {seconds(14 * day), "2 weeks ago"},
      {seconds(30 * day - 1), "4 weeks ago"},
      {seconds(30 * day), "1 month ago"},
      {seconds(60 * day), "2 months ago"},
      {seconds(360 * day - 1), "11 months ago"},
      {seconds(360 * day), "1 year ago"},
      {seconds(540 * day), "2 years ago"},
      {seconds(720 * day), "2 years ago"},
      {seconds(1000 * day), "2 years ago"},
      {seconds(13320 * day - 1), "36 years ago"},
      {seconds(13320 * day), "a long while ago"},
      {-milliseconds(500), "now"},
      {-seconds(300), "5 minutes from now"},
      {-seconds(20000 * day), "a long while from now"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want + " (" + std::to_string(c.ago.count()) + " ms)");
    EXPECT_EQ(relativeTime(kNow - c.ago, kNow), c.want);
  }
}

TEST(RunSummary, TaskTimes) {
  RunState s = stateWith({});
  // The entries cover the combinations of the maps: a start and a stop, a start alone, a stop
  // alone, and a task that has both but is also in the skipped map, where the skip wins over the
  // known times. For "both" the duration is 10 s - 8.5 s = 1.50s, while its finish 8.5 s ago is
  // cut to "8 seconds ago".
  s.TasksStarted = {{"both", kNow - seconds(10)},
                    {"open", kNow - seconds(8)},
                    {"skipped", kNow - seconds(3)},
                    {"backwards", kNow - seconds(1)}};
  s.TasksStopped = {{"both", kNow - milliseconds(8500)},
                    {"late", kNow - seconds(2)},
                    {"skipped", kNow - seconds(2)},
                    {"backwards", kNow - milliseconds(1500)}};
  s.TasksSkipped = {{"skipped", "USER_CODE_MODEL"}};
  struct Case {
    std::string name;
    TaskTimes want;
  } cases[] = {
      {"both", {"10 seconds ago", "8 seconds ago", "1.50s"}},
      {"open", {"8 seconds ago", "N/A", "N/A"}},
      {"late", {"N/A", "2 seconds ago", "N/A"}},
      {"skipped", {"Skipped", "Skipped", "Skipped"}},
      {"unknown", {"N/A", "N/A", "N/A"}},
      // The minus sign of a negative duration is dropped.
      {"backwards", {"1 second ago", "1 second ago", "0.50s"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskTimes t = calculateTaskTimes(s, c.name, kNow);
    EXPECT_EQ(t.started, c.want.started);
    EXPECT_EQ(t.finished, c.want.finished);
    EXPECT_EQ(t.duration, c.want.duration);
  }
}

// Fixture for the printed tables. The colour switch is global to the process, so it is turned off
// before each test, to compare plain text, and again afterwards, so that the colour test leaves
// nothing switched on for the tests that follow.
class SummaryTables : public ::testing::Test {
 protected:
  void SetUp() override { lib::term::setColorEnabled(false); }
  void TearDown() override { lib::term::setColorEnabled(false); }

  // System and user tasks are mixed so that the split into two tables shows, with order kept
  // inside each. "hidden" has the DAG level and must appear in neither table; "nofunc" lacks
  // function and line, which turns both FUNC and FILE into "N/A".
  static std::vector<RunTask> tasks() {
    RunTask nofunc = RunTask::modelTask("nofunc");
    nofunc.function.reset();
    nofunc.line.reset();
    RunTask hidden = RunTask::systemTask("hidden", "SOMETHING_ELSE", "Hidden");
    hidden.level = kldr_proto::commander::service::v2::TaskMetadata::TASK_LEVEL_DAG;
    return {RunTask::systemTask("checkout", "DATA_LAKE_CHECKOUT", "Checkout"),
            RunTask::modelTask("orders"),
            hidden,
            RunTask::systemTask("scan", "S3_SCAN", "S3 Scan"),
            RunTask::modelTask("stale"),
            nofunc};
  }

  std::string print(RunState& s, bool noTrunc) {
    MemoryTerminal term(false);
    TTYOutputter out(term);
    printRunSummary(out, term, s, noTrunc, kNow);
    return term.text();
  }
};

TEST_F(SummaryTables, BothTablesWithTimesAndFiles) {
  RunState s = stateWith(tasks());
  s.TasksStarted = {{"checkout", kNow - seconds(10)},
                    {"scan", kNow - seconds(8)},
                    {"orders", kNow - seconds(300)},
                    {"stale", kNow - seconds(4)}};
  s.TasksStopped = {{"checkout", kNow - milliseconds(8500)}, {"orders", kNow - seconds(180)}};
  s.TasksSkipped = {{"stale", "USER_CODE_MODEL"}};
  // A column is as wide as its longest cell plus two spaces, and the last one is not padded. STEP
  // is 18 + 2 = 20 for "data_lake_checkout", TYPE is 10 + 2 = 12 for "Table Scan", the new label
  // of the S3_SCAN task.
  const std::string system = "\n=> SYSTEM TASK SUMMARY\n" + pad("STEP", 20) + pad("TYPE", 12) + pad("STARTED", 16) +
                             pad("FINISHED", 15) + "DURATION\n" + pad("data_lake_checkout", 20) + pad("Checkout", 12) +
                             pad("10 seconds ago", 16) + pad("8 seconds ago", 15) + "1.50s\n" + pad("s3_scan", 20) +
                             pad("Table Scan", 12) + pad("8 seconds ago", 16) + pad("N/A", 15) + "N/A\n";
  // Takes the directory prefix as a parameter because FILE is the one column that changes with
  // `noTrunc`. Its width is the prefix plus 20, from the 18 characters of "models/orders.py:1" and
  // two spaces. "stale" has a start time but was skipped, so its three time cells read "Skipped".
  auto user = [](const std::string& dir) {
    const size_t file = dir.size() + 20;
    return "\n=> USER TASK SUMMARY\n" + pad("STEP", 8) + pad("TYPE", 14) + pad("FUNC", 8) + pad("FILE", file) +
           pad("STARTED", 15) + pad("FINISHED", 15) + "DURATION\n" + pad("orders", 8) + pad("Python Model", 14) +
           pad("orders", 8) + pad(dir + "models/orders.py:1", file) + pad("5 minutes ago", 15) +
           pad("3 minutes ago", 15) + "120.00s\n" + pad("stale", 8) + pad("Python Model", 14) + pad("stale", 8) +
           pad(dir + "models/stale.py:1", file) + pad("Skipped", 15) + pad("Skipped", 15) + "Skipped\n" +
           pad("nofunc", 8) + pad("Python Model", 14) + pad("N/A", 8) + pad("N/A", file) + pad("N/A", 15) +
           pad("N/A", 15) + "N/A\n";
  };
  EXPECT_EQ(print(s, false), system + user(""));
  // Prints the same state a second time. The first print has already relabelled the scan task in
  // the recorded event, so this also checks that relabelling again changes nothing.
  EXPECT_EQ(print(s, true), system + user("/proj/"));
}

TEST_F(SummaryTables, EmptyRunPrintsHeadingsAndHeaders) {
  RunState s = stateWith({});
  EXPECT_EQ(print(s, false),
            "\n=> SYSTEM TASK SUMMARY\nSTEP  TYPE  STARTED  FINISHED  DURATION\n"
            "\n=> USER TASK SUMMARY\nSTEP  TYPE  FUNC  FILE  STARTED  FINISHED  DURATION\n");
}

TEST_F(SummaryTables, TypeCutAfterSixtyFourBytes) {
  // A type of exactly 64 bytes stays whole, and one of 65 becomes 61 bytes and "...", again 64
  // wide. Both settings of `noTrunc` must give this result, since that switch concerns the FILE
  // column.
  RunTask exact = RunTask::systemTask("exact", "X", std::string(64, 'a'));
  RunTask longer = RunTask::systemTask("longer", "X", std::string(65, 'b'));
  for (bool noTrunc : {false, true}) {
    SCOPED_TRACE(noTrunc ? "--summary-no-trunc" : "default");
    RunState s = stateWith({exact, longer});
    const std::string out = print(s, noTrunc);
    EXPECT_NE(out.find("x     " + std::string(64, 'a') + "  N/A"), std::string::npos) << out;
    EXPECT_NE(out.find("x     " + std::string(61, 'b') + "...  N/A"), std::string::npos) << out;
  }
}

TEST_F(SummaryTables, ControlCharactersInPeerFieldsAreShown) {
  // Task names and files come from the service, so a raw escape byte in them could drive the
  // user's terminal. They are shown in caret notation instead: 0x1b as "^[" and 0x02 as "^B".
  // Colour is off here, so an escape byte in the output could only have come from the task.
  RunTask t = RunTask::modelTask("o\x1b[2Jr");
  t.file = "m\x02/o.py";
  RunState s = stateWith({t});
  const std::string out = print(s, false);
  EXPECT_NE(out.find("o^[[2Jr  Python Model  o^[[2Jr  m^B/o.py:1  N/A"), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.find('\x02'), std::string::npos);
}

TEST_F(SummaryTables, RowColoursByOutcome) {
  lib::term::setColorEnabled(true);
  RunState s = stateWith({RunTask::modelTask("fatal"), RunTask::modelTask("soft"), RunTask::modelTask("earlier"),
                          RunTask::modelTask("skipped"), RunTask::modelTask("fine")});
  // "fatal" is also listed among the nonfatal failures, which checks the precedence: the fatal
  // name decides and the row is red (31), not yellow (33).
  s.FailedFatalTaskName = "fatal";
  s.FailedNonfatalTaskDescriptions = {{"soft", true}, {"earlier", true}, {"fatal", true}};
  s.TasksSkipped = {{"skipped", "USER_CODE_MODEL"}};
  const std::string out = print(s, false);
  struct Case {
    std::string task, code;
  } cases[] = {{"fatal", "31"}, {"soft", "33"}, {"earlier", "33"}, {"skipped", "30"}, {"fine", "37"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    // Every cell of the row carries the colour (the aligner pads after it).
    EXPECT_NE(out.find("\x1b[" + c.code + "m" + c.task + "\x1b[0m"), std::string::npos) << out;
    EXPECT_NE(out.find("\x1b[" + c.code + "mmodels/" + c.task + ".py:1\x1b[0m"), std::string::npos) << out;
  }
  // The 32 bytes are the newline (1), bold on (4), the heading (22) and bold off (5).
  EXPECT_EQ(out.substr(0, 32), "\n\x1b[1m=> SYSTEM TASK SUMMARY\x1b[22m");
  EXPECT_NE(out.find("\x1b[37mSTEP\x1b[0m  \x1b[37mTYPE\x1b[0m"), std::string::npos) << out;
}

}  // namespace
}  // namespace keldra::run
