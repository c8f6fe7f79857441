/*
 * Builds the events that report a job's progress: a task's start, its one outcome, and system log
 * lines. A Task carries the identity that its start and completion events share, so the same Task
 * must be passed to both for their ids to match. Each builder returns a complete message stamped
 * with the current time and sends nothing itself.
 */
#include "local/runner/events.h"

#include <google/protobuf/util/time_util.h>

#include "local/store/ids.h"

namespace keldra::local {

namespace {

google::protobuf::Timestamp now() { return google::protobuf::util::TimeUtil::NanosecondsToTimestamp(nowNs()); }

}  // namespace

pb::TaskMetadata Task::metadata() const {
  pb::TaskMetadata m;
  m.set_level(level);
  m.set_human_readable_task_type(human);
  m.set_task_type(type);
  // Unset optionals leave their fields untouched in the message.
  if (model) m.set_model_name(*model);
  if (file) m.set_file_name(*file);
  if (line) m.set_line_number(*line);
  return m;
}

// Every call draws a new id, so calling this twice for one model makes two distinct tasks. Only
// the readable label depends on the file suffix; the type is the same for Python and SQL.
Task Task::forModel(const std::string& name, const std::string& file) {
  Task t;
  t.id = newUuid();
  t.name = name;
  t.type = "USER_CODE_MODEL";
  t.human = file.ends_with(".py") ? "Python Model" : "SQL Model";
  t.model = name;
  t.file = file;
  t.line = 1;
  return t;
}

Task Task::forSystem(const std::string& name, const std::string& type, const std::string& human) {
  Task t;
  t.id = newUuid();
  t.name = name;
  t.type = type;
  t.human = human;
  t.level = pb::TaskMetadata::TASK_LEVEL_SYSTEM;
  return t;
}

pb::RunnerEvent taskStart(const Task& t) {
  pb::RunnerEvent ev;
  auto* s = ev.mutable_task_start();
  *s->mutable_task_metadata() = t.metadata();
  *s->mutable_timestamp() = now();
  s->set_task_id(t.id);
  s->set_task_name(t.name);
  return ev;
}

namespace {

// Fills what all outcomes share and leaves the outcome for the caller to choose. The returned
// pointer belongs to ev and is valid only while ev lives.
pb::TaskCompleteEvent* completion(pb::RunnerEvent& ev, const Task& t) {
  auto* c = ev.mutable_task_completion();
  *c->mutable_task_metadata() = t.metadata();
  *c->mutable_timestamp() = now();
  c->set_task_id(t.id);
  c->set_task_name(t.name);
  return c;
}

}  // namespace

pb::RunnerEvent taskSuccess(const Task& t, const std::string& message, std::vector<pb::RuntimeTablePreview> previews) {
  pb::RunnerEvent ev;
  auto* s = completion(ev, t)->mutable_success();
  s->set_message(message);
  // The previews were taken by value, so they can be moved into the message instead of copied
  // again.
  for (auto& p : previews) *s->add_runtime_table_preview() = std::move(p);
  return ev;
}

pb::RunnerEvent taskFailure(const Task& t, const std::string& message, bool fatal) {
  pb::RunnerEvent ev;
  auto* f = completion(ev, t)->mutable_failure();
  f->set_component(pb::COMPONENT_RUNTIME);
  f->set_error_message(message);
  f->set_is_fatal(fatal);
  return ev;
}

pb::RunnerEvent taskSkipped(const Task& t) {
  pb::RunnerEvent ev;
  // The call matters for its side effect: it marks the outcome as skipped, though there is nothing
  // to fill in.
  completion(ev, t)->mutable_skipped();
  return ev;
}

pb::RunnerEvent taskCancelled(const Task& t, const std::string& reason) {
  pb::RunnerEvent ev;
  completion(ev, t)->mutable_cancel()->set_reason(reason);
  return ev;
}

pb::RunnerEvent systemLog(const std::optional<Task>& t, pb::RuntimeLogEvent::LogLevel level, const std::string& msg,
                          const std::string& jobId) {
  pb::RunnerEvent ev;
  auto* l = ev.mutable_runtime_user_log();
  l->set_level(level);
  l->set_output_stream(pb::RuntimeLogEvent::OUTPUT_STREAM_STDERR);
  l->set_type(pb::RuntimeLogEvent::LOG_TYPE_SYSTEM);
  l->set_emit_timestamp_ns(nowNs());
  l->set_msg(msg);
  // A log line without a task carries no task metadata and is tied to its job by the id alone.
  if (t) *l->mutable_task_metadata() = t->metadata();
  l->set_job_id(jobId);
  return ev;
}

}  // namespace keldra::local
