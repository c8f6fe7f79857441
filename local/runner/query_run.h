// Query jobs: the SQL runs read-only against the tables of a ref
// ("namespace.table" names resolve there; bare names in the query's
// namespace first), the result becomes Arrow batches, and a Flight server
// of its own offers them under a per-job token until the client's
// "shutdown" action.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "local/runner/runner.h"

namespace keldra::local {

struct QueryPlan {
  std::string ref;
  std::string ns;
  std::string sql;
};

std::expected<QueryPlan, PlanError> planQuery(const std::optional<std::string>& ref,
                                              const std::optional<std::string>& ns, const std::string& sql,
                                              CatalogStore& catalog);
JobOutcome runQuery(const QueryPlan& plan, RunnerDeps& deps, JobContext& job);

}  // namespace keldra::local
