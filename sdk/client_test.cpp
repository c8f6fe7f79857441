// The library against the fake commander: addresses, headers, the request
// fields, completion outcomes, the cancellation watcher and Flush, and the
// snapshot operations.
#include "sdk/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "kldr_proto/commander/service/v2/cancel_job.pb.h"
#include "kldr_proto/commander/service/v2/code_snapshot_run.pb.h"
#include "kldr_proto/commander/service/v2/query_run.pb.h"
#include "sdk/client_impl.h"
#include "sdk/commander.h"
#include "tests/fakes/fake_commander.h"
#include "tests/fakes/run_events.h"

namespace keldra::sdk {
namespace {

namespace v2 = kldr_proto::commander::service::v2;
namespace ev = fakes::run_events;
using fakes::FakeCommander;
using fakes::Reply;
using fakes::StreamStep;
using lib::Context;
using namespace std::chrono_literals;

// Sets an environment variable for the scope (unset: nullopt).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a string because the pointer from getenv may become invalid
    // once setenv changes the variable.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // A variable that was not set before is removed again, not left behind as an empty string.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Reads the name with the same system call as fillJobRequestCommon, so the expected value follows
// the machine the test runs on.
std::string hostName() {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

// The smallest reply the tests need: a job ID for the handle and one planner log, whose text
// QueryRequestFields looks for in the handle.
v2::QueryRunResponse queryResponse(const std::string& jobID) {
  v2::QueryRunResponse r;
  r.mutable_job_response_common()->set_job_id(jobID);
  *r.mutable_job_response_common()->add_logs() = ev::plannerLog(v2::PlannerLog::LOG_LEVEL_INFO, "planned");
  return r;
}

// Gives each test its own fake commander and points the client at it through the environment.
// Member order matters: the endpoint needs the fake's address, and the variable is restored before
// the fake is destroyed.
class Library : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(fake.check(), ""); }

  FakeCommander fake;
  ScopedEnv endpoint{"KELDRA_API_ENDPOINT", "http://" + fake.address()};
};

TEST(ResolveCommanderAddress, OverrideAndEnvironments) {
  struct Case {
    std::string name;
    std::optional<std::string> override;
    std::string environment;
    std::string target;
    bool tls;
  } cases[] = {
      {"http prefix: plaintext", "http://127.0.0.1:9000", "prod", "127.0.0.1:9000", false},
      {"https prefix: TLS", "https://api.example.com:8443", "prod", "api.example.com:8443", true},
      {"no prefix: TLS to the same address", "127.0.0.1:9000", "local", "127.0.0.1:9000", true},
      {"surrounding blanks trimmed", "  http://h:1 \n", "prod", "h:1", false},
      {"blank override ignored", "   ", "local", "localhost:2758", false},
      {"local", std::nullopt, "local", "localhost:2758", false},
      {"qa", std::nullopt, "qa", "api.qa.keldra.io:443", true},
      {"dev", std::nullopt, "dev", "api.dev.keldra.io:443", true},
      {"prod", std::nullopt, "prod", "api.keldra.io:443", true},
      {"empty is prod", std::nullopt, "", "api.keldra.io:443", true},
      {"unknown is prod", std::nullopt, "staging", "api.keldra.io:443", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set or cleared for every case, so a value in the environment of the test run cannot reach
    // the cases that expect none.
    ScopedEnv env("KELDRA_API_ENDPOINT", c.override);
    CommanderAddress a = resolveCommanderAddress(c.environment);
    EXPECT_EQ(a.target, c.target);
    EXPECT_EQ(a.tls, c.tls);
  }
}

// Each case builds its own client, since the credentials are fixed when the client is made and its
// Flush waits only once. The feature flag header is expected in all cases, even without
// credentials.
TEST_F(Library, HeadersFollowTheCredentials) {
  struct Case {
    std::string name;
    std::string key, token;
    std::string authorization, session, version;
  } cases[] = {
      {"neither: no credential and no version header", "", "", "", "", ""},
      {"API key", "k-1", "", "Bearer k-1", "", kModuleVersion},
      {"session token", "", "t-1", "", "t-1", kModuleVersion},
      {"both: only the session token", "k-1", "t-1", "", "t-1", kModuleVersion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply has to be queued before the client makes the call it answers.
    fake.expect("QueryRun", Reply::ok(queryResponse("j-1")));
    auto client = NewClient({.APIKey = c.key, .SessionToken = c.token, .Environment = "prod", .Debug = false});
    QueryRequest req{.SQL = "select 1"};
    // Headers the caller put in the context do not reach the commander.
    const Context ctx = Context::background().withCancel().withMetadata({{"x-caller", "dropped"}});
    auto h = client->Query(ctx, &req);
    ASSERT_TRUE(h) << h.error().text();
    const auto call = fake.calls("QueryRun").back();
    EXPECT_EQ(call.header("authorization"), c.authorization);
    EXPECT_EQ(call.header("x-keldra-user-session-token"), c.session);
    EXPECT_EQ(call.header("x-keldra-pypi-version"), c.version);
    EXPECT_EQ(call.header("x-keldra-feature-flags"), R"({"check-pypi-version":"false"})");
    EXPECT_EQ(call.metadata.count("x-caller"), 0u);
    // Nothing saw the job through: ending the context cancels it.
    fake.expect("CancelJob", Reply::ok(v2::CancelJobResponse()));
    // The cancel reply is already queued at this point because the watcher runs on its own thread
    // and may call as soon as the context ends.
    ctx.cancel();
    // Waits for the cancel request, so it arrives within this case and does not use up a reply
    // meant for the next one.
    client->Flush();
  }
}

// Checks that optional fields keep the difference between absent and empty. The first case sets
// Namespace to an empty string and expects it to be present; the second leaves it out and expects
// it to be absent. DebugFlag covers the three states: true, unset and false.
TEST_F(Library, QueryRequestFields) {
  struct Case {
    std::string name;
    QueryRequest req;
    v2::JobRequestOptionalBool debug;
  } cases[] = {
      {"everything set",
       {.SQL = " select 1 ",
        .Ref = "main",
        .Namespace = "",
        .Cache = "off",
        .DebugFlag = true,
        .Args = {{"a", "1"}, {"b", "2"}},
        .MaxRows = 10,
        .Priority = 7},
       v2::JOB_REQUEST_OPTIONAL_BOOL_TRUE},
      {"nothing optional", {.SQL = "select 2"}, v2::JOB_REQUEST_OPTIONAL_BOOL_UNSPECIFIED},
      {"debug off", {.SQL = "select 3", .DebugFlag = false}, v2::JOB_REQUEST_OPTIONAL_BOOL_FALSE},
  };
  // One client serves all cases, so Flush is called once, after the loop, and waits for the
  // watchers of all three jobs together.
  auto client = NewClient({.APIKey = "k", .Environment = "prod"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.expect("QueryRun", Reply::ok(queryResponse("j-2")));
    const Context ctx = Context::background().withCancel();
    auto h = client->Query(ctx, &c.req);
    ASSERT_TRUE(h) << h.error().text();
    EXPECT_EQ(h->JobID, "j-2");
    ASSERT_EQ(h->PlannerLogs.size(), 1);
    EXPECT_EQ(h->PlannerLogs[0].message(), "planned");
    const auto& r = fake.calls("QueryRun").back().requestAs<v2::QueryRunRequest>();
    EXPECT_EQ(r.sql_query(), c.req.SQL);  // not trimmed
    EXPECT_EQ(r.has_ref(), c.req.Ref.has_value());
    // Protobuf getters return the default for an unset field, so an absent Ref reads as "" here
    // and an absent Priority as 0 below. The has_ checks are what tell absent from default.
    EXPECT_EQ(r.ref(), c.req.Ref.value_or(""));
    EXPECT_EQ(r.has_namespace_(), c.req.Namespace.has_value());
    EXPECT_EQ(r.cache(), c.req.Cache);
    const auto& common = r.job_request_common();
    EXPECT_EQ(common.module_version(), "0.0.3a503");
    EXPECT_EQ(common.hostname(), hostName());
    // Copied into an ordered map first, because a protobuf map has its own type and no fixed
    // order.
    EXPECT_EQ((std::map<std::string, std::string>(common.args().begin(), common.args().end())), c.req.Args);
    EXPECT_EQ(common.debug(), c.debug);
    EXPECT_EQ(common.has_priority(), c.req.Priority.has_value());
    EXPECT_EQ(common.priority(), c.req.Priority.value_or(0));
    fake.expect("CancelJob", Reply::ok(v2::CancelJobResponse()));
    // Ends this case's context only; each job has its own, so each gets its own cancel request.
    ctx.cancel();
  }
  client->Flush();
}

TEST_F(Library, SubmissionFailures) {
  auto client = NewClient({.APIKey = "k", .Environment = "prod"});
  // This context never ends. If a failed submission left a watcher behind, nothing would wake it
  // and the Flush below would hang.
  const Context ctx = Context::background();
  QueryRequest empty{.SQL = ""};
  // No reply is queued for these two calls, as they are refused before a query is sent.
  EXPECT_EQ(client->Query(ctx, nullptr).error().text(), "empty query text");
  EXPECT_EQ(client->Query(ctx, &empty).error().text(), "empty query text");

  // The status message alone, code and all else dropped; no watcher is left.
  fake.expect("QueryRun", Reply::error(grpc::StatusCode::INVALID_ARGUMENT, "syntax error at \"selec\""));
  QueryRequest bad{.SQL = "selec 1"};
  EXPECT_EQ(client->Query(ctx, &bad).error().text(), "syntax error at \"selec\"");
  // An empty status message stays empty. It must not turn into the "unknown error" text, which is
  // kept for failures that carry no status.
  fake.expect("QueryRun", Reply::error(grpc::StatusCode::INTERNAL, ""));
  EXPECT_EQ(client->Query(ctx, &bad).error().text(), "");
  client->Flush();  // returns: nothing was submitted
  EXPECT_TRUE(fake.calls("CancelJob").empty());
}

// Runs the events through the function directly, with no client or server. These texts reach the
// caller unchanged through WaitForSnapshotJob, so changing one changes what users see.
TEST(HandleJobCompletion, OutcomeTexts) {
  struct Case {
    std::string name;
    v2::RunnerEvent event;
    std::string want;
  } cases[] = {
      {"success", ev::jobSuccess(), ""},
      {"failure: its message alone", ev::jobFailure("column \"x\" does not exist"), "column \"x\" does not exist"},
      {"timeout", ev::jobTimeout(),
       "job timed out: the job exceeded its maximum allowed runtime and was stopped automatically"},
      {"cancellation", ev::jobCancellation(), "job cancelled"},
      {"heartbeat failure", ev::jobHeartbeatFailure(),
       "job failed due to unresponsive runner: no heartbeat received, indicating a possible crash or connection loss"},
      {"rejected", ev::jobRejected("quota exceeded"), "job rejected: quota exceeded"},
      {"no outcome", ev::jobNoOutcome(), "unrecognized outcome: <nil>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lib::Error e = handleJobCompletion(c.event.job_completion());
    // Success gives no error at all, which the table writes as an empty text.
    EXPECT_EQ(e ? e.text() : "", c.want);
  }
}

// Zero and absent must stay apart: 0 asks for no rows, while null sets no limit.
TEST(FlightCriteria, MaxRowsOrNull) {
  EXPECT_EQ(*flightCriteriaExpression(std::nullopt), R"({"max_rows":null})");
  EXPECT_EQ(*flightCriteriaExpression(10), R"({"max_rows":10})");
  EXPECT_EQ(*flightCriteriaExpression(0), R"({"max_rows":0})");
}

// With flags of its own, a context passes through with its metadata intact and gains no header.
// Without them, the default header replaces what was there, so "dropped" disappears instead of
// being sent beside it.
TEST(FeatureFlags, CallersOwnFlagsLeaveTheContextAlone) {
  const Context own = Context::background()
                          .withValue(kFeatureFlagsKey, std::make_shared<FeatureFlagMap>(FeatureFlagMap{{"x", "1"}}))
                          .withMetadata({{"kept", "yes"}});
  auto c = ctxWithDefaultFeatures(own);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->metadata(), (lib::Metadata{{"kept", "yes"}}));
  auto d = ctxWithDefaultFeatures(Context::background().withMetadata({{"dropped", "yes"}}));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->metadata(), (lib::Metadata{{"x-keldra-feature-flags", R"({"check-pypi-version":"false"})"}}));
}

TEST_F(Library, FlushWithoutJobsReturnsAtOnceAndOnlyTheFirstWaits) {
  auto client = NewClient({.APIKey = "k", .Environment = "prod"});
  // Uses up the single wait while no task is running, so it returns at once.
  client->Flush();
  // A watcher started after the first Flush is not waited for by a second one.
  fake.expect("QueryRun", Reply::ok(queryResponse("j-3")));
  const Context ctx = Context::background().withCancel();
  QueryRequest req{.SQL = "select 1"};
  ASSERT_TRUE(client->Query(ctx, &req));
  // The watcher is still waiting on a live context here, so a Flush that waited again would never
  // return.
  client->Flush();
  EXPECT_TRUE(fake.calls("CancelJob").empty());
  fake.expect("CancelJob", Reply::ok(v2::CancelJobResponse()));
  ctx.cancel();
  // Flush can no longer be used to wait for the watcher, so the test waits for the call to show up
  // at the fake, for up to ten seconds. Destroying the client then joins the watcher.
  ASSERT_TRUE(fake.waitForCalls("CancelJob", 1, 10s));
}

// Follows one job from a cancelled context to the cancel request: the watcher finds the signal
// empty and calls CancelJob with the job's ID and the client's own credentials.
TEST_F(Library, EndedContextCancelsTheJobOnceWithinFiveSeconds) {
  auto client = NewClient({.APIKey = "k-9", .Environment = "prod"});
  fake.expect("QueryRun", Reply::ok(queryResponse("j-4")));
  fake.expect("CancelJob", Reply::ok(v2::CancelJobResponse()));
  const Context ctx = Context::background().withCancel();
  QueryRequest req{.SQL = "select 1"};
  ASSERT_TRUE(client->Query(ctx, &req));
  ctx.cancel();
  client->Flush();  // returns once the cancel request went out
  const auto calls = fake.calls("CancelJob");
  // Exactly one request: a watcher waits once, cancels at most once and then ends.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].requestAs<v2::CancelJobRequest>().job_id().id(), "j-4");
  EXPECT_EQ(calls[0].header("authorization"), "Bearer k-9");
  // A fresh context: the ended one's headers are not carried over.
  EXPECT_EQ(calls[0].header("x-keldra-feature-flags"), "");
}

// The reply is delayed by 60 seconds while the cancel request's context allows five, so Flush
// should return after about five. The call still counts as one, since it reached the fake before
// it was given up. Expect this test to take those seconds.
TEST_F(Library, CancelRequestThatNeverAnswersIsGivenUpAfterFiveSeconds) {
  auto client = NewClient({.APIKey = "k", .Environment = "prod"});
  fake.expect("QueryRun", Reply::ok(queryResponse("j-5")));
  fake.expect("CancelJob", Reply::ok(v2::CancelJobResponse(), 60s));
  const Context ctx = Context::background().withCancel();
  QueryRequest req{.SQL = "select 1"};
  ASSERT_TRUE(client->Query(ctx, &req));
  ctx.cancel();
  client->Flush();  // bounded by the cancel request's own limit
  EXPECT_EQ(fake.calls("CancelJob").size(), 1u);
}

// The snapshot ID only goes to a debug line in RunSnapshot; the handle carries the job ID alone,
// which is what the tests compare.
v2::CodeSnapshotRunResponse snapshotResponse(const std::string& jobID) {
  v2::CodeSnapshotRunResponse r;
  r.mutable_job_response_common()->set_job_id(jobID);
  r.set_snapshot_id("snap-1");
  return r;
}

// Submits the same request once per case and changes only the event stream that follows. The
// request fields are checked after the loop, and the cancellations last, because all the jobs
// share one context.
TEST_F(Library, RunSnapshotAndWait) {
  auto client = NewClient({.APIKey = "k", .Environment = "prod"});
  const Context ctx = Context::background().withCancel();
  // Neither refused request has a reply queued, because the checks come before the client dials.
  EXPECT_EQ(client->RunSnapshot(ctx, nullptr).error().text(), "snapshot request cannot be nil");
  SnapshotRequest empty;
  EXPECT_EQ(client->RunSnapshot(ctx, &empty).error().text(), "zip file cannot be empty");

  // Namespace is left out on purpose, to be found absent later. DryRun is set to false so that the
  // test can tell an explicit false from an unset value.
  SnapshotRequest req{.ZipFile = "PK\x03\x04",
                      .Ref = "main",
                      .Cache = "on",
                      .DryRun = false,
                      .Transaction = "tx",
                      .Strict = "warn",
                      .Preview = "head",
                      .ProjectID = "p-1",
                      .ProjectName = "Demo",
                      .Priority = 3};
  v2::Parameter p;
  p.set_name("count");
  p.mutable_int_value()->set_value(7);
  req.Parameters.push_back(p);

  struct Case {
    std::string name;
    std::vector<StreamStep> stream;
    std::string err;
  } cases[] = {
      {"success", ev::steps({ev::task_start(fakes::RunTask::modelTask("m")), ev::jobSuccess()}), ""},
      {"the end of the stream counts as success", ev::steps({ev::heartbeat()}), ""},
      {"failure", ev::steps({ev::jobFailure("model m failed")}), "model m failed"},
      {"stream error",
       {StreamStep::fail(grpc::StatusCode::INTERNAL, "lost")},
       "commander stream error: rpc error: code = Internal desc = lost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.expect("CodeSnapshotRun", Reply::ok(snapshotResponse("s-1")));
    // Queued before the submission although it is read only by WaitForSnapshotJob, which opens the
    // log stream for the job ID in the handle.
    fake.expectSubscribeLogs(c.stream);
    auto h = client->RunSnapshot(ctx, &req);
    ASSERT_TRUE(h) << h.error().text();
    EXPECT_EQ(h->JobID, "s-1");
    // In the first case the task event comes before the completion and must be skipped. In the
    // second the stream ends after a heartbeat with no completion at all, and the job still counts
    // as successful.
    auto r = client->WaitForSnapshotJob(ctx, *h);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->JobID, "s-1");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.err);
    }
  }
  // The last call stands for all of them, since every case sends the same request.
  const auto& sent = fake.calls("CodeSnapshotRun").back().requestAs<v2::CodeSnapshotRunRequest>();
  EXPECT_EQ(sent.zip_file(), "PK\x03\x04");
  EXPECT_EQ(sent.ref(), "main");
  EXPECT_FALSE(sent.has_namespace_());
  EXPECT_EQ(sent.dry_run(), v2::JOB_REQUEST_OPTIONAL_BOOL_FALSE);
  EXPECT_EQ(sent.transaction(), "tx");
  EXPECT_EQ(sent.strict(), "warn");
  EXPECT_EQ(sent.cache(), "on");
  EXPECT_EQ(sent.preview(), "head");
  EXPECT_EQ(sent.project_id(), "p-1");
  EXPECT_EQ(sent.project_name(), "Demo");
  ASSERT_EQ(sent.parameters_size(), 1);
  EXPECT_EQ(sent.parameters(0).int_value().value(), 7);
  EXPECT_FALSE(sent.has_public_key());
  EXPECT_EQ(sent.job_request_common().priority(), 3);
  // Two jobs failed to be seen through: each is cancelled once the context ends.
  fake.expect("CancelJob", Reply::ok(v2::CancelJobResponse()));
  // Of the four jobs, the two successful ones filled their signals, so their watchers ended
  // without a request. The failed job and the one whose stream broke did not, which makes two
  // cancel requests.
  fake.expect("CancelJob", Reply::ok(v2::CancelJobResponse()));
  ctx.cancel();
  client->Flush();
  EXPECT_EQ(fake.calls("CancelJob").size(), 2u);
}

TEST(Unreachable, CommanderFailsOnTheFirstCall) {
  // A port nothing listens on.
  ScopedEnv env("KELDRA_API_ENDPOINT", "http://127.0.0.1:1");
  auto client = NewClient({.APIKey = "k", .Environment = "prod"});
  QueryRequest req{.SQL = "select 1"};
  // The timeout bounds the test should the connection attempt drag on instead of being refused.
  auto h = client->Query(Context::background().withTimeout(20s), &req);
  ASSERT_FALSE(h);
  // Only checks that there is some text, as the wording of a connection failure may differ between
  // systems.
  EXPECT_FALSE(h.error().text().empty());
  // Returns because the failed submission started no watcher.
  client->Flush();
}

}  // namespace
}  // namespace keldra::sdk
