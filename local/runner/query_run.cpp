/*
 * Checks a query request, runs it and announces where its rows can be fetched. planQuery settles
 * the ref and text, and runQuery binds the tables against that ref's tree, prepares the statement
 * and hands the result to a Flight server. When the column types are known up front the rows
 * stream after the job has ended; otherwise they are collected first. Progress and the server's
 * endpoint and token leave as runner events.
 */
#include "local/runner/query_run.h"

#include <algorithm>
#include <memory>
#include <set>
#include <utility>

#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "local/runner/events.h"
#include "local/runner/resolve.h"

namespace keldra::local {

// A missing or blank ref means "main". The ref is looked up here so that an unknown one is
// reported as NotFound before a job runs; the plan keeps just its name, and runQuery reads the
// tree again.
std::expected<QueryPlan, PlanError> planQuery(const std::optional<std::string>& ref,
                                              const std::optional<std::string>& ns, const std::string& sql,
                                              CatalogStore& catalog) {
  if (lib::trim(sql).empty()) return std::unexpected(PlanError{PlanError::Kind::Invalid, "empty query text"});
  QueryPlan plan;
  plan.ref = ref && !lib::trim(*ref).empty() ? lib::trim(*ref) : "main";
  auto r = catalog.getRef(plan.ref);
  if (!r) return std::unexpected(PlanError{PlanError::Kind::NotFound, r.error().message});
  plan.ns = ns.value_or("");
  plan.sql = sql;
  return plan;
}

JobOutcome runQuery(const QueryPlan& plan, RunnerDeps& deps, JobContext& job) {
  Task task = Task::forSystem("query", "QUERY", "SQL Query");
  job.emit(taskStart(task));
  // Keeps the failure event and the returned outcome on the same message.
  auto fail = [&](const std::string& why) {
    job.emit(taskFailure(task, why, true));
    return JobOutcome::failure(why);
  };
  auto tree = deps.catalog.tree(plan.ref);
  if (!tree) return fail(tree.error().message);
  auto conn = deps.data.connect(job.ctx(), true);
  if (!conn) return fail(conn.error().text());
  ResolveScope scope;
  // The scope only points into the tree, which must stay alive while tables are bound.
  scope.tree = &tree->second;
  scope.ns = plan.ns;
  scope.refName = tree->first.name;
  std::set<std::string> views;
  auto sql = bindTables(**conn, deps.catalog, plan.sql, scope, views);
  if (!sql) return fail(sql.error().text());
  (*conn)->setAccess(SqlAccess::ReadOnly);
  auto stmt = (*conn)->prepareUserSelect(*sql, nullptr);
  if (!stmt) return fail(stmt.error().text());
  // -1 stands for a count not yet known and is kept on the streaming path.
  int64_t rows = -1;
  lib::Result<FlightEndpoint> served = lib::fail(lib::Error("no result"));
  std::shared_ptr<const lib::arrow::Schema> schema;
  if ((*conn)->storedTypesHold()) schema = declaredSchema(*stmt, *sql);
  if (schema != nullptr) {
    // The column types are known before the first row: the rows are read
    // on after this job ends, batch by batch, while the client takes them.
    lib::Context producing = lib::Context::background().withCancel();
    (*conn)->setContext(producing);
    auto stream = std::make_shared<ResultStream>(schema);
    // std::function needs a copyable callable and the connection is a unique_ptr, hence the shared
    // pair. Its second member is destroyed first, so the statement goes before its connection.
    auto owned = std::make_shared<std::pair<std::unique_ptr<JobConnection>, Stmt>>(std::move(*conn), std::move(*stmt));
    served = deps.flights.serve(stream, producing, [owned](const lib::Context& ctx, ResultStream& out) {
      lib::Error e = streamArrow(owned->second, ctx, out);
      owned->second = Stmt();
      return e;
    });
  } else {
    auto result = collectArrow(*stmt, job.ctx());
    if (!result) {
      // A cancelled job also makes the collecting fail, so the context is asked first to tell the
      // two apart.
      if (job.ctx().done()) return JobOutcome::cancelled("cancelled");
      return fail(result.error().text());
    }
    *stmt = Stmt();
    // The count is read before the result is moved into the server.
    rows = result->rows;
    served = deps.flights.serve(std::move(*result));
  }
  if (!served) return fail(served.error().text());
  pb::RunnerEvent ev;
  auto* f = ev.mutable_flight_server_start();
  f->set_endpoint(served->endpoint);
  f->set_job_id(job.jobId());
  f->set_task_id(task.id);
  // The field has 32 bits: 3000000000 rows are reported as 2147483647, and -1 passes through.
  f->set_num_rows(static_cast<int32_t>(std::clamp<int64_t>(rows, -1, INT32_MAX)));
  f->set_use_tls(false);
  f->set_connection_method(pb::FlightServerStartEvent::SERVER_ACCESS_METHOD_PUBLIC_INTERNET);
  f->set_magic_token(served->token);
  job.emit(ev);
  // Success here means that the server is up. An error while reading later rows reaches the client
  // through the stream, not through this job's outcome.
  if (rows < 0) {
    job.emit(taskSuccess(task, "rows streaming"));
    return JobOutcome::success("rows streaming");
  }
  job.emit(taskSuccess(task, lib::format("%d rows", rows)));
  return JobOutcome::success(lib::format("%d rows ready", rows));
}

}  // namespace keldra::local
