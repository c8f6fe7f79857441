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
  static RunTask model_task(const std::string& name);
  // A system task of the given type (e.g. "S3_SCAN", "DATA_LAKE_CHECKOUT").
  static RunTask system_task(const std::string& name, const std::string& type, const std::string& human);
};

// A preview column: name, type and its values.
struct PreviewColumn {
  std::string name;
  std::vector<std::string> values;
  std::string type = "string";
};

namespace run_events {

namespace v2 = kldr_proto::commander::service::v2;

v2::PlannerLog planner_log(v2::PlannerLog::LogLevel level, const std::string& message);
// With a file context (`line` absent when 0 would not be sent).
v2::PlannerLog planner_file_log(v2::PlannerLog::LogLevel level, const std::string& message, const std::string& path,
                                std::optional<int64_t> line);

v2::CodeSnapshotRunResponse run_response(const std::string& job_id, std::vector<v2::PlannerLog> logs = {},
                                         const std::string& dag = "", const std::string& preview = "");
v2::CodeSnapshotReRunResponse rerun_response(const std::string& job_id, std::vector<v2::PlannerLog> logs = {},
                                             const std::string& preview = "");

v2::RunnerEvent task_start(const RunTask& t);
v2::RunnerEvent task_success(const RunTask& t, std::vector<v2::RuntimeTablePreview> previews = {});
v2::RunnerEvent task_failure(const RunTask& t, const std::string& message, bool fatal);
v2::RunnerEvent task_skipped(const RunTask& t);
v2::RunnerEvent task_cancelled(const RunTask& t);
v2::RunnerEvent user_log(const RunTask& t, const std::string& msg, v2::RuntimeLogEvent::OutputStream stream);
v2::RunnerEvent system_log(const RunTask& t, const std::string& msg, v2::RuntimeLogEvent::LogLevel level);
v2::RunnerEvent heartbeat();
v2::RuntimeTablePreview preview(const std::string& table, std::vector<PreviewColumn> columns);

v2::RunnerEvent job_success();
v2::RunnerEvent job_failure(const std::string& message);
v2::RunnerEvent job_timeout();
v2::RunnerEvent job_cancellation();
v2::RunnerEvent job_heartbeat_failure();
v2::RunnerEvent job_rejected(const std::string& reason);
v2::RunnerEvent job_no_outcome();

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
