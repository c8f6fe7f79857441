// Planner logs: the display directory and one line per log at its level.
#include "cli/frame/planner_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "tests/fakes/run_events.h"
#include "tests/support/log_capture.h"

namespace keldra {
namespace {

namespace pb = kldr_proto::commander::service::v2;
namespace ev = fakes::run_events;

// The cases cover three results: a path below the working directory with "./" in front, "." for
// the directory itself, and the input unchanged. The slash at the end of "/home/u/a/b/" goes
// because the related path is used, while "proj/" keeps its slash because it is returned as given.
TEST(GetPrettyProjectDir, RelativeToTheWorkingDirectory) {
  struct Case {
    std::string wd, project, want;
  } cases[] = {
      {"/home/u", "/home/u/proj", "./proj"},
      {"/home/u", "/home/u/a/b/", "./a/b"},
      {"/home/u/proj", "/home/u/proj", "."},
      {"/home/u/proj", "/home/u", "/home/u"},  // outside: as given
      {"/home/u/proj", "/home/other/p", "/home/other/p"},
      {"/home/u", ".", "."},  // relative: cannot be related
      {"/home/u", "proj/", "proj/"},
      {"/home/u", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wd + " " + c.project);
    EXPECT_EQ(getPrettyProjectDir(c.wd, c.project), c.want);
  }
}

// Prints one batch under three project directories and compares the whole captured text, so order,
// level, colour and attributes are checked together.
TEST(PrintPlannerLogs, LevelsAndFileNames) {
  testing_support::LogCapture log;
  MemoryTerminal term;
  TTYOutputter out(term);
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  // Built from the real working directory, because printPlannerLogs reads that from the process
  // and takes no parameter for it.
  const std::string project = std::string(cwd.get()) + "/proj";

  // The file contexts vary the line (12, unset, 0) and the path (leading slash, none, empty), so
  // both conditions in printPlannerFileLog are met from either side.
  google::protobuf::RepeatedPtrField<pb::PlannerLog> logs;
  *logs.Add() = ev::plannerLog(pb::PlannerLog::LOG_LEVEL_INFO, "planning 3 models");
  *logs.Add() = ev::plannerFileLog(pb::PlannerLog::LOG_LEVEL_WARNING, "unused import", "/models/a.py", 12);
  *logs.Add() = ev::plannerFileLog(pb::PlannerLog::LOG_LEVEL_ERROR, "bad ref", "models/b.py", std::nullopt);
  *logs.Add() = ev::plannerFileLog(pb::PlannerLog::LOG_LEVEL_DEBUG, "line 0", "c.sql", 0);
  *logs.Add() = ev::plannerFileLog(pb::PlannerLog::LOG_LEVEL_TRACE, "no path", "", 3);
  *logs.Add() = ev::plannerFileLog(static_cast<pb::PlannerLog::LogLevel>(0), "odd", "d.py", 2);
  pb::PlannerLog bare;
  // The switch has no case for 42, and there is no file context, so the message is the only
  // attribute on the fallback line.
  bare.set_level(static_cast<pb::PlannerLog::LogLevel>(42));
  bare.set_message("odder");
  *logs.Add() = bare;

  // Builds the expected text for one display directory; only the `filename` values change between
  // cases.
  auto lines = [](const std::string& dir) {
    const std::string f = " \x1b[2mfilename=\x1b[0m";
    return "TIME \x1b[92mINF\x1b[0m planning 3 models\n"
           "TIME \x1b[93mWRN\x1b[0m unused import" +
           f + dir +
           "/models/a.py:12\n"
           "TIME \x1b[91mERR\x1b[0m bad ref" +
           f + dir +
           "models/b.py\n"
           "TIME DBG line 0" +
           f + dir +
           "c.sql\n"
           "TIME DBG no path\n"
           "TIME DBG Got an unexpected log type \x1b[2mmessage=\x1b[0modd" +
           f + dir +
           "d.py:2\n"
           "TIME DBG Got an unexpected log type \x1b[2mmessage=\x1b[0modder\n";
  };
  struct Case {
    std::string name, projectDir, dir;
  } cases[] = {
      {"project below the working directory", project, "./proj"},
      {"the default project directory", ".", "."},
      {"no project (rerun, query)", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture is shared by all cases, so lines from the previous one must go first.
    log.clear();
    printPlannerLogs(out, logs, c.projectDir);
    EXPECT_EQ(log.text(), lines(c.dir));
  }
  // Planner logs go to the logger, so nothing may appear on standard output, where a command's
  // results belong.
  EXPECT_EQ(term.text(), "");

  // The JSON form prints none of it.
  log.clear();
  JSONOutputter json;
  printPlannerLogs(json, logs, ".");
  EXPECT_EQ(log.text(), "");
}

}  // namespace
}  // namespace keldra
