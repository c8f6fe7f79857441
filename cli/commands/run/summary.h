// The closing summary of a streamed run: a table of the system tasks and one
// of the user tasks (models and expectations), a row per task with its step,
// type, source, start, finish and duration, coloured by outcome. Pure
// rendering of the run state; it prints only through the outputter.
#pragma once

#include <string>
#include <vector>

#include "cli/commands/run/run_state.h"
#include "cli/frame/output.h"
#include "cli/frame/terminal.h"

namespace keldra::run {

// Longest TYPE cell; longer types keep their first 61 bytes and "...".
inline constexpr size_t kTypeWidth = 64;

// The two task lists, each the first start event of its tasks in order.
struct TaskLists {
  std::vector<const kldr_proto::commander::service::v2::RunnerEvent*> system;
  std::vector<const kldr_proto::commander::service::v2::RunnerEvent*> user;
};

// Splits the kept task starts into the system and the user list (tasks of
// other kinds are not shown); a system "S3_SCAN" task is relabelled "Table
// Scan" in the recorded event.
TaskLists categorizeTasks(RunState& state);

struct TaskTimes {
  std::string started, finished, duration;
};
// STARTED, FINISHED and DURATION of a task from the state's maps: "Skipped"
// three times for a skipped task, relative phrases and "%.2fs" when both
// instants are known, "N/A" for what is missing.
TaskTimes calculateTaskTimes(const RunState& state, const std::string& name, TimePoint now);

// The time between `t` and `now` in words: "now", "5 minutes ago", "1 week
// from now", ..., "a long while ago" (months count 30 days, years 360).
std::string relativeTime(TimePoint t, TimePoint now);

// The terminal form of Dump: both tables on standard output, system first.
// `noTrunc` joins FILE to the project directory instead of ".".
void printRunSummary(Outputter& out, Terminal& term, RunState& state, bool noTrunc, TimePoint now);

// The outputter's Dump of the run state: the JSON document in the JSON form
// (`json`), the summary tables otherwise.
lib::Error Dump(Outputter& out, Terminal& term, RunState& state, bool json, bool noTrunc, TimePoint now);

}  // namespace keldra::run
