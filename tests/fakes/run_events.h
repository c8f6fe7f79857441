// Builders of what the commander sends during a run (planner logs, responses,
// every runner event, whole event scripts) for scripting the fake commander.
// Tests and benchmarks only; nothing here talks to anything.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "kldr_proto/commander/service/v2/code_snapshot_re_run.pb.h"
#include "kldr_proto/commander/service/v2/code_snapshot_run.pb.h"
#include "kldr_proto/commander/service/v2/common.pb.h"
#include "kldr_proto/commander/service/v2/runner_events.pb.h"
#include "tests/fakes/fake_commander.h"

namespace fakes {

// One task of a run as its events describe it.
struct RunTask {
  std::string name;
  std::string type = "USER_CODE_MODEL";  // task_type
  std::string human = "Python Model";    // human_readable_task_type
  kldr_proto::commander::service::v2::TaskMetadata::TaskLevel level =
      kldr_proto::commander::service::v2::TaskMetadata::TASK_LEVEL_DAG;
  std::optional<std::string> model;
  std::optional<std::string> file;
  std::optional<int32_t> line;
  std::optional<std::string> function;

  kldr_proto::commander::service::v2::TaskMetadata metadata() const;
  // A user model task "<name>" in "models/<name>.py" at line 1, function "<name>".
  static RunTask modelTask(const std::string& name);
  // A system task of the given type (e.g. "S3_SCAN", "DATA_LAKE_CHECKOUT").
  static RunTask systemTask(const std::string& name, const std::string& type, const std::string& human);
};

// A preview column: name, type and its values.
struct PreviewColumn {
  std::string name;
  std::vector<std::string> values;
  std::string type = "string";
};

namespace run_events {

namespace v2 = kldr_proto::commander::service::v2;

v2::PlannerLog plannerLog(v2::PlannerLog::LogLevel level, const std::string& message);
// With a file context (`line` absent when 0 would not be sent).
v2::PlannerLog plannerFileLog(v2::PlannerLog::LogLevel level, const std::string& message, const std::string& path,
                              std::optional<int64_t> line);

v2::CodeSnapshotRunResponse runResponse(const std::string& job_id, std::vector<v2::PlannerLog> logs = {},
                                        const std::string& dag = "", const std::string& preview = "");
v2::CodeSnapshotReRunResponse rerunResponse(const std::string& job_id, std::vector<v2::PlannerLog> logs = {},
                                            const std::string& preview = "");

v2::RunnerEvent task_start(const RunTask& t);
v2::RunnerEvent taskSuccess(const RunTask& t, std::vector<v2::RuntimeTablePreview> previews = {});
v2::RunnerEvent taskFailure(const RunTask& t, const std::string& message, bool fatal);
v2::RunnerEvent taskSkipped(const RunTask& t);
v2::RunnerEvent taskCancelled(const RunTask& t);
v2::RunnerEvent userLog(const RunTask& t, const std::string& msg, v2::RuntimeLogEvent::OutputStream stream);
v2::RunnerEvent systemLog(const RunTask& t, const std::string& msg, v2::RuntimeLogEvent::LogLevel level);
v2::RunnerEvent heartbeat();
v2::RuntimeTablePreview preview(const std::string& table, std::vector<PreviewColumn> columns);

v2::RunnerEvent jobSuccess();
v2::RunnerEvent jobFailure(const std::string& message);
v2::RunnerEvent jobTimeout();
v2::RunnerEvent jobCancellation();
v2::RunnerEvent jobHeartbeatFailure();
v2::RunnerEvent jobRejected(const std::string& reason);
v2::RunnerEvent jobNoOutcome();

// Stream steps sending each event in turn.
std::vector<StreamStep> steps(const std::vector<v2::RunnerEvent>& events);

// A realistic pipeline: a checkout and a table scan (system), two models
// with log lines on both streams and a preview, an expectation that fails
// without being fatal, a skipped model, a heartbeat, then `end` (the job
// completion, if any).
std::vector<v2::RunnerEvent> pipeline(const std::optional<v2::RunnerEvent>& end);

// `events` events over `tasks` tasks (starts, log lines, successes), ending
// with a successful job completion: for throughput and memory benchmarks.
std::vector<StreamStep> flood(size_t events, size_t tasks);

}  // namespace run_events
}  // namespace fakes
