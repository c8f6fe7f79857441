/*
 * Runs a loopback Flight server whose listing and ticket streams are set by the test and whose
 * calls are recorded. Setters and gRPC handlers meet in Impl, whose mutex guards the script and
 * the records; a handler records its call first and sends without holding the lock. Timed waits go
 * through Impl::pause, which gives up on cancellation or shutdown, and Impl::gone then picks the
 * final status. The sample rows at the end are computed from row numbers, so a test can predict
 * them.
 */
#include "tests/fakes/fake_flight.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "arrow/flight/flight.grpc.pb.h"
#include "lib/arrow/builder.h"

namespace fakes {

using namespace std::chrono_literals;

// A single writer emits the schema message and then each batch's messages, because a reader needs
// the schema before it can decode a batch. One batch may give several messages.
FlightStream FlightStream::of(std::shared_ptr<const lib::arrow::Schema> schema,
                              const std::vector<std::shared_ptr<const lib::arrow::RecordBatch>>& batches,
                              lib::arrow::ipc::WriteOptions options) {
  FlightStream s;
  lib::arrow::ipc::Writer w(schema, options);
  auto add = [&](const lib::arrow::ipc::Message& m) {
    fpb::FlightData d;
    d.set_data_header(m.header);
    d.set_data_body(m.body);
    s.messages.push_back(std::move(d));
  };
  add(w.schemaMessage());
  for (const auto& b : batches) {
    auto ms = w.batchMessages(*b);
    if (!ms) {
      std::fprintf(stderr, "fake flight: cannot write a batch: %s\n", ms.error().text().c_str());
      std::abort();
    }
    for (const auto& m : *ms) add(m);
  }
  return s;
}

// With no messages, DoGet's loop sends nothing and the call returns this status at once.
FlightStream FlightStream::failing(grpc::StatusCode code, std::string message) {
  FlightStream s;
  s.status = grpc::Status(code, std::move(message));
  return s;
}

// State shared by the test's threads and gRPC's handler threads. mu guards the fields from infos
// to cancelled; changed is signalled when a call is recorded or a cancellation counted.
struct FakeFlight::Impl {
  class Service;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<fpb::FlightInfo> infos;
  grpc::Status listing_end;
  bool listing_hangs = false;
  std::map<std::string, FlightStream> streams;
  std::vector<FlightCall> calls;
  size_t cancelled = 0;

  // Atomic because handlers poll it without a lock, unlike stopped, which stop_mu guards.
  std::atomic<bool> stopping{false};
  std::mutex stop_mu;
  bool stopped = false;
  // Declared before server so that it is destroyed after it: the server holds only a raw pointer
  // to the service.
  std::unique_ptr<Service> service;
  std::unique_ptr<grpc::Server> server;
  int port = 0;

  void record(grpc::ServerContext* ctx, std::string method, std::string argument) {
    FlightCall c{std::move(method), std::move(argument), ""};
    auto md = ctx->client_metadata();
    // The header value is a view without a promised terminating zero, so its size is passed along.
    if (auto it = md.find("authorization"); it != md.end())
      c.authorization.assign(it->second.data(), it->second.size());
    {
      std::lock_guard lock(mu);
      calls.push_back(std::move(c));
    }
    changed.notify_all();
  }

  // Sleeps up to `d`; false when the client went away or the server stops.
  bool pause(std::chrono::milliseconds d, grpc::ServerContext* ctx) const {
    const auto until = std::chrono::steady_clock::now() + d;
    for (;;) {
      // Checked before the time, so a cancelled call gives false even when the wait is already
      // over.
      if (ctx->IsCancelled() || stopping) return false;
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return true;
      // Sleeps at most 5 ms at a time to notice a cancel or stop soon: 12 ms is waited as roughly
      // 5, 5 and 2.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(5ms, until - now));
    }
  }

  // Counts a cancellation only while the server is not stopping, because a shutdown also cancels
  // open calls. ListFlights and DoGet both end here, so either can raise the count.
  grpc::Status gone(grpc::ServerContext* ctx) {
    if (ctx->IsCancelled() && !stopping) {
      {
        std::lock_guard lock(mu);
        ++cancelled;
      }
      changed.notify_all();
      return grpc::Status::CANCELLED;
    }
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "fake flight stopping");
  }
};

class FakeFlight::Impl::Service final : public fpb::FlightService::Service {
 public:
  explicit Service(Impl* impl) : impl_(impl) {}

  grpc::Status ListFlights(grpc::ServerContext* ctx, const fpb::Criteria* req,
                           grpc::ServerWriter<fpb::FlightInfo>* w) override {
    impl_->record(ctx, "ListFlights", req->expression());
    std::vector<fpb::FlightInfo> infos;
    grpc::Status end;
    bool hang = false;
    {
      // Copies the script so that the lock is free while Write() blocks on a slow client; later
      // setter calls affect the next listing, not this one.
      std::lock_guard lock(impl_->mu);
      infos = impl_->infos;
      end = impl_->listing_end;
      hang = impl_->listing_hangs;
    }
    for (const auto& i : infos) {
      if (!w->Write(i)) return impl_->gone(ctx);
    }
    if (hang) {
      // When an hour passes the loop just waits again; only a cancel or stop ends it, and the
      // scripted end status goes unused.
      while (impl_->pause(1h, ctx)) {
      }
      return impl_->gone(ctx);
    }
    return end;
  }

  grpc::Status DoGet(grpc::ServerContext* ctx, const fpb::Ticket* req,
                     grpc::ServerWriter<fpb::FlightData>* w) override {
    impl_->record(ctx, "DoGet", req->ticket());
    const FlightStream* s = nullptr;
    {
      std::lock_guard lock(impl_->mu);
      auto it = impl_->streams.find(req->ticket());
      // Adding other tickets does not move a std::map element, so the pointer outlives the lock as
      // long as this ticket is not served again meanwhile.
      if (it != impl_->streams.end()) s = &it->second;
    }
    if (s == nullptr) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such ticket: " + req->ticket());
    for (const auto& m : s->messages) {
      // The pause precedes each message, the schema included: three messages at 10 ms take at
      // least 30 ms.
      if (s->pause.count() > 0 && !impl_->pause(s->pause, ctx)) return impl_->gone(ctx);
      if (!w->Write(m)) return impl_->gone(ctx);
    }
    if (s->hang) {
      while (impl_->pause(1h, ctx)) {
      }
      return impl_->gone(ctx);
    }
    return s->status;
  }

  grpc::Status DoAction(grpc::ServerContext* ctx, const fpb::Action* req, grpc::ServerWriter<fpb::Result>* w) override {
    impl_->record(ctx, "DoAction", req->type());
    // Refused actions are already recorded at this point, but shutdowns() counts only this type.
    if (req->type() != "shutdown") return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown action");
    fpb::Result r;
    r.set_body("shutting down");
    // The action is merely answered; the server runs on until stop().
    w->Write(r);
    return grpc::Status::OK;
  }

 private:
  Impl* impl_;
};

FakeFlight::FakeFlight() : impl_(std::make_unique<Impl>()) {
  impl_->service = std::make_unique<Impl::Service>(impl_.get());
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose a free port, which BuildAndStart() writes to impl_->port;
  // address() depends on it.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &impl_->port);
  builder.RegisterService(impl_->service.get());
  // Batches of the benchmark are a few MB; the client allows 12 MiB.
  builder.SetMaxSendMessageSize(64 << 20);
  impl_->server = builder.BuildAndStart();
  if (impl_->server == nullptr || impl_->port == 0) {
    std::fprintf(stderr, "fake flight: cannot listen on 127.0.0.1\n");
    std::abort();
  }
}

// Handlers use Impl through a raw pointer, so they must be finished before impl_ is destroyed.
FakeFlight::~FakeFlight() { stop(); }

std::string FakeFlight::address() const { return "127.0.0.1:" + std::to_string(impl_->port); }

void FakeFlight::list(std::shared_ptr<const lib::arrow::Schema> schema, const std::vector<std::string>& tickets) {
  fpb::FlightInfo info;
  info.set_schema(lib::arrow::ipc::encapsulatedSchema(std::move(schema)));
  for (const auto& t : tickets) {
    auto* ep = info.add_endpoint();
    ep->mutable_ticket()->set_ticket(t);
    // The location names this same server, so a client that follows it comes back to DoGet here.
    ep->add_location()->set_uri("grpc://" + address());
  }
  list_raw(std::move(info));
}

void FakeFlight::list_raw(fpb::FlightInfo info) {
  std::lock_guard lock(impl_->mu);
  impl_->infos.push_back(std::move(info));
}

void FakeFlight::end_listing(grpc::Status status) {
  std::lock_guard lock(impl_->mu);
  impl_->listing_end = std::move(status);
}

void FakeFlight::hang_listing() {
  std::lock_guard lock(impl_->mu);
  impl_->listing_hangs = true;
}

void FakeFlight::serve(const std::string& ticket, FlightStream stream) {
  std::lock_guard lock(impl_->mu);
  impl_->streams[ticket] = std::move(stream);
}

std::vector<FlightCall> FakeFlight::calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

std::vector<FlightCall> FakeFlight::calls(const std::string& method) const {
  std::vector<FlightCall> out;
  // calls() returns a copy, so the filtering runs without the lock.
  for (auto& c : calls()) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

std::vector<std::string> FakeFlight::fetched() const {
  std::vector<std::string> out;
  for (auto& c : calls("DoGet")) out.push_back(c.argument);
  return out;
}

size_t FakeFlight::shutdowns() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<size_t>(std::count_if(impl_->calls.begin(), impl_->calls.end(), [](const FlightCall& c) {
    return c.method == "DoAction" && c.argument == "shutdown";
  }));
}

bool FakeFlight::wait_for_shutdowns(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Counts here instead of calling shutdowns(), which would lock mu again while this thread holds
  // it. Shutdowns that arrived before the wait count too.
  return impl_->changed.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(impl_->calls.begin(), impl_->calls.end(), [](const FlightCall& c) {
             return c.method == "DoAction" && c.argument == "shutdown";
           })) >= n;
  });
}

size_t FakeFlight::cancelled() const {
  std::lock_guard lock(impl_->mu);
  return impl_->cancelled;
}

void FakeFlight::stop() {
  std::lock_guard lock(impl_->stop_mu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  // Set before Shutdown() so that pausing handlers leave by themselves and gone() does not take
  // them for client cancellations.
  impl_->stopping = true;
  // Calls still open after 200 ms are cancelled; Wait() then returns once the handlers are done.
  impl_->server->Shutdown(std::chrono::system_clock::now() + 200ms);
  impl_->server->Wait();
}

std::shared_ptr<const lib::arrow::Schema> sample_schema() {
  using namespace lib::arrow;
  auto s = std::make_shared<Schema>();
  s->fields = {field("id", int64(), false), field("price", float64()), field("name", utf8()),
               field("at", timestamp(TimeUnit::Micro, "UTC")), field("flag", boolean())};
  return s;
}

std::shared_ptr<const lib::arrow::RecordBatch> sampleBatch(int64_t start, int64_t rows) {
  using namespace lib::arrow;
  auto schema = sample_schema();
  // Types are taken from the schema by position, so a change to its field order must be repeated
  // here and in the builder list below.
  ArrayBuilder id(schema->fields[0].type), price(schema->fields[1].type), name(schema->fields[2].type),
      at(schema->fields[3].type), flag(schema->fields[4].type);
  // 2024-01-15T09:50:05Z, one second and a few microseconds apart.
  constexpr int64_t kBase = 1705312205000000;
  for (int64_t i = start; i < start + rows; ++i) {
    id.appendInt(i);
    // Repeats every 100000 rows: row 123456 gives 23456 / 100 = 234.56.
    price.appendFloat(static_cast<double>(i % 100000) / 100.0);
    // From row 0 on, one row in 101 has a null name: 100, 201, 302 and so on.
    if (i % 101 == 100) {
      name.appendNull();
    } else {
      name.appendBytes("name-" + std::to_string(i));
    }
    // Row 2 lies 2000006 microseconds after the base, so rounding to milliseconds would show.
    at.appendInt(kBase + i * 1000003);
    flag.appendBool(i % 3 == 0);
  }
  std::vector<ArrayPtr> cols;
  // The columns must follow the order of the schema's fields, since makeBatch() gets them as a
  // plain list.
  for (ArrayBuilder* b : {&id, &price, &name, &at, &flag}) {
    auto a = b->finish();
    if (!a) {
      std::fprintf(stderr, "fake flight: %s\n", a.error().text().c_str());
      std::abort();
    }
    cols.push_back(*a);
  }
  auto batch = makeBatch(schema, std::move(cols));
  if (!batch) {
    std::fprintf(stderr, "fake flight: %s\n", batch.error().text().c_str());
    std::abort();
  }
  return *batch;
}

}  // namespace fakes
