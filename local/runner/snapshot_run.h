// Pipeline runs of a project snapshot: the zip's SQL models are planned in
// the order their references to each other give (a cycle is refused), then
// each runs as CREATE TABLE ... AS SELECT into the run's namespace on the
// target branch, with the run's parameters bound by name (secrets decrypted
// only for the statement). Python models are reported and skipped. In
// transaction mode every table appears in one commit, or none; a dry run
// checks the models and writes nothing.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kldr_proto/commander/service/v2/common.pb.h"
#include "local/runner/runner.h"

namespace keldra::local {

struct RunOptions {
  std::string zip;
  std::optional<std::string> ref;
  std::optional<std::string> ns;
  pb::JobRequestOptionalBool dryRun = pb::JOB_REQUEST_OPTIONAL_BOOL_UNSPECIFIED;
  std::string transaction;
  std::string preview;
  std::string projectId;
  std::vector<pb::Parameter> parameters;
};

struct Model {
  std::string name;
  std::string file;
  std::string sql;
  bool python = false;
  std::vector<std::string> deps;  // models it reads, by name
};

struct RunPlan {
  std::string branch;
  std::string ns;
  bool dryRun = false;
  bool transaction = false;
  std::string preview;        // "head", "tail" or "off"
  std::vector<Model> models;  // in the order they run
  std::vector<pb::PlannerLog> logs;
  std::string dagAscii;
  std::string projectId;
  std::vector<pb::Parameter> parameters;
};

std::expected<RunPlan, PlanError> planRun(const RunOptions& opts, CatalogStore& catalog);
JobOutcome runModels(const RunPlan& plan, RunnerDeps& deps, JobContext& job);

}  // namespace keldra::local
