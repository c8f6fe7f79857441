/*
 * Builds protobuf messages for a fake run, from single planner logs and task events up to whole
 * event sequences. A RunTask supplies the metadata, name and id that tie the events of one task
 * together, and steps, pipeline and flood string events into scripts. Times and ids are fixed or
 * derived from names, so equal arguments give equal messages. The builders share no state and do
 * not check that events come in a sensible order; that is up to the caller.
 */
#include "tests/fakes/run_events.h"

namespace fakes {

namespace v2 = kldr_proto::commander::service::v2;

// Function, line, file and model are set only when the task has them, so a task from systemTask
// carries none of these.
v2::TaskMetadata RunTask::metadata() const {
  v2::TaskMetadata md;
  md.set_level(level);
  md.set_human_readable_task_type(human);
  md.set_task_type(type);
  if (function) md.set_function_name(*function);
  if (line) md.set_line_number(*line);
  if (file) md.set_file_name(*file);
  if (model) md.set_model_name(*model);
  return md;
}

// Type, human name and level stay at the struct's defaults for a Python model. For "orders" the
// file is "models/orders.py".
RunTask RunTask::modelTask(const std::string& name) {
  RunTask t;
  t.name = name;
  t.model = name;
  t.file = "models/" + name + ".py";
  t.line = 1;
  t.function = name;
  return t;
}

RunTask RunTask::systemTask(const std::string& name, const std::string& type, const std::string& human) {
  RunTask t;
  t.name = name;
  t.type = type;
  t.human = human;
  t.level = v2::TaskMetadata::TASK_LEVEL_SYSTEM;
  return t;
}

namespace run_events {

v2::PlannerLog plannerLog(v2::PlannerLog::LogLevel level, const std::string& message) {
  v2::PlannerLog l;
  l.set_level(level);
  l.set_message(message);
  // Calling the mutable accessor is enough to mark the generic context as present, even with
  // nothing in it.
  l.mutable_generic();
  return l;
}

v2::PlannerLog plannerFileLog(v2::PlannerLog::LogLevel level, const std::string& message, const std::string& path,
                              std::optional<int64_t> line) {
  v2::PlannerLog l;
  l.set_level(level);
  l.set_message(message);
  l.mutable_file()->set_path(path);
  if (line) l.mutable_file()->set_line(*line);
  return l;
}

v2::CodeSnapshotRunResponse runResponse(const std::string& job_id, std::vector<v2::PlannerLog> logs,
                                        const std::string& dag, const std::string& preview) {
  v2::CodeSnapshotRunResponse r;
  r.mutable_job_response_common()->set_job_id(job_id);
  for (auto& l : logs) *r.mutable_job_response_common()->add_logs() = std::move(l);
  r.set_snapshot_uri("s3://snapshots/" + job_id + ".zip");
  r.set_dag_ascii(dag);
  r.set_preview(preview);
  return r;
}

// Differs from runResponse in setting neither a snapshot address nor a DAG.
v2::CodeSnapshotReRunResponse rerunResponse(const std::string& job_id, std::vector<v2::PlannerLog> logs,
                                            const std::string& preview) {
  v2::CodeSnapshotReRunResponse r;
  r.mutable_job_response_common()->set_job_id(job_id);
  for (auto& l : logs) *r.mutable_job_response_common()->add_logs() = std::move(l);
  r.set_preview(preview);
  return r;
}

v2::RunnerEvent task_start(const RunTask& t) {
  v2::RunnerEvent e;
  auto* s = e.mutable_task_start();
  *s->mutable_task_metadata() = t.metadata();
  // One second before the time in completion(), so each task appears to take exactly one second.
  s->mutable_timestamp()->set_seconds(1705312205);
  // completion() builds the same id from the name, which is what pairs the two events. Two tasks
  // in one script therefore need different names.
  s->set_task_id("id-" + t.name);
  s->set_task_name(t.name);
  return e;
}

namespace {

// Fills in what all task completions share and leaves the outcome unset, so each caller must
// choose one. The returned pointer refers into `e` and is valid only while `e` lives.
v2::TaskCompleteEvent* completion(v2::RunnerEvent& e, const RunTask& t) {
  auto* c = e.mutable_task_completion();
  *c->mutable_task_metadata() = t.metadata();
  c->mutable_timestamp()->set_seconds(1705312206);
  c->set_task_id("id-" + t.name);
  c->set_task_name(t.name);
  return c;
}

}  // namespace

v2::RunnerEvent taskSuccess(const RunTask& t, std::vector<v2::RuntimeTablePreview> previews) {
  v2::RunnerEvent e;
  auto* s = completion(e, t)->mutable_success();
  s->set_message("done");
  for (auto& p : previews) *s->add_runtime_table_preview() = std::move(p);
  return e;
}

v2::RunnerEvent taskFailure(const RunTask& t, const std::string& message, bool fatal) {
  v2::RunnerEvent e;
  auto* f = completion(e, t)->mutable_failure();
  f->set_component(v2::COMPONENT_RUNTIME);
  f->set_error_message(message);
  f->set_is_fatal(fatal);
  return e;
}

v2::RunnerEvent taskSkipped(const RunTask& t) {
  v2::RunnerEvent e;
  // An empty message still selects the skipped outcome.
  completion(e, t)->mutable_skipped();
  return e;
}

v2::RunnerEvent taskCancelled(const RunTask& t) {
  v2::RunnerEvent e;
  completion(e, t)->mutable_cancel()->set_reason("stopped");
  return e;
}

v2::RunnerEvent userLog(const RunTask& t, const std::string& msg, v2::RuntimeLogEvent::OutputStream stream) {
  v2::RunnerEvent e;
  auto* l = e.mutable_runtime_user_log();
  l->set_level(v2::RuntimeLogEvent::LOG_LEVEL_INFO);
  l->set_output_stream(stream);
  l->set_type(v2::RuntimeLogEvent::LOG_TYPE_USER);
  // Falls within the second of task_start, 0.123456789 s after it. All user logs carry this same
  // time, so only their place in the stream orders them.
  l->set_emit_timestamp_ns(1705312205123456789);
  l->set_msg(msg);
  *l->mutable_task_metadata() = t.metadata();
  return e;
}

// Travels in the same event field as userLog and is told apart by its type. It sets neither an
// output stream nor a timestamp.
v2::RunnerEvent systemLog(const RunTask& t, const std::string& msg, v2::RuntimeLogEvent::LogLevel level) {
  v2::RunnerEvent e;
  auto* l = e.mutable_runtime_user_log();
  l->set_level(level);
  l->set_type(v2::RuntimeLogEvent::LOG_TYPE_SYSTEM);
  l->set_msg(msg);
  *l->mutable_task_metadata() = t.metadata();
  return e;
}

v2::RunnerEvent heartbeat() {
  v2::RunnerEvent e;
  e.mutable_global_liveliness_heartbeat();
  return e;
}

// Values are stored column by column. Lengths are not compared, so the caller must give each
// column the same number of values to get whole rows.
v2::RuntimeTablePreview preview(const std::string& table, std::vector<PreviewColumn> columns) {
  v2::RuntimeTablePreview p;
  p.set_table_name(table);
  for (auto& c : columns) {
    auto* col = p.add_columns();
    col->set_column_name(c.name);
    col->set_column_type(c.type);
    for (auto& v : c.values) col->add_values(std::move(v));
  }
  return p;
}

v2::RunnerEvent jobSuccess() {
  v2::RunnerEvent e;
  e.mutable_job_completion()->mutable_success()->set_msg("ok");
  return e;
}

v2::RunnerEvent jobFailure(const std::string& message) {
  v2::RunnerEvent e;
  auto* f = e.mutable_job_completion()->mutable_failure();
  f->set_error_message(message);
  // The error code is fixed, so each failure built here counts as a user error whatever the
  // message says.
  f->set_error_code(v2::JobFailure::ERROR_CODE_RUNTIME_TASK_USER_ERROR);
  return e;
}

v2::RunnerEvent jobTimeout() {
  v2::RunnerEvent e;
  e.mutable_job_completion()->mutable_timeout()->set_msg("too long");
  return e;
}

v2::RunnerEvent jobCancellation() {
  v2::RunnerEvent e;
  e.mutable_job_completion()->mutable_cancellation()->set_reason("user");
  return e;
}

v2::RunnerEvent jobHeartbeatFailure() {
  v2::RunnerEvent e;
  // This outcome has no details, so touching the field is what selects it.
  e.mutable_job_completion()->mutable_heartbeat_failure();
  return e;
}

v2::RunnerEvent jobRejected(const std::string& reason) {
  v2::RunnerEvent e;
  e.mutable_job_completion()->mutable_rejected()->set_reason(reason);
  return e;
}

// Setting only the job id makes the completion present while its outcome stays unset, for testing
// how a reader copes with that.
v2::RunnerEvent jobNoOutcome() {
  v2::RunnerEvent e;
  e.mutable_job_completion()->set_job_id("j-1");
  return e;
}

std::vector<StreamStep> steps(const std::vector<v2::RunnerEvent>& events) {
  std::vector<StreamStep> out;
  out.reserve(events.size());
  for (const auto& e : events) out.push_back(StreamStep::event(e));
  return out;
}

// Yields 19 events, or 20 with `end`. The tasks run one after another, each finishing before the
// next starts.
std::vector<v2::RunnerEvent> pipeline(const std::optional<v2::RunnerEvent>& end) {
  const RunTask checkout = RunTask::systemTask("checkout", "DATA_LAKE_CHECKOUT", "Checkout");
  const RunTask scan = RunTask::systemTask("scan_orders", "S3_SCAN", "S3 Scan");
  const RunTask pip = RunTask::systemTask("pip", "PIP_INSTALL", "Install");
  const RunTask orders = RunTask::modelTask("orders");
  const RunTask totals = RunTask::modelTask("totals");
  // Starts as a model task so that it keeps a file, line and function, then takes the type of an
  // expectation.
  RunTask check = RunTask::modelTask("check_totals");
  check.type = "USER_CODE_EXPECTATION";
  check.human = "Expectation";
  const RunTask stale = RunTask::modelTask("stale");
  std::vector<v2::RunnerEvent> out = {
      task_start(pip),
      userLog(pip, "Collecting pandas", v2::RuntimeLogEvent::OUTPUT_STREAM_STDOUT),
      taskSuccess(pip),
      task_start(checkout),
      taskSuccess(checkout),
      task_start(scan),
      taskSuccess(scan),
      task_start(orders),
      userLog(orders, "reading orders", v2::RuntimeLogEvent::OUTPUT_STREAM_STDOUT),
      userLog(orders, "deprecated call", v2::RuntimeLogEvent::OUTPUT_STREAM_STDERR),
      systemLog(orders, "slow scan", v2::RuntimeLogEvent::LOG_LEVEL_WARNING),
      taskSuccess(orders, {preview("orders", {{"id", {"1", "22"}}, {"name", {"Alice", "Bob"}}})}),
      heartbeat(),
      task_start(totals),
      taskSuccess(totals),
      task_start(check),
      taskFailure(check, " 2 rows failed", false),
      task_start(stale),
      taskSkipped(stale),
  };
  // Without `end` the script simply stops, with no job completion in it.
  if (end) out.push_back(*end);
  return out;
}

// Splits the events evenly over the tasks, fills the remainder with heartbeats and closes with the
// job completion. For flood(10, 2), perTask is 9 / 2 = 4: each task gives a start, two log lines
// and a success, making 8, then one heartbeat and the completion bring it to 10.
std::vector<StreamStep> flood(size_t events, size_t tasks) {
  std::vector<StreamStep> out;
  out.reserve(events);
  // Avoids dividing by zero below.
  if (tasks == 0) tasks = 1;
  // One event is set aside for the job completion. The test on `events` keeps the unsigned
  // subtraction from wrapping at 0.
  const size_t perTask = events > 1 ? (events - 1) / tasks : 0;
  // The + 1 keeps a place for the job completion, so tasks that no longer fit are left out.
  for (size_t t = 0; t < tasks && out.size() + 1 < events; ++t) {
    const RunTask task = RunTask::modelTask("model_" + std::to_string(t));
    out.push_back(StreamStep::event(task_start(task)));
    // Counting starts at 2 because the start and the success use two of the task's share. The + 2
    // leaves room for that success and the job completion.
    for (size_t i = 2; i < perTask && out.size() + 2 < events; ++i) {
      out.push_back(
          StreamStep::event(userLog(task, "processed batch " + std::to_string(i) + " of model_" + std::to_string(t),
                                    v2::RuntimeLogEvent::OUTPUT_STREAM_STDOUT)));
    }
    out.push_back(StreamStep::event(taskSuccess(task)));
  }
  while (out.size() + 1 < events) out.push_back(StreamStep::event(heartbeat()));
  out.push_back(StreamStep::event(jobSuccess()));
  return out;
}

}  // namespace run_events
}  // namespace fakes
