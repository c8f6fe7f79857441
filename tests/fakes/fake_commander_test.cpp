/*
 * Exercises the fake commander through real loopback gRPC calls, so script order, recording,
 * cancellation and shutdown are checked as a client meets them. A test starts a fake, queues
 * replies, stream steps or handlers, and calls it through a stub from stubFor(). The calls carry a
 * deadline, usually from guard(), so a server that never answers fails the test instead of
 * blocking it. Afterwards the client's results are compared with the fake's own records, often
 * ending with check().
 */
#include "tests/fakes/fake_commander.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kldr_proto/commander/service/v2/service.grpc.pb.h"

namespace {

namespace v2 = kldr_proto::commander::service::v2;
using fakes::FakeCommander;
using fakes::Reply;
using fakes::StreamStep;
using namespace std::chrono_literals;

// Generous guard against hangs, never a performance bound.
constexpr auto kGuard = 10s;

// With max_receive at -1 the argument stays unset and the client keeps gRPC's 4 MiB receive limit;
// the large-response test relies on that.
std::unique_ptr<v2::V2CommanderService::Stub> stubFor(const FakeCommander& fake, int max_receive = -1) {
  grpc::ChannelArguments args;
  if (max_receive != -1) args.SetMaxReceiveMessageSize(max_receive);
  return v2::V2CommanderService::NewStub(
      grpc::CreateCustomChannel(fake.address(), grpc::InsecureChannelCredentials(), args));
}

// The deadline is an absolute time counted from here, so set it just before the call. For a stream
// it covers the whole stream, not each read.
void guard(grpc::ClientContext& ctx) { ctx.set_deadline(std::chrono::system_clock::now() + kGuard); }

// The mutable accessor alone marks the submessage present, so the event reads as a heartbeat
// although no field is filled in.
v2::RunnerEvent heartbeat() {
  v2::RunnerEvent e;
  e.mutable_global_liveliness_heartbeat();
  return e;
}

v2::RunnerEvent logLine(const std::string& msg) {
  v2::RunnerEvent e;
  e.mutable_runtime_user_log()->set_msg(msg);
  return e;
}

TEST(FakeCommander, AnswersUnaryCallsFromTheScriptAndRecordsThem) {
  FakeCommander fake;
  v2::GetKeldraInfoResponse info;
  info.set_user("ada");
  info.mutable_user_info()->set_username("ada");
  // Two replies for one method: the first call must get the success, the second the error.
  fake.expect("GetKeldraInfo", Reply::ok(info));
  fake.expect("GetKeldraInfo", Reply::error(grpc::StatusCode::UNAUTHENTICATED, "bad key"));
  auto stub = stubFor(fake);

  {
    grpc::ClientContext ctx;
    guard(ctx);
    // Sent on the first call only; the empty header of calls[1] below shows that metadata is kept
    // per call.
    ctx.AddMetadata("authorization", "Bearer k1");
    ctx.AddMetadata("x-keldra-feature-flags", "{}");
    v2::GetKeldraInfoRequest req;
    req.set_api_key("k1");
    v2::GetKeldraInfoResponse resp;
    grpc::Status st = stub->GetKeldraInfo(&ctx, req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.user(), "ada");
    EXPECT_TRUE(resp.has_user_info());
    EXPECT_FALSE(resp.has_organization_info());
  }
  {
    // A ClientContext serves a single call, hence a new one here.
    grpc::ClientContext ctx;
    guard(ctx);
    v2::GetKeldraInfoResponse resp;
    grpc::Status st = stub->GetKeldraInfo(&ctx, v2::GetKeldraInfoRequest(), &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(st.error_message(), "bad key");
  }

  const auto calls = fake.calls("GetKeldraInfo");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].requestAs<v2::GetKeldraInfoRequest>().api_key(), "k1");
  EXPECT_EQ(calls[0].header("authorization"), "Bearer k1");
  EXPECT_EQ(calls[0].header("x-keldra-feature-flags"), "{}");
  EXPECT_EQ(calls[1].header("authorization"), "");
  EXPECT_LE(calls[0].time, calls[1].time);
  EXPECT_EQ(fake.check(), "");
}

TEST(FakeCommander, DefaultHandlerAnswersConcurrentCallsAfterTheQueue) {
  FakeCommander fake;
  v2::CancelJobResponse first;
  first.set_message("queued");
  fake.expect("CancelJob", Reply::ok(first));
  // May run for several calls at once, so it uses only its argument and locals.
  fake.on("CancelJob", [](const fakes::CommanderCall& call) {
    v2::CancelJobResponse r;
    r.set_message("handled " + call.requestAs<v2::CancelJobRequest>().job_id().id());
    return Reply::ok(r);
  });
  auto stub = stubFor(fake);

  auto cancel = [&](const std::string& id) {
    grpc::ClientContext ctx;
    guard(ctx);
    v2::CancelJobRequest req;
    req.mutable_job_id()->set_id(id);
    v2::CancelJobResponse resp;
    EXPECT_TRUE(stub->CancelJob(&ctx, req, &resp).ok());
    return resp.message();
  };
  EXPECT_EQ(cancel("a"), "queued");
  std::vector<std::jthread> threads;
  // Each thread expects its own number back, so an answer given to the wrong call would show. i is
  // captured by value because the loop goes on changing it while the threads run.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { EXPECT_EQ(cancel(std::to_string(i)), "handled " + std::to_string(i)); });
  // Destroying a jthread joins it, so the calls are finished before they are counted: 1 queued
  // plus 8 handled makes 9.
  threads.clear();
  EXPECT_EQ(fake.calls("CancelJob").size(), 9u);
  EXPECT_EQ(fake.check(), "");
}

TEST(FakeCommander, ReportsUnexpectedCallsAndUnusedScripts) {
  FakeCommander fake;
  v2::GetJobsResponse jobs;
  // Only one GetJobs call follows, so the second reply stays queued and is reported as #2;
  // numbering starts at 1.
  fake.expect("GetJobs", Reply::ok(jobs));
  fake.expect("GetJobs", Reply::ok(jobs));
  fake.expect("QueryRun", Reply::ok(jobs));  // wrong response type
  fake.expect("NoSuchMethod", Reply::ok(jobs));
  fake.expectSubscribeLogs({StreamStep::end()});
  auto stub = stubFor(fake);

  grpc::ClientContext ctx1;
  guard(ctx1);
  v2::GetJobsResponse resp;
  EXPECT_TRUE(stub->GetJobs(&ctx1, v2::GetJobsRequest(), &resp).ok());

  grpc::ClientContext ctx2;
  guard(ctx2);
  v2::GetLogsRequest req;
  req.set_job_id("j1");
  v2::GetLogsResponse logs;
  grpc::Status st = stub->GetLogs(&ctx2, req, &logs);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);

  // The comparison depends on order: the two rejected scripts were queued before the call that
  // found no script.
  EXPECT_EQ(fake.unexpectedCalls(), (std::vector<std::string>{
                                        "script for QueryRun holds a kldr_proto.commander.service.v2.GetJobsResponse",
                                        "script for unknown unary method NoSuchMethod",
                                        "unexpected call GetLogs(job_id: \"j1\")",
                                    }));
  // The rejected QueryRun and NoSuchMethod scripts are absent here; they belong to the other
  // report only.
  EXPECT_EQ(fake.unusedScripts(), (std::vector<std::string>{"GetJobs reply #2", "SubscribeLogs stream #1"}));
  EXPECT_NE(fake.check(), "");
}

// Reads until Read() returns false, which happens on a normal end and on a failure alike; the
// caller learns which from Finish().
std::vector<v2::SubscribeLogsResponse> readAll(grpc::ClientReader<v2::SubscribeLogsResponse>& reader) {
  std::vector<v2::SubscribeLogsResponse> out;
  v2::SubscribeLogsResponse r;
  while (reader.Read(&r)) out.push_back(r);
  return out;
}

TEST(FakeCommander, StreamsScriptedStepsInOrder) {
  FakeCommander fake;
  // Five steps give two messages: the sleep sends nothing, and End closes the stream before the
  // last event.
  fake.expectSubscribeLogs({StreamStep::event(heartbeat(), "j1"), StreamStep::sleep(30ms),
                            StreamStep::event(logLine("hi"), "j1"), StreamStep::end(),
                            StreamStep::event(logLine("never sent"))});
  // The message sent before the failure must still arrive, with NOT_FOUND following from Finish().
  fake.expectSubscribeLogs(
      {StreamStep::event(logLine("partial"), "j2"), StreamStep::fail(grpc::StatusCode::NOT_FOUND, "job j2 not found")});
  auto stub = stubFor(fake);

  {
    grpc::ClientContext ctx;
    guard(ctx);
    v2::SubscribeLogsRequest req;
    req.set_job_id("j1");
    auto reader = stub->SubscribeLogs(&ctx, req);
    const auto got = readAll(*reader);
    ASSERT_TRUE(reader->Finish().ok());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].job_id(), "j1");
    EXPECT_TRUE(got[0].runner_event().has_global_liveliness_heartbeat());
    EXPECT_EQ(got[1].runner_event().runtime_user_log().msg(), "hi");
  }
  {
    grpc::ClientContext ctx;
    guard(ctx);
    auto reader = stub->SubscribeLogs(&ctx, v2::SubscribeLogsRequest());
    const auto got = readAll(*reader);
    grpc::Status st = reader->Finish();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].runner_event().runtime_user_log().msg(), "partial");
    EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(st.error_message(), "job j2 not found");
  }
  EXPECT_EQ(fake.calls("SubscribeLogs")[0].requestAs<v2::SubscribeLogsRequest>().job_id(), "j1");
  // Streams that end by their script, with OK or with an error, do not count as cancelled.
  EXPECT_EQ(fake.cancelledStreams(), 0u);
  EXPECT_EQ(fake.check(), "");
}

TEST(FakeCommander, NoticesWhenTheClientCancelsAHangingStream) {
  FakeCommander fake;
  fake.expectSubscribeLogs({StreamStep::event(heartbeat(), "j"), StreamStep::hang()});
  auto stub = stubFor(fake);

  grpc::ClientContext ctx;
  guard(ctx);
  auto reader = stub->SubscribeLogs(&ctx, v2::SubscribeLogsRequest());
  v2::SubscribeLogsResponse r;
  // Reading one event first proves that the server has taken up the script; an earlier cancel
  // could end the call before that and leave the script unused.
  ASSERT_TRUE(reader->Read(&r));
  ctx.TryCancel();
  EXPECT_FALSE(reader->Read(&r));
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // The server notices the cancel on its own thread, possibly after the client has its status, so
  // the count is waited for.
  EXPECT_TRUE(fake.waitForCancelledStreams(1, kGuard));
  EXPECT_EQ(fake.check(), "");
}

TEST(FakeCommander, StopEndsOpenStreamsAndDelayedReplies) {
  FakeCommander fake;
  fake.expectSubscribeLogs({StreamStep::hang()});
  v2::QueryRunResponse late;
  // An hour is far beyond the guard, so this reply cannot arrive by itself during the test.
  fake.expect("QueryRun", Reply::ok(late, 1h));
  auto stub = stubFor(fake);

  // Declared before the threads that write them, so on an early return from an ASSERT the threads
  // are joined before these go away.
  grpc::Status stream_status, query_status;
  std::jthread streamer([&] {
    grpc::ClientContext ctx;
    guard(ctx);
    auto reader = stub->SubscribeLogs(&ctx, v2::SubscribeLogsRequest());
    readAll(*reader);
    stream_status = reader->Finish();
  });
  std::jthread querier([&] {
    grpc::ClientContext ctx;
    guard(ctx);
    v2::QueryRunResponse resp;
    query_status = stub->QueryRun(&ctx, v2::QueryRunRequest(), &resp);
  });
  // Both calls must have reached the server before stop(); otherwise the test would say nothing
  // about calls already open.
  ASSERT_TRUE(fake.waitForCalls("SubscribeLogs", 1, kGuard));
  ASSERT_TRUE(fake.waitForCalls("QueryRun", 1, kGuard));
  fake.stop();
  // The statuses are plain objects written by the threads, so they may be read only after both
  // joins.
  streamer.join();
  querier.join();
  EXPECT_FALSE(stream_status.ok());
  EXPECT_FALSE(query_status.ok());
  // A deadline error would mean that the calls sat until the guard ran out instead of being ended
  // by stop().
  EXPECT_NE(stream_status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_NE(query_status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(fake.cancelledStreams(), 0u);
}

TEST(FakeCommander, DelayedReplyGivesUpWithTheClient) {
  FakeCommander fake;
  fake.expect("TableCreatePlan", Reply::ok(v2::TableCreatePlanResponse(), 1h));
  auto stub = stubFor(fake);
  grpc::ClientContext ctx;
  // Takes 50 ms in place of guard(), so the client gives up long before the scripted hour.
  ctx.set_deadline(std::chrono::system_clock::now() + 50ms);
  v2::TableCreatePlanResponse resp;
  EXPECT_EQ(stub->TableCreatePlan(&ctx, v2::TableCreatePlanRequest(), &resp).error_code(),
            grpc::StatusCode::DEADLINE_EXCEEDED);
  // Destroying the fake must not wait for the hour-long delay.
}

TEST(FakeCommander, SendsResponsesBeyondTheClientsDefaultLimit) {
  FakeCommander fake(FakeCommander::Options{.max_receive_message_size = 64 << 20, .max_send_message_size = 64 << 20});
  v2::GetLogsResponse big;
  // 13 << 20 is 13,631,488 bytes: above the client's default 4 MiB, below the 64 MiB set on the
  // fake and on the first stub.
  big.add_events()->mutable_runtime_user_log()->set_msg(std::string(13 << 20, 'x'));
  fake.expect("GetLogs", Reply::ok(big));
  fake.expect("GetLogs", Reply::ok(big));

  {
    auto stub = stubFor(fake, 64 << 20);
    grpc::ClientContext ctx;
    guard(ctx);
    v2::GetLogsResponse resp;
    grpc::Status st = stub->GetLogs(&ctx, v2::GetLogsRequest(), &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.events(0).runtime_user_log().msg().size(), size_t{13 << 20});
  }
  {
    // Same reply, but with the default limit: the client itself refuses the message, so the fake
    // still counts the reply as used.
    auto stub = stubFor(fake);
    grpc::ClientContext ctx;
    guard(ctx);
    v2::GetLogsResponse resp;
    EXPECT_EQ(stub->GetLogs(&ctx, v2::GetLogsRequest(), &resp).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  }
  EXPECT_EQ(fake.check(), "");
}

}  // namespace
