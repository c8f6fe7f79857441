// The local runner's job machinery: jobs are queued, run by a small pool of
// workers, and each event a job emits is stored and handed to every
// follower as it happens (a late follower gets the stored events first).
// Cancelling a job ends its context; the job's body notices and returns. At
// start, jobs a killed process left queued or running are marked failed
// ("runner unresponsive").
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kldr_proto/commander/service/v2/runner_events.pb.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "local/jobs/job_store.h"

namespace keldra::local {

namespace pb = kldr_proto::commander::service::v2;

struct JobOutcome {
  enum class Kind { Success, Failure, Cancelled };
  Kind kind = Kind::Success;
  std::string message;
  pb::JobFailure::ErrorCode code = pb::JobFailure::ERROR_CODE_RUNTIME_TASK_USER_ERROR;

  static JobOutcome success(std::string msg = {}) { return {Kind::Success, std::move(msg), {}}; }
  static JobOutcome failure(std::string msg,
                            pb::JobFailure::ErrorCode code = pb::JobFailure::ERROR_CODE_RUNTIME_TASK_USER_ERROR) {
    return {Kind::Failure, std::move(msg), code};
  }
  static JobOutcome cancelled(std::string reason) { return {Kind::Cancelled, std::move(reason), {}}; }
};

// What a running job sees of the machinery.
class JobContext {
 public:
  virtual ~JobContext() = default;
  virtual const std::string& jobId() const = 0;
  // Ends when the job is cancelled or the service stops.
  virtual const lib::Context& ctx() const = 0;
  virtual void emit(const pb::RunnerEvent& event) = 0;
};

using JobBody = std::function<JobOutcome(JobContext&)>;

struct JobSpec {
  std::string kind;
  int kindType = 0;
  std::string request;      // serialised submission, kept with the job
  std::string snapshotZip;  // a run's code, kept for reruns
};

class JobHub {
 public:
  static constexpr size_t kMaxQueued = 1000;
  static constexpr size_t kMaxEvents = 100000;

  JobHub(JobStore& store, std::string user, std::string runner, int workers);
  ~JobHub();
  JobHub(const JobHub&) = delete;
  JobHub& operator=(const JobHub&) = delete;

  // Marks jobs a previous process left unfinished as failed; call before submit.
  lib::Error recover();
  // Queues a job; its id, or an error when the queue is full or the service stops.
  lib::Result<std::string> submit(JobSpec spec, JobBody body);

  enum class CancelResult { Cancelled, AlreadyFinished, NotFound };
  lib::Result<CancelResult> cancel(const std::string& id);

  // Hands `send` every event of the job in order, stored ones first, then
  // live ones until the job has finished (a heartbeat, not stored, after
  // each 10 seconds without an event). Returns when the job's last event
  // was sent, when `send` returns false or `abandoned` returns true (an
  // error then), or with a NotFound-kind error for an unknown job.
  // `abandoned` means the follower went away: a job that is ending always
  // reaches its completion, so stopping the service is no reason to stop
  // following.
  lib::Error follow(const std::string& id, const std::function<bool(const pb::RunnerEvent&)>& send,
                    const std::function<bool()>& abandoned);

  JobStore& store() { return store_; }
  const std::string& user() const { return user_; }
  const std::string& runner() const { return runner_; }

  // Cancels every queued and running job and waits for the workers.
  void stop();

 private:
  struct Job;
  class Context;
  void work();
  void emit(Job& job, const pb::RunnerEvent& ev);
  void finish(const std::shared_ptr<Job>& job, const JobOutcome& outcome);

  JobStore& store_;
  std::string user_;
  std::string runner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::deque<std::shared_ptr<Job>> queue_;
  std::map<std::string, std::shared_ptr<Job>> active_;
  std::vector<std::thread> workers_;
};

inline constexpr std::string_view kJobNotFound = "JobNotFound";

// The status text of a job state ("QUEUED", "RUNNING", "SUCCEEDED", ...).
std::string statusText(int jobStateType);

}  // namespace keldra::local
