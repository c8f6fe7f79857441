// Table import: `table create-plan` plans a table from files in object
// storage and saves the plan, `table create-plan-apply` applies a saved plan,
// `table create` plans and applies at once, `table import` loads more files
// into a table, and `table create-external` registers an Iceberg table or
// scans Parquet files. Every job runs on its own commander connection and is
// followed to its end unless detached; Ctrl-C cancels it.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands/commands.h"
#include "cli/commands/run/run_context.h"
#include "cli/commands/table_jobs.h"
#include "cli/frame/catalog_client.h"
#include "cli/frame/commander.h"
#include "cli/frame/endpoints.h"
#include "cli/frame/event_stream.h"
#include "cli/frame/frame.h"
#include "cli/frame/interrupt.h"
#include "cli/frame/planner_log.h"
#include "cli/frame/version.h"
#include "kldr_proto/commander/service/v2/external_table_create.pb.h"
#include "kldr_proto/commander/service/v2/table_create_plan.pb.h"
#include "kldr_proto/commander/service/v2/table_create_plan_apply.pb.h"
#include "kldr_proto/commander/service/v2/table_data_import.pb.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "lib/log/log.h"
#include "lib/pbjson/pbjson.h"
#include "lib/url/url.h"

namespace keldra {

using lib::Context;
using lib::Error;
using lib::cli::Command;

namespace pb = kldr_proto::commander::service::v2;

namespace {

// ---------------------------------------------------------------- the job sequence

lib::Value optionalText(const std::optional<std::string>& v) { return v ? lib::Value(*v) : lib::Value(); }
// Keeps "not given" visible in the debug lines: an unset number is logged as an empty value and
// not as 0, which would look like a priority the user had chosen.
lib::Value optionalInt(const std::optional<int32_t>& v) { return v ? lib::Value(*v) : lib::Value(); }

// The common job fields every table job sends.
struct JobCommon {
  // Job arguments by key. The map holds one value per key and is copied entry by entry into the
  // request.
  std::map<std::string, std::string> args;
  std::string hostname;
  bool debug = false;  // the plain --debug value, for the debug lines
  // Carries three states, so that a --debug that was not given can be told from one set to false.
  // It starts as UNSPECIFIED and is what goes into the request, whereas `debug` above is for
  // logging.
  pb::JobRequestOptionalBool debugFlag = pb::JOB_REQUEST_OPTIONAL_BOOL_UNSPECIFIED;
  std::optional<int32_t> priority;  // create-plan has no --priority
};

// Collects the fields common to the job requests from the command line and the machine. It stops
// at the first failure, in the inline arguments or the host name, and so runs before a connection
// is opened. `table create` calls it twice, once for the plan and once for applying it.
lib::Result<JobCommon> readJobCommon(const Command& cmd) {
  JobCommon c;
  auto args = addInlineArgsToConfig(cmd);
  if (!args) return lib::fail(args.error());
  c.args = std::move(*args);
  auto host = run::hostName();
  if (!host) return lib::fail(host.error());
  c.hostname = std::move(*host);
  c.debug = cmd.flag("debug");
  c.debugFlag = getOptionalBool(cmd, "debug");
  // Read only when the user set it, so an unset priority stays absent from the request and no
  // default is sent in its place. `create-plan` does not define the flag at all and relies on this
  // test.
  if (cmd.isSet("priority")) c.priority = static_cast<int32_t>(cmd.int64("priority"));
  return c;
}

// Copies the collected values into the request's common part and adds the module version. An unset
// priority leaves its field untouched.
void fillCommon(pb::JobRequestCommon* common, const JobCommon& c) {
  common->set_module_version(versionText());
  common->set_hostname(c.hostname);
  for (const auto& [k, v] : c.args) (*common->mutable_args())[k] = v;
  common->set_debug(c.debugFlag);
  if (c.priority) common->set_priority(*c.priority);
}

// A refused submission: the service's status message.
Error planningFailed(const Error& e) {
  // Looks for the gRPC status inside the error and shows its detail alone, so the user reads the
  // service's reason without the transport wording wrapped around it.
  Error status = e.find("GRPCStatus");
  return lib::errorf("planning failed: %v", status ? status.detail() : std::string());
}

// One commander job of a table command, on a connection of its own that is
// closed with it. Until the job is known Ctrl-C cancels the command (the
// submission with it); once it is known, the job is cancelled too, exactly
// once.
class TableJob {
 public:
  // The early interrupt handler is active from construction, so Ctrl-C already works during `dial`
  // and `submit`. The calls must come in the order dial, submit, watch, follow: the last three use
  // the connection that `dial` sets, and the job ID needed by `watch` and `follow` comes from the
  // answer to `submit`.
  explicit TableJob(Frame& f) : f_(f), early_([&f] { f.cancel(); }) {}
  TableJob(const TableJob&) = delete;
  TableJob& operator=(const TableJob&) = delete;

  Error dial() {
    // If the context is already done, its own error is returned in place of the connection's, so
    // an interrupted command is reported as interrupted.
    auto conn = f_.seams().clients.commander(f_.ctx(), f_.profile());
    // An interrupt while connecting is no connection failure to report.
    if (!conn) return f_.ctx().done() ? f_.ctx().err() : conn.error();
    conn_ = std::move(*conn);
    return {};
  }

  // Sends the request under the "planning" spinner.
  template <class Req, class Resp>
  lib::Result<Resp> submit(std::string_view method,
                           grpc::Status (CommanderStub::*fn)(grpc::ClientContext*, const Req&, Resp*), const Req& req) {
    // A child context, so that ending the spinner does not cancel the command, while cancelling
    // the command ends the spinner too. The spinner is stopped on success and failure alike,
    // before the caller prints anything.
    const Context spinner = f_.ctx().withCancel();
    f_.out().Spinner(spinner, "planning");
    auto resp = conn_->unary(f_.ctx(), method, fn, req);
    stopSpinner(f_, spinner);
    return resp;
  }

  // From here on Ctrl-C stops `spinner`, cancels the job and the command.
  void watch(const std::string& jobID, const Context& spinner) {
    // The early handler must be stopped before the new one is installed. With both active a single
    // Ctrl-C would be handled twice, once by each.
    early_.stop();
    // The frame is captured as a pointer and the spinner context by value, so the handler does not
    // depend on locals of this call. It does use the connection, which therefore has to live
    // longer than the watcher.
    watcher_ = setupInterruptHandlerLegacy(
        f_.ctx(), f_.out(), [f = &f_] { f->cancel(); }, [spinner] { spinner.cancel(); }, *conn_, jobID);
  }

  // Subscribes to the job's events and follows them with the processor
  // under `spinner`, which is stopped at the end.
  Error follow(const std::string& jobID, const Context& spinner, LogProcessor& processor) {
    // Blocks until the processor has seen the end of the job, the stream fails or the command is
    // cancelled. The spinner is stopped before the result is examined, so an error message does
    // not run into it. An error from the events is returned ahead of the cancelled state of the
    // context.
    pb::SubscribeLogsRequest req;
    req.set_job_id(jobID);
    std::unique_ptr<LogStream> stream = conn_->SubscribeLogs(f_.ctx(), req);
    SubscribedEvents events(*stream);
    Error err = recvRunnerEvents(
        f_.ctx(), [f = &f_] { f->cancel(); }, &events, processor);
    stopSpinner(f_, spinner);
    // The job may go on sending after its end: the stream is not needed any more.
    stream->cancel();
    if (err) return err;
    // Cancelled while an event was in hand: the job did not end for us.
    if (f_.ctx().done()) return f_.ctx().err();
    return {};
  }

 private:
  // A reference, so the frame must outlive the job. Members are destroyed in reverse order of
  // declaration: the two watchers go first, then the connection they may be using. Reordering
  // these fields would break that.
  Frame& f_;
  std::unique_ptr<CommanderConn> conn_;
  // Declared after the connection: a running cancel action uses it.
  InterruptWatcher early_;
  InterruptWatcher watcher_;
};

// Steps 6 and 7 of every followed table job: the planner's messages, the job
// line and the response's debug lines.
template <class Resp>
void announce(Frame& f, const Resp& resp, const char* responseDetails) {
  // Runs after the job is watched and before its spinner starts, so these lines are not mixed with
  // the spinner. `Resp` can be a response message of any kind that has `job_response_common`.
  const std::string jobID = resp.job_response_common().job_id();
  printPlannerLogs(f.out(), resp.job_response_common().logs(), "");
  f.out().Info("Executing job", {{"jobID", jobID}});
  f.out().Debug(responseDetails, {{"traceID", f.traceId()}, {"jobID", jobID}});
  // The level is tested first because turning the whole response into JSON is work that would be
  // thrown away when debug output is off.
  if (lib::log::enabled(lib::log::Level::Debug)) f.out().Debug(lib::pbjson::multilineJSON(resp));
}

// Where a success line's preview link points: the table in the namespace and
// on the branch the job worked in. No link without a branch.
struct PreviewTarget {
  // The struct is filled by position as table, namespace, ref. All three are strings, so the
  // compiler would not notice a swap. An empty table is allowed and selects a success line without
  // a name.
  std::string table;
  std::string ns;
  std::string ref;
};

// The link takes the ref first and the table last, the reverse of the field order in
// PreviewTarget.
std::string previewLink(const Frame& f, const PreviewTarget& t) {
  return webUITablePreviewView(f.profile().KeldraEnv, t.ref, t.ns, t.table);
}

// The value the job was sent, else what the service reported it used.
std::string sentOrReported(const std::optional<std::string>& sent, const std::string& reported) {
  // A value that was sent but is empty counts as not sent. With "dev" sent the result is "dev";
  // with nothing or "" sent and "main" reported it is "main"; with both empty it is empty, and for
  // a branch this means that no link is printed.
  return sent && !sent->empty() ? *sent : reported;
}

// ---------------------------------------------------------------- planning

struct TableCreatePlanResponse {
  // Never empty in a successful result, because `handle` turns a missing plan into an error. The
  // struct is filled by position there, so a new field has to be added in the same place in both.
  std::string PlanYAML;
  // False unless the planning job says otherwise, so `table create` applies a plan only after an
  // explicit yes.
  bool CanAutoApply = false;
  std::vector<std::string> FilesToBeImported;
  // Where the plan was made, for the preview link of `table create`.
  std::string branch;
  std::string ns;
};

class TableCreatePlan {
 public:
  // Unset fields are left out of the request, and the service then reports the namespace and
  // branch it used. The table name and the search string, in contrast, are trimmed and checked by
  // NewTableCreatePlan.
  std::optional<std::string> namespace_;
  std::optional<std::string> branchName;
  std::string searchString;
  std::string tableName;
  std::optional<std::string> tablePartitionedBy;
  bool tableReplace = false;

  lib::Result<TableCreatePlanResponse> handle(Frame& f) const;
};

// Turns flags and profile into a checked plan request without contacting the commander. Name and
// search string are trimmed before the test for emptiness, so a value of blanks is refused like a
// missing one. Errors are reported one at a time, branch first, then name, then search string.
lib::Result<TableCreatePlan> NewTableCreatePlan(const Command& cmd, const ConfigProfile& profile) {
  TableCreatePlan p;
  p.namespace_ = getOptionalNamespace(cmd, "namespace", profile);
  auto branch = getOptionalBranchName(cmd, "branch", profile);
  if (!branch) return lib::fail(branch.error());
  p.branchName = *branch;
  p.tableName = lib::trim(cmd.str("name"));
  if (p.tableName.empty()) return lib::fail(Error("table name is required, use '--name <tablename>'"));
  p.searchString = lib::trim(cmd.str("search-uri"));
  if (p.searchString.empty()) {
    return lib::fail(Error("search string is required, e.g., 's3://bucket-name/*.parquet'"));
  }
  if (!p.searchString.starts_with("s3://")) return lib::fail(Error("search string must be an S3 path"));
  p.tablePartitionedBy = getOptionalString(cmd, "partitioned-by", true);
  p.tableReplace = cmd.flag("replace");
  return p;
}

// Runs a whole planning job: build the request, connect, submit, watch for Ctrl-C, then follow the
// events until the plan has arrived. The connection belongs to the local `job` and is closed on
// return, so applying the plan afterwards opens another one.
lib::Result<TableCreatePlanResponse> TableCreatePlan::handle(Frame& f) const {
  auto common = readJobCommon(f.command());
  if (!common) return lib::fail(common.error());
  f.out().Debug("TableCreatePlanRequest details", {{"traceID", f.traceId()},
                                                   {"moduleVersion", versionText()},
                                                   {"args", common->args},
                                                   {"debug", common->debug},
                                                   {"branchName", optionalText(branchName)},
                                                   {"tableName", tableName},
                                                   {"tablePartitionedBy", optionalText(tablePartitionedBy)},
                                                   {"tableReplace", tableReplace},
                                                   {"searchString", searchString},
                                                   {"namespace", optionalText(namespace_)},
                                                   {"priority", optionalInt(common->priority)}});
  pb::TableCreatePlanRequest req;
  fillCommon(req.mutable_job_request_common(), *common);
  if (branchName) req.set_branch_name(*branchName);
  req.set_table_name(tableName);
  if (tablePartitionedBy) req.set_table_partitioned_by(*tablePartitionedBy);
  req.set_table_replace(tableReplace);
  req.set_search_string(searchString);
  if (namespace_) req.set_namespace_(*namespace_);

  TableJob job(f);
  if (Error e = job.dial()) return lib::fail(e);
  auto resp = job.submit("TableCreatePlan", &CommanderStub::TableCreatePlan, req);
  if (!resp) return lib::fail(planningFailed(resp.error()));
  const std::string jobID = resp->job_response_common().job_id();
  // One context with two uses: it ends the "processing" spinner, and it is handed to the interrupt
  // handler so that Ctrl-C can stop the spinner. Creating it before the spinner starts lets
  // `watch` be installed as soon as the job ID is known.
  const Context processing = f.ctx().withCancel();
  job.watch(jobID, processing);
  announce(f, *resp, "TableplanResponse details");

  f.out().Spinner(processing, "processing");
  // The event processor is also where the result is collected. `follow` feeds it the job's events,
  // and the plan, the auto-apply answer and the file list are read from it once that call has
  // returned without error.
  TableCreatePlanState state(f.out(), f.terminal(), searchString);
  if (Error e = job.follow(jobID, processing, state)) return lib::fail(e);
  // A job that ends without a plan has nothing to save or apply.
  if (!state.planned || state.PlanYAML.empty()) {
    return lib::fail(Error("the planning job ended without producing a plan"));
  }
  return TableCreatePlanResponse{state.PlanYAML, state.CanAutoApply, state.FilesToBeImported,
                                 sentOrReported(branchName, resp->branch_name()),
                                 sentOrReported(namespace_, resp->namespace_())};
}

// ---------------------------------------------------------------- applying

class TableCreatePlanApply {
 public:
  // Sent to the service unchanged. NewTableCreatePlanApply refuses an empty text, so objects made
  // through it hold some content.
  std::string planYAML;

  // Applies the plan and prints the success lines for `target`.
  Error handle(Frame& f, const PreviewTarget& target) const;
};

lib::Result<TableCreatePlanApply> NewTableCreatePlanApply(std::string planYAML) {
  if (planYAML.empty()) return lib::fail(Error("missing planYAML content"));
  return TableCreatePlanApply{std::move(planYAML)};
}

// Serves both `create-plan-apply`, with a plan read from a file, and `create`, with a plan just
// made. The job fields are read anew from the command, so --priority and the job arguments apply
// to this job as well. `target` affects the closing message and is not sent.
Error TableCreatePlanApply::handle(Frame& f, const PreviewTarget& target) const {
  f.out().Info("Planning TableCreatePlanApply", {{"traceID", f.traceId()}});
  auto common = readJobCommon(f.command());
  if (!common) return common.error();
  f.out().Debug("TableCreatePlanApplyRequest details", {{"traceID", f.traceId()},
                                                        {"moduleVersion", versionText()},
                                                        {"args", common->args},
                                                        {"debug", common->debug},
                                                        {"priority", optionalInt(common->priority)}});
  pb::TableCreatePlanApplyRequest req;
  fillCommon(req.mutable_job_request_common(), *common);
  req.set_plan_yaml(planYAML);

  TableJob job(f);
  if (Error e = job.dial()) return e;
  auto resp = job.submit("TableCreatePlanApply", &CommanderStub::TableCreatePlanApply, req);
  if (!resp) return planningFailed(resp.error());
  const std::string jobID = resp->job_response_common().job_id();
  const Context processing = f.ctx().withCancel();
  job.watch(jobID, processing);
  announce(f, *resp, "TableCreatePlanApplyResponse details");

  f.out().Spinner(processing, "creating table");
  ApplyImportPlanState state(f.out(), f.terminal());
  if (Error e = job.follow(jobID, processing, state)) return e;

  // Says as much as is known. Without a table name the line is general; with a name but no branch
  // the name is shown without a link; with both the link follows. For `create-plan-apply` the name
  // comes out of the plan and may be missing.
  if (target.table.empty()) {
    f.out().Fprintf(f.stdoutWriter(), "\nTable created successfully.\n");
  } else if (target.ref.empty()) {
    f.out().Fprintf(f.stdoutWriter(), "\nTable %q created successfully.\n", target.table);
  } else {
    f.out().Fprintf(f.stdoutWriter(), "\nTable %q created successfully.\n\nTo view the created table, visit: %s\n",
                    target.table, previewLink(f, target));
  }
  return {};
}

// The conflicts of a plan that cannot be applied as it is: the files it
// would import and the plan itself, for the user to review.
void printConflicts(Frame& f, const TableCreatePlanResponse& plan) {
  if (!plan.FilesToBeImported.empty()) {
    f.out().Printf("Files the plan would import:\n");
    for (const std::string& file : plan.FilesToBeImported) f.out().Printf("  %s\n", file);
    f.out().Printf("\n");
  }
  // The plan is printed as an argument of "%s" and not as the format itself, so a percent sign in
  // the YAML is harmless. A newline is added when the text lacks one, to keep the error that
  // follows on its own line.
  f.out().Printf("Plan:\n%s", plan.PlanYAML);
  if (!plan.PlanYAML.ends_with('\n')) f.out().Printf("\n");
}

// ---------------------------------------------------------------- external tables

// The most of a refusal's body shown in the error: an error page can be
// large, the start says what it is.
constexpr size_t kMaxShownBody = 64 << 10;

// The limit is 64 * 1024 = 65536 bytes. A body of exactly that size is shown whole; one of 70000
// bytes shows the first 65536 and then "... (4464 more bytes)".
std::string shownBody(const std::string& body) {
  if (body.size() <= kMaxShownBody) return body;
  return body.substr(0, kMaxShownBody) + lib::format("... (%d more bytes)", body.size() - kMaxShownBody);
}

// Registers an existing Iceberg table with a single HTTP request to the catalogue. There is no
// commander job here, hence no spinner, no job ID and nothing to detach from. The inputs are
// checked before the request, in the order name, URI, namespace, branch.
Error createExternalTableFromMetadata(Frame& f, const Command& cmd) {
  const std::string name = cmd.str("name");
  const std::string uri = cmd.str("metadata-json-uri");
  const bool overwrite = cmd.flag("overwrite");
  if (name.empty()) return Error("table name is required");
  if (uri.empty()) return Error("metadata JSON URI is required");
  auto parsed = lib::url::parse(uri);
  if (!parsed) return lib::errorf("metadata JSON URI is not a valid URI: %w", parsed.error());
  // A plain path such as "bucket/metadata.json" parses as a URI without a scheme and is refused
  // here, with an empty scheme in the message.
  if (parsed->scheme != "s3") return lib::errorf("metadata JSON URI must use s3:// scheme, got %q", parsed->scheme);
  std::string ns = cmd.str("namespace");
  // The flag wins over the profile's namespace. This mode needs one of them because the namespace
  // is part of the request path, whereas the Parquet mode can leave it out of its request.
  if (ns.empty()) ns = f.profile().Namespace;
  if (ns.empty()) {
    return Error(
        "namespace must be specified when creating from metadata-json-uri. This restriction will be lifted in future "
        "versions");
  }
  auto branch = getCatalogBranchName(cmd, "branch", f.profile());
  if (!branch) return branch.error();

  f.out().Info(
      "Creating external table from metadata",
      {{"table", name}, {"namespace", ns}, {"branch", *branch}, {"metadata_uri", uri}, {"overwrite", overwrite}});
  const BodyMap body = {{"metadata-location", uri}, {"name", name}, {"overwrite", overwrite}};
  // The path is given as separate segments: for branch `main` and namespace `sales` they are v1,
  // main, namespaces, sales, register. The table's name travels in the body.
  auto resp = makeCatalogIcebergRequest(f.ctx(), f.profile().APIKey, f.profile().KeldraEnv, "POST", std::nullopt,
                                        {"v1", *branch, "namespaces", ns, "register"}, body);
  if (!resp) return lib::errorf("table creation from metadata failed: %w", resp.error());
  // Success takes two tests. The status must be in the 200 range, and a body that is not blank
  // must be a JSON object. A 200 with an HTML page therefore fails, and the message shows
  // status=200 with the page's text; a 200 with an empty body passes.
  bool ok = resp->status >= 200 && resp->status <= 299;
  // The register operation answers with the table's metadata as JSON; any
  // other answer (a web page from a proxy or a wrong endpoint) registered nothing.
  if (ok && !lib::trim(resp->body).empty()) {
    auto doc = lib::json::parse(resp->body);
    ok = doc && doc->is_object();
  }
  if (!ok) {
    return lib::errorf("table creation from metadata failed: status=%d, body=%s", resp->status, shownBody(resp->body));
  }
  f.out().Info("External table created successfully", {{"table", name}, {"namespace", ns}});
  return {};
}

// For the external table job the host name is informative, so a failure to read it is replaced by
// a placeholder. The other table jobs go through readJobCommon, where the same failure ends the
// command.
std::string hostNameOrUnknown() {
  auto host = run::hostName();
  return host ? *host : std::string("unknown");
}

// Starts a commander job that scans the files matching the patterns. It follows the same order as
// the other jobs but fills the common fields itself, so that a missing host name is tolerated.
// `common.debug` keeps its default, as no debug line here prints it.
Error createExternalTableFromParquet(Frame& f, const Command& cmd) {
  const std::string name = cmd.str("name");
  const std::vector<std::string> patterns = cmd.list("search-pattern");
  const bool overwrite = cmd.flag("overwrite");
  const bool detach = cmd.flag("detach");
  if (name.empty()) return Error("table name is required");
  if (patterns.empty()) return Error("at least one search pattern is required");
  auto branch = getOptionalBranchName(cmd, "branch", f.profile());
  if (!branch) return branch.error();
  const std::optional<std::string> ns = getOptionalNamespace(cmd, "namespace", f.profile());
  auto args = addInlineArgsToConfig(cmd);
  if (!args) return args.error();
  JobCommon common;
  common.args = std::move(*args);
  common.hostname = hostNameOrUnknown();
  common.debugFlag = getOptionalBool(cmd, "debug");
  if (cmd.isSet("priority")) common.priority = static_cast<int32_t>(cmd.int64("priority"));

  f.out().Info("Creating external table from parquet files", {{"table", name},
                                                              {"namespace", optionalText(ns)},
                                                              {"branch", optionalText(*branch)},
                                                              {"search_patterns", patterns},
                                                              {"overwrite", overwrite},
                                                              {"detach", detach}});
  TableJob job(f);
  // An interrupt during the connection is returned as it is; wrapping it would present the user's
  // own Ctrl-C as a dial failure.
  if (Error e = job.dial()) return f.ctx().done() ? e : lib::errorf("failed to dial commander: %w", e);

  pb::ExternalTableCreateRequest req;
  fillCommon(req.mutable_job_request_common(), common);
  req.set_table_name(name);
  req.set_overwrite(overwrite);
  // Two levels are unwrapped: the outer result was checked for an error above, and the inner
  // optional says whether a branch is known at all. If not, the field stays unset.
  if (*branch) req.set_branch_name(**branch);
  if (ns) req.set_namespace_(*ns);
  for (const std::string& p : patterns) req.mutable_input_files()->add_uris(p);
  if (lib::log::enabled(lib::log::Level::Debug)) f.out().Debug(lib::pbjson::multilineJSON(req));
  f.out().Info("Planning external table creation", {{"table", name}, {"traceID", f.traceId()}});

  auto resp = job.submit("ExternalTableCreate", &CommanderStub::ExternalTableCreate, req);
  if (!resp) return lib::errorf("external table create failed: %w", resp.error());
  if (lib::log::enabled(lib::log::Level::Debug)) f.out().Debug(lib::pbjson::multilineJSON(*resp));
  printPlannerLogs(f.out(), resp->job_response_common().logs(), "");
  const std::string jobID = resp->job_response_common().job_id();
  const Context processing = f.ctx().withCancel();
  job.watch(jobID, processing);

  // Detaching ends the command here without following or cancelling the job. The handler was
  // installed a moment earlier, so a Ctrl-C before this return still cancels the job.
  if (detach) {
    f.out().Info("External table creation job started in detached mode", {{"job_id", jobID}});
    return {};
  }
  f.out().Info("Executing job", {{"jobID", jobID}});
  f.out().Spinner(processing, "creating external table");
  ExternalTableCreateState state(f.out(), f.terminal());
  if (Error e = job.follow(jobID, processing, state)) return e;
  f.out().Info(
      "External table created successfully",
      {{"table", name}, {"namespace", optionalText(ns)}, {"branch", optionalText(*branch)}, {"job_id", jobID}});
  return {};
}

}  // namespace

// ---------------------------------------------------------------- actions

Error cmdTableCreatePlanV2(const Seams& s, const Context& ctx, Command& cmd) {
  Frame f(s, ctx, cmd, {.span = "cmdTableCreatePlanV2", .limit = {}, .local = false});
  if (Error e = f.open()) return e;
  f.out().Info("Planning TableCreatePlan", {{"traceID", f.traceId()}});
  const std::string path = cmd.str("save-plan");
  // The path is checked before planning starts, so an unusable one is reported at once and not
  // after a job has run to its end with nowhere to put the plan.
  if (Error e = checkSavePlan(path)) return e;
  auto plan = NewTableCreatePlan(cmd, f.profile());
  if (!plan) return plan.error();
  auto resp = plan->handle(f);
  // Adds context to the failure for the user. `table create` runs the same planning step but
  // returns its error unwrapped.
  if (!resp) return lib::errorf("unable to create a plan due to: %v", resp.error().text());
  if (Error e = writePlanFile(path, resp->PlanYAML)) return e;
  f.out().Fprintf(f.stdoutWriter(), "Table creation plan saved to %s\n", path);
  f.out().Fprintf(f.stdoutWriter(), "Apply manually using `keldra table create-plan-apply --plan %s\n", path);
  return {};
}

// Applies a plan from a file, in a separate run from the one that made it. The file is read and
// checked for content before a connection is opened. The YAML is inspected locally just to word
// the closing message; the service receives the text as it was read.
Error cmdTableCreatePlanApplyV2(const Seams& s, const Context& ctx, Command& cmd) {
  Frame f(s, ctx, cmd, {.span = "cmdTableCreatePlanApplyV2", .limit = {}, .local = false});
  if (Error e = f.open()) return e;
  auto text = readPlanFile(cmd.str("plan"));
  if (!text) return text.error();
  auto apply = NewTableCreatePlanApply(std::move(*text));
  if (!apply) return apply.error();
  // The table's name is only in the plan; the link needs a branch, which
  // the plan may name (else the active branch, where plans are made).
  const PlanTable named = planTable(apply->planYAML);
  // If the plan names branch `dev`, the link points there. If it names none, the profile's active
  // branch is used, and if that is empty too, the success line has no link.
  PreviewTarget target{named.name, named.ns, named.branch.empty() ? f.profile().ActiveBranch : named.branch};
  if (Error e = apply->handle(f, target)) return e;
  f.out().Info("Table created successfully");
  return {};
}

// Plans and applies in one command, as two jobs in sequence with a connection each. The second
// starts only if the first produced a plan that can be applied automatically, so up to that point
// the command has asked for nothing but a plan.
Error cmdTableCreateV2(const Seams& s, const Context& ctx, Command& cmd) {
  Frame f(s, ctx, cmd, {.span = "cmdTableCreateV2", .limit = {}, .local = false});
  if (Error e = f.open()) return e;
  auto plan = NewTableCreatePlan(cmd, f.profile());
  if (!plan) return plan.error();
  auto resp = plan->handle(f);
  if (!resp) return resp.error();
  // Conflicts end the command with an error after the plan has been shown, so a script sees the
  // failure and a user can see what stood in the way.
  if (!resp->CanAutoApply) {
    f.out().Warn("The produced plan contains conflicts");
    printConflicts(f, *resp);
    return Error("cannot automatically create table from search string. here are conflicts");
  }
  auto apply = NewTableCreatePlanApply(resp->PlanYAML);
  if (!apply) return apply.error();
  // The name is the trimmed one from the flags. Namespace and branch come from the planning
  // result, which already prefers what was sent over what the service reported.
  return apply->handle(f, {plan->tableName, resp->ns, resp->branch});
}

Error cmdTableDataImportV2(const Seams& s, const Context& ctx, Command& cmd) {
  Frame f(s, ctx, cmd, {.span = "cmdTableDataImportV2", .limit = {}, .local = false});
  if (Error e = f.open()) return e;
  f.out().Info("Planning TableDataImport", {{"traceID", f.traceId()}});
  const std::optional<std::string> ns = getOptionalNamespace(cmd, "namespace", f.profile());
  auto branch = getOptionalBranchName(cmd, "branch", f.profile());
  if (!branch) return branch.error();
  const std::string name = lib::trim(cmd.str("name"));
  if (name.empty()) return Error("table name is required");
  const std::string search = cmd.str("search-uri");
  const bool duplicates = cmd.flag("import-duplicate-files");
  const bool bestEffort = cmd.flag("best-effort");
  const bool continueOnError = cmd.flag("continue-on-error");

  auto common = readJobCommon(cmd);
  if (!common) return common.error();
  f.out().Debug("TableDataImportRequest details", {{"traceID", f.traceId()},
                                                   {"moduleVersion", versionText()},
                                                   {"args", common->args},
                                                   {"debug", common->debug},
                                                   {"branchName", optionalText(*branch)},
                                                   {"tableName", name},
                                                   {"searchString", search},
                                                   {"importDuplicateFiles", duplicates},
                                                   {"bestEffort", bestEffort},
                                                   {"continueOnError", continueOnError},
                                                   {"preview", ""},
                                                   {"transformationQuery", lib::Value()},
                                                   {"namespace", optionalText(ns)},
                                                   {"priority", optionalInt(common->priority)}});
  pb::TableDataImportRequest req;
  fillCommon(req.mutable_job_request_common(), *common);
  if (*branch) req.set_branch_name(**branch);
  req.set_table_name(name);
  if (ns) req.set_namespace_(*ns);
  req.set_search_string(search);
  req.set_import_duplicate_files(duplicates);
  req.set_best_effort(bestEffort);
  req.set_continue_on_error(continueOnError);
  // Set explicitly to the empty string, the same value the debug line above shows for `preview`.
  req.set_preview("");

  TableJob job(f);
  if (Error e = job.dial()) return e;
  auto resp = job.submit("TableDataImport", &CommanderStub::TableDataImport, req);
  if (!resp) return planningFailed(resp.error());
  const std::string jobID = resp->job_response_common().job_id();
  const Context processing = f.ctx().withCancel();
  job.watch(jobID, processing);

  // Placed before `announce`, so a detached import prints neither the planner's messages nor the
  // "Executing job" line, just the job ID and the commands for looking it up later.
  if (cmd.flag("detach")) {
    f.out().Fprintln(f.stdoutWriter(), lib::format("\nData Import job Job %s is running in detached mode.\n\n", jobID),
                     "Use \"keldra job ls\" to list all your jobs.\n",
                     lib::format("Use \"keldra job get %s\" to get the status of your job.\n", jobID));
    return {};
  }
  announce(f, *resp, "TableDataImportResponse details");
  f.out().Spinner(processing, "importing data");
  TableDataImportState state(f.out(), f.terminal());
  if (Error e = job.follow(jobID, processing, state)) return e;

  // When no branch was sent, the one reported in the response is used for the link. Only if that
  // is empty as well does the shorter message without a link appear.
  const PreviewTarget target{name, sentOrReported(ns, resp->namespace_()),
                             sentOrReported(*branch, resp->branch_name())};
  if (target.ref.empty()) {
    f.out().Fprintf(f.stdoutWriter(), "\nData imported to table %q successfully.\n", name);
  } else {
    f.out().Fprintf(f.stdoutWriter(), "\nData imported to table %q successfully.\n\nTo access the table, visit: %s\n",
                    name, previewLink(f, target));
  }
  return {};
}

Error cmdTableCreateExternal(const Seams& s, const Context& ctx, Command& cmd) {
  // Only the Parquet way (a commander job) has a span of its own.
  const bool fromMetadata = !cmd.str("metadata-json-uri").empty();
  Frame f(s, ctx, cmd, {.span = fromMetadata ? "" : "createExternalTableFromParquet", .limit = {}, .local = false});
  if (Error e = f.open()) return e;
  // The metadata URI alone decides the way. This is sufficient because the `before` hook has
  // refused a command with both sources or with neither, so no URI means that search patterns were
  // given.
  return fromMetadata ? createExternalTableFromMetadata(f, cmd) : createExternalTableFromParquet(f, cmd);
}

// Lets exactly one source through: both given is an error, none given is an error, and either one
// alone passes. It looks at the flags alone, and the contents of the URI are examined later by the
// function for that mode.
Error validateCreateExternal(const Seams&, const Context&, Command& cmd) {
  const bool has_metadata = !cmd.str("metadata-json-uri").empty();
  const bool has_patterns = !cmd.list("search-pattern").empty();
  if (has_metadata && has_patterns) return Error("cannot specify both --metadata-json-uri and --search-pattern");
  if (!has_metadata && !has_patterns) return Error("must specify either --metadata-json-uri or --search-pattern");
  return {};
}

}  // namespace keldra
