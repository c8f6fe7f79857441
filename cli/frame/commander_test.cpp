/*
 * Exercises dialCommander and its connection over a real channel to a fake commander, which the
 * fixture owns and whose address it passes through an environment variable. The tests check that
 * cancellation and deadlines end calls and streams, and that the resulting errors carry the
 * expected text, code and detail.
 */
#include "cli/frame/commander.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/fakes/fake_commander.h"

namespace keldra {

namespace pb = kldr_proto::commander::service::v2;
namespace {

using namespace std::chrono_literals;

class Commander : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KELDRA_API_ENDPOINT", ("http://" + fake.address()).c_str(), 1);
    profile.APIKey = "secret-key";
    profile.KeldraEnv = "prod";
  }
  // The fake is destroyed with the fixture, so its address must not stay behind for later tests.
  void TearDown() override { unsetenv("KELDRA_API_ENDPOINT"); }
  fakes::FakeCommander fake;
  ConfigProfile profile;
};

TEST_F(Commander, CancellingFromAnotherThreadEndsACallPromptly) {
  pb::GetJobsResponse slow;
  // The 30 s delay is far beyond the 10 s guard below, so only the cancellation can end the call
  // in time.
  fake.expect("GetJobs", fakes::Reply::ok(slow, 30s));
  auto conn = dialCommander(lib::Context::background(), profile, false);
  ASSERT_TRUE(conn) << conn.error().text();
  auto ctx = lib::Context::background().withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto resp = (*conn)->GetJobs(ctx, pb::GetJobsRequest());
  // Join before the first ASSERT: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().text(), "rpc error: code = Canceled desc = context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // hang guard
}

TEST_F(Commander, DeadlineEndsACall) {
  fake.expect("GetJobs", fakes::Reply::ok(pb::GetJobsResponse(), 30s));
  auto conn = dialCommander(lib::Context::background(), profile, false);
  ASSERT_TRUE(conn);
  auto resp = (*conn)->GetJobs(lib::Context::background().withTimeout(200ms), pb::GetJobsRequest());
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().text(), "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  EXPECT_EQ(resp.error().kind(), "GRPCStatus");
}

TEST_F(Commander, CancellingEndsAStreamInFlight) {
  pb::RunnerEvent ev;
  ev.mutable_global_liveliness_heartbeat();
  // After one event the fake keeps the stream open, so the second next() blocks until the context
  // is cancelled.
  fake.expectSubscribeLogs({fakes::StreamStep::event(ev, "j1"), fakes::StreamStep::hang()});
  auto conn = dialCommander(lib::Context::background(), profile, false);
  ASSERT_TRUE(conn);
  auto ctx = lib::Context::background().withCancel();
  pb::SubscribeLogsRequest req;
  req.set_job_id("j1");
  auto stream = (*conn)->SubscribeLogs(ctx, req);
  pb::SubscribeLogsResponse msg;
  ASSERT_TRUE(stream->next(&msg));
  EXPECT_TRUE(msg.runner_event().has_global_liveliness_heartbeat());
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  // EXPECT rather than ASSERT, so that a failure still reaches the join below.
  EXPECT_FALSE(stream->next(&msg));
  canceller.join();
  EXPECT_EQ(stream->finish().text(), "rpc error: code = Canceled desc = context canceled");
  // The server learns of the cancellation asynchronously, so this waits for it instead of checking
  // once.
  EXPECT_TRUE(fake.waitForCancelledStreams(1, 10s));
}

TEST_F(Commander, StatusErrorsCarryCodeAndMessage) {
  fake.expect("GetLogs", fakes::Reply::error(grpc::StatusCode::NOT_FOUND, "no such job"));
  auto conn = dialCommander(lib::Context::background(), profile, false);
  ASSERT_TRUE(conn);
  auto resp = (*conn)->GetLogs(lib::Context::background(), pb::GetLogsRequest());
  ASSERT_FALSE(resp);
  // text() combines the code name and the message, while detail() holds the server's message
  // alone.
  EXPECT_EQ(resp.error().text(), "rpc error: code = NotFound desc = no such job");
  EXPECT_EQ(resp.error().code(), static_cast<int>(grpc::StatusCode::NOT_FOUND));
  EXPECT_EQ(resp.error().detail(), "no such job");
}

TEST_F(Commander, DialGivesUpOnACancelledContext) {
  // Replaces the fake's address from SetUp; TearDown clears the same variable.
  setenv("KELDRA_API_ENDPOINT", "http://127.0.0.1:1", 1);
  auto ctx = lib::Context::background().withCancel();
  // Cancelled before dialling, so the connection loop never runs and the test does not sit out the
  // 5 second limit.
  ctx.cancel();
  auto conn = dialCommander(ctx, profile, false);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text(),
            "Could not connect to Keldra. Check your internet connection or contact the support team.");
}

}  // namespace
}  // namespace keldra
