// Pipeline runs: `run` submits the project's snapshot and follows the job;
// `rerun` runs a previous job's snapshot again.
#include <optional>
#include <string>
#include <vector>

#include "cli/commands/commands.h"
#include "cli/commands/parameters.h"
#include "cli/commands/run/processor.h"
#include "cli/commands/run/run_context.h"
#include "cli/commands/run/run_state.h"
#include "cli/commands/run/snapshot.h"
#include "cli/commands/run/summary.h"
#include "cli/common/projectmanager/projectmanager.h"
#include "cli/frame/commander.h"
#include "cli/frame/event_stream.h"
#include "cli/frame/frame.h"
#include "cli/frame/interrupt.h"
#include "cli/frame/planner_log.h"
#include "cli/frame/telemetry.h"
#include "cli/frame/version.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/base/utf8.h"
#include "lib/log/log.h"
#include "lib/pbjson/pbjson.h"

namespace keldra {

using lib::Context;
using lib::Error;
using lib::cli::Command;

namespace pb = kldr_proto::commander::service::v2;
namespace pm = projectmanager;

namespace {

// Submits pipeline runs to the service and follows them to their end. A run stages and zips the
// project's model files and sends them with the flags and parameters; a rerun sends a previous
// job's ID instead. Both then take the same path: the planning call under a spinner, a switch from
// the early interrupt watcher to one that knows the job, and the event stream read through the log
// processor. One RunState accompanies the command throughout, and its JobID must be set before the
// job is followed, because the subscription is made with it.
const char* const kTransactionUsage =
    "Run the dag as a transaction. Will create a temporary branch where models are materialized. Once all models "
    "succeed, it will be merged to branch in which this run is happenning in";
const char* const kRunnerNodeUsage =
    "Node to run the job on. If not set, the job will be run on the default node for the project.";
const char* const kRunNamespaceUsage =
    "Namespace to run the job in. If not set, the job will be run in the default namespace for the project.";

// The planning step's own "task" in the run state.
constexpr const char* kResolveDeps = "resolve_python_deps";

// A failed planning call as the user is told: a call past its deadline, or
// the service's message.
Error planningError(const Error& e) {
  // When the error carries a gRPC status, its detail is shown instead of the full error text;
  // otherwise the full text is all there is.
  if (Error s = e.find("GRPCStatus")) {
    // A missed deadline gets a short message of its own, without the "planning failed" heading.
    if (s.code() == static_cast<int>(grpc::StatusCode::DEADLINE_EXCEEDED)) return Error("operation timed out");
    return lib::errorf("planning failed\n\n%v", s.detail());
  }
  return lib::errorf("planning failed\n\n%v", e.text());
}

// The project's snapshot: its top-level model files staged in `staging` and
// zipped in memory.
lib::Result<std::string> buildSnapshot(Frame& f, const std::string& projectDir,
                                       std::optional<run::StagingDir>& staging) {
  // The directory is read before the staging directory is created, so an unreadable project leaves
  // nothing to clean up.
  auto names = run::readDirNames(projectDir);
  if (!names) return lib::fail(names.error());
  auto dir = run::StagingDir::create();
  if (!dir) return lib::fail(dir.error());
  // Ownership passes to the caller's optional before packaging starts. If a later step fails, the
  // caller still holds the directory and removes it when the command ends.
  staging.emplace(std::move(*dir));
  // The packager reports through this callback, which holds the frame by reference, so it must not
  // outlive this function.
  run::snapshotPackager packager{[&f](std::string_view msg, std::string_view filename) {
    f.out().Debug(msg, {{"filename", filename}});
  }};
  auto staged = packager.PackageSnapshot(*names, projectDir, staging->path());
  if (!staged) return lib::fail(staged.error());
  return packager.PackageZip(*staged);
}

// Fills the part that both requests share. The priority is not among it: the run command sets that
// itself, and a rerun sends none.
void fillCommon(pb::JobRequestCommon* common, const run::CodeSnapshotReRunContext& rc) {
  common->set_module_version(versionText());
  common->set_hostname(rc.hostname);
  for (const auto& [k, v] : rc.args) (*common->mutable_args())[k] = v;
  common->set_debug(rc.debugFlag);
}

void printDag(Outputter& out, const std::string& dag) {
  out.Printf("\033[2m=> \033[0m");
  out.Printf("\033[1mDAG\033[0m\n");
  // The service's text is passed as an argument and never as the format, so a percent sign in a
  // model name is printed as it is.
  for (const std::string& line : lib::split(dag, "\n")) out.Printf("\033[2m => \033[0m%s\n", line);  // peer text
}

// Subscribes to the job's events and follows them with the run log processor
// until the job completes or the stream ends, then dumps the run state.
// `onSubscribed` runs once the stream is open (rerun starts its spinner there).
Error followRun(Frame& f, CommanderConn& conn, run::RunState& state, const std::string& reRunJobID,
                const Context& spinner, bool showPreviews, const std::function<void()>& onSubscribed) {
  // The subscription uses the state's job ID, so callers must have stored it by now.
  pb::SubscribeLogsRequest req;
  req.set_job_id(state.JobID);
  std::unique_ptr<LogStream> stream = conn.SubscribeLogs(f.ctx(), req);
  // The callback may be empty: a run passes nullptr because its spinner is already turning, and
  // calling an empty std::function would throw.
  if (onSubscribed) onSubscribed();
  // Declared before the processor, which keeps a reference to it.
  StderrWriter errors;
  run::RunLogProcessor processor(
      f.out(), f.terminal(), errors, f.clock(), state,
      {.jobID = state.JobID, .reRunJobID = reRunJobID, .spinnerCtx = spinner, .showPreviews = showPreviews});
  SubscribedEvents events(*stream);
  Error err = recvRunnerEvents(
      f.ctx(), [&f] { f.cancel(); }, &events, processor);
  // Two spinners can be active: the command's own, and whichever one the processor has started
  // since for a task. Both are stopped before an error is returned or the summary is printed, so
  // that neither redraws over that output.
  stopSpinner(f, spinner);
  processor.cancelLogProcessorSpinner();
  // The job may go on sending after its completion: the stream is not needed any more.
  stream->cancel();
  // A stream error ends the command here, without a summary.
  if (err) return err;
  // runFailed stays true until a successful completion has been seen. A stream that ends without
  // an error and without a completion is therefore marked as failed too. The status has to be set
  // before the dump, which is given this state.
  if (processor.runFailed()) state.JobStatus = "FAILED";
  if (Error e = run::Dump(f.out(), f.terminal(), state, f.jsonOutput(), f.command().flag("summary-no-trunc"),
                          f.clock().now())) {
    return e;
  }
  // The summary is dumped for failed runs as well; the failure is returned after it, so that the
  // command does not end as a success.
  if (processor.runFailed()) return alreadyHandled();
  return {};
}

// Records the planning step's start, calls `plan` under the "planning"
// spinner and maps its failure.
template <class Resp>
lib::Result<Resp> plan(Frame& f, run::RunState& state, const std::function<lib::Result<Resp>()>& call) {
  // The planning step is entered like a task, and its start time is stored before the call. The
  // callers store the stop time once the call has succeeded, so a failed planning leaves a start
  // without a stop.
  state.admitTask(kResolveDeps);
  state.TasksStarted[kResolveDeps] = f.clock().now();
  // A context of its own, derived from the command's: stopping the spinner leaves the command
  // running, while cancelling the command ends the spinner too.
  const Context spinner = f.ctx().withCancel();
  f.out().Spinner(spinner, "planning");
  auto resp = call();
  // Stopped before the result is looked at, so the spinner is gone on success and failure alike.
  stopSpinner(f, spinner);
  if (!resp) return lib::fail(planningError(resp.error()));
  return resp;
}

}  // namespace

// Goes from local work to remote work: flags, project file, parameters and snapshot are dealt with
// first, and the connection for the planning call is opened after they succeeded. The interrupt
// watcher is in place before the staging directory exists, so an interrupt during packaging still
// unwinds through the destructors.
Error cmdCodeSnapshotRunV2(const Seams& s, const Context& ctx, Command& cmd) {
  Frame f(s, ctx, cmd, {.span = "cmdCodeSnapshotRunV2", .limit = {}, .local = false});
  if (Error e = f.open()) return e;
  TraceLinkOnExit traceLink(f);
  // Removed when the command ends, on every path (after the connection's
  // last use, before the trace link).
  std::optional<run::StagingDir> staging;
  // From here on Ctrl-C cancels the command instead of ending the process,
  // so that everything unwinds, the staging directory included.
  InterruptWatcher early([&f] { f.cancel(); });

  // Created before packaging and planning, so the start time given to the state includes both.
  run::RunState state = run::NewRunState(cmd, f.profile(), f.clock().now(), f.jsonOutput());
  auto rc = run::NewCodeSnapshotRunFromCliContext(cmd, f.profile(), f.span());
  if (!rc) return lib::errorf("unable to create context due to: %v", rc.error().text());

  auto project = pm::loadKeldraProject(f.profile().ProjectDir);
  if (!project) return project.error();

  const std::vector<std::string> params = cmd.list("param");
  std::optional<pm::EncryptionDetails> encryption;
  // The encryption details are fetched when a given parameter is secret. Otherwise the optional
  // stays empty and this request is not made.
  if (project->HasSecretCLIParameters(params)) {
    f.out().Info("Fetching remote encryption details");
    auto details = getOrgDefaults(f);
    if (!details) return details.error();
    encryption = std::move(*details);
  }
  auto resolved = project->ResolveCLIParameters(params, encryption);
  if (!resolved) return resolved.error();

  lib::log::Attrs uploading = {{"traceID", f.traceId()}};
  // The environment is named in the log line for anything but "prod", so a production run shows
  // just the trace ID.
  if (f.profile().KeldraEnv != "prod") uploading.push_back({"env", f.profile().KeldraEnv});
  f.out().Info("Uploading files and planning CodeSnapshotRun", uploading);

  // The staging optional is filled in here, even when packaging fails halfway.
  auto zip = buildSnapshot(f, f.profile().ProjectDir, staging);
  if (!zip) return zip.error();
  // Packaging does not watch the context: an interrupt during it ends here.
  if (f.ctx().done()) return f.ctx().err();

  // A name that is empty or just spaces is replaced by the project's ID. Trimming serves the test
  // alone: a name like " shop " is sent with its spaces.
  const std::string projectName =
      lib::trim(project->Project.Name).empty() ? project->Project.ID : project->Project.Name;
  f.out().Debug("CodeSnapshotRunRequest details", {{"traceID", f.traceId()},
                                                   {"moduleVersion", versionText()},
                                                   {"args", rc->args},
                                                   {"debug", rc->debug},
                                                   {"cache", rc->cacheMode},
                                                   {"ref", rc->ref},
                                                   {"namespace", rc->namespace_},
                                                   {"dryRun", pb::JobRequestOptionalBool_Name(rc->dryRun)},
                                                   {"transaction", rc->transaction},
                                                   {"strict", rc->strict},
                                                   {"preview", rc->preview},
                                                   {"projectID", project->Project.ID},
                                                   {"projectName", projectName}});
  // Logs the parameters after they were resolved, using their printable value.
  for (const auto& [name, p] : *resolved) {
    f.out().Debug("With parameter", {{"name", name}, {"type", p.Type}, {"value", p.GetPrintableDefaultValue()}});
  }
  // Converted before connecting, so a parameter that cannot be sent ends the command without a
  // call to the service.
  auto wire = getProtoParameters(*resolved);
  if (!wire) return wire.error();

  pb::CodeSnapshotRunRequest req;
  fillCommon(req.mutable_job_request_common(), *rc);
  // Priority, ref and namespace are optional and are set just when given, so the request does not
  // carry an empty value in their place.
  if (rc->priority) req.mutable_job_request_common()->set_priority(*rc->priority);
  // Moves the zip into the request instead of copying it, so zip must not be read after this line.
  req.set_zip_file(std::move(*zip));
  if (rc->ref) req.set_ref(*rc->ref);
  if (rc->namespace_) req.set_namespace_(*rc->namespace_);
  req.set_dry_run(rc->dryRun);
  req.set_transaction(rc->transaction);
  req.set_strict(rc->strict);
  req.set_cache(rc->cacheMode);
  req.set_preview(rc->preview);
  req.set_project_id(project->Project.ID);
  req.set_project_name(projectName);
  for (auto& w : *wire) *req.add_parameters() = std::move(w);

  auto conn = f.commander();
  // An interrupt while connecting is no connection failure to report.
  if (!conn) return f.ctx().done() ? f.ctx().err() : conn.error();
  // The lambda captures the connection and the request by reference, which is fine because plan
  // calls it before returning.
  auto resp = plan<pb::CodeSnapshotRunResponse>(f, state, [&] { return (*conn)->CodeSnapshotRun(f.ctx(), req); });
  if (!resp) return resp.error();
  req.Clear();  // the snapshot is not needed any more

  printPlannerLogs(f.out(), resp->job_response_common().logs(), f.profile().ProjectDir);
  const std::string jobID = resp->job_response_common().job_id();
  f.out().Info("Executing job", {{"jobID", jobID}});
  f.out().Debug("CodeSnapshotRunResponse details", {{"jobID", jobID}, {"traceID", f.traceId()}});
  // The level is checked first because turning the whole response into JSON is wasted work when
  // debug lines are off.
  if (lib::log::enabled(lib::log::Level::Debug)) f.out().Debug(lib::pbjson::multilineJSON(*resp));
  if (!resp->dag_ascii().empty()) printDag(f.out(), resp->dag_ascii());

  // Derived from the command's context. The processor later gets this same context and stops it at
  // the first sign of activity from the job.
  const Context spinner = f.ctx().withCancel();
  f.out().Spinner(spinner, "running");
  state.JobID = jobID;
  state.SnapshotURI = resp->snapshot_uri();
  // Closes the interval that plan opened. Together the two times give the planning step its
  // duration.
  state.TasksStopped[kResolveDeps] = f.clock().now();

  // The early watcher is stopped before the new one is installed, so that they do not both react
  // to one Ctrl-C. The new one also gets the connection and the job ID, which did not exist
  // earlier.
  early.stop();
  InterruptWatcher watcher = setupInterruptHandlerLegacy(
      f.ctx(), f.out(), [&f] { f.cancel(); }, [spinner] { spinner.cancel(); }, **conn, jobID);

  // A detached run ends here as a success, without subscribing to events or dumping a summary. The
  // spinner is stopped first so that the text is not printed into its line.
  if (cmd.flag("detach")) {
    stopSpinner(f, spinner);
    f.out().Print(lib::sprintln(lib::format("\nJob %s is running in detached mode.\n\n", jobID),
                                "Use \"keldra job ls\" to list all your jobs.\n",
                                lib::format("Use \"keldra job get %s\" to get the status of your job.\n", jobID),
                                lib::format("Use \"keldra job logs %s\" to get the logs of your job.", jobID)));
    return {};
  }
  // Whether previews are shown follows the mode in the service's response and not the flag: "off"
  // hides them and any other value, an empty one included, shows them. The empty string stands for
  // no previous job.
  return followRun(f, **conn, state, "", spinner, resp->preview() != "off", nullptr);
}

// Follows the same path as a run but needs no project directory: nothing is staged, zipped or
// resolved, since the snapshot is that of the earlier job. There is therefore no staging directory
// to clean up either.
Error cmdCodeSnapshotReRunV2(const Seams& s, const Context& ctx, Command& cmd) {
  Frame f(s, ctx, cmd, {.span = "cmdCodeSnapshotReRunV2", .limit = {}, .local = false});
  if (Error e = f.open()) return e;
  TraceLinkOnExit traceLink(f);
  InterruptWatcher early([&f] { f.cancel(); });

  run::RunState state = run::NewRunState(cmd, f.profile(), f.clock().now(), f.jsonOutput());
  auto rc = run::NewCodeSnapshotFromCliContext(cmd, f.profile(), f.span());
  if (!rc) return lib::errorf("unable to create context due to: %v", rc.error().text());
  // RunID holds the job being repeated. JobID is set after planning, to the new job that the
  // service created for it.
  state.RunID = rc->reRunJobID;

  f.out().Info("Planning CodeSnapshotReRun", {{"traceID", f.traceId()}});
  f.out().Debug("CodeSnapshotReRunRequest details", {{"traceID", f.traceId()},
                                                     {"moduleVersion", versionText()},
                                                     {"args", rc->args},
                                                     {"debug", rc->debug},
                                                     {"reRunJobID", rc->reRunJobID},
                                                     {"ref", rc->ref},
                                                     {"namespace", rc->namespace_},
                                                     {"dryRun", pb::JobRequestOptionalBool_Name(rc->dryRun)},
                                                     {"transaction", rc->transaction},
                                                     {"cache", rc->cacheMode},
                                                     {"strict", rc->strict},
                                                     {"preview", rc->preview}});

  pb::CodeSnapshotReRunRequest req;
  fillCommon(req.mutable_job_request_common(), *rc);
  req.set_re_run_job_id(rc->reRunJobID);
  // As for a run, ref and namespace stay unset in the request unless they were given.
  if (rc->ref) req.set_ref(*rc->ref);
  if (rc->namespace_) req.set_namespace_(*rc->namespace_);
  req.set_dry_run(rc->dryRun);
  req.set_transaction(rc->transaction);
  req.set_strict(rc->strict);
  req.set_cache(rc->cacheMode);
  req.set_preview(rc->preview);

  auto conn = f.commander();
  // An interrupt while connecting is no connection failure to report.
  if (!conn) return f.ctx().done() ? f.ctx().err() : conn.error();
  // The shared helper is used with the rerun's response type, so the planning spinner, start time
  // and error messages are the same as for a run.
  auto resp = plan<pb::CodeSnapshotReRunResponse>(f, state, [&] { return (*conn)->CodeSnapshotReRun(f.ctx(), req); });
  if (!resp) return resp.error();

  // No project directory is known here, so an empty one is passed where a run gives its own.
  printPlannerLogs(f.out(), resp->job_response_common().logs(), "");
  const std::string jobID = resp->job_response_common().job_id();
  f.out().Info("Executing job", {{"jobID", jobID}});
  f.out().Debug("CodeSnapshotReRunResponse details", {{"jobID", jobID}, {"traceID", f.traceId()}});
  if (lib::log::enabled(lib::log::Level::Debug)) f.out().Debug(lib::pbjson::multilineJSON(*resp));

  // The context is created now but the spinner is not started yet. The interrupt watcher below
  // needs something to cancel, and followRun starts the spinner once the subscription is made.
  const Context spinner = f.ctx().withCancel();
  state.JobID = jobID;
  state.TasksStopped[kResolveDeps] = f.clock().now();

  // The same handover as in a run: the early watcher goes before the one that knows the job is set
  // up.
  early.stop();
  InterruptWatcher watcher = setupInterruptHandlerLegacy(
      f.ctx(), f.out(), [&f] { f.cancel(); }, [spinner] { spinner.cancel(); }, **conn, jobID);
  // The previous job's ID goes along to the processor, next to the new one that followRun takes
  // from the state.
  return followRun(f, **conn, state, rc->reRunJobID, spinner, resp->preview() != "off",
                   [&] { f.out().Spinner(spinner, "re-running"); });
}

// ---------------------------------------------------------------- definition

CommandPtr runCommand(const Seams& s) {
  // The strict and transaction options are text flags that expect a value, unlike the switches
  // dry-run and detach. The last argument of a text flag is its default, such as "." for the
  // project directory.
  return command(
      "run", {}, "Execute a keldra run", {},
      {
          jobArgsFlag(),
          textFlag("project-dir", {"p"}, kProjectDirUsage, "."),
          textFlag("cache", {}, "Set the cache mode. [on, off]"),
          switchFlag("summary-no-trunc", {}, "Do not truncate summary output"),
          textFlag("preview", {}, "Set the preview mode. [on, off, head, tail]"),
          textFlag("strict", {}, "Exit upon encountering runtime warnings (e.g., invalid column output)"),
          textFlag("runner-node", {}, kRunnerNodeUsage, "keldra-runner"),
          listFlag("param", {}, "Set a parameter for the job. Format: key=value. Can be used multiple times."),
          textFlag("namespace", {"n"}, kRunNamespaceUsage),
          textFlag("ref", {"r"}, "Ref or branch name from which to run the job."),
          switchFlag("dry-run", {}, "Dry run the job without materializing any models."),
          textFlag("transaction", {"t"}, kTransactionUsage),
          switchFlag("detach", {"d"}, "Run the job in the background instead of streaming logs"),
          priorityFlag(),
      },
      bind(s, cmdCodeSnapshotRunV2));
}

// The job ID is required, as there is nothing to repeat without it. Flags that describe a new
// submission (project-dir, param, priority) are absent, and so is detach: a rerun is always
// followed. The summary-no-trunc switch has to exist in both commands because followRun reads it
// for both.
CommandPtr rerunCommand(const Seams& s) {
  return command("rerun", {}, "Re-execute a previous keldra run", {},
                 {
                     required(textFlag("job-id", {"id"}, "Run ID to re-run")),
                     jobArgsFlag(),
                     switchFlag("summary-no-trunc", {}, "Do not truncate summary output"),
                     textFlag("preview", {}, "Set the preview mode. [on, off, head, tail]"),
                     textFlag("strict", {"s"}, "Exit upon encountering runtime warnings (e.g., invalid column output)"),
                     textFlag("runner-node", {}, kRunnerNodeUsage, "keldra-runner"),
                     textFlag("namespace", {"n"}, kRunNamespaceUsage),
                     textFlag("ref", {"r"}, "Ref or branch name from which to run the job."),
                     textFlag("cache", {}, "Set the cache mode. [on, off]"),
                     switchFlag("dry-run", {}, "Dry run the job without materializing any models."),
                     textFlag("transaction", {"t"}, kTransactionUsage),
                 },
                 bind(s, cmdCodeSnapshotReRunV2));
}

}  // namespace keldra
