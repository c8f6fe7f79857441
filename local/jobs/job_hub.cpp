/*
 * Runs submitted jobs on a set of worker threads and lets callers follow or cancel them by id. A
 * job is written to the store, then listed in active_ and queue_; a worker takes it from the
 * queue, runs its body, and finish() records the end and drops it from active_. Events go to both
 * memory and the store, so follow() reads an active job from memory and an ended one from the
 * store. mu_ guards the queue, the map and the stopping flag, and each job's own mu guards its
 * events; where both are held, mu_ is taken first.
 */
#include "local/jobs/job_hub.h"

#include <chrono>
#include <exception>

#include "kldr_proto/commander/service/v2/common.pb.h"
#include "lib/base/format.h"
#include "lib/log/log.h"
#include "local/store/ids.h"

namespace keldra::local {

namespace {

using namespace std::chrono_literals;
constexpr auto kHeartbeatEvery = 10s;
// 4 MiB of events per read, so that replaying a long job doesn't load all of it at once.
constexpr size_t kStoredPage = size_t{4} << 20;

}  // namespace

// JobStore::markRunning writes "RUNNING" as a literal, so that word has to stay the same in both
// places.
std::string statusText(int s) {
  switch (s) {
    case pb::JOB_STATE_TYPE_NOT_STARTED:
      return "QUEUED";
    case pb::JOB_STATE_TYPE_RUNNING:
      return "RUNNING";
    case pb::JOB_STATE_TYPE_COMPLETE:
      return "SUCCEEDED";
    case pb::JOB_STATE_TYPE_ABORT:
      return "CANCELLED";
    case pb::JOB_STATE_TYPE_FAIL:
      return "FAILED";
    default:
      return "UNKNOWN";
  }
}

struct JobHub::Job {
  std::string id;
  JobSpec spec;
  JobBody body;
  lib::Context ctx;
  std::mutex mu;
  std::condition_variable cv;
  // An event's index here is also its sequence number in the store.
  std::vector<pb::RunnerEvent> events;
  bool dropped = false;  // events past kMaxEvents were left out
  bool started = false;
  bool final = false;
};

// Lives on the worker's stack and holds plain references, so a body must not keep it after
// returning.
class JobHub::Context final : public JobContext {
 public:
  Context(JobHub& hub, Job& job) : hub_(hub), job_(job) {}
  const std::string& jobId() const override { return job_.id; }
  const lib::Context& ctx() const override { return job_.ctx; }
  void emit(const pb::RunnerEvent& event) override { hub_.emit(job_, event); }

 private:
  JobHub& hub_;
  Job& job_;
};

JobHub::JobHub(JobStore& store, std::string user, std::string runner, int workers)
    : store_(store), user_(std::move(user)), runner_(std::move(runner)) {
  for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

JobHub::~JobHub() { stop(); }

lib::Error JobHub::recover() {
  auto left = store_.unfinished();
  if (!left) return left.error();
  for (const JobRecord& j : *left) {
    // Stored events are numbered from 0 without gaps, so their count is the next free number: one
    // stored event (number 0) puts the failure at 1.
    auto count = store_.eventCount(j.id);
    if (!count) return count.error();
    pb::RunnerEvent ev;
    ev.mutable_job_completion()->set_job_id(j.id);
    ev.mutable_job_completion()->mutable_heartbeat_failure();
    // The event goes in before the row is closed. If this fails, the job still counts as
    // unfinished and the next recovery finds it again.
    if (lib::Error e = store_.appendEvent(j.id, *count, ev.SerializeAsString())) return e;
    if (lib::Error e = store_.finish(j.id, pb::JOB_STATE_TYPE_FAIL, statusText(pb::JOB_STATE_TYPE_FAIL), nowNs(),
                                     "runner unresponsive: keldra-local stopped while the job was " +
                                         std::string(j.status == pb::JOB_STATE_TYPE_RUNNING ? "running" : "queued"))) {
      return e;
    }
    lib::log::warn("Marked a job left unfinished by the last run as failed", {{"jobID", j.id}, {"kind", j.kind}});
  }
  return {};
}

lib::Result<std::string> JobHub::submit(JobSpec spec, JobBody body) {
  auto job = std::make_shared<Job>();
  job->id = newUuid();
  job->spec = std::move(spec);
  job->body = std::move(body);
  job->ctx = lib::Context::background().withCancel();
  {
    std::lock_guard lock(mu_);
    if (stopping_) return lib::fail(lib::Error("keldra-local is stopping"));
    if (queue_.size() >= kMaxQueued) return lib::fail(lib::Error("too many queued jobs; try again later"));
  }
  JobRecord rec;
  rec.id = job->id;
  rec.kind = job->spec.kind;
  rec.kindType = job->spec.kindType;
  rec.user = user_;
  rec.status = pb::JOB_STATE_TYPE_NOT_STARTED;
  rec.statusText = statusText(rec.status);
  rec.createdNs = nowNs();
  rec.runner = runner_;
  rec.request = job->spec.request;
  // The row must exist before a worker can see the job, since markRunning and finish only update
  // it.
  if (lib::Error e = store_.insert(rec, job->spec.snapshotZip)) return lib::fail(e);
  job->spec.snapshotZip.clear();
  {
    std::lock_guard lock(mu_);
    active_[job->id] = job;
    queue_.push_back(job);
  }
  cv_.notify_one();
  return job->id;
}

// The job's lock is held across the store write, so that memory and store number concurrent events
// alike.
void JobHub::emit(Job& job, const pb::RunnerEvent& ev) {
  std::lock_guard lock(job.mu);
  if (job.final) return;
  // The completion passes even when the job is full: event number 99999 is the last ordinary one
  // kept, later ones are dropped, and the completion is still stored as number 100000.
  if (job.events.size() >= kMaxEvents && !ev.has_job_completion()) {
    job.dropped = true;
    return;
  }
  // A failed write is only logged; live followers still get the event from memory.
  if (lib::Error e = store_.appendEvent(job.id, static_cast<int64_t>(job.events.size()), ev.SerializeAsString())) {
    lib::log::warn("Cannot store a job event", {{"jobID", job.id}, {"error", e.text()}});
  }
  job.events.push_back(ev);
  job.cv.notify_all();
}

// The order matters. The completion is emitted while the job still accepts events, the row is
// closed before final is set, so a live follower that has returned reads the finished status, and
// the job leaves active_ last, when the store can answer for it. Takes both locks itself, so call
// it with neither held.
void JobHub::finish(const std::shared_ptr<Job>& job, const JobOutcome& outcome) {
  pb::RunnerEvent ev;
  auto* done = ev.mutable_job_completion();
  done->set_job_id(job->id);
  int status = pb::JOB_STATE_TYPE_COMPLETE;
  std::string error;
  switch (outcome.kind) {
    case JobOutcome::Kind::Success:
      done->mutable_success()->set_msg(outcome.message);
      break;
    case JobOutcome::Kind::Failure:
      done->mutable_failure()->set_component(pb::COMPONENT_RUNTIME);
      done->mutable_failure()->set_error_message(outcome.message);
      done->mutable_failure()->set_error_code(outcome.code);
      status = pb::JOB_STATE_TYPE_FAIL;
      error = outcome.message;
      break;
    case JobOutcome::Kind::Cancelled:
      done->mutable_cancellation()->set_reason(outcome.message);
      status = pb::JOB_STATE_TYPE_ABORT;
      error = outcome.message;
      break;
  }
  emit(*job, ev);
  if (lib::Error e = store_.finish(job->id, status, statusText(status), nowNs(), error)) {
    lib::log::warn("Cannot store a job's end", {{"jobID", job->id}, {"error", e.text()}});
  }
  {
    std::lock_guard lock(job->mu);
    job->final = true;
  }
  job->cv.notify_all();
  std::lock_guard lock(mu_);
  active_.erase(job->id);
}

void JobHub::work() {
  while (true) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // An empty queue here means the hub is stopping, as the wait ends otherwise only with a job
      // to take.
      if (queue_.empty()) return;
      job = queue_.front();
      queue_.pop_front();
      std::lock_guard jl(job->mu);
      job->started = true;
    }
    // A cancel that comes after the job left the queue but before its body runs only ends the
    // context, so the job is finished here.
    if (job->ctx.done()) {
      finish(job, JobOutcome::cancelled("cancelled before it started"));
      continue;
    }
    if (lib::Error e = store_.markRunning(job->id, nowNs())) {
      lib::log::warn("Cannot store a job's start", {{"jobID", job->id}, {"error", e.text()}});
    }
    lib::log::debug("Job started", {{"jobID", job->id}, {"kind", job->spec.kind}});
    JobOutcome outcome;
    Context ctx(*this, *job);
    try {
      outcome = job->body(ctx);
    } catch (const std::exception& ex) {
      outcome = JobOutcome::failure(std::string("internal error: ") + ex.what(),
                                    pb::JobFailure::ERROR_CODE_RUNTIME_INTERNAL_ERROR);
    }
    // A job stopped by its context ends as cancelled whatever its body said,
    // with the reason only the hub knows (the user or the service stopping).
    if (job->ctx.done() && outcome.kind != JobOutcome::Kind::Success) {
      bool stopping;
      {
        std::lock_guard lock(mu_);
        stopping = stopping_;
      }
      outcome = JobOutcome::cancelled(stopping ? "keldra-local stopped" : "cancelled by the user");
    }
    // Releases whatever the body captured before followers learn that the job has ended.
    job->body = nullptr;
    lib::log::debug("Job ended", {{"jobID", job->id}, {"kind", job->spec.kind}});
    finish(job, outcome);
  }
}

// A queued job is taken off the queue under mu_, so no worker can start it, and is finished by
// this call. A running job is only signalled: the call returns before its body does, and the body
// may still end in success.
lib::Result<JobHub::CancelResult> JobHub::cancel(const std::string& id) {
  std::shared_ptr<Job> job;
  bool queued = false;
  {
    std::lock_guard lock(mu_);
    auto it = active_.find(id);
    if (it != active_.end()) {
      job = it->second;
      for (auto q = queue_.begin(); q != queue_.end(); ++q) {
        if ((*q)->id == id) {
          queue_.erase(q);
          queued = true;
          break;
        }
      }
    }
  }
  if (job) {
    {
      // A job that has just ended may still be listed for a moment.
      std::lock_guard lock(job->mu);
      if (job->final) return CancelResult::AlreadyFinished;
    }
    job->ctx.cancel();
    if (queued) finish(job, JobOutcome::cancelled("cancelled before it started"));
    return CancelResult::Cancelled;
  }
  auto rec = store_.get(id);
  if (!rec) return lib::fail(rec.error());
  return *rec ? CancelResult::AlreadyFinished : CancelResult::NotFound;
}

lib::Error JobHub::follow(const std::string& id, const std::function<bool(const pb::RunnerEvent&)>& send,
                          const std::function<bool()>& abandoned) {
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(mu_);
    auto it = active_.find(id);
    if (it != active_.end()) job = it->second;
  }
  if (!job) {
    // A finished job (or one of an earlier process): its stored events.
    auto rec = store_.get(id);
    if (!rec) return rec.error();
    if (!*rec) return lib::Error(lib::format("job %q not found", id), std::string(kJobNotFound));
    int64_t next = 0;
    while (true) {
      // Each batch holds at least one event if there are any left, so an empty one means the end.
      auto batch = store_.events(id, next, 0, kStoredPage);
      if (!batch) return batch.error();
      if (batch->empty()) return {};
      for (const auto& bytes : *batch) {
        pb::RunnerEvent ev;
        ev.ParseFromString(bytes);
        if (!send(ev)) return lib::Error("the follower went away");
        ++next;
      }
    }
  }
  size_t next = 0;
  auto lastSent = std::chrono::steady_clock::now();
  while (true) {
    std::vector<pb::RunnerEvent> fresh;
    bool final = false;
    {
      std::unique_lock lock(job->mu);
      job->cv.wait_for(lock, 200ms, [&] { return job->events.size() > next || job->final; });
      // Copied under the lock and sent outside it, so a slow follower doesn't hold up the job's
      // emit. The final flag is read under the same lock, so it matches the copied events.
      fresh.assign(job->events.begin() + static_cast<std::ptrdiff_t>(next), job->events.end());
      final = job->final;
    }
    for (const auto& ev : fresh) {
      if (!send(ev)) return lib::Error("the follower went away");
      ++next;
      lastSent = std::chrono::steady_clock::now();
    }
    // Nothing is added to a job once it is final, so what was just sent
    // ended with its completion.
    if (final) return {};
    if (abandoned()) return lib::Error("the follower went away");
    // The wait above ends at least every 200 ms, so a silent job's heartbeat goes out soon after
    // the 10 seconds are up.
    if (std::chrono::steady_clock::now() - lastSent >= kHeartbeatEvery) {
      pb::RunnerEvent hb;
      hb.mutable_global_liveliness_heartbeat();
      if (!send(hb)) return lib::Error("the follower went away");
      lastSent = std::chrono::steady_clock::now();
    }
  }
}

void JobHub::stop() {
  std::vector<std::shared_ptr<Job>> queued;
  std::vector<std::shared_ptr<Job>> running;
  {
    std::lock_guard lock(mu_);
    if (stopping_ && workers_.empty()) return;
    // Set under mu_, so a worker can't test the flag, miss the change and then sleep through the
    // notification.
    stopping_ = true;
    queued.assign(queue_.begin(), queue_.end());
    queue_.clear();
    for (auto& [id, job] : active_) running.push_back(job);
  }
  cv_.notify_all();
  for (auto& job : running) job->ctx.cancel();
  // Workers can no longer reach these jobs, so they are finished here, outside mu_ because
  // finish() locks it.
  for (auto& job : queued) finish(job, JobOutcome::cancelled("keldra-local stopped"));
  for (auto& t : workers_) {
    // Waits for each running body to return; one that ignores its context holds up the stop.
    if (t.joinable()) t.join();
  }
  workers_.clear();
}

}  // namespace keldra::local
