/*
 * Serves the commander gRPC API on top of the JobHub. Each handler first builds a Call, which
 * checks the bearer key and later logs the outcome. Handlers that start work plan or check the
 * request while the caller waits, so that mistakes come back as a gRPC status, then submit a job
 * body to the hub and answer at once with the job id; the client follows the job through
 * SubscribeLogs or GetLogs. The remaining handlers read or cancel jobs through the hub and its
 * store. Impl is itself the registered service and owns the grpc::Server, so the server has to be
 * shut down before Impl goes away.
 */
#include "local/commander/commander_server.h"

#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <atomic>
#include <charconv>

#include "google/protobuf/util/time_util.h"
#include "kldr_proto/commander/service/v2/service.grpc.pb.h"
#include "lib/base/format.h"
#include "lib/log/log.h"
#include "lib/rpc/rpc.h"
#include "local/runner/query_run.h"
#include "local/runner/snapshot_run.h"
#include "local/runner/table_jobs.h"
#include "local/secrets/api_key.h"

namespace keldra::local {

namespace {

using google::protobuf::util::TimeUtil;
using grpc::Status;
using grpc::StatusCode;

// Turns a planning error into the status the client sees. Invalid leaves the switch and shares the
// final return, which also covers a value outside the enum.
Status planStatus(const PlanError& e) {
  switch (e.kind) {
    case PlanError::Kind::NotFound:
      return Status(StatusCode::NOT_FOUND, e.message);
    case PlanError::Kind::Precondition:
      return Status(StatusCode::FAILED_PRECONDITION, e.message);
    case PlanError::Kind::Internal:
      return Status(StatusCode::INTERNAL, e.message);
    case PlanError::Kind::Invalid:
      break;
  }
  return Status(StatusCode::INVALID_ARGUMENT, e.message);
}

// Keeps "not sent" apart from "sent but empty": has=false gives nullopt, while has=true with ""
// gives an optional holding an empty string. Planning receives that difference.
std::optional<std::string> opt(bool has, const std::string& v) {
  return has ? std::optional<std::string>(v) : std::nullopt;
}

// gethostname need not terminate a name it cuts short. The buffer starts zeroed and its last byte
// is never offered, so the result is terminated in any case. A failure or an empty name falls back
// to "localhost".
std::string hostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

}  // namespace

struct CommanderServer::Impl final : public pb::V2CommanderService::Service {
  // Keeps references to the hub and the deps, so both must outlive the server. gRPC runs handlers
  // on several threads at once; they only read the fields here.
  Impl(JobHub& h, RunnerDeps& d, CommanderOptions o) : hub(h), deps(d), opts(std::move(o)) {}

  // Checks the key and, with verbose logging, logs the call when it ends.
  class Call {
   public:
    // gRPC delivers metadata keys in lower case, hence the lookup name. The value is not
    // NUL-terminated, so it is passon with its length. `method` is kept as a bare pointer and must
    // outlive the call; handlers pass string literals.
    Call(Impl& impl, grpc::ServerContext* ctx, const char* method) : impl_(impl), method_(method) {
      auto it = ctx->client_metadata().find("authorization");
      ok_ = it != ctx->client_metadata().end() &&
            bearerMatches(std::string_view(it->second.data(), it->second.size()), impl.opts.apiKey);
    }
    // Logging in the destructor gives one line per call whichever way the handler returns. Neither
    // the key nor the request's contents are written.
    ~Call() {
      if (impl_.opts.verbose) {
        lib::log::info("gRPC call", {{"method", std::string(method_)}, {"code", lib::rpc::codeName(code_)}});
      }
    }
    bool ok() const { return ok_; }
    // Notes the code for the log line and hands the status back. A status that reaches the client
    // without passing through here would be logged as OK, the initial value of code_.
    Status done(Status s) {
      code_ = s.error_code();
      return s;
    }
    Status denied() {
      return done(Status(StatusCode::UNAUTHENTICATED,
                         "missing or wrong API key: send the key of this keldra-local install as a bearer token"));
    }

   private:
    Impl& impl_;
    const char* method_;
    bool ok_ = false;
    StatusCode code_ = StatusCode::OK;
  };

  // The part shared by the answers of all job-starting calls. Debug is set just for an explicit
  // TRUE; unspecified and FALSE both give false. The user is the hub's own and is not taken from
  // the request. Only code runs pass planner logs.
  pb::JobResponseCommon common(const std::string& jobId, const pb::JobRequestCommon& req,
                               const std::vector<pb::PlannerLog>& logs = {}) {
    pb::JobResponseCommon c;
    c.set_job_id(jobId);
    c.set_debug(req.debug() == pb::JOB_REQUEST_OPTIONAL_BOOL_TRUE);
    *c.mutable_args() = req.args();
    c.set_username(hub.user());
    for (const auto& l : logs) *c.add_logs() = l;
    return c;
  }

  // ---- account ----

  Status GetKeldraInfo(grpc::ServerContext* ctx, const pb::GetKeldraInfoRequest*,
                       pb::GetKeldraInfoResponse* resp) override {
    Call call(*this, ctx, "GetKeldraInfo");
    if (!call.ok()) return call.denied();
    // The service reports itself as the single runner.
    auto* r = resp->add_runners();
    r->set_hostname("keldra-local on " + hostName());
    resp->set_user(hub.user());
    // The client's version is echoed if it was sent as metadata; otherwise the field stays unset.
    auto v = ctx->client_metadata().find("x-keldra-pypi-version");
    if (v != ctx->client_metadata().end()) resp->set_client_version(std::string(v->second.data(), v->second.size()));
    resp->set_server_version("keldra-local " + opts.version);
    // There is one fixed organization. Its parameter key is given as a key id and the public half
    // only.
    auto* org = resp->mutable_organization_info();
    org->set_id("local");
    org->set_name("Local");
    org->set_slug("local");
    org->set_default_parameter_secret_key(deps.keys.keyId());
    org->set_default_parameter_secret_public_key(deps.keys.publicPem());
    // The hub knows one name for the user, which fills id, username and first name alike.
    auto* u = resp->mutable_user_info();
    u->set_id(hub.user());
    u->set_username(hub.user());
    u->set_first_name(hub.user());
    return call.done(Status::OK);
  }

  // ---- jobs ----

  static void fillInfo(const JobRecord& j, pb::JobInfo* out) {
    // Copies a stored job into the wire form. The record keeps status and kind as the numbers of
    // the protobuf enums, so the casts below need no mapping table.
    out->set_id(j.id);
    out->set_human_readable_status(j.statusText);
    out->set_kind(j.kind);
    out->set_user(j.user);
    *out->mutable_created_at() = TimeUtil::NanosecondsToTimestamp(j.createdNs);
    // Zero means the job has not started, or below not finished. The field is then left unset,
    // since a zero timestamp would read as 1970.
    if (j.startedNs != 0) *out->mutable_started_at() = TimeUtil::NanosecondsToTimestamp(j.startedNs);
    if (j.finishedNs != 0) *out->mutable_finished_at() = TimeUtil::NanosecondsToTimestamp(j.finishedNs);
    out->set_runner(j.runner);
    out->set_status(static_cast<pb::JobStateType>(j.status));
    out->set_kind_type(static_cast<pb::JobKind>(j.kindType));
  }

  Status GetJobs(grpc::ServerContext* ctx, const pb::GetJobsRequest* req, pb::GetJobsResponse* resp) override {
    Call call(*this, ctx, "GetJobs");
    if (!call.ok()) return call.denied();
    JobQuery q;
    q.ids.assign(req->job_ids().begin(), req->job_ids().end());
    q.users.assign(req->filter_users().begin(), req->filter_users().end());
    // Without all_users and without named users, only the hub's own user is listed. Named users
    // still narrow the list when all_users is set.
    if (!req->all_users() && q.users.empty()) q.users.push_back(hub.user());
    // The API has a repeated and a single form of this filter; both end up in one list. Statuses
    // are handled the same way.
    for (int k : req->filter_kinds()) q.kinds.push_back(k);
    if (req->filter_kind() != pb::JOB_KIND_UNSPECIFIED) q.kinds.push_back(req->filter_kind());
    for (int s : req->filter_statuses()) q.statuses.push_back(s);
    if (req->filter_status() != pb::JOB_STATE_TYPE_UNSPECIFIED) q.statuses.push_back(req->filter_status());
    if (req->has_filter_created_after())
      q.createdAfterNs = TimeUtil::TimestampToNanoseconds(req->filter_created_after());
    if (req->has_filter_created_before()) {
      q.createdBeforeNs = TimeUtil::TimestampToNanoseconds(req->filter_created_before());
    }
    // Zero or a negative value gives 50 and anything above 500 is cut: 0 becomes 50, 20 stays 20,
    // 1000 becomes 500.
    q.limit = req->max_records() <= 0 ? 50 : std::min(req->max_records(), 500);
    if (!req->pagination_token().empty()) {
      const std::string& t = req->pagination_token();
      // The token is the sequence number that ended the previous page, in decimal. The whole text
      // has to parse and be positive, so "12x", "-3" and "0" are refused instead of quietly
      // starting again from the first page.
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), q.beforeSeq);
      if (ec != std::errc() || p != t.data() + t.size() || q.beforeSeq <= 0) {
        return call.done(Status(StatusCode::INVALID_ARGUMENT, "invalid pagination token"));
      }
    }
    auto page = hub.store().list(q);
    if (!page) return call.done(Status(StatusCode::INTERNAL, page.error().text()));
    for (const auto& j : page->jobs) fillInfo(j, resp->add_jobs());
    // A lastSeq of 0 means there is no further page; the empty token tells the client to stop.
    if (page->lastSeq != 0) resp->set_pagination_token(std::to_string(page->lastSeq));
    return call.done(Status::OK);
  }

  // A job id from an id or a prefix of one.
  std::expected<std::string, Status> jobByPrefix(const std::string& prefix) {
    if (prefix.empty()) return std::unexpected(Status(StatusCode::INVALID_ARGUMENT, "job_id is required"));
    // A full id is tried first, so it resolves even if it is also the prefix of a longer one. If
    // this read fails, the prefix lookup below decides and reports its own error.
    auto exact = hub.store().get(prefix);
    if (exact && *exact) return prefix;
    // Two matches are enough to tell a unique prefix from an ambiguous one, so no more are
    // fetched.
    auto ids = hub.store().idsWithPrefix(prefix, 2);
    if (!ids) return std::unexpected(Status(StatusCode::INTERNAL, ids.error().text()));
    if (ids->empty()) return std::unexpected(Status(StatusCode::NOT_FOUND, lib::format("no job matches %q", prefix)));
    if (ids->size() > 1) {
      return std::unexpected(Status(StatusCode::INVALID_ARGUMENT, lib::format("several jobs match %q", prefix)));
    }
    return ids->front();
  }

  Status GetLogs(grpc::ServerContext* ctx, const pb::GetLogsRequest* req, pb::GetLogsResponse* resp) override {
    Call call(*this, ctx, "GetLogs");
    if (!call.ok()) return call.denied();
    auto id = jobByPrefix(req->job_id());
    if (!id) return call.done(id.error());
    // The client takes answers up to 12 MiB.
    auto events = hub.store().events(*id, req->start(), req->end(), size_t{10} << 20);
    if (!events) return call.done(Status(StatusCode::INTERNAL, events.error().text()));
    // The limit counts events within what the byte cap above let through, so an answer can hold
    // fewer than asked for. A limit of zero or less sets no count.
    int64_t n = 0;
    for (const auto& bytes : *events) {
      if (req->limit() > 0 && n >= req->limit()) break;
      resp->add_events()->ParseFromString(bytes);
      ++n;
    }
    return call.done(Status::OK);
  }

  Status CancelJob(grpc::ServerContext* ctx, const pb::CancelJobRequest* req, pb::CancelJobResponse* resp) override {
    Call call(*this, ctx, "CancelJob");
    if (!call.ok()) return call.denied();
    const std::string& id = req->job_id().id();
    // Cancelling goes by the id as given, without the prefix matching that GetLogs does, so a
    // short prefix cannot stop a job by accident.
    if (id.empty()) return call.done(Status(StatusCode::INVALID_ARGUMENT, "job_id is required"));
    auto r = hub.cancel(id);
    if (!r) return call.done(Status(StatusCode::INTERNAL, r.error().text()));
    // A job that has already finished is an OK call with a failure status in the body; only an
    // unknown id becomes a gRPC error. Success means the cancel was accepted, and the job may
    // still be winding down.
    switch (*r) {
      case JobHub::CancelResult::Cancelled:
        resp->set_status(pb::CancelJobResponse::CANCEL_STATUS_SUCCESS);
        resp->set_message("cancelling job " + id);
        break;
      case JobHub::CancelResult::AlreadyFinished:
        resp->set_status(pb::CancelJobResponse::CANCEL_STATUS_FAILURE);
        resp->set_message("job " + id + " has already finished");
        break;
      case JobHub::CancelResult::NotFound:
        return call.done(Status(StatusCode::NOT_FOUND, lib::format("job %q not found", id)));
    }
    return call.done(Status::OK);
  }

  Status SubscribeLogs(grpc::ServerContext* ctx, const pb::SubscribeLogsRequest* req,
                       grpc::ServerWriter<pb::SubscribeLogsResponse>* writer) override {
    Call call(*this, ctx, "SubscribeLogs");
    if (!call.ok()) return call.denied();
    const std::string id = req->job_id();
    // Blocks this handler's thread while the hub feeds it events. Write returns false once the
    // stream is broken, and that result goes back to the hub along with the cancellation check
    // below.
    lib::Error e = hub.follow(
        id,
        [&](const pb::RunnerEvent& ev) {
          pb::SubscribeLogsResponse r;
          r.set_job_id(id);
          *r.mutable_runner_event() = ev;
          return writer->Write(r);
        },
        // Not the service stopping: its jobs end first, and their
        // followers must still get that end (a follower that does not read
        // is cut by the server's shutdown deadline).
        [&] { return ctx->IsCancelled(); });
    // An empty error means the job's events were followed to the end. An unknown job is told apart
    // by its kind, and other errors are reported as CANCELLED.
    if (!e) return call.done(Status::OK);
    if (e.kind() == kJobNotFound) return call.done(Status(StatusCode::NOT_FOUND, e.text()));
    return call.done(Status(StatusCode::CANCELLED, e.text()));
  }

  // ---- job kinds ----

  Status submit(Call& call, JobSpec spec, JobBody body, std::string* jobId) {
    // Success returns a plain OK without call.done, because the handler still has its answer to
    // fill in. A refusal is recorded on the call here, so handlers return it unchanged.
    auto id = hub.submit(std::move(spec), std::move(body));
    if (!id) return call.done(Status(StatusCode::UNAVAILABLE, id.error().text()));
    *jobId = *id;
    return Status::OK;
  }

  Status startRun(Call& call, RunOptions run, const pb::JobRequestCommon& common, const std::string& kind,
                  pb::CodeSnapshotRunRequest effective, std::string* jobId, RunPlan* planOut) {
    // Shared by a first run and a re-run. Planning comes before submission, so a project that
    // cannot be planned creates no job.
    auto plan = planRun(run, deps.catalog);
    if (!plan) return call.done(planStatus(plan.error()));
    *planOut = *plan;
    // The request is stored without its zip, which goes into the JobSpec separately as the
    // snapshot; CodeSnapshotReRun reads the two back and joins them. The common part is replaced
    // as well, so a re-run records its own and not that of the original job.
    effective.clear_zip_file();
    *effective.mutable_job_request_common() = common;
    JobSpec spec{kind, pb::JOB_KIND_CODE_SNAPSHOT_RUN, effective.SerializeAsString(), run.zip};
    // The body may run after this handler has returned, so it owns the plan and reaches the deps
    // through a pointer to the long-lived object. The caller's copy in planOut has to be made
    // before the plan is moved into the lambda.
    RunnerDeps* d = &deps;
    return submit(
        call, std::move(spec), [plan = std::move(*plan), d](JobContext& job) { return runModels(plan, *d, job); },
        jobId);
  }

  Status CodeSnapshotRun(grpc::ServerContext* ctx, const pb::CodeSnapshotRunRequest* req,
                         pb::CodeSnapshotRunResponse* resp) override {
    Call call(*this, ctx, "CodeSnapshotRun");
    if (!call.ok()) return call.denied();
    RunOptions o;
    o.zip = req->zip_file();
    o.ref = opt(req->has_ref(), req->ref());
    o.ns = opt(req->has_namespace_(), req->namespace_());
    o.dryRun = req->dry_run();
    o.transaction = req->transaction();
    o.preview = req->preview();
    o.projectId = req->project_id();
    o.parameters.assign(req->parameters().begin(), req->parameters().end());
    std::string id;
    RunPlan plan;
    Status s = startRun(call, o, req->job_request_common(), "CodeSnapshotRun", *req, &id, &plan);
    // startRun has already noted the failure on the call, so the status goes out as it is.
    if (!s.ok()) return s;
    *resp->mutable_job_response_common() = common(id, req->job_request_common(), plan.logs);
    // Snapshots have no ids of their own: the job id names the snapshot too.
    resp->set_snapshot_id(id);
    resp->set_snapshot_uri("local://snapshots/" + id);
    // Branch, namespace and dry run come from the plan and show what the job will really use, even
    // where the request left them out. The other settings are echoed from the request.
    resp->set_ref(plan.branch);
    resp->set_namespace_(plan.ns);
    resp->set_dry_run(plan.dryRun);
    resp->set_transaction(req->transaction());
    resp->set_strict(req->strict());
    resp->set_cache(req->cache());
    resp->set_preview(req->preview());
    resp->set_project_id(req->project_id());
    resp->set_project_name(req->project_name());
    *resp->mutable_parameters() = req->parameters();
    resp->set_dag_ascii(plan.dagAscii);
    return call.done(Status::OK);
  }

  Status CodeSnapshotReRun(grpc::ServerContext* ctx, const pb::CodeSnapshotReRunRequest* req,
                           pb::CodeSnapshotReRunResponse* resp) override {
    Call call(*this, ctx, "CodeSnapshotReRun");
    if (!call.ok()) return call.denied();
    // Unlike CancelJob, this accepts a prefix, provided it matches exactly one job.
    auto id = jobByPrefix(req->re_run_job_id());
    if (!id) return call.done(id.error());
    auto rec = hub.store().get(*id);
    auto zip = hub.store().snapshot(*id);
    if (!rec || !*rec || !zip) return call.done(Status(StatusCode::INTERNAL, "cannot read the job"));
    // The reads worked but the job has no stored snapshot, so there is nothing to run again. That
    // is the caller's choice of job and not an internal error.
    if (!*zip) {
      return call.done(Status(StatusCode::FAILED_PRECONDITION, lib::format("job %q is not a run: it has no code "
                                                                           "snapshot to run again",
                                                                           *id)));
    }
    pb::CodeSnapshotRunRequest original;
    // This is the request startRun stored, with its zip already cleared.
    original.ParseFromString((*rec)->request);
    // Overrides are laid over the original settings. Ref and namespace count when present, dry run
    // when not UNSPECIFIED, and the rest when not empty. A job stored with dry_run true therefore
    // stays a dry run unless this request says otherwise, and an empty string cannot clear an
    // earlier value. Project id and parameters always come from the original.
    if (req->has_ref()) original.set_ref(req->ref());
    if (req->has_namespace_()) original.set_namespace_(req->namespace_());
    if (req->dry_run() != pb::JOB_REQUEST_OPTIONAL_BOOL_UNSPECIFIED) original.set_dry_run(req->dry_run());
    if (!req->transaction().empty()) original.set_transaction(req->transaction());
    if (!req->strict().empty()) original.set_strict(req->strict());
    if (!req->cache().empty()) original.set_cache(req->cache());
    if (!req->preview().empty()) original.set_preview(req->preview());
    RunOptions o;
    o.zip = std::move(**zip);
    o.ref = opt(original.has_ref(), original.ref());
    o.ns = opt(original.has_namespace_(), original.namespace_());
    o.dryRun = original.dry_run();
    o.transaction = original.transaction();
    o.preview = original.preview();
    o.projectId = original.project_id();
    o.parameters.assign(original.parameters().begin(), original.parameters().end());
    std::string newId;
    RunPlan plan;
    // The merged request is what gets stored under the new job, so re-running a re-run starts from
    // these settings and not from those of the first job.
    Status s = startRun(call, o, req->job_request_common(), "CodeSnapshotReRun", original, &newId, &plan);
    if (!s.ok()) return s;
    *resp->mutable_job_response_common() = common(newId, req->job_request_common(), plan.logs);
    // The full id of the job that was repeated, even if the client sent a prefix; the new job's id
    // is in the common part.
    resp->set_re_run_job_id(*id);
    resp->set_ref(plan.branch);
    resp->set_namespace_(plan.ns);
    resp->set_dry_run(plan.dryRun);
    resp->set_transaction(original.transaction());
    resp->set_strict(original.strict());
    resp->set_cache(original.cache());
    resp->set_preview(original.preview());
    return call.done(Status::OK);
  }

  Status QueryRun(grpc::ServerContext* ctx, const pb::QueryRunRequest* req, pb::QueryRunResponse* resp) override {
    Call call(*this, ctx, "QueryRun");
    if (!call.ok()) return call.denied();
    // The query is planned here so that a bad one fails the call itself. The job body takes a copy
    // of the plan, because the ref and namespace in the answer are read from it after submission.
    auto plan = planQuery(opt(req->has_ref(), req->ref()), opt(req->has_namespace_(), req->namespace_()),
                          req->sql_query(), deps.catalog);
    if (!plan) return call.done(planStatus(plan.error()));
    RunnerDeps* d = &deps;
    std::string id;
    Status s = submit(
        call, JobSpec{"QueryRun", pb::JOB_KIND_QUERY_RUN, req->SerializeAsString(), {}},
        [p = *plan, d](JobContext& job) { return runQuery(p, *d, job); }, &id);
    if (!s.ok()) return s;
    *resp->mutable_job_response_common() = common(id, req->job_request_common());
    resp->set_sql_query(req->sql_query());
    resp->set_ref(plan->ref);
    resp->set_namespace_(plan->ns);
    resp->set_cache(req->cache());
    return call.done(Status::OK);
  }

  Status TableCreatePlan(grpc::ServerContext* ctx, const pb::TableCreatePlanRequest* req,
                         pb::TableCreatePlanResponse* resp) override {
    Call call(*this, ctx, "TableCreatePlan");
    if (!call.ok()) return call.denied();
    // Checks the arguments against the catalog and settles branch and namespace; the answer below
    // reports those settled values. Producing the plan itself is left to the job.
    auto in =
        checkTablePlan(opt(req->has_branch_name(), req->branch_name()), opt(req->has_namespace_(), req->namespace_()),
                       req->table_name(), req->search_string(), req->table_replace(),
                       opt(req->has_table_partitioned_by(), req->table_partitioned_by()), deps.catalog);
    if (!in) return call.done(planStatus(in.error()));
    RunnerDeps* d = &deps;
    std::string id;
    Status s = submit(
        call, JobSpec{"TableCreatePlan", pb::JOB_KIND_TABLE_PLAN_CREATE, req->SerializeAsString(), {}},
        [p = *in, d](JobContext& job) { return runTableCreatePlan(p, *d, job); }, &id);
    if (!s.ok()) return s;
    *resp->mutable_job_response_common() = common(id, req->job_request_common());
    resp->set_branch_name(in->branch);
    resp->set_table_name(in->table);
    resp->set_namespace_(in->ns);
    resp->set_search_string(in->search);
    resp->set_table_replace(in->replace);
    // Set only if partitioning was asked for, so the client can tell none from an empty
    // expression.
    if (in->partitionedBy) resp->set_table_partitioned_by(*in->partitionedBy);
    return call.done(Status::OK);
  }

  Status TableCreatePlanApply(grpc::ServerContext* ctx, const pb::TableCreatePlanApplyRequest* req,
                              pb::TableCreatePlanApplyResponse* resp) override {
    Call call(*this, ctx, "TableCreatePlanApply");
    if (!call.ok()) return call.denied();
    // The plan arrives as YAML in the request, so it does not depend on the job that produced it
    // still being stored. Text that does not parse fails the call before a job exists.
    auto plan = parsePlan(req->plan_yaml());
    if (!plan) return call.done(planStatus(plan.error()));
    RunnerDeps* d = &deps;
    std::string id;
    Status s = submit(
        call, JobSpec{"TableCreatePlanApply", pb::JOB_KIND_TABLE_PLAN_CREATE_APPLY, req->SerializeAsString(), {}},
        [p = *plan, d](JobContext& job) { return runTableCreatePlanApply(p, *d, job); }, &id);
    if (!s.ok()) return s;
    *resp->mutable_job_response_common() = common(id, req->job_request_common());
    return call.done(Status::OK);
  }

  Status TableDataImport(grpc::ServerContext* ctx, const pb::TableDataImportRequest* req,
                         pb::TableDataImportResponse* resp) override {
    Call call(*this, ctx, "TableDataImport");
    if (!call.ok()) return call.denied();
    auto in =
        checkImport(opt(req->has_branch_name(), req->branch_name()), opt(req->has_namespace_(), req->namespace_()),
                    req->table_name(), req->search_string(), deps.catalog);
    if (!in) return call.done(planStatus(in.error()));
    // checkImport does not take these flags. They have to be set before the lambda below copies
    // `in`, or the job would run without them.
    in->importDuplicates = req->import_duplicate_files();
    in->bestEffort = req->best_effort();
    in->continueOnError = req->continue_on_error();
    RunnerDeps* d = &deps;
    std::string id;
    Status s = submit(
        call, JobSpec{"TableDataImport", pb::JOB_KIND_TABLE_DATA_IMPORT, req->SerializeAsString(), {}},
        [p = *in, d](JobContext& job) { return runTableDataImport(p, *d, job); }, &id);
    if (!s.ok()) return s;
    *resp->mutable_job_response_common() = common(id, req->job_request_common());
    resp->set_branch_name(in->branch);
    resp->set_table_name(in->table);
    resp->set_namespace_(in->ns);
    resp->set_search_string(in->search);
    resp->set_import_duplicate_files(in->importDuplicates);
    resp->set_best_effort(in->bestEffort);
    resp->set_continue_on_error(in->continueOnError);
    resp->set_preview(req->preview());
    return call.done(Status::OK);
  }

  Status ExternalTableCreate(grpc::ServerContext* ctx, const pb::ExternalTableCreateRequest* req,
                             pb::ExternalTableCreateResponse* resp) override {
    Call call(*this, ctx, "ExternalTableCreate");
    if (!call.ok()) return call.denied();
    std::vector<std::string> uris(req->input_files().uris().begin(), req->input_files().uris().end());
    auto in = checkExternal(opt(req->has_branch_name(), req->branch_name()),
                            opt(req->has_namespace_(), req->namespace_()), req->table_name(), uris, deps.catalog);
    if (!in) return call.done(planStatus(in.error()));
    // Set before the job body copies `in`, for the same reason as the flags in TableDataImport.
    in->overwrite = req->overwrite();
    RunnerDeps* d = &deps;
    std::string id;
    // The numeric kind is stored as UNSPECIFIED, so the kind string is what identifies these jobs
    // in a listing.
    Status s = submit(
        call, JobSpec{"ExternalTableCreate", pb::JOB_KIND_UNSPECIFIED, req->SerializeAsString(), {}},
        [p = *in, d](JobContext& job) { return runExternalTableCreate(p, *d, job); }, &id);
    if (!s.ok()) return s;
    *resp->mutable_job_response_common() = common(id, req->job_request_common());
    resp->set_branch_name(in->branch);
    resp->set_table_name(in->table);
    resp->set_namespace_(in->ns);
    return call.done(Status::OK);
  }

  // ---- runner-side calls, which a local service has no use for ----

  Status notHere(grpc::ServerContext* ctx, const char* method) {
    // The key is still checked first: a caller without it gets UNAUTHENTICATED and does not learn
    // whether the method is available.
    Call call(*this, ctx, method);
    if (!call.ok()) return call.denied();
    return call.done(Status(StatusCode::UNIMPLEMENTED, std::string(method) + " is not available in keldra-local"));
  }
  Status GetJobContext(grpc::ServerContext* ctx, const pb::GetJobContextRequest*, pb::GetJobContextResponse*) override {
    return notHere(ctx, "GetJobContext");
  }
  Status PushRunnerStatus(grpc::ServerContext* ctx, const pb::PushRunnerStatusRequest*,
                          pb::PushRunnerStatusResponse*) override {
    return notHere(ctx, "PushRunnerStatus");
  }
  Status GetSnapshotInfo(grpc::ServerContext* ctx, const pb::GetSnapshotInfoRequest*,
                         pb::GetSnapshotInfoResponse*) override {
    return notHere(ctx, "GetSnapshotInfo");
  }
  Status SubscribeRunner(grpc::ServerContext* ctx,
                         grpc::ServerReaderWriter<pb::SubscribeRunnerResponse, pb::SubscribeRunnerRequest>*) override {
    // Returning at once ends the stream without a message read or written.
    return notHere(ctx, "SubscribeRunner");
  }

  JobHub& hub;
  RunnerDeps& deps;
  CommanderOptions opts;
  std::unique_ptr<grpc::Server> server;
  // Filled in by gRPC when the server starts; 0 until then, and also when binding failed.
  int port = 0;
  // Set by the first stop() that finds a running server, which makes later calls, the destructor's
  // included, return at once.
  bool stopped = false;
};

CommanderServer::CommanderServer(JobHub& hub, RunnerDeps& deps, CommanderOptions options)
    : impl_(std::make_unique<Impl>(hub, deps, std::move(options))) {}

// The server holds a plain pointer to Impl as its service, so calls must be over before Impl is
// destroyed.
CommanderServer::~CommanderServer() { stop(); }

// Binds and starts serving; gRPC handles calls on threads of its own, so this returns straight
// away. The receive limit is raised to 256 MiB because gRPC's default of 4 MiB would refuse larger
// projects.
lib::Error CommanderServer::start() {
  grpc::ServerBuilder b;
  const std::string& host = impl_->opts.host;
  std::string bindHost = host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
  b.AddListeningPort(bindHost + ":" + std::to_string(impl_->opts.port), grpc::InsecureServerCredentials(),
                     &impl_->port);
  b.RegisterService(impl_.get());
  // Code snapshots arrive in one message.
  b.SetMaxReceiveMessageSize(256 << 20);
  impl_->server = b.BuildAndStart();
  // A failed bind can show as a null server or as a port still at 0, so both are tested.
  if (!impl_->server || impl_->port == 0) {
    return lib::Error("cannot listen for gRPC on " + host + ":" + std::to_string(impl_->opts.port) +
                      " (is another keldra-local running?)");
  }
  return {};
}

// The port actually bound, which differs from the configured one when that is 0.
int CommanderServer::port() const { return impl_->port; }

void CommanderServer::stop() {
  // Does nothing if the server never started or was stopped before.
  if (impl_->stopped || !impl_->server) return;
  impl_->stopped = true;
  // Calls still open after two seconds (a follower that stopped reading)
  // are cancelled.
  impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  // Returns once the shutdown is complete and no handler is running, after which the hub and the
  // deps are no longer used from here.
  impl_->server->Wait();
}

}  // namespace keldra::local
