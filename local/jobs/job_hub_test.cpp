/*
 * Tests the job hub against a real job store in a temporary directory. Each test builds a hub with
 * a single worker, so that one blocked job is enough to keep the next one queued. The bodies block
 * on a promise or on their own context, which lets a test decide when they go on. Results are
 * checked twice, in the events a follower receives and in the stored job record.
 */
#include "local/jobs/job_hub.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "kldr_proto/commander/service/v2/common.pb.h"

namespace keldra::local {
namespace {

using namespace std::chrono_literals;

pb::RunnerEvent logEvent(const std::string& msg) {
  pb::RunnerEvent ev;
  ev.mutable_runtime_user_log()->set_msg(msg);
  return ev;
}

class JobHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char tmpl[] = "/tmp/kl-jobs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto s = JobStore::open(dir_ + "/jobs.db");
    ASSERT_TRUE(s.has_value());
    store_ = std::move(*s);
  }
  void TearDown() override {
    // The hub goes first: it holds a reference to the store, and its destructor waits for workers
    // that may still write there.
    hub_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Kept out of SetUp so that the recovery test can fill the store before a hub exists.
  void makeHub(int workers) { hub_ = std::make_unique<JobHub>(*store_, "ada", "keldra-local", workers); }

  // Every event of the job, followed to its end.
  std::vector<pb::RunnerEvent> follow(const std::string& id) {
    std::vector<pb::RunnerEvent> out;
    lib::Error e = hub_->follow(
        id,
        [&](const pb::RunnerEvent& ev) {
          // Heartbeats depend on timing and would upset the event counts.
          if (!ev.has_global_liveliness_heartbeat()) out.push_back(ev);
          return true;
        },
        [] { return false; });
    EXPECT_FALSE(e) << e.text();
    return out;
  }
  JobRecord record(const std::string& id) {
    auto r = store_->get(id);
    EXPECT_TRUE(r.has_value() && r->has_value());
    // Falls back to an empty record, so that a missing job fails the expectation without
    // dereferencing an empty optional.
    return r && *r ? **r : JobRecord{};
  }

  std::string dir_;
  std::unique_ptr<JobStore> store_;
  std::unique_ptr<JobHub> hub_;
};

TEST_F(JobHubTest, FollowersGetEveryEventLiveOrReplayedAndTheCompletionLast) {
  makeHub(1);
  std::promise<void> go;
  // Shared, because a JobBody is a std::function and needs a copyable callable, which a lambda
  // holding a plain future is not.
  auto started = go.get_future().share();
  auto id = hub_->submit(JobSpec{"QueryRun", pb::JOB_KIND_QUERY_RUN, "req", {}}, [started](JobContext& job) {
    job.emit(logEvent("one"));
    started.wait();
    job.emit(logEvent("two"));
    return JobOutcome::success("done");
  });
  ASSERT_TRUE(id.has_value());
  std::vector<pb::RunnerEvent> live;
  std::thread follower([&] { live = follow(*id); });
  // Gives the follower time to attach before "two" is emitted. The result doesn't depend on it, as
  // following starts from the first event either way.
  std::this_thread::sleep_for(50ms);
  go.set_value();
  follower.join();
  ASSERT_EQ(live.size(), 3u);
  EXPECT_EQ(live[0].runtime_user_log().msg(), "one");
  EXPECT_EQ(live[1].runtime_user_log().msg(), "two");
  EXPECT_EQ(live[2].job_completion().success().msg(), "done");
  EXPECT_EQ(live[2].job_completion().job_id(), *id);
  // A late follower replays the stored events.
  auto late = follow(*id);
  ASSERT_EQ(late.size(), 3u);
  EXPECT_EQ(late[2].SerializeAsString(), live[2].SerializeAsString());
  // Can be read at once: the hub closes the row before it lets a live follower return.
  JobRecord r = record(*id);
  EXPECT_EQ(r.status, pb::JOB_STATE_TYPE_COMPLETE);
  EXPECT_EQ(r.statusText, "SUCCEEDED");
  EXPECT_NE(r.startedNs, 0);
  EXPECT_NE(r.finishedNs, 0);
  EXPECT_EQ(r.request, "req");
}

TEST_F(JobHubTest, CancellingEndsRunningAndQueuedJobsAsCancelled) {
  makeHub(1);
  std::atomic<bool> running{false};
  auto slow = hub_->submit(JobSpec{"CodeSnapshotRun", 1, "", {}}, [&](JobContext& job) {
    running = true;
    job.ctx().wait();
    // The hub must turn this failure into a cancellation, since the context has ended by then.
    return JobOutcome::failure("interrupted");
  });
  std::atomic<bool> ranQueued{false};
  auto queued = hub_->submit(JobSpec{"QueryRun", 2, "", {}}, [&](JobContext&) {
    ranQueued = true;
    return JobOutcome::success();
  });
  ASSERT_TRUE(slow && queued);
  while (!running) std::this_thread::sleep_for(1ms);
  // Cancelled while the slow job still holds the only worker; in the other order the worker could
  // pick this one up first.
  EXPECT_EQ(*hub_->cancel(*queued), JobHub::CancelResult::Cancelled);
  EXPECT_EQ(*hub_->cancel(*slow), JobHub::CancelResult::Cancelled);
  // Cancelling a running job only signals it, so following is what waits for its real end.
  auto events = follow(*slow);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().job_completion().cancellation().reason(), "cancelled by the user");
  EXPECT_EQ(record(*slow).status, pb::JOB_STATE_TYPE_ABORT);
  auto q = follow(*queued);
  // Only the completion, as the body never ran.
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].job_completion().cancellation().reason(), "cancelled before it started");
  EXPECT_FALSE(ranQueued);
  EXPECT_EQ(record(*queued).statusText, "CANCELLED");
  EXPECT_EQ(*hub_->cancel(*slow), JobHub::CancelResult::AlreadyFinished);
  EXPECT_EQ(*hub_->cancel("no-such-job"), JobHub::CancelResult::NotFound);
  lib::Error e = hub_->follow(
      "no-such-job", [](const pb::RunnerEvent&) { return true; }, [] { return false; });
  EXPECT_EQ(e.kind(), kJobNotFound);
}

TEST_F(JobHubTest, StoppingCancelsWhatRunsAndWhatWaits) {
  makeHub(1);
  auto a = hub_->submit(JobSpec{"QueryRun", 2, "", {}}, [](JobContext& job) {
    job.ctx().wait();
    return JobOutcome::failure("interrupted");
  });
  auto b = hub_->submit(JobSpec{"QueryRun", 2, "", {}}, [](JobContext&) { return JobOutcome::success(); });
  ASSERT_TRUE(a && b);
  // Lets the worker reach the first body, so that stopping meets one running job and one queued
  // job.
  std::this_thread::sleep_for(50ms);
  hub_->stop();
  EXPECT_EQ(record(*a).statusText, "CANCELLED");
  EXPECT_EQ(follow(*a).back().job_completion().cancellation().reason(), "keldra-local stopped");
  EXPECT_EQ(record(*b).statusText, "CANCELLED");
  EXPECT_FALSE(hub_->submit(JobSpec{"QueryRun", 2, "", {}}, [](JobContext&) { return JobOutcome::success(); }));
}

TEST_F(JobHubTest, RecoveryFailsJobsAProcessLeftUnfinished) {
  JobRecord running;
  running.id = "job-running";
  running.kind = "CodeSnapshotRun";
  running.status = pb::JOB_STATE_TYPE_RUNNING;
  running.statusText = "RUNNING";
  JobRecord queued = running;
  // The status text stays "RUNNING" in this copy, which does no harm because recovery goes by the
  // status number.
  queued.id = "job-queued";
  queued.status = pb::JOB_STATE_TYPE_NOT_STARTED;
  JobRecord done = running;
  done.id = "job-done";
  done.status = pb::JOB_STATE_TYPE_COMPLETE;
  // Written straight to the store, as a killed process would have left them.
  for (auto* j : {&running, &queued, &done}) ASSERT_FALSE(store_->insert(*j, ""));
  ASSERT_FALSE(store_->appendEvent("job-running", 0, logEvent("before the kill").SerializeAsString()));
  makeHub(1);
  ASSERT_FALSE(hub_->recover());
  for (const char* id : {"job-running", "job-queued"}) {
    SCOPED_TRACE(id);
    JobRecord r = record(id);
    EXPECT_EQ(r.status, pb::JOB_STATE_TYPE_FAIL);
    EXPECT_TRUE(r.error.starts_with("runner unresponsive")) << r.error;
    auto events = follow(id);
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.back().job_completion().has_heartbeat_failure());
  }
  // The log stored as number 0 and the failure that recovery added as number 1.
  EXPECT_EQ(follow("job-running").size(), 2u);
  EXPECT_EQ(record("job-done").status, pb::JOB_STATE_TYPE_COMPLETE);
}

}  // namespace
}  // namespace keldra::local
