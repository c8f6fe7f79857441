/*
 * Lists, shows and stops jobs and prints their logs, by way of the commander service. Each command
 * passes a body to runJobCommand, which sets the time limit, opens the span, connects, and hands
 * over a JobClient that lives until the body returns. Bodies check their arguments, fill in a
 * request, make the call and then print through the profile's outputter or, for a single job and
 * for logs, as a JSON document. Errors are returned, not printed, with service failures cut down
 * to their status message.
 */
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cli/commander.h"
#include "cli/commands.h"
#include "cli/config.h"
#include "cli/jobtime.h"
#include "cli/output.h"
#include "cli/reqctx.h"
#include "cli/strutil.h"
#include "cli/telemetry.h"
#include "cli/version.h"
#include "lib/base/gofmt.h"
#include "lib/json/json.h"
#include "lib/log/log.h"
#include "lib/pbjson/pbjson.h"

namespace keldra {

namespace {

// Every job command ends within this, whatever --client-timeout allows.
constexpr auto kJobCommandTimeout = std::chrono::seconds(60);
// `job stop` looks for the abort this many times, this far apart.
constexpr int kStopPolls = 10;
// Ten polls, each followed by this wait, come to 5 seconds of waiting, which leaves room for the
// calls inside the 60-second limit.
constexpr auto kStopPollInterval = std::chrono::milliseconds(500);
constexpr int kDefaultLimit = 10;
// The refusal text in cmdJobList spells out this number, so the two must change together.
constexpr int kMaxLimit = 500;

struct KindName {
  std::string_view name;
  pb::JobKind kind;
};
// Names must be lower case, because parseJobKind lowers the input before comparing. The error text
// there repeats this list by hand, so a new kind has to be added in both places.
constexpr KindName kKinds[] = {
    {"run", pb::JOB_KIND_CODE_SNAPSHOT_RUN},
    {"query", pb::JOB_KIND_QUERY_RUN},
    {"import-plan-create", pb::JOB_KIND_IMPORT_PLAN_CREATE},
    {"import-plan-apply", pb::JOB_KIND_IMPORT_PLAN_APPLY},
    {"table-plan-create", pb::JOB_KIND_TABLE_PLAN_CREATE},
    {"table-plan-apply", pb::JOB_KIND_TABLE_PLAN_CREATE_APPLY},
    {"table-import", pb::JOB_KIND_TABLE_DATA_IMPORT},
};

struct StatusName {
  std::string_view name;
  pb::JobStateType status;
};
// Same rules as kKinds: lower-case names, repeated by hand in parseJobStatus's error text.
constexpr StatusName kStatuses[] = {
    {"not-started", pb::JOB_STATE_TYPE_NOT_STARTED},
    {"running", pb::JOB_STATE_TYPE_RUNNING},
    {"complete", pb::JOB_STATE_TYPE_COMPLETE},
    {"abort", pb::JOB_STATE_TYPE_ABORT},
    {"fail", pb::JOB_STATE_TYPE_FAIL},
};

// "Run" is lowered to "run" and matches the first entry. Text that isn't in the table, the empty
// string included, gives an error quoting the value as the user typed it.
lib::Result<pb::JobKind> parseJobKind(const std::string& value) {
  const std::string lower = to_lower(value);
  for (const auto& k : kKinds) {
    if (k.name == lower) return k.kind;
  }
  return lib::fail(
      lib::errorf("invalid job kind: %q (valid: run, query, import-plan-create, import-plan-apply, table-plan-create, "
                  "table-plan-apply, table-import)",
                  value));
}

lib::Result<pb::JobStateType> parseJobStatus(const std::string& value) {
  const std::string lower = to_lower(value);
  for (const auto& s : kStatuses) {
    if (s.name == lower) return s.status;
  }
  return lib::fail(lib::errorf("invalid job status: %q (valid: not-started, running, complete, abort, fail)", value));
}

// What the user is shown of a failed call: the gRPC status message, or the
// whole text of an error that did not come from the service.
std::string status_message(const lib::Error& e) {
  if (lib::Error s = e.find("GRPCStatus")) return s.detail();
  return e.text();
}

// The client side of one job command: request context, profile, commander
// connection and outputter.
struct JobClient {
  lib::Context ctx;
  ConfigProfile profile;
  std::unique_ptr<CommanderConn> conn;
  std::unique_ptr<Outputter> out;
};

// The first step that fails ends the setup with its error. The profile has to be read before the
// rest, because both the connection and the outputter are made from it.
lib::Result<JobClient> setupClient(const lib::Context& ctx, const Command& cmd) {
  JobClient c;
  c.ctx = SetupContext(ctx, version_text(), cmd);
  auto profile = getProjectConfig(cmd);
  if (!profile) return lib::fail(profile.error());
  c.profile = std::move(*profile);
  auto conn = dialCommander(ctx, c.profile);
  if (!conn) return lib::fail(conn.error());
  c.conn = std::move(*conn);
  c.out = make_outputter(c.profile.Output);
  return c;
}

// The frame every job command runs in: the 60-second limit, the command span
// and its trace id in the debug log, the client; the connection is closed and
// the contexts cancelled when the command returns.
Error runJobCommand(const Context& ctx, Command& cmd, const char* name, const std::function<Error(JobClient&)>& body) {
  const lib::Context limited = ctx.with_timeout(kJobCommandTimeout);
  // Scope objects are destroyed in reverse order: the request context is cancelled first, then the
  // client and its connection go, then the span ends, and this limit is cancelled last. Moving a
  // declaration changes that order.
  CancelOnExit cancel_limited(limited);
  CommandSpan span(limited, name);
  lib::log::debug(name, {{"traceID", span.trace_id()}});
  // Built on the span's context, so the request context inherits both the 60-second limit and the
  // span as parent.
  auto client = setupClient(span.ctx(), cmd);
  if (!client) return client.error();
  CancelOnExit cancel_request(client->ctx);
  return body(*client);
}

// JSON documents are written when the command line asks for JSON, and also
// when the profile stores JSON as its output form: the JSON outputter is
// silent, so the text form would print nothing at all.
bool wants_json_document(const Command& cmd, const JobClient& c) {
  return cmd.str("output") == "json" || c.profile.Output == "json";
}

// The document is encoded in full before any of it is written, so an encoding failure leaves no
// partial JSON on standard output.
lib::Error write_json_document(const lib::json::Json& doc, const char* what) {
  auto text = lib::json::encode_indent(doc, "  ");
  if (!text) return lib::errorf("marshalling %s failed: %w", what, text.error());
  stdout_write(*text + "\n");
  return {};
}

// The dash keeps the FINISHED column filled for jobs that are still going.
std::string finished_text(const pb::JobInfo& job, bool utc) {
  return job.has_finished_at() ? formatTime(job.finished_at(), utc) : "-";
}

}  // namespace

// Options are all parsed before GetJobs is called, so a mistyped kind, status or time is reported
// without a jobs request being sent.
Error cmdJobList(const Context& ctx, Command& cmd) {
  return runJobCommand(ctx, cmd, "cmdJobList", [&](JobClient& c) -> Error {
    int64_t limit = cmd.int64("limit");
    // Zero and negative limits fall back to 10, while 501 and above are refused instead of being
    // cut to 500.
    if (limit < 1) limit = kDefaultLimit;
    if (limit > kMaxLimit) return Error("limit cannot exceed 500");

    pb::GetJobsRequest req;
    for (const auto& v : cmd.list("kind")) {
      auto kind = parseJobKind(v);
      if (!kind) return kind.error();
      req.add_filter_kinds(*kind);
    }
    const auto users = cmd.list("user");
    // Naming a user switches on the search across all users by itself, so --user works without
    // --all-users.
    req.set_all_users(cmd.flag("all-users") || !users.empty());
    for (const auto& v : cmd.list("status")) {
      auto status = parseJobStatus(v);
      if (!status) return status.error();
      req.add_filter_statuses(*status);
    }
    const bool utc = cmd.flag("utc");
    auto after = parseTimestamp(cmd.str("created-after"), utc);
    if (!after) return after.error();
    auto before = parseTimestamp(cmd.str("created-before"), utc);
    if (!before) return before.error();

    for (const auto& id : cmd.list("id")) req.add_job_ids(id);
    for (const auto& u : users) req.add_filter_users(u);
    // Two layers are unwrapped: the outer result was checked for a parse error above, and the
    // inner value is empty when no time was given. The filter then stays unset.
    if (*after) *req.mutable_filter_created_after() = **after;
    if (*before) *req.mutable_filter_created_before() = **before;
    // The limit is between 1 and 500 by now, so the narrowing to 32 bits loses nothing.
    req.set_max_records(static_cast<int32_t>(limit));

    auto resp = c.conn->GetJobs(c.ctx, req);
    if (!resp) return lib::errorf("getting jobs failed: %v", status_message(resp.error()));

    AlignedStdout w(2);
    c.out->Fprintf(w, "ID\tKIND\tUSER\tSTATUS\tCREATED\tFINISHED\n");
    for (const auto& job : resp->jobs()) {
      c.out->Fprintf(w, "%s\t%s\t%s\t%s\t%s\t%s\n", job.id(), job.kind(), job.user(), job.human_readable_status(),
                     formatTime(job.created_at(), utc), finished_text(job, utc));
    }
    // Comes after the last row, since the width of an aligned column depends on every cell in it.
    w.flush();
    return {};
  });
}

Error cmdJobGet(const Context& ctx, Command& cmd) {
  return runJobCommand(ctx, cmd, "cmdJobGet", [&](JobClient& c) -> Error {
    const std::string id = cmd.arg("JOB_ID");
    // An empty id would ask the commander for nothing in particular.
    if (id.empty()) return Error("job ID is required");
    pb::GetJobsRequest req;
    req.add_job_ids(id);
    // An id is looked up among all users' jobs, so a colleague's job can be shown too.
    req.set_all_users(true);
    auto resp = c.conn->GetJobs(c.ctx, req);
    if (!resp) return lib::errorf("getting job failed: %v", status_message(resp.error()));
    if (resp->jobs().empty()) return lib::errorf("no job found for ID: %s", id);
    // Refers into `resp`, which must stay alive while the job is printed.
    const pb::JobInfo& job = resp->jobs(0);

    if (wants_json_document(cmd, c)) return write_json_document(lib::pbjson::encode_go_json(job), "job");

    StdoutWriter w;
    c.out->Fprintf(w, "Job ID:\t\t%s\n", job.id());
    c.out->Fprintf(w, "Status:\t\t%s\n", job.human_readable_status());
    c.out->Fprintf(w, "Kind:\t\t%s\n", job.kind());
    c.out->Fprintf(w, "User:\t\t%s\n", job.user());
    c.out->Fprintf(w, "Runner:\t\t%s\n", job.runner());
    c.out->Fprintf(w, "Created:\t%s\n", formatTime(job.created_at(), false));
    // An unfinished job has no such line here, where the list prints a dash.
    if (job.has_finished_at()) c.out->Fprintf(w, "Finished:\t%s\n", formatTime(job.finished_at(), false));
    return {};
  });
}

Error cmdJobLogs(const Context& ctx, Command& cmd) {
  return runJobCommand(ctx, cmd, "cmdJobLogs", [&](JobClient& c) -> Error {
    const std::string prefix = cmd.arg("JOB_ID");
    if (prefix.empty()) return Error("job ID prefix is required");

    pb::GetLogsRequest req;
    req.set_job_id(prefix);
    // The commander resolves the prefix itself, so its status codes are turned into advice:
    // INVALID_ARGUMENT is reported as an ambiguous prefix and NOT_FOUND as no logs. Other failures
    // keep the service's own message.
    auto resp = c.conn->GetLogs(c.ctx, req);
    if (!resp) {
      const lib::Error& e = resp.error();
      if (lib::Error s = e.find("GRPCStatus")) {
        if (s.code() == static_cast<int>(grpc::StatusCode::INVALID_ARGUMENT)) {
          return lib::errorf("multiple jobs match prefix %q, be more specific", prefix);
        }
        if (s.code() == static_cast<int>(grpc::StatusCode::NOT_FOUND)) {
          return lib::errorf("no logs found for job prefix: %s", prefix);
        }
      }
      return lib::errorf("getting logs failed: %s", status_message(e));
    }

    const bool all = cmd.flag("all");
    const bool system = cmd.flag("system");
    if (all && system) return Error("cannot specify both --all and --system");

    // User logs are the default and --system swaps them for system logs; with --all this value
    // isn't consulted.
    const auto wanted = system ? pb::RuntimeLogEvent::LOG_TYPE_SYSTEM : pb::RuntimeLogEvent::LOG_TYPE_USER;
    StdoutWriter w;
    // Holds the events that pass the same filter as the text lines, for the JSON form. If none
    // pass, the document is an empty array.
    lib::json::Json collected = lib::json::Json::array();
    for (const auto& event : resp->events()) {
      if (all) {
        c.out->Fprintln(w, lib::pbjson::text_form(event));
      } else {
        // Events that aren't runtime log lines are dropped here; only --all shows them, in their
        // text form.
        if (!event.has_runtime_user_log() || event.runtime_user_log().type() != wanted) continue;
        c.out->Fprintln(w, event.runtime_user_log().msg());
      }
      collected.push_back(lib::pbjson::encode_go_json(event));
    }

    if (wants_json_document(cmd, c)) return write_json_document(collected, "logs");
    return {};
  });
}

Error cmdJobStop(const Context& ctx, Command& cmd) {
  return runJobCommand(ctx, cmd, "cmdJobStop", [&](JobClient& c) -> Error {
    const std::string id = cmd.arg("JOB_ID");
    if (id.empty()) return Error("job ID is required");

    pb::CancelJobRequest cancel;
    cancel.mutable_job_id()->set_id(id);
    auto cancelled = c.conn->CancelJob(c.ctx, cancel);
    // A successful call only means the request was taken. The command reports success once a poll
    // shows the job in the abort state.
    if (!cancelled) return lib::errorf("cancelling job failed: %v", status_message(cancelled.error()));

    pb::GetJobsRequest poll;
    poll.add_job_ids(id);
    for (int attempt = 0; attempt < kStopPolls; ++attempt) {
      auto resp = c.conn->GetJobs(c.ctx, poll);
      if (!resp) return lib::errorf("polling for cancel failed: %v", status_message(resp.error()));
      if (resp->jobs().empty()) return lib::errorf("no job found for %s", id);
      if (resp->jobs(0).status() == pb::JOB_STATE_TYPE_ABORT) {
        StdoutWriter w;
        c.out->Fprintf(w, "Job %s stopped\n", id);
        return {};
      }
      // A true result means the context ended during the wait, through --client-timeout or the
      // 60-second limit, so polling stops at once.
      if (c.ctx.sleep_for(kStopPollInterval)) return lib::errorf("timed out waiting for job %s to cancel", id);
    }
    // Reached after ten polls without an abort. The cancel request has already been sent, so the
    // job may still stop later.
    return lib::errorf("max attempts (%d) reached while waiting for job %s to abort", kStopPolls, id);
  });
}

}  // namespace keldra
