// The runner events the local jobs emit, built in one place: tasks starting
// and ending, system and user log lines, table previews. Pure builders.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kldr_proto/commander/service/v2/runner_events.pb.h"

namespace keldra::local {

namespace pb = kldr_proto::commander::service::v2;

// One task as its events describe it.
struct Task {
  std::string id;
  std::string name;
  std::string type;   // "USER_CODE_MODEL", "DATA_LAKE_CHECKOUT", ...
  std::string human;  // "SQL Model", ...
  pb::TaskMetadata::TaskLevel level = pb::TaskMetadata::TASK_LEVEL_DAG;
  std::optional<std::string> model;
  std::optional<std::string> file;
  std::optional<int32_t> line;

  pb::TaskMetadata metadata() const;
  static Task forModel(const std::string& name, const std::string& file);
  static Task forSystem(const std::string& name, const std::string& type, const std::string& human);
};

pb::RunnerEvent taskStart(const Task& t);
pb::RunnerEvent taskSuccess(const Task& t, const std::string& message,
                            std::vector<pb::RuntimeTablePreview> previews = {});
pb::RunnerEvent taskFailure(const Task& t, const std::string& message, bool fatal);
pb::RunnerEvent taskSkipped(const Task& t);
pb::RunnerEvent taskCancelled(const Task& t, const std::string& reason);
pb::RunnerEvent systemLog(const std::optional<Task>& t, pb::RuntimeLogEvent::LogLevel level, const std::string& msg,
                          const std::string& jobId);

}  // namespace keldra::local
