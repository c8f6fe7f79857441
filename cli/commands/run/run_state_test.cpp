// The run state's JSON document: key order, instants, escaping, empty list
// and maps, the events' field-by-field form, and events spilled to disk.
#include "cli/commands/run/run_state.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "lib/json/json.h"
#include "tests/fakes/run_events.h"

namespace keldra::run {
namespace {

namespace ev = fakes::run_events;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// 2024-01-15T09:50:00Z
const TimePoint kT = TimePoint(seconds(1705312200));

// Sets the process time zone for one scope and then sets UTC, not whatever was there before. The
// tzset call matters because localtime_r need not notice a changed TZ by itself.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TimeZone() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

RunState emptyState(bool json = true) {
  // Static because the state keeps a pointer to the command after this function has returned.
  static const lib::cli::Command cmd;
  ConfigProfile profile;
  profile.ProjectDir = ".";
  // The odd nanoseconds make all nine fraction digits show up in the expected StartTime.
  return NewRunState(cmd, profile, kT + nanoseconds(123456789), json);
}

std::string dump(const RunState& s) {
  MemoryTerminal term;
  lib::Error e = writeRunStateJSON(term, s);
  // An error converts to true, so false here means success; the check does not stop the test, and
  // the text written so far is still returned.
  EXPECT_FALSE(e) << e.text();
  return term.text();
}

// The cases cover no fraction, trimmed trailing zeros, kept leading zeros and offsets of both
// signs. Adding 180 days to 15 January lands on 13 July, when the same zone is on daylight time,
// so 09:50 UTC prints as 05:50 with -04:00 instead of -05:00.
TEST(RunStateJson, Rfc3339WithNanoseconds) {
  struct Case {
    const char* tz;
    TimePoint t;
    std::string want;
  } cases[] = {
      {"UTC", kT, "2024-01-15T09:50:00Z"},
      {"UTC", kT + nanoseconds(120000000), "2024-01-15T09:50:00.12Z"},
      {"UTC", kT + nanoseconds(1), "2024-01-15T09:50:00.000000001Z"},
      {"EST5EDT,M3.2.0,M11.1.0", kT + nanoseconds(123456789), "2024-01-15T04:50:00.123456789-05:00"},
      {"EST5EDT,M3.2.0,M11.1.0", kT + seconds(180 * 86400), "2024-07-13T05:50:00-04:00"},
      {"IST-5:30", kT, "2024-01-15T15:20:00+05:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Must be in place before the conversion on the next line; it ends with each pass of the loop,
    // so no zone leaks into the next case.
    TimeZone tz(c.tz);
    EXPECT_EQ(rfc3339Nano(c.t), c.want);
  }
}

// Pins the layout with nothing recorded: empty maps appear as {}, the event list as [], and run_id
// is the one key that is absent.
TEST(RunStateJson, EmptyStateHasEveryKeyInOrder) {
  TimeZone tz("UTC");
  EXPECT_EQ(dump(emptyState()),
            "{\"StartTime\":\"2024-01-15T09:50:00.123456789Z\",\"runner_events\":[],\"job_status\":\"\","
            "\"tasks_started\":{},\"tasks_stopped\":{},\"tasks_skipped\":{},\"job_id\":\"\",\"snapshot_uri\":\"\","
            "\"failed_task_description\":\"\",\"nonfatal_failed_task_descriptions\":{},\"project_dir\":\".\"}\n");
}

TEST(RunStateJson, FilledStateWithEventsAndEscapes) {
  TimeZone tz("UTC");
  RunState s = emptyState();
  fakes::RunTask t = fakes::RunTask::modelTask("a<b>&c");
  s.RunnerEvents.append(ev::heartbeat(), true);
  s.RunnerEvents.append(ev::task_start(t), true);
  // An event with no kind set is still recorded and comes out as {"Event":null}, keeping its place
  // in the list.
  s.RunnerEvents.append(kldr_proto::commander::service::v2::RunnerEvent(), true);
  s.RunnerEvents.append(ev::jobRejected("no"), true);
  s.JobStatus = "FAILED";
  // Listed out of order on purpose of the check: the map sorts by key, so "a<b>&c" is expected
  // before "resolve_python_deps", just as "b" comes before "z" among the skipped tasks.
  s.TasksStarted = {{"resolve_python_deps", kT}, {"a<b>&c", kT + seconds(2)}};
  s.TasksStopped = {{"resolve_python_deps", kT + nanoseconds(1500000000)}};
  s.TasksSkipped = {{"z", "USER_CODE_MODEL"}, {"b", "SQL"}};
  s.JobID = "j-1";
  s.RunID = "j-0";
  s.SnapshotURI = "s3://snap/j-1.zip";
  s.FailedFatalTaskName = "a<b>&c";
  s.FailedNonfatalTaskDescriptions = {{"b", true}};
  s.ProjectDir = "/proj/é";
  EXPECT_EQ(dump(s),
            "{\"StartTime\":\"2024-01-15T09:50:00.123456789Z\",\"runner_events\":["
            "{\"Event\":{\"GlobalLivelinessHeartbeat\":{}}},"
            "{\"Event\":{\"TaskStart\":{\"task_metadata\":{\"level\":1,\"human_readable_task_type\":\"Python Model\","
            "\"task_type\":\"USER_CODE_MODEL\",\"function_name\":\"a\\u003cb\\u003e\\u0026c\",\"line_number\":1,"
            "\"file_name\":\"models/a\\u003cb\\u003e\\u0026c.py\",\"model_name\":\"a\\u003cb\\u003e\\u0026c\"},"
            "\"timestamp\":{\"seconds\":1705312205},\"task_id\":\"id-a\\u003cb\\u003e\\u0026c\","
            "\"task_name\":\"a\\u003cb\\u003e\\u0026c\"}}},"
            "{\"Event\":null},"
            "{\"Event\":{\"JobCompletion\":{\"Outcome\":{\"Rejected\":{\"reason\":\"no\"}}}}}],"
            "\"job_status\":\"FAILED\","
            "\"tasks_started\":{\"a\\u003cb\\u003e\\u0026c\":\"2024-01-15T09:50:02Z\","
            "\"resolve_python_deps\":\"2024-01-15T09:50:00Z\"},"
            "\"tasks_stopped\":{\"resolve_python_deps\":\"2024-01-15T09:50:01.5Z\"},"
            "\"tasks_skipped\":{\"b\":\"SQL\",\"z\":\"USER_CODE_MODEL\"},"
            "\"job_id\":\"j-1\",\"run_id\":\"j-0\",\"snapshot_uri\":\"s3://snap/j-1.zip\","
            "\"failed_task_description\":\"a\\u003cb\\u003e\\u0026c\","
            "\"nonfatal_failed_task_descriptions\":{\"b\":true},\"project_dir\":\"/proj/é\"}\n");
}

TEST(RunStateJson, ManyEventsGoThroughTheSpillFile) {
  RunState s = emptyState();
  const fakes::RunTask t = fakes::RunTask::modelTask("m");
  // The text must pass the 1 MiB chunk size several times, so that the result is joined from many
  // flushes plus the remainder still pending at the end.
  constexpr size_t kEvents = 30000;  // several megabytes of JSON
  for (size_t i = 0; i < kEvents; ++i) {
    s.RunnerEvents.append(ev::userLog(t, "line " + std::to_string(i),
                                      kldr_proto::commander::service::v2::RuntimeLogEvent::OUTPUT_STREAM_STDOUT),
                          true);
  }
  const std::string text = dump(s);
  // Guards the test itself: were the events to shrink below 4 MiB in total, the spilling would no
  // longer be exercised as intended.
  ASSERT_GT(text.size(), size_t{4} << 20);
  auto doc = lib::json::parse(text);
  ASSERT_TRUE(doc) << doc.error().text();
  const auto& events = (*doc)["runner_events"];
  // Parsing and the exact count show that the commas are right across chunk borders; the first,
  // middle and last messages then show that the order was kept.
  ASSERT_EQ(events.size(), kEvents);
  for (size_t i : {size_t{0}, kEvents / 2, kEvents - 1}) {
    EXPECT_EQ(events[i]["Event"]["RuntimeUserLog"]["msg"], "line " + std::to_string(i));
  }
  // The terminal form keeps no encoded events at all.
  RunState tty = emptyState(false);
  tty.RunnerEvents.append(ev::heartbeat(), true);
  std::string none;
  // Success with no output: without the JSON form an event is counted but never encoded, so the
  // sink is not called.
  EXPECT_FALSE(tty.RunnerEvents.writeJSONElements([&](std::string_view p) { none += p; }));
  EXPECT_EQ(none, "");
}

}  // namespace
}  // namespace keldra::run
