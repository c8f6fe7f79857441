/*
 * Prints a run's tasks as two text tables, system tasks and then user tasks, or hands the state to
 * the JSON writer. Dump chooses the form. For the tables, categorizeTasks splits the kept start
 * events into two lists, and each event becomes a row whose colour and times are looked up in the
 * RunState by task name. Ages are measured against the caller's `now`, so one summary uses one
 * clock reading.
 */
#include "cli/commands/run/summary.h"

#include <chrono>
#include <initializer_list>

#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/fs/path.h"
#include "lib/term/color.h"

namespace keldra::run {

namespace pb = kldr_proto::commander::service::v2;

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using Seconds = std::chrono::seconds;
using Days = std::chrono::duration<int64_t, std::ratio<86400>>;

// One row of the relative-time table: below `bound`, `phrase` with the
// distance counted in `unit` (0 for a phrase without a number).
struct RelativeRow {
  std::chrono::nanoseconds bound;
  const char* phrase;
  std::chrono::nanoseconds unit;
};

// Bounds must rise, because the first row above the distance is taken. 45 s gives "45 seconds", 90
// s is below minutes(2) and gives "1 minute", and 29 days gives 29 / 7 = "4 weeks".
const RelativeRow kRelativeRows[] = {
    {Seconds(1), "now", {}},
    {Seconds(2), "1 second %s", {}},
    {minutes(1), "%d seconds %s", Seconds(1)},
    {minutes(2), "1 minute %s", {}},
    {hours(1), "%d minutes %s", minutes(1)},
    {hours(2), "1 hour %s", {}},
    {Days(1), "%d hours %s", hours(1)},
    {Days(2), "1 day %s", {}},
    {Days(7), "%d days %s", Days(1)},
    {Days(14), "1 week %s", {}},
    {Days(30), "%d weeks %s", Days(7)},
    {Days(60), "1 month %s", {}},
    {Days(360), "%d months %s", Days(30)},
    {Days(540), "1 year %s", {}},
    {Days(720), "2 years %s", {}},
    {Days(13320), "%d years %s", Days(360)},
    {std::chrono::nanoseconds::max(), "a long while %s", {}},
};

enum class Table { System, User };

// The order must match the order in which writeTaskRow pushes its cells, or values land under the
// wrong heading.
const std::initializer_list<const char*> kSystemColumns = {"STEP", "TYPE", "STARTED", "FINISHED", "DURATION"};
const std::initializer_list<const char*> kUserColumns = {"STEP",    "TYPE",     "FUNC",    "FILE",
                                                         "STARTED", "FINISHED", "DURATION"};

std::string colored(lib::term::Code c, std::string_view text) { return lib::term::sprint({c}, text); }

// getModelName: the model, else the task type in lower case.
std::string getModelName(const pb::TaskMetadata& md) {
  return md.model_name().empty() ? lib::toLower(md.task_type()) : md.model_name();
}

std::string typeCell(const pb::TaskMetadata& md) {
  const std::string& t = md.human_readable_task_type();
  // Sizes are in bytes. A longer name is cut so that it comes to exactly kTypeWidth with the three
  // dots; one of just kTypeWidth stays whole.
  return t.size() > kTypeWidth ? t.substr(0, kTypeWidth - 3) + "..." : t;
}

std::string funcCell(const pb::TaskMetadata& md) {
  return md.has_function_name() && !md.function_name().empty() ? md.function_name() : "N/A";
}

std::string getFileLineNum(const pb::TaskMetadata& md, const std::string& base) {
  if (md.file_name().empty() || !md.has_line_number() || md.line_number() == 0) return "N/A";
  return lib::fs::joinPath(base, md.file_name()) + ":" + std::to_string(md.line_number());
}

lib::term::Code determineTaskColor(const RunState& s, const std::string& name) {
  // The first match wins, so a task found in several places shows as fatal before nonfatal, and
  // nonfatal before skipped.
  if (name == s.FailedFatalTaskName) return lib::term::FgRed;
  if (s.FailedNonfatalTaskDescriptions.contains(name)) return lib::term::FgYellow;
  if (s.TasksSkipped.contains(name)) return lib::term::FgBlack;
  return lib::term::FgWhite;
}

void writeTaskTableHeaders(Outputter& out, AlignedStdout& w, std::initializer_list<const char*> columns) {
  std::string line;
  for (const char* c : columns) {
    if (!line.empty()) line += '\t';
    line += colored(lib::term::FgWhite, c);
  }
  out.Fprint(w, line + "\n");
}

void writeTaskRow(Outputter& out, AlignedStdout& w, const RunState& s, const pb::TaskStartEvent& start, Table table,
                  const std::string& base, TimePoint now) {
  const pb::TaskMetadata& md = start.task_metadata();
  const lib::term::Code color = determineTaskColor(s, start.task_name());
  const TaskTimes times = calculateTaskTimes(s, start.task_name(), now);
  std::vector<std::string> cells = {getModelName(md), typeCell(md)};
  if (table == Table::User) {
    cells.push_back(funcCell(md));
    cells.push_back(getFileLineNum(md, base));
  }
  cells.push_back(times.started);
  cells.push_back(times.finished);
  cells.push_back(times.duration);
  std::string line;
  for (const auto& cell : cells) {
    if (!line.empty()) line += '\t';
    // shown() is applied first, so it handles the peer's text alone and not the colour codes put
    // around it.
    line += colored(color, shown(cell));  // peer text: names, types, files
  }
  out.Fprint(w, line + "\n");
}

void printTaskSummaryTable(Outputter& out, Terminal& term, const RunState& s,
                           const std::vector<const pb::RunnerEvent*>& tasks, Table table, bool noTrunc, TimePoint now) {
  const char* heading = table == Table::System ? "=> SYSTEM TASK SUMMARY" : "=> USER TASK SUMMARY";
  out.Print("\n" + lib::term::sprint({lib::term::Bold}, heading) + "\n");
  AlignedStdout w(term, 2);
  writeTaskTableHeaders(out, w, table == Table::System ? kSystemColumns : kUserColumns);
  // Only the user table's file column uses this.
  const std::string base = noTrunc ? s.ProjectDir : ".";
  for (const pb::RunnerEvent* e : tasks) writeTaskRow(out, w, s, e->task_start(), table, base, now);
  w.flush();
}

}  // namespace

// The lists point into state.RunnerEvents, so they hold only while those events stay in place. The
// state is not const because the display name of an S3_SCAN is rewritten in it.
TaskLists categorizeTasks(RunState& state) {
  TaskLists lists;
  // The kept starts are already the first of each task, "PIP_INSTALL" aside.
  for (pb::RunnerEvent& e : state.RunnerEvents.taskStarts()) {
    pb::TaskMetadata* md = e.mutable_task_start()->mutable_task_metadata();
    // The level is tested first, so a system task stays out of the user list whatever its type. A
    // task that is neither system-level nor one of the two user types appears in no table.
    if (md->level() == pb::TaskMetadata::TASK_LEVEL_SYSTEM) {
      if (md->task_type() == "S3_SCAN") md->set_human_readable_task_type("Table Scan");
      lists.system.push_back(&e);
    } else if (md->task_type() == "USER_CODE_MODEL" || md->task_type() == "USER_CODE_EXPECTATION") {
      lists.user.push_back(&e);
    }
  }
  return lists;
}

std::string relativeTime(TimePoint t, TimePoint now) {
  std::chrono::nanoseconds d = std::chrono::duration_cast<std::chrono::nanoseconds>(now - t);
  const char* direction = "ago";
  if (d < std::chrono::nanoseconds::zero()) {
    d = -d;
    direction = "from now";
  }
  // Preset for the one distance that lies below no bound, nanoseconds::max() itself.
  const RelativeRow* row = &kRelativeRows[std::size(kRelativeRows) - 1];
  for (const RelativeRow& r : kRelativeRows) {
    if (d < r.bound) {
      row = &r;
      break;
    }
  }
  if (row == &kRelativeRows[0]) return row->phrase;  // "now" has no direction
  // These phrases take the direction alone, and their zero unit must not reach the division below.
  if (row->unit == std::chrono::nanoseconds::zero()) return lib::format(row->phrase, direction);
  // Integer division rounds down: 150 s counted in minutes is 2, giving "2 minutes ago".
  return lib::format(row->phrase, d / row->unit, direction);
}

TaskTimes calculateTaskTimes(const RunState& s, const std::string& name, TimePoint now) {
  // Comes before the lookups, so a skipped task shows no times even if some were recorded.
  if (s.TasksSkipped.contains(name)) return {"Skipped", "Skipped", "Skipped"};
  auto started = s.TasksStarted.find(name);
  auto stopped = s.TasksStopped.find(name);
  const bool hasStart = started != s.TasksStarted.end();
  const bool hasStop = stopped != s.TasksStopped.end();
  TaskTimes t{hasStart ? relativeTime(started->second, now) : "N/A",
              hasStop ? relativeTime(stopped->second, now) : "N/A", "N/A"};
  if (hasStart && hasStop) {
    std::string d = lib::format("%.2fs", std::chrono::duration<double>(stopped->second - started->second).count());
    // A stop earlier than the start gives a negative span; only its size is shown, so "-0.50s"
    // becomes "0.50s".
    if (d.starts_with("-")) d.erase(0, 1);
    t.duration = d;
  }
  return t;
}

void printRunSummary(Outputter& out, Terminal& term, RunState& state, bool noTrunc, TimePoint now) {
  const TaskLists lists = categorizeTasks(state);
  printTaskSummaryTable(out, term, state, lists.system, Table::System, noTrunc, now);
  printTaskSummaryTable(out, term, state, lists.user, Table::User, noTrunc, now);
}

lib::Error Dump(Outputter& out, Terminal& term, RunState& state, bool json, bool noTrunc, TimePoint now) {
  // The JSON path does not go through categorizeTasks, so it applies no S3_SCAN renaming of its
  // own.
  if (json) return writeRunStateJSON(term, state);
  printRunSummary(out, term, state, noTrunc, now);
  return {};
}

}  // namespace keldra::run
