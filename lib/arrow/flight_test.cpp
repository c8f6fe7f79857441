/*
 * Runs the Flight client against a scripted gRPC service in the same process and checks both what
 * the client decodes and what the service received. A test fills the service's lists and maps
 * first, then makes a call and pulls the stream with open() and next() until null or an error, and
 * last compares the recorded criteria, actions and authorization values. The test thread goes
 * through one mutex for the script and the records, while an atomic flag tells it that a hanging
 * call has ended. Error texts are compared literally, so new wording in the client or the IPC
 * decoder fails here.
 */
#include "lib/arrow/flight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/arrow/builder.h"
#include "lib/arrow/test_util.h"
#include "lib/rpc/rpc.h"

namespace lib::arrow::flight {
namespace {

namespace pb = ::arrow::flight::protocol;
using namespace std::chrono_literals;

// FlightData messages of a whole stream, as a server sends them.
std::vector<pb::FlightData> flightStream(const std::shared_ptr<const RecordBatch>& batch, bool descriptor_first) {
  std::vector<pb::FlightData> out;
  // A descriptor alone, with no header and no body, may come ahead of the schema; the client has
  // to pass over it before it can decode anything.
  if (descriptor_first) {
    pb::FlightData d;
    d.mutable_flight_descriptor()->set_type(pb::FlightDescriptor::PATH);
    d.mutable_flight_descriptor()->add_path("q");
    out.push_back(d);
  }
  ipc::Writer w(batch->schema);
  auto add = [&](const ipc::Message& m) {
    pb::FlightData d;
    d.set_data_header(m.header);
    d.set_data_body(m.body);
    out.push_back(std::move(d));
  };
  add(w.schemaMessage());
  // The same batch goes out twice through one Writer, which remembers the dictionaries it has
  // sent, so dictionary messages can only be in the first round.
  for (int k = 0; k < 2; ++k) {
    auto ms = w.batchMessages(*batch);
    for (const auto& m : *ms) add(m);
  }
  return out;
}

// A scripted Flight server: what each ticket streams, what ListFlights lists,
// and what arrived.
class FakeFlight final : public pb::FlightService::Service {
 public:
  std::vector<pb::FlightInfo> infos;
  std::map<std::string, std::vector<pb::FlightData>> tickets;
  std::map<std::string, grpc::Status> failures;
  // A DoGet of this ticket waits until the client goes away.
  std::string hang_ticket = "hang";

  // The test thread scripts the fake and reads what arrived under this lock
  // too: gRPC hands calls to the server's threads through its own locking,
  // which ThreadSanitizer cannot see.
  std::mutex mu;
  template <class F>
  void locked(F f) {
    std::lock_guard l(mu);
    f();
  }
  std::vector<std::string> criteria;
  std::vector<std::pair<std::string, std::string>> actions;
  std::vector<std::string> authorizations;
  std::atomic<bool> hung_call_ended{false};

  grpc::Status ListFlights(grpc::ServerContext* ctx, const pb::Criteria* req,
                           grpc::ServerWriter<pb::FlightInfo>* w) override {
    record(ctx);
    {
      std::lock_guard l(mu);
      criteria.push_back(req->expression());
    }
    // Read without the lock. record() has just taken and released it, which orders this read after
    // the test's locked() scripting, provided nothing is scripted while a call runs.
    for (const auto& i : infos) w->Write(i);
    return grpc::Status::OK;
  }

  grpc::Status DoGet(grpc::ServerContext* ctx, const pb::Ticket* req, grpc::ServerWriter<pb::FlightData>* w) override {
    record(ctx);
    // Sends nothing, so the client stays blocked until its own side ends the call. The flag is set
    // only on the way out, which lets a test see that the cancellation reached the server.
    if (req->ticket() == hang_ticket) {
      while (!ctx->IsCancelled()) std::this_thread::sleep_for(5ms);
      hung_call_ended = true;
      return grpc::Status::CANCELLED;
    }
    // A scripted failure wins over a stream scripted for the same ticket.
    if (auto f = failures.find(req->ticket()); f != failures.end()) return f->second;
    auto it = tickets.find(req->ticket());
    if (it == tickets.end()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such ticket");
    for (const auto& d : it->second) w->Write(d);
    return grpc::Status::OK;
  }

  grpc::Status DoAction(grpc::ServerContext* ctx, const pb::Action* req, grpc::ServerWriter<pb::Result>* w) override {
    record(ctx);
    {
      std::lock_guard l(mu);
      actions.emplace_back(req->type(), req->body());
    }
    pb::Result r;
    r.set_body("done: " + req->type());
    w->Write(r);
    return grpc::Status::OK;
  }

 private:
  // Adds one entry per call, "" when the header is absent, so a test can also check how many calls
  // were made. The value is copied by pointer and length because gRPC's string_ref need not end in
  // a zero byte.
  void record(grpc::ServerContext* ctx) {
    std::lock_guard l(mu);
    auto it = ctx->client_metadata().find("authorization");
    authorizations.push_back(it == ctx->client_metadata().end() ? ""
                                                                : std::string(it->second.data(), it->second.size()));
  }
};

class FlightTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder b;
    b.RegisterService(&fake_);
    server_ = b.BuildAndStart();
    ASSERT_TRUE(server_);
    client_ = std::make_unique<Client>(server_->InProcessChannel(grpc::ChannelArguments()));
  }
  // Calls still running after 2 s are cancelled, so a hanging DoGet cannot keep the shutdown
  // waiting for ever.
  void TearDown() override { server_->Shutdown(std::chrono::system_clock::now() + 2s); }

  // Declared first so that it is destroyed last: the server holds a plain pointer to it.
  FakeFlight fake_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<Client> client_;
};

TEST_F(FlightTest, ListFlightsSendsTheCriteriaAndYieldsEveryInfo) {
  auto batch = testing::sampleBatch();
  for (const char* t : {"t1", "t2"}) {
    pb::FlightInfo info;
    info.set_schema(ipc::encapsulatedSchema(batch->schema));
    info.add_endpoint()->mutable_ticket()->set_ticket(t);
    fake_.locked([&] { fake_.infos.push_back(info); });
  }
  // The key has a capital here while record() looks for it in lower case, so the test also needs
  // the client to lower the key.
  auto ctx = Context::background().withMetadata({{"Authorization", "Bearer magic"}});
  auto s = client_->listFlights(ctx, R"({"max_rows":10})");
  std::vector<std::string> tickets;
  while (true) {
    auto info = s->next();
    ASSERT_TRUE(info.has_value()) << info.error().text();
    if (!*info) break;
    auto schema = ipc::readSchema((*info)->schema());
    ASSERT_TRUE(schema.has_value()) << schema.error().text();
    EXPECT_TRUE((*schema)->equals(*batch->schema));
    tickets.push_back((*info)->endpoint(0).ticket().ticket());
  }
  EXPECT_EQ(tickets, (std::vector<std::string>{"t1", "t2"}));
  // After the end, the stream stays ended.
  auto again = s->next();
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  fake_.locked([&] {
    EXPECT_EQ(fake_.criteria, (std::vector<std::string>{R"({"max_rows":10})"}));
    EXPECT_EQ(fake_.authorizations, (std::vector<std::string>{"Bearer magic"}));
  });
}

TEST_F(FlightTest, DoGetDecodesBatchesAsTheyArrive) {
  auto batch = testing::sampleBatch();
  fake_.locked([&] { fake_.tickets["t"] = flightStream(batch, true); });
  auto r = client_->doGet(Context::background(), "t");
  ASSERT_FALSE(r->open()) << r->open().text();
  ASSERT_TRUE(r->schema());
  EXPECT_TRUE(r->schema()->equals(*batch->schema));
  int batches = 0;
  while (true) {
    auto b = r->next();
    ASSERT_TRUE(b.has_value()) << b.error().text();
    if (!*b) break;
    EXPECT_EQ(testing::cellsOf(**b), testing::cellsOf(*batch));
    ++batches;
  }
  EXPECT_EQ(batches, 2);
}

TEST_F(FlightTest, DoGetFailures) {
  auto batch = testing::sampleBatch();
  auto good = flightStream(batch, false);
  fake_.locked([&] {
    fake_.tickets["empty"] = {};
    fake_.tickets["bad schema"] = {good[0]};
    fake_.tickets["bad schema"][0].set_data_header("not a flatbuffer");
    fake_.tickets["bad batch"] = good;
    // good has no leading descriptor, so message 0 is the schema. The first next() must already
    // fail, so message 2 has to fall in the first round, which needs a sample batch that sends at
    // least one dictionary before its record batch.
    fake_.tickets["bad batch"][2].set_data_body("short");
    fake_.failures["denied"] = grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "bad token");
  });
  struct Case {
    std::string ticket;
    std::string open_error;  // "" when open succeeds
    // Looked at only when open() succeeds, and only as a prefix, because the length the header
    // declares depends on the sample batch.
    std::string next_error;
  };
  const Case cases[] = {
      {"missing", "rpc error: code = NotFound desc = no such ticket", ""},
      {"denied", "rpc error: code = PermissionDenied desc = bad token", ""},
      {"empty", "arrow/flight: stream ended before its schema", ""},
      {"bad schema", "arrow/ipc: malformed message metadata: flatbuffer table out of bounds", ""},
      {"bad batch", "", "arrow/ipc: message body is 5 bytes, its header says "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ticket);
    auto r = client_->doGet(Context::background(), c.ticket);
    Error e = r->open();
    EXPECT_EQ(e ? e.text() : "", c.open_error);
    if (!c.open_error.empty()) {
      // next() reports the same failure.
      auto b = r->next();
      ASSERT_FALSE(b.has_value());
      EXPECT_EQ(b.error().text(), c.open_error);
      continue;
    }
    auto b = r->next();
    ASSERT_FALSE(b.has_value());
    EXPECT_TRUE(b.error().text().starts_with(c.next_error)) << b.error().text();
  }
}

TEST_F(FlightTest, CancelFromAnotherThreadEndsAHangingDoGet) {
  auto ctx = Context::background().withCancel();
  auto r = client_->doGet(ctx, "hang");
  // Takes its own copy of ctx and is joined when the test leaves the scope. The 50 ms give open()
  // time to block on a server that sends no schema.
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  Error e = r->open();
  EXPECT_EQ(e.text(), "rpc error: code = Canceled desc = context canceled");
  EXPECT_TRUE(e.is(rpc::kStatusError));
  EXPECT_EQ(e.code(), static_cast<int>(grpc::StatusCode::CANCELLED));
  r.reset();
  // The server notices the end by polling, so the flag can come late; 400 rounds of 5 ms allow it
  // 2 s.
  for (int k = 0; k < 400 && !fake_.hung_call_ended; ++k) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fake_.hung_call_ended);
}

TEST_F(FlightTest, DeadlineEndsAHangingDoGet) {
  auto ctx = Context::background().withTimeout(100ms);
  auto r = client_->doGet(ctx, "hang");
  Error e = r->open();
  EXPECT_EQ(e.text(), "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
}

TEST_F(FlightTest, AReaderDroppedMidStreamCancelsTheCall) {
  auto r = client_->doGet(Context::background(), "hang");
  // The context has neither cancel nor deadline, so it is the reader's destructor that has to end
  // the call. The flag can turn true only if doGet() itself started the call, as open() is not
  // used.
  r.reset();  // never opened, never read
  for (int k = 0; k < 400 && !fake_.hung_call_ended; ++k) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fake_.hung_call_ended);
}

TEST_F(FlightTest, DoActionSendsTypeAndBody) {
  auto ctx = Context::background().withMetadata({{"authorization", "Bearer t"}});
  auto s = client_->doAction(ctx, "shutdown", "");
  auto first = s->next();
  ASSERT_TRUE(first.has_value()) << first.error().text();
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->body(), "done: shutdown");
  auto end = s->next();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(*end);
  fake_.locked([&] {
    EXPECT_EQ(fake_.actions, (std::vector<std::pair<std::string, std::string>>{{"shutdown", ""}}));
    EXPECT_EQ(fake_.authorizations, (std::vector<std::string>{"Bearer t"}));
  });
}

TEST_F(FlightTest, AnEndedContextFailsTheCallAtOnce) {
  auto ctx = Context::background().withCancel();
  // listFlights() has no error result of its own, so the failure shows at the first next().
  ctx.cancel();
  auto s = client_->listFlights(ctx, "{}");
  auto r = s->next();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "rpc error: code = Canceled desc = context canceled");
}

}  // namespace
}  // namespace lib::arrow::flight
