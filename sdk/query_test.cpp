// Query execution against the fake commander and the fake Flight server:
// waiting for the Flight server, the criteria, endpoints over several infos,
// failures before and during the transfer, early stops, and the shutdown
// action with the job's bearer token.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kldr_proto/commander/service/v2/cancel_job.pb.h"
#include "kldr_proto/commander/service/v2/query_run.pb.h"
#include "lib/arrow/text.h"
#include "sdk/client.h"
#include "tests/fakes/fake_commander.h"
#include "tests/fakes/fake_flight.h"
#include "tests/fakes/run_events.h"

namespace keldra::sdk {
namespace {

namespace v2 = kldr_proto::commander::service::v2;
namespace ev = fakes::run_events;
using fakes::FakeCommander;
using fakes::FakeFlight;
using fakes::FlightStream;
using fakes::Reply;
using fakes::StreamStep;
using lib::Context;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The row count is fixed because subscribeLogsAndWaitForFlight reads just the endpoint, the token
// and the TLS flag. It need not match the rows a test serves.
v2::RunnerEvent flightStart(const std::string& endpoint, const std::string& token, bool tls = false) {
  v2::RunnerEvent e;
  auto* f = e.mutable_flight_server_start();
  f->set_endpoint(endpoint);
  f->set_magic_token(token);
  f->set_use_tls(tls);
  f->set_num_rows(3);
  return e;
}

// The id set here becomes QueryHandle::JobID, which QueryResult later subscribes with.
v2::QueryRunResponse queryResponse(const std::string& jobID) {
  v2::QueryRunResponse r;
  r.mutable_job_response_common()->set_job_id(jobID);
  return r;
}

// The ids of every row of the batches, in order.
std::vector<int64_t> ids(const std::vector<std::shared_ptr<const lib::arrow::RecordBatch>>& batches) {
  std::vector<int64_t> out;
  for (const auto& b : batches) {
    // Column 0 is read as int64, so this fits batches whose first column is the id.
    for (int64_t r = 0; r < b->num_rows; ++r) out.push_back(b->columns[0]->value<int64_t>(r));
  }
  return out;
}

// Half open: range(0, 4) is 0, 1, 2, 3, and equal bounds give an empty vector.
std::vector<int64_t> range(int64_t from, int64_t to) {
  std::vector<int64_t> v;
  for (int64_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

// Gives each test its own fakes, client and cancellable context. Members are destroyed in reverse
// order, so the client goes before the fake servers it talks to; keep the fakes declared first.
class Queries : public ::testing::Test {
 protected:
  Queries() { setenv("KELDRA_API_ENDPOINT", ("http://" + fake.address()).c_str(), 1); }
  ~Queries() override { unsetenv("KELDRA_API_ENDPOINT"); }
  void TearDown() override {
    // The order matters: cancelling ends a transfer still running and sets off CancelJob for jobs
    // not seen through, Flush waits for that work, and just then is the fake's record complete
    // enough to check.
    ctx.cancel();
    client->Flush();
    EXPECT_EQ(fake.check(), "");
  }

  // Submits a query whose job's events are `events`.
  QueryHandle submit(std::vector<v2::RunnerEvent> events, std::optional<int64_t> maxRows = std::nullopt) {
    // Both scripts are queued up front: Query uses the first at once, QueryResult the second when
    // it subscribes.
    fake.expect("QueryRun", Reply::ok(queryResponse("q-1")));
    fake.expectSubscribeLogs(ev::steps(events));
    QueryRequest req{.SQL = "select * from t", .MaxRows = maxRows};
    auto h = client->Query(ctx, &req);
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    // After a failure the test goes on with an empty handle.
    EXPECT_TRUE(h) << h.error().text();
    return h ? *h : QueryHandle();
  }
  // A job that announces the fake Flight server and succeeds.
  QueryHandle submitOk(std::optional<int64_t> maxRows = std::nullopt) {
    // Flight calls for this job must carry "Bearer tok-1", which several tests look for.
    return submit({flightStart(flight.address(), "tok-1"), ev::jobSuccess()}, maxRows);
  }
  // Every batch until the queue closes.
  static std::vector<std::shared_ptr<const lib::arrow::RecordBatch>> drain(RecordQueue& q) {
    // The null that ends the loop means a clean end or a failure alike; a test that cares must
    // look at the queue's err() afterwards.
    std::vector<std::shared_ptr<const lib::arrow::RecordBatch>> out;
    while (auto b = q.next()) out.push_back(b);
    return out;
  }
  // Serves ids from `from` up to but not including `to`. For example 0, 25, 10 gives batches
  // starting at 0, 10 and 20 with 10, 10 and 5 rows. Equal bounds give a stream with a schema and
  // no batches. perBatch must be positive or the loop does not advance.
  void serveRows(const std::string& ticket, int64_t from, int64_t to, int64_t perBatch) {
    std::vector<std::shared_ptr<const lib::arrow::RecordBatch>> batches;
    for (int64_t i = from; i < to; i += perBatch) batches.push_back(fakes::sampleBatch(i, std::min(perBatch, to - i)));
    flight.serve(ticket, FlightStream::of(fakes::sample_schema(), batches));
  }

  FakeCommander fake;
  FakeFlight flight;
  // The key differs from the Flight tokens, so a commander credential sent to the Flight server
  // would show up as a wrong authorization. The "prod" host is not dialled, because the endpoint
  // override comes first.
  std::unique_ptr<Client> client = NewClient({.APIKey = "k", .Environment = "prod"});
  Context ctx = Context::background().withCancel();
};

// The plain path from submission to a closed queue: 25 rows in three batches come back as ids 0 to
// 24 without an error.
TEST_F(Queries, OneEndpointYieldsItsBatchesThenOneShutdown) {
  flight.list(fakes::sample_schema(), {"t1"});
  serveRows("t1", 0, 25, 10);
  auto r = client->QueryResult(ctx, submitOk());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->Schema->equals(*fakes::sample_schema()));
  EXPECT_EQ(r->JobID, "q-1");
  EXPECT_EQ(r->FlightEndpoint, flight.address());
  auto batches = drain(r->Records);
  EXPECT_EQ(ids(batches), range(0, 25));
  EXPECT_EQ(r->Records.err().text(), "");
  // The shutdown went out before the queue closed, with the job's token.
  EXPECT_EQ(flight.shutdowns(), 1u);
  // Unfiltered, the list takes in the listing, the fetch and the shutdown. The shutdown runs on a
  // fresh context, so its token is there just because the transfer's headers are copied over.
  for (const auto& c : flight.calls()) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(c.authorization, "Bearer tok-1");
  }
  // Without a limit the criteria hold an explicit null rather than leaving the key out.
  EXPECT_EQ(flight.calls("ListFlights").at(0).argument, R"({"max_rows":null})");
  EXPECT_EQ(flight.fetched(), std::vector<std::string>{"t1"});
  // The job was seen through: ending the context cancels nothing.
  ctx.cancel();
  // Waits for background work, so that a cancel request sent by mistake would be on record before
  // the check.
  client->Flush();
  EXPECT_TRUE(fake.calls("CancelJob").empty());
}

// A limit of 0 must reach the server as 0 and not be taken for "no limit", which is null.
TEST_F(Queries, CriteriaCarryTheRowLimit) {
  struct Case {
    std::optional<int64_t> maxRows;
    std::string criteria;
  } cases[] = {{std::nullopt, R"({"max_rows":null})"}, {10, R"({"max_rows":10})"}, {0, R"({"max_rows":0})"}};
  // One listing and one ticket serve all three queries of the loop.
  flight.list(fakes::sample_schema(), {"t1"});
  serveRows("t1", 0, 3, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.criteria);
    auto r = client->QueryResult(ctx, submitOk(c.maxRows));
    ASSERT_TRUE(r) << r.error().text();
    drain(r->Records);
    // Calls pile up over the loop, so the last one belongs to the current case.
    EXPECT_EQ(flight.calls("ListFlights").back().argument, c.criteria);
  }
}

// The schema is read from the first info of the listing, not from a batch, so a result without
// rows still has it.
TEST_F(Queries, ZeroRowsStillGiveTheSchema) {
  flight.list(fakes::sample_schema(), {"t1"});
  serveRows("t1", 0, 0, 1);
  auto r = client->QueryResult(ctx, submitOk());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Schema->fields.size(), 5u);
  EXPECT_TRUE(drain(r->Records).empty());
  EXPECT_EQ(flight.shutdowns(), 1u);
}

TEST_F(Queries, EndpointsOfEveryInfoInOrder) {
  flight.list(fakes::sample_schema(), {"t1", "t2"});
  flight.list(fakes::sample_schema(), {"t3"});
  // An info without endpoints is not the end of the listing: t4, announced after it, must still be
  // fetched.
  flight.list(fakes::sample_schema(), {});
  flight.list(fakes::sample_schema(), {"t4"});
  serveRows("t1", 0, 5, 2);
  serveRows("t2", 5, 6, 1);
  serveRows("t3", 6, 20, 7);
  serveRows("t4", 20, 21, 1);
  auto r = client->QueryResult(ctx, submitOk());
  ASSERT_TRUE(r) << r.error().text();
  // Ids run on across the tickets, so a swapped, repeated or dropped endpoint breaks the sequence.
  EXPECT_EQ(ids(drain(r->Records)), range(0, 21));
  EXPECT_EQ(flight.fetched(), (std::vector<std::string>{"t1", "t2", "t3", "t4"}));
  EXPECT_EQ(flight.shutdowns(), 1u);
  EXPECT_EQ(r->Records.err().text(), "");
}

// An endpoint whose stream fails to open ends the whole transfer, so t3 is not fetched. A stream
// that breaks after opening is handled differently, as the next test shows.
TEST_F(Queries, DoGetFailureEndsTheTransferAndIsReported) {
  flight.list(fakes::sample_schema(), {"t1", "t2", "t3"});
  serveRows("t1", 0, 4, 2);
  flight.serve("t2", FlightStream::failing(grpc::StatusCode::INTERNAL, "disk gone"));
  serveRows("t3", 4, 8, 2);
  auto r = client->QueryResult(ctx, submitOk());
  // QueryResult succeeds all the same: it returns once the transfer task is started, and later
  // failures reach the reader through Records.err().
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(ids(drain(r->Records)), range(0, 4));
  EXPECT_EQ(flight.fetched(), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(flight.shutdowns(), 1u);
  EXPECT_EQ(r->Records.err().text(), "DoGet: rpc error: code = Internal desc = disk gone");
}

// After a break midway sendEndpointRecords records the error but returns Sent::All, so collect
// moves on to t2. The reader gets ids 0 to 3, then 100 to 102, and the error at the end.
TEST_F(Queries, BrokenStreamMidwaySkipsToTheNextEndpointAndIsReported) {
  flight.list(fakes::sample_schema(), {"t1", "t2"});
  // Two good batches, then a message whose header is not a flatbuffer.
  FlightStream broken = FlightStream::of(fakes::sample_schema(), {fakes::sampleBatch(0, 2), fakes::sampleBatch(2, 2)});
  fakes::fpb::FlightData garbage;
  garbage.set_data_header(std::string(24, '\xee'));
  garbage.set_data_body(std::string(8, '\0'));
  broken.messages.push_back(garbage);
  // Message 0 is the schema, so this repeats the first batch. Were reading to go on past the bad
  // message, ids 0 and 1 would turn up twice.
  broken.messages.push_back(broken.messages[1]);
  flight.serve("t1", broken);
  serveRows("t2", 100, 103, 3);
  auto r = client->QueryResult(ctx, submitOk());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(ids(drain(r->Records)), (std::vector<int64_t>{0, 1, 2, 3, 100, 101, 102}));
  EXPECT_THAT(r->Records.err().text(), StartsWith("DoGet: "));
  EXPECT_EQ(flight.shutdowns(), 1u);
}

TEST_F(Queries, BatchDisagreeingWithItsSchemaIsRefused) {
  flight.list(fakes::sample_schema(), {"t1"});
  // The stream says one int64 column; its batch is written for the sample's five.
  auto one = std::make_shared<lib::arrow::Schema>();
  one->fields = {lib::arrow::field("id", lib::arrow::int64(), false)};
  FlightStream s = FlightStream::of(fakes::sample_schema(), {fakes::sampleBatch(0, 2)});
  // Swaps the schema message alone. The listing keeps the five-column schema, so QueryResult
  // succeeds and the mismatch comes out when the batch is read.
  s.messages[0] = FlightStream::of(one, {}).messages[0];
  flight.serve("t1", s);
  auto r = client->QueryResult(ctx, submitOk());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(drain(r->Records).empty());
  EXPECT_THAT(r->Records.err().text(), StartsWith("DoGet: "));
}

// The listing breaks after both infos were delivered, so the rows of t1 and t2 arrive first. The
// error has no "DoGet: " prefix because collect passes a listing failure on unwrapped.
TEST_F(Queries, ListingFailureAfterTheFirstInfoIsReported) {
  flight.list(fakes::sample_schema(), {"t1"});
  flight.list(fakes::sample_schema(), {"t2"});
  flight.end_listing(grpc::Status(grpc::StatusCode::UNAVAILABLE, "runner restarting"));
  serveRows("t1", 0, 2, 2);
  serveRows("t2", 2, 4, 2);
  auto r = client->QueryResult(ctx, submitOk());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(ids(drain(r->Records)), range(0, 4));
  EXPECT_EQ(r->Records.err().text(), "rpc error: code = Unavailable desc = runner restarting");
  EXPECT_EQ(flight.shutdowns(), 1u);
}

// Each start event overwrites the one before, and the stream is read to its end even after the
// job's success. Using the first event would dial the stale address with the wrong token.
TEST_F(Queries, TheLaterFlightStartEventWins) {
  flight.list(fakes::sample_schema(), {"t1"});
  serveRows("t1", 0, 1, 1);
  auto h = submit(
      {flightStart("127.0.0.1:1", "stale"), flightStart(flight.address(), "tok-2"), ev::jobSuccess(), ev::heartbeat()});
  auto r = client->QueryResult(ctx, h);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(ids(drain(r->Records)), range(0, 1));
  EXPECT_EQ(flight.calls("ListFlights").at(0).authorization, "Bearer tok-2");
}

// Each case fails before a Transfer exists. QueryResult must then return the error itself, fetch
// nothing, send no shutdown and leave the success signal unset, so that the job is still cancelled
// later.
TEST_F(Queries, FailuresBeforeTheTransfer) {
  fakes::fpb::FlightInfo corrupt;
  corrupt.set_schema("\xff\xff\xff\xff\x10\x00\x00\x00garbage!");
  struct Case {
    std::string name;
    std::vector<v2::RunnerEvent> events;
    std::optional<fakes::fpb::FlightInfo> info;  // the listing's only info
    std::string err;
    bool prefix = false;
  } cases[] = {
      {"failed job after the Flight server started",
       {flightStart(flight.address(), "t"), ev::jobFailure("relation \"t\" does not exist")},
       std::nullopt,
       "relation \"t\" does not exist"},
      {"rejected job", {ev::jobRejected("too many queries")}, std::nullopt, "job rejected: too many queries"},
      {"no Flight start event",
       {ev::jobSuccess()},
       std::nullopt,
       "flight dial error: the job did not announce a Flight server"},
      {"empty listing", {flightStart(flight.address(), "t"), ev::jobSuccess()}, std::nullopt, "flight info recv: EOF"},
      {"corrupt schema", {flightStart(flight.address(), "t"), ev::jobSuccess()}, corrupt, "deserialize schema: ", true},
      {"TLS to a plaintext server",
       {flightStart(flight.address(), "t", true), ev::jobSuccess()},
       std::nullopt,
       "ListFlights: rpc error: code = Unavailable desc = ",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFlight own;  // fresh listing per case
    std::vector<v2::RunnerEvent> events = c.events;
    for (auto& e : events) {
      // The table names the fixture's server; pointing the event at the case's own server keeps
      // listings and call counts apart. A case without a start event is left as it is.
      if (e.has_flight_server_start()) e.mutable_flight_server_start()->set_endpoint(own.address());
    }
    // Without an info the listing ends at once, which the "empty listing" case sees as EOF.
    if (c.info) own.list_raw(*c.info);
    auto r = client->QueryResult(ctx, submit(events));
    ASSERT_FALSE(r);
    // Cases marked as prefix have a tail worded by the decoder or by gRPC, so just the start is
    // compared.
    if (c.prefix) {
      EXPECT_THAT(r.error().text(), StartsWith(c.err));
    } else {
      EXPECT_EQ(r.error().text(), c.err);
    }
    // The shutdown action is sent from Transfer::run alone, so none may be seen here.
    EXPECT_EQ(own.shutdowns(), 0u);
    EXPECT_TRUE(own.calls("DoGet").empty());
  }
  // None of the jobs was seen through: each is cancelled when the context ends.
  for (size_t i = 0; i < std::size(cases); ++i) fake.expect("CancelJob", Reply::ok(v2::CancelJobResponse()));
  ctx.cancel();
  client->Flush();
  // One request per case, six in all, since each case submitted a job of its own.
  EXPECT_EQ(fake.calls("CancelJob").size(), std::size(cases));
}

// PERMISSION_DENIED is a server's answer, so neverConnected is false and the text starts with
// "commander stream error" instead of "subscribe logs".
TEST_F(Queries, CommanderStreamFailure) {
  fake.expect("QueryRun", Reply::ok(queryResponse("q-1")));
  fake.expectSubscribeLogs({StreamStep::fail(grpc::StatusCode::PERMISSION_DENIED, "not your job")});
  QueryRequest req{.SQL = "select 1"};
  auto h = client->Query(ctx, &req);
  ASSERT_TRUE(h);
  auto r = client->QueryResult(ctx, *h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "commander stream error: rpc error: code = PermissionDenied desc = not your job");
  // Queued for TearDown: the job was not seen through, so cancelling the context there sends this
  // request.
  fake.expect("CancelJob", Reply::ok(v2::CancelJobResponse()));
}

TEST_F(Queries, EndedContextWhileTheJobRunsCancelsIt) {
  fake.expect("QueryRun", Reply::ok(queryResponse("q-9")));
  // The heartbeat is skipped by the reader and the hang keeps the stream open, so QueryResult
  // blocks until the context ends.
  fake.expectSubscribeLogs({StreamStep::event(ev::heartbeat()), StreamStep::hang()});
  fake.expect("CancelJob", Reply::ok(v2::CancelJobResponse()));
  QueryRequest req{.SQL = "select 1"};
  auto h = client->Query(ctx, &req);
  ASSERT_TRUE(h);
  std::thread interrupt([&] {
    // Cancelling waits until the subscription has reached the fake, so that it interrupts the
    // stream and not the dial before it.
    ASSERT_TRUE(fake.waitForCalls("SubscribeLogs", 1, 20s));
    ctx.cancel();
  });
  auto r = client->QueryResult(ctx, *h);
  interrupt.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "commander stream error: rpc error: code = Canceled desc = context canceled");
  // The cancel request goes out in the background; counting before Flush could miss it.
  client->Flush();
  ASSERT_EQ(fake.calls("CancelJob").size(), 1u);
  EXPECT_EQ(fake.calls("CancelJob")[0].requestAs<v2::CancelJobRequest>().job_id().id(), "q-9");
  // The server side must see its stream cancelled as well, not left open.
  EXPECT_TRUE(fake.waitForCancelledStreams(1, 20s));
}

TEST_F(Queries, EndedContextWhileSubmittingEndsTheCall) {
  // A handler rather than a queued reply: the call may end before the fake takes its script.
  fake.on("QueryRun", [](const fakes::CommanderCall&) { return Reply::ok(queryResponse("q-9"), 60s); });
  QueryRequest req{.SQL = "select 1"};
  std::thread interrupt([&] {
    ASSERT_TRUE(fake.waitForCalls("QueryRun", 1, 20s));
    ctx.cancel();
  });
  auto h = client->Query(ctx, &req);
  interrupt.join();
  // Query fails before it sets up the job's cancellation, so no CancelJob reply is queued in this
  // test.
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text(), "context canceled");
}

TEST_F(Queries, StoppingEarlyEndsTheTransferAndStillShutsTheServerDown) {
  flight.list(fakes::sample_schema(), {"t1", "t2"});
  FlightStream s = FlightStream::of(fakes::sample_schema(), {fakes::sampleBatch(0, 10), fakes::sampleBatch(10, 10)});
  s.hang = true;  // would never end by itself
  flight.serve("t1", s);
  serveRows("t2", 20, 30, 10);
  // The limit goes into the criteria; the fake still offers 20 rows on t1, and it is stop() that
  // ends the reading.
  auto r = client->QueryResult(ctx, submitOk(10));
  ASSERT_TRUE(r) << r.error().text();
  auto b = r->Records.next();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->num_rows, 10);
  // Stopping cancels the transfer's context, which breaks off the hanging DoGet.
  r->Records.stop();
  EXPECT_EQ(r->Records.next(), nullptr);
  client->Flush();  // waits for the transfer to wind down
  EXPECT_EQ(flight.shutdowns(), 1u);
  // A stopped receiver makes collect return at once, so t2 is not fetched.
  EXPECT_EQ(flight.fetched(), std::vector<std::string>{"t1"});
  EXPECT_EQ(flight.calls("DoAction").at(0).authorization, "Bearer tok-1");
}

// Leaving the inner scope destroys the result with its queue, without a call to stop(). The stream
// hangs, so a shutdown shows that dropping the result ended the transfer.
TEST_F(Queries, DroppingTheResultStopsTheTransfer) {
  flight.list(fakes::sample_schema(), {"t1"});
  FlightStream s = FlightStream::of(fakes::sample_schema(), {fakes::sampleBatch(0, 10)});
  s.hang = true;
  flight.serve("t1", s);
  {
    auto r = client->QueryResult(ctx, submitOk());
    ASSERT_TRUE(r) << r.error().text();
  }
  ASSERT_TRUE(flight.wait_for_shutdowns(1, 20s));
}

TEST_F(Queries, EndedContextEndsTheTransferWithItsReason) {
  flight.list(fakes::sample_schema(), {"t1"});
  FlightStream s = FlightStream::of(fakes::sample_schema(), {fakes::sampleBatch(0, 10)});
  s.hang = true;
  flight.serve("t1", s);
  auto r = client->QueryResult(ctx, submitOk());
  ASSERT_TRUE(r) << r.error().text();
  // Takes the one batch there is, so the next read has nothing to return but the end of the queue.
  ASSERT_NE(r->Records.next(), nullptr);
  ctx.cancel();
  EXPECT_EQ(r->Records.next(), nullptr);
  // The broken DoGet reports an error of its own, but Transfer::failed puts the context's error in
  // its place once the context has ended.
  EXPECT_TRUE(Context::isCanceled(r->Records.err())) << r->Records.err().text();
  // Needs no Flush: the queue closes after the shutdown action, and the null above came from the
  // closed queue.
  EXPECT_EQ(flight.shutdowns(), 1u);
  // The job itself had been seen through: no cancel request.
  client->Flush();
  EXPECT_TRUE(fake.calls("CancelJob").empty());
}

// Each ticket uses another codec, and both must decode within one result.
TEST_F(Queries, CompressedBatchesAreRead) {
  flight.list(fakes::sample_schema(), {"t1", "t2"});
  flight.serve("t1", FlightStream::of(fakes::sample_schema(), {fakes::sampleBatch(0, 50)},
                                      {.compression = lib::arrow::ipc::Compression::Lz4Frame}));
  flight.serve("t2", FlightStream::of(fakes::sample_schema(), {fakes::sampleBatch(50, 50)},
                                      {.compression = lib::arrow::ipc::Compression::Zstd}));
  auto r = client->QueryResult(ctx, submitOk());
  ASSERT_TRUE(r) << r.error().text();
  auto batches = drain(r->Records);
  EXPECT_EQ(ids(batches), range(0, 100));
  ASSERT_FALSE(batches.empty());
  // Ids cover just the first column; a text cell shows that another kind of column was
  // decompressed properly too.
  EXPECT_EQ(lib::arrow::cellText(*batches[0]->columns[2], 1), "name-1");
}

}  // namespace
}  // namespace keldra::sdk
