/*
 * Submits code snapshot jobs to the commander, follows them to their end and cancels those whose
 * caller gives up, along with helpers that build requests and word errors. RunSnapshot sends the
 * request, then starts a watcher thread that shares a success signal with the returned handle.
 * WaitForSnapshotJob reads the job's event stream and fills that signal on success. If the
 * caller's context ends first, the watcher sends a cancel request instead. Flush waits on the
 * counter of those threads, so a job must be seen through or its context ended before Flush can
 * return.
 */
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "kldr_proto/commander/service/v2/cancel_job.pb.h"
#include "kldr_proto/commander/service/v2/code_snapshot_run.pb.h"
#include "kldr_proto/commander/service/v2/subscribe_logs.pb.h"
#include "lib/base/format.h"
#include "lib/json/json.h"
#include "sdk/client_impl.h"

namespace keldra::sdk {

namespace v2 = kldr_proto::commander::service::v2;
using lib::Context;
using lib::Error;

// Time allowed for the cancel request of a job whose caller gave up.
constexpr std::chrono::seconds kCancelTimeout{5};

// Nothing resets full_, so a wait that begins after put returns true at once, and a second put
// changes nothing.
void SuccessSignal::put() {
  {
    std::lock_guard lock(mu_);
    full_ = true;
  }
  cv_.notify_all();
}

bool SuccessSignal::wait(const Context& ctx) {
  // The callback takes the mutex before notifying. Without it, the context could end between the
  // waiter's check of the predicate and its going to sleep, and that wake-up would be lost.
  auto wake = ctx.onDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return full_ || ctx.done(); });
  // Returns the flag rather than the reason for waking, so a job that succeeded just as its
  // context ended is not cancelled.
  return full_;
}

TaskCounter::~TaskCounter() {
  // The threads are moved out under the lock but joined without it: each task locks mu_ to count
  // itself down, so joining while holding it would deadlock. Finished threads also stay in the
  // list until this point.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void TaskCounter::start(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  // Counted before the thread exists, so a wait that follows start cannot miss the task. A task
  // that finishes at once blocks on mu_ until start has released it.
  ++running_;
  threads_.emplace_back([this, fn = std::move(fn)] {
    fn();
    std::lock_guard done(mu_);
    --running_;
    cv_.notify_all();
  });
}

void TaskCounter::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0; });
}

// Success is the empty Error, which callers test as false. An event with no outcome set, or one of
// a kind not listed here, falls to the default case and counts as a failure.
Error handleJobCompletion(const v2::JobCompleteEvent& event) {
  switch (event.outcome_case()) {
    case v2::JobCompleteEvent::kSuccess:
      return {};
    case v2::JobCompleteEvent::kFailure:
      return Error(event.failure().error_message());
    case v2::JobCompleteEvent::kTimeout:
      return Error("job timed out: the job exceeded its maximum allowed runtime and was stopped automatically");
    case v2::JobCompleteEvent::kCancellation:
      return Error("job cancelled");
    case v2::JobCompleteEvent::kHeartbeatFailure:
      return Error(
          "job failed due to unresponsive runner: no heartbeat received, indicating a possible crash or connection "
          "loss");
    case v2::JobCompleteEvent::kRejected:
      return Error("job rejected: " + event.rejected().reason());
    default:
      return Error("unrecognized outcome: <nil>");
  }
}

// The new header replaces the outgoing metadata the context already had instead of adding to it.
// The values are strings, so a flag set to false is sent as "false" in quotes.
lib::Result<Context> ctxWithFeatures(const Context& ctx, const FeatureFlagMap& flags) {
  lib::json::Json doc = lib::json::Json::object();
  for (const auto& [k, v] : flags) doc[k] = v;
  auto text = lib::json::encode(doc);
  if (!text) return lib::fail(lib::errorf("set feature flags header: %w", text.error()));
  return ctx.withMetadata({{"x-keldra-feature-flags", *text}});
}

lib::Result<Context> ctxWithDefaultFeatures(const Context& ctx) {
  // A caller's own flags only switch the default header off; they are not turned into a header
  // here.
  if (ctx.value<FeatureFlagMap>(kFeatureFlagsKey)) return ctx;
  auto c = ctxWithFeatures(ctx, {{"check-pypi-version", "false"}});
  if (!c) return lib::fail(lib::errorf("setting feature flags failed: %w", c.error()));
  return c;
}

Error fillJobRequestCommon(v2::JobRequestCommon* common, const std::map<std::string, std::string>& args,
                           std::optional<bool> debug, std::optional<int32_t> priority) {
  // The buffer starts zeroed and its last byte is never offered to gethostname, so the name stays
  // terminated even when it is cut short.
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0) {
    return lib::errorf("get hostname: %w", Error(std::strerror(errno)));
  }
  common->set_module_version(kModuleVersion);
  common->set_hostname(host);
  for (const auto& [k, v] : args) (*common->mutable_args())[k] = v;
  // Three states are sent, so that a caller who said nothing can be told from one who said false.
  common->set_debug(!debug   ? v2::JOB_REQUEST_OPTIONAL_BOOL_UNSPECIFIED
                    : *debug ? v2::JOB_REQUEST_OPTIONAL_BOOL_TRUE
                             : v2::JOB_REQUEST_OPTIONAL_BOOL_FALSE);
  if (priority) common->set_priority(*priority);
  return {};
}

Error submitError(const Error& err) {
  // A status with an empty message gives an empty error text, not the "unknown error" wording.
  if (Error s = err.find(lib::rpc::kStatusError)) return Error(s.detail());
  return lib::errorf("unknown error: %w", err);
}

lib::Result<std::string> flightCriteriaExpression(std::optional<int64_t> maxRows) {
  lib::json::Json doc = lib::json::Json::object();
  // A limit of 0 is still a limit and is sent as 0; only an absent value becomes null.
  if (maxRows) {
    doc["max_rows"] = *maxRows;
  } else {
    doc["max_rows"] = nullptr;
  }
  return lib::json::encode(doc);
}

std::unique_ptr<Client> NewClient(::keldra::sdk::Config cfg) { return std::make_unique<ClientImpl>(std::move(cfg)); }

void ClientImpl::Flush() {
  // Callers that arrive during the first wait block until it ends, as call_once requires. After
  // that the counter is no longer consulted, even for tasks started later.
  std::call_once(flushOnce_, [this] { flushWG_.wait(); });
}

Error ClientImpl::CancelJob(const Context& ctx, const std::string& jobID) {
  auto conn = dialCommander(ctx, cfg_);
  if (!conn) return conn.error();
  v2::CancelJobRequest req;
  req.mutable_job_id()->set_id(jobID);
  auto resp = (*conn)->call(ctx, "CancelJob", &CommanderConn::Stub::CancelJob, req);
  if (!resp) return resp.error();
  return {};
}

void ClientImpl::cancelJobOnContext(const Context& ctx, const std::string& jobID,
                                    std::shared_ptr<SuccessSignal> success) {
  // The task copies the context and the job ID and shares the signal, so it may outlive the
  // handle. It uses the client through this, which holds because flushWG_ is the last member and
  // joins its threads before the others are destroyed.
  flushWG_.start([this, ctx, jobID, success = std::move(success)] {
    debugLine("flushWait");
    if (!success->wait(ctx)) {
      // The caller's context has ended: the cancel request gets a fresh one.
      const Context cancelCtx = Context::background().withTimeout(kCancelTimeout);
      debugLine("CancelJob", {{"jobID", jobID}});
      Error err = CancelJob(cancelCtx, jobID);
      debugLine("CancelJob done", {{"jobID", jobID}});
      // There is no caller left to return this error to, so it only reaches the debug log.
      if (err) debugLine("CancelJob error", {{"jobID", jobID}, {"err", err}});
      cancelCtx.cancel();
    }
    debugLine("flushWait done");
  });
}

lib::Result<SnapshotHandle> ClientImpl::RunSnapshot(const Context& callerCtx, const SnapshotRequest* req) {
  auto ctx = ctxWithDefaultFeatures(callerCtx);
  if (!ctx) return lib::fail(ctx.error());
  // Both checks come before dialling, so a refused request contacts nothing.
  if (req == nullptr) return lib::fail(Error("snapshot request cannot be nil"));
  if (req->ZipFile.empty()) return lib::fail(Error("zip file cannot be empty"));
  auto conn = dialCommander(*ctx, cfg_);
  if (!conn) return lib::fail(lib::errorf("dialCommander: %w", conn.error()));

  v2::CodeSnapshotRunRequest r;
  if (Error e = fillJobRequestCommon(r.mutable_job_request_common(), req->Args, req->DebugFlag, req->Priority)) {
    return lib::fail(e);
  }
  r.set_zip_file(req->ZipFile);
  // An empty but present value is still set, which keeps it distinct from one left out.
  if (req->Ref) r.set_ref(*req->Ref);
  if (req->Namespace) r.set_namespace_(*req->Namespace);
  r.set_dry_run(!req->DryRun   ? v2::JOB_REQUEST_OPTIONAL_BOOL_UNSPECIFIED
                : *req->DryRun ? v2::JOB_REQUEST_OPTIONAL_BOOL_TRUE
                               : v2::JOB_REQUEST_OPTIONAL_BOOL_FALSE);
  r.set_transaction(req->Transaction);
  r.set_strict(req->Strict);
  r.set_cache(req->Cache);
  r.set_preview(req->Preview);
  r.set_project_id(req->ProjectID);
  r.set_project_name(req->ProjectName);
  for (const auto& p : req->Parameters) *r.add_parameters() = p;

  auto resp = (*conn)->call(*ctx, "CodeSnapshotRun", &CommanderConn::Stub::CodeSnapshotRun, r);
  if (!resp) return lib::fail(submitError(resp.error()));
  const std::string jobID = resp->job_response_common().job_id();
  debugLine("got job", {{"jobID", jobID}});
  debugLine("got snapshot", {{"snapshotID", resp->snapshot_id()}});

  SnapshotHandle h;
  h.success = std::make_shared<SuccessSignal>();
  h.JobID = jobID;
  // Started only once the commander has accepted the job, so a failed submission leaves nothing
  // for Flush to wait on.
  cancelJobOnContext(*ctx, jobID, h.success);
  return h;
}

lib::Result<SnapshotResponse> ClientImpl::WaitForSnapshotJob(const Context& ctx, const SnapshotHandle& handle) {
  auto conn = dialCommander(ctx, cfg_);
  if (!conn) return lib::fail(lib::errorf("dialCommander: %w", conn.error()));
  v2::SubscribeLogsRequest req;
  req.set_job_id(handle.JobID);
  CommanderConn::Stub& stub = (*conn)->stub();
  lib::rpc::ServerStream<v2::SubscribeLogsResponse> stream(
      ctx, kCommanderService, "SubscribeLogs", [&](grpc::ClientContext* cc) { return stub.SubscribeLogs(cc, req); });
  bool first = true;
  for (;;) {
    auto msg = stream.next();
    if (!msg) {
      // Only a failure on the very first read can mean that no connection was made; after one
      // message, errors are reported as a broken stream.
      if (first && neverConnected(msg.error(), *(*conn)->channel())) {
        return lib::fail(lib::errorf("subscribe logs: %w", msg.error()));
      }
      return lib::fail(lib::errorf("commander stream error: %w", msg.error()));
    }
    first = false;
    if (!*msg) break;  // the end of the stream counts as success
    const v2::SubscribeLogsResponse& m = **msg;
    if (!m.has_runner_event() || !m.runner_event().has_job_completion()) continue;
    // Returning here, as on a stream error, leaves the signal empty. The watcher then stays until
    // the context ends, and sends a cancel request for the job.
    if (Error e = handleJobCompletion(m.runner_event().job_completion())) return lib::fail(e);
    break;
  }
  // The pointer is null in a handle that did not come from RunSnapshot, such as one built by hand
  // from a job ID.
  if (handle.success) handle.success->put();
  return SnapshotResponse{handle.JobID};
}

}  // namespace keldra::sdk
