// What a run collected, dumped at the end as JSON or as the summary tables.
// Everything the commander controls is bounded here: events are spilled to an
// unlinked file (JSON form only) rather than held in memory, and only a
// bounded number of tasks is kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli/frame/config.h"
#include "cli/frame/event_stream.h"
#include "cli/frame/terminal.h"
#include "kldr_proto/commander/service/v2/runner_events.pb.h"
#include "lib/base/error.h"
#include "lib/cliparse/cliparse.h"

namespace keldra::run {

using TimePoint = std::chrono::system_clock::time_point;

// Tasks a run keeps track of; a run announcing more gets no summary rows,
// times or failure marks for the rest (their events are still recorded).
inline constexpr size_t kMaxTasks = 10000;
// Bytes of task names and kept task-start events, over all tasks (each name
// is held a few times over: the maps, the kept starts).
inline constexpr size_t kMaxTaskBytes = size_t{8} << 20;

// The events of a run in arrival order. With the JSON form wanted, each is
// encoded at once and appended to a spill file; the summary needs only the
// first start event of each task, which is kept in memory.
class RunnerEventLog {
 public:
  explicit RunnerEventLog(bool keepJSON);
  ~RunnerEventLog();
  RunnerEventLog(RunnerEventLog&& other) noexcept;
  RunnerEventLog& operator=(RunnerEventLog&&) = delete;
  RunnerEventLog(const RunnerEventLog&) = delete;
  RunnerEventLog& operator=(const RunnerEventLog&) = delete;

  // Records the event; a task start is kept when it is the first of its
  // task (start events of type "PIP_INSTALL" aside) and `keepStart` allows.
  void append(const kldr_proto::commander::service::v2::RunnerEvent& event, bool keepStart);
  size_t size() const { return count_; }

  // The kept task starts, in order; the summary may relabel them.
  std::vector<kldr_proto::commander::service::v2::RunnerEvent>& taskStarts() { return starts_; }
  const std::vector<kldr_proto::commander::service::v2::RunnerEvent>& taskStarts() const { return starts_; }
  // Bytes the kept starts take.
  size_t keptBytes() const { return keptBytes_; }

  // Writes the events as the elements of a JSON array (no brackets),
  // comma-separated, through `sink`. Fails with the first error met while
  // recording or reading back.
  lib::Error writeJSONElements(const std::function<void(std::string_view)>& sink) const;
  // The first error met while recording, if any.
  const lib::Error& error() const { return err_; }

 private:
  void spill(std::string_view text);
  void flushPending();

  bool keepJSON_;
  size_t count_ = 0;
  int fd_ = -1;           // the spill file, unlinked; -1 until needed or when none could be made
  std::string pending_;   // encoded events not yet written to the spill file
  std::string inMemory_;  // where encoded events go when no spill file can be had
  lib::Error err_;
  std::vector<kldr_proto::commander::service::v2::RunnerEvent> starts_;
  std::set<std::string> startNames_;
  size_t keptBytes_ = 0;
};

// The run state: the common state plus what the run collected.
struct RunState : CommonCmdState {
  RunnerEventLog RunnerEvents;
  std::string JobStatus;
  std::map<std::string, TimePoint> TasksStarted;
  std::map<std::string, TimePoint> TasksStopped;
  std::map<std::string, std::string> TasksSkipped;
  std::string JobID;
  std::string RunID;
  std::string SnapshotURI;
  std::string FailedFatalTaskName;
  std::map<std::string, bool> FailedNonfatalTaskDescriptions;

  explicit RunState(bool keepJSON) : RunnerEvents(keepJSON) {}

  // Whether the task may be recorded: admitted before, or within the
  // bounds (kMaxTasks, kMaxTaskBytes). Refusals set `overflowed`.
  bool admitTask(const std::string& name);
  bool overflowed = false;

 private:
  std::set<std::string> admitted_;
  size_t taskBytes_ = 0;
};

// The state of a command: empty maps and list, start time `now`, the
// profile's project directory. `keepJSON` when the JSON document will be
// written.
RunState NewRunState(const lib::cli::Command& cmd, const ConfigProfile& profile, TimePoint now, bool keepJSON);

// An instant as Go's JSON encoder writes it: RFC 3339 in local time with up
// to nine fraction digits (trailing zeros dropped), "Z" for a zero offset.
std::string rfc3339Nano(TimePoint t);

// Writes the run state as one compact JSON document and a newline on
// standard output; on an error nothing is written.
lib::Error writeRunStateJSON(Terminal& term, const RunState& state);

}  // namespace keldra::run
