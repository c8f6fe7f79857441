/*
 * Lists jobs, shows one job, prints a job's logs and stops a job, all through the commander
 * service. Each command hands its work as a callback to one shared runner, which opens the frame
 * and the connection first. The callback checks its arguments, fills a request, makes the call and
 * writes the result, turning a failed call into a short message. Filter names typed by the user go
 * through two constant tables, and no state is kept from one command to the next.
 */
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cli/commands/commands.h"
#include "cli/commands/jobtime.h"
#include "cli/frame/commander.h"
#include "cli/frame/config.h"
#include "cli/frame/frame.h"
#include "cli/frame/output.h"
#include "cli/frame/reqctx.h"
#include "cli/frame/telemetry.h"
#include "cli/frame/version.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "lib/log/log.h"
#include "lib/pbjson/pbjson.h"

namespace keldra {

using lib::Context;
using lib::Error;
using lib::cli::Command;

namespace pb = kldr_proto::commander::service::v2;

namespace {

// Every job command ends within this, whatever --client-timeout allows.
constexpr auto kJobCommandTimeout = std::chrono::seconds(60);
// `job stop` looks for the abort this many times, this far apart.
constexpr int kStopPolls = 10;
// Ten polls with a pause after each give about 5 seconds of waiting (10 x 500 ms) plus the time of
// the calls, well inside the 60-second limit.
constexpr auto kStopPollInterval = std::chrono::milliseconds(500);
// Stands in for a limit below 1. The flag definition at the end repeats it as the text "10", so
// the two have to change together.
constexpr int kDefaultLimit = 10;
// The number is also written out in the error message of cmdJobList and in the flag's help text.
constexpr int kMaxLimit = 500;

struct KindName {
  std::string_view name;
  pb::JobKind kind;
};
// Names have to be lower case here, because parseJobKind lowers the input before comparing and a
// capital letter would never match. The error text and the flag's help repeat the list, so a new
// row belongs in those places too.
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
// The same rules hold as for the kinds: lower-case names, repeated in the error of parseJobStatus
// and in the help of the status flag.
constexpr StatusName kStatuses[] = {
    {"not-started", pb::JOB_STATE_TYPE_NOT_STARTED},
    {"running", pb::JOB_STATE_TYPE_RUNNING},
    {"complete", pb::JOB_STATE_TYPE_COMPLETE},
    {"abort", pb::JOB_STATE_TYPE_ABORT},
    {"fail", pb::JOB_STATE_TYPE_FAIL},
};

// Case does not matter: "Query" is lowered to "query" and finds its row. The error quotes the
// value as typed, not the lowered copy.
lib::Result<pb::JobKind> parseJobKind(const std::string& value) {
  const std::string lower = lib::toLower(value);
  for (const auto& k : kKinds) {
    if (k.name == lower) return k.kind;
  }
  return lib::fail(
      lib::errorf("invalid job kind: %q (valid: run, query, import-plan-create, import-plan-apply, table-plan-create, "
                  "table-plan-apply, table-import)",
                  value));
}

lib::Result<pb::JobStateType> parseJobStatus(const std::string& value) {
  const std::string lower = lib::toLower(value);
  for (const auto& s : kStatuses) {
    if (s.name == lower) return s.status;
  }
  return lib::fail(lib::errorf("invalid job status: %q (valid: not-started, running, complete, abort, fail)", value));
}

// What the user is shown of a failed call: the gRPC status message, or the
// whole text of an error that did not come from the service.
std::string statusMessage(const lib::Error& e) {
  // The find result tests false when the error carries no gRPC status, and the full text is used
  // instead.
  if (lib::Error s = e.find("GRPCStatus")) return s.detail();
  return e.text();
}

// The frame every job command runs in: the 60-second limit, the command span
// and its trace id in the debug log, the commander connection; the
// connection is closed and the contexts cancelled when the command returns.
Error runJobCommand(const Seams& s, const Context& ctx, Command& cmd, const char* name,
                    const std::function<Error(Frame&, CommanderConn&)>& body) {
  Frame f(s, ctx, cmd, {.span = name, .limit = kJobCommandTimeout});
  // Logged ahead of open(), so the trace id is handed to the debug log even when the command then
  // fails to open or connect.
  lib::log::debug(name, {{"traceID", f.traceId()}});
  if (Error e = f.open()) return e;
  auto conn = f.commander();
  if (!conn) return conn.error();
  // The body borrows the frame and the connection, both of which end with this function, so it
  // must not keep references to either.
  return body(f, **conn);
}

// The dash keeps the last column of the list filled for a job that has not finished.
std::string finishedText(const pb::JobInfo& job, bool utc, std::chrono::system_clock::time_point now) {
  return job.has_finished_at() ? formatTime(job.finished_at(), utc, now) : "-";
}

}  // namespace

// All filters are parsed before the request goes out, so one bad kind, status or date fails the
// command without a GetJobs call.
Error cmdJobList(const Seams& s, const Context& ctx, Command& cmd) {
  return runJobCommand(s, ctx, cmd, "cmdJobList", [&](Frame& f, CommanderConn& conn) -> Error {
    int64_t limit = cmd.int64("limit");
    // Zero and negative limits become 10, 500 passes and 501 is refused. This range check is also
    // what makes the later narrowing to int32_t lossless.
    if (limit < 1) limit = kDefaultLimit;
    if (limit > kMaxLimit) return Error("limit cannot exceed 500");

    pb::GetJobsRequest req;
    for (const auto& v : cmd.list("kind")) {
      auto kind = parseJobKind(v);
      if (!kind) return kind.error();
      req.add_filter_kinds(*kind);
    }
    const auto users = cmd.list("user");
    // Naming a user turns on all_users as well, so --user need not be combined with --all-users.
    req.set_all_users(cmd.flag("all-users") || !users.empty());
    for (const auto& v : cmd.list("status")) {
      auto status = parseJobStatus(v);
      if (!status) return status.error();
      req.add_filter_statuses(*status);
    }
    // One flag governs both reading and showing times. For reading it matters only when the text
    // names no zone: "2024-01-15T10:30:00Z" means the same instant either way.
    const bool utc = cmd.flag("utc");
    auto after = parseTimestamp(cmd.str("created-after"), utc);
    if (!after) return after.error();
    auto before = parseTimestamp(cmd.str("created-before"), utc);
    if (!before) return before.error();

    for (const auto& id : cmd.list("id")) req.add_job_ids(id);
    for (const auto& u : users) req.add_filter_users(u);
    // The outer level is the parse result, already checked, and the inner one is empty when the
    // flag was not given. Testing the inner level keeps an absent date from being sent as a
    // filter.
    if (*after) *req.mutable_filter_created_after() = **after;
    if (*before) *req.mutable_filter_created_before() = **before;
    req.set_max_records(static_cast<int32_t>(limit));

    auto resp = conn.GetJobs(f.ctx(), req);
    if (!resp) return lib::errorf("getting jobs failed: %v", statusMessage(resp.error()));

    AlignedStdout w(s.terminal, 2);
    // The heading is written even when no job matched, so an empty result is a table without rows.
    f.out().Fprintf(w, "ID\tKIND\tUSER\tSTATUS\tCREATED\tFINISHED\n");
    for (const auto& job : resp->jobs()) {
      // Times less than a day from the frame's clock come out as phrases, so a job created 90
      // seconds ago reads "1 minute ago"; one created 30 hours ago gets a full date and time.
      f.out().Fprintf(w, "%s\t%s\t%s\t%s\t%s\t%s\n", job.id(), job.kind(), job.user(), job.human_readable_status(),
                      formatTime(job.created_at(), utc, f.clock().now()), finishedText(job, utc, f.clock().now()));
    }
    w.flush();
    return {};
  });
}

Error cmdJobGet(const Seams& s, const Context& ctx, Command& cmd) {
  return runJobCommand(s, ctx, cmd, "cmdJobGet", [&](Frame& f, CommanderConn& conn) -> Error {
    const std::string id = cmd.arg("JOB_ID");
    // An empty id would ask the commander for nothing in particular.
    if (id.empty()) return Error("job ID is required");
    pb::GetJobsRequest req;
    req.add_job_ids(id);
    // The single job is fetched with the list call, narrowed to one id; all_users is set so that
    // the lookup is not tied to the caller's own jobs.
    req.set_all_users(true);
    auto resp = conn.GetJobs(f.ctx(), req);
    if (!resp) return lib::errorf("getting job failed: %v", statusMessage(resp.error()));
    // An unknown id can come back as a successful but empty reply, and jobs(0) may be read only
    // when there is an element.
    if (resp->jobs().empty()) return lib::errorf("no job found for ID: %s", id);
    const pb::JobInfo& job = resp->jobs(0);

    if (f.jsonOutput()) return f.printJSON(JSONLayout::Indented, lib::pbjson::encodeGoJSON(job), "job");

    StdoutWriter w(s.terminal);
    f.out().Fprintf(w, "Job ID:\t\t%s\n", job.id());
    f.out().Fprintf(w, "Status:\t\t%s\n", job.human_readable_status());
    f.out().Fprintf(w, "Kind:\t\t%s\n", job.kind());
    f.out().Fprintf(w, "User:\t\t%s\n", job.user());
    f.out().Fprintf(w, "Runner:\t\t%s\n", job.runner());
    // This command has no --utc flag, so a time a day or more away is shown in the local zone.
    f.out().Fprintf(w, "Created:\t%s\n", formatTime(job.created_at(), false, f.clock().now()));
    // An unfinished job gets no line at all here, where the list shows a dash.
    if (job.has_finished_at())
      f.out().Fprintf(w, "Finished:\t%s\n", formatTime(job.finished_at(), false, f.clock().now()));
    return {};
  });
}

Error cmdJobLogs(const Seams& s, const Context& ctx, Command& cmd) {
  return runJobCommand(s, ctx, cmd, "cmdJobLogs", [&](Frame& f, CommanderConn& conn) -> Error {
    const std::string prefix = cmd.arg("JOB_ID");
    if (prefix.empty()) return Error("job ID prefix is required");

    pb::GetLogsRequest req;
    // The argument is sent unchanged as the job id and may be just the start of one; the service's
    // status code then tells an ambiguous prefix from an unknown one.
    req.set_job_id(prefix);
    auto resp = conn.GetLogs(f.ctx(), req);
    if (!resp) {
      const lib::Error& e = resp.error();
      // Only these two codes get a wording of their own. Any other status, and an error without
      // one, falls through to the general message below.
      if (lib::Error status = e.find("GRPCStatus")) {
        if (status.code() == static_cast<int>(grpc::StatusCode::INVALID_ARGUMENT)) {
          return lib::errorf("multiple jobs match prefix %q, be more specific", prefix);
        }
        if (status.code() == static_cast<int>(grpc::StatusCode::NOT_FOUND)) {
          return lib::errorf("no logs found for job prefix: %s", prefix);
        }
      }
      return lib::errorf("getting logs failed: %s", statusMessage(e));
    }

    const bool all = cmd.flag("all");
    const bool system = cmd.flag("system");
    if (all && system) return Error("cannot specify both --all and --system");

    // Without --all exactly one type is shown: --system selects system lines in place of user
    // lines, not in addition to them. The value is not consulted when --all is set.
    const auto wanted = system ? pb::RuntimeLogEvent::LOG_TYPE_SYSTEM : pb::RuntimeLogEvent::LOG_TYPE_USER;
    StdoutWriter w(s.terminal);
    lib::json::Json collected = lib::json::Json::array();
    for (const auto& event : resp->events()) {
      if (all) {
        f.out().Fprintln(w, lib::pbjson::textForm(event));
      } else {
        // The presence test has to come first, since reading an unset message field yields a
        // default message whose type says nothing about the event.
        if (!event.has_runtime_user_log() || event.runtime_user_log().type() != wanted) continue;
        // Users' own log lines keep their colours and lose every other control sequence.
        f.out().Fprintln(w, Styled{lib::term::keepColours(event.runtime_user_log().msg())});
      }
      // Reached only by events that passed the filter, so the JSON array holds the same events, in
      // the same order, as the printed lines.
      collected.push_back(lib::pbjson::encodeGoJSON(event));
    }

    if (f.jsonOutput()) return f.printJSON(JSONLayout::Indented, collected, "logs");
    return {};
  });
}

Error cmdJobStop(const Seams& s, const Context& ctx, Command& cmd) {
  return runJobCommand(s, ctx, cmd, "cmdJobStop", [&](Frame& f, CommanderConn& conn) -> Error {
    const std::string id = cmd.arg("JOB_ID");
    if (id.empty()) return Error("job ID is required");

    pb::CancelJobRequest cancel;
    cancel.mutable_job_id()->set_id(id);
    // An accepted cancel request does not end the command: success is reported only once a later
    // poll sees the job in the abort state.
    auto cancelled = conn.CancelJob(f.ctx(), cancel);
    if (!cancelled) return lib::errorf("cancelling job failed: %v", statusMessage(cancelled.error()));

    pb::GetJobsRequest poll;
    poll.add_job_ids(id);
    for (int attempt = 0; attempt < kStopPolls; ++attempt) {
      auto resp = conn.GetJobs(f.ctx(), poll);
      if (!resp) return lib::errorf("polling for cancel failed: %v", statusMessage(resp.error()));
      if (resp->jobs().empty()) return lib::errorf("no job found for %s", id);
      if (resp->jobs(0).status() == pb::JOB_STATE_TYPE_ABORT) {
        StdoutWriter w(s.terminal);
        f.out().Fprintf(w, "Job %s stopped\n", id);
        return {};
      }
      // The pause runs on the frame's context, which carries the 60-second limit, so a wait that
      // is cut short ends the command at once instead of polling again.
      if (f.ctx().sleep_for(kStopPollInterval)) return lib::errorf("timed out waiting for job %s to cancel", id);
    }
    return lib::errorf("max attempts (%d) reached while waiting for job %s to abort", kStopPolls, id);
  });
}

// ---------------------------------------------------------------- definition

CommandPtr jobCommand(const Seams& s) {
  // The handlers look up flags and arguments by these strings, so renaming "created-after" or
  // "JOB_ID" here means renaming it in the matching command too.
  return group(
      "job", "Manage jobs",
      {
          command("ls", {"list"}, "List all available jobs", {},
                  {
                      switchFlag("all-users", {}, "Show jobs from all users, not just your own"),
                      listFlag("id", {"i"}, "Filter by job ID (can be specified multiple times)"),
                      listFlag("user", {"u"}, "Filter by username (can be specified multiple times)"),
                      listFlag("kind", {"k"},
                               "Filter by job kind: run, query, import-plan-create, import-plan-apply, "
                               "table-plan-create, table-plan-apply, table-import"),
                      listFlag("status", {"s"}, "Filter by status: not-started, running, complete, abort, fail"),
                      textFlag("created-after", {},
                               "Filter jobs created after this date (e.g., 2024-01-15 or 2024-01-15T10:30:00Z)"),
                      textFlag("created-before", {},
                               "Filter jobs created before this date (e.g., 2024-01-15 or 2024-01-15T23:59:59Z)"),
                      intFlag(lib::cli::FlagKind::Int32, "limit", {"max-count", "n"},
                              "Maximum number of jobs to return (max: 500)", "10"),
                      switchFlag("utc", {"z"}, "Use UTC for date parsing and display (default: local timezone)"),
                  },
                  bind(s, cmdJobList)),
          command("get", {}, "Get information about a job", {{"JOB_ID", "<JOB_ID>"}}, {}, bind(s, cmdJobGet)),
          command("logs", {}, "Get logs for a job", {{"JOB_ID", "<JOB_ID>"}},
                  {switchFlag("system", {}, "Include system logs"), switchFlag("all", {}, "Include all logs")},
                  bind(s, cmdJobLogs)),
          command("stop", {}, "Stop a job", {{"JOB_ID", "<JOB_ID>"}}, {}, bind(s, cmdJobStop)),
      });
}

}  // namespace keldra
