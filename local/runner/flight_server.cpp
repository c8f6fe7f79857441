/*
 * Serves query results over Arrow Flight, with a gRPC server, port and token for each result.
 * serve() starts the server, lets an optional producer thread fill the stream, and enters it in
 * servers_. A client gets a "rows=N" ticket from ListFlights and passes it to DoGet, which sends
 * batches as they become available. The handlers leave their traces in two atomics, the last use
 * and the shutdown flag, and the reaper thread reads these to decide which servers to stop. mu_
 * covers the map and the stopping flag.
 */
#include "local/runner/flight_server.h"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <charconv>
#include <functional>

#include "arrow/flight/flight.grpc.pb.h"
#include "lib/arrow/ipc.h"
#include "lib/json/json.h"
#include "lib/log/log.h"
#include "local/store/ids.h"

namespace keldra::local {

namespace fpb = ::arrow::flight::protocol;
using namespace std::chrono_literals;

namespace {

// The metadata value is not null-terminated, hence the view with an explicit length. The loop
// collects the differences of all bytes instead of stopping at the first one, so its duration does
// not tell how much of a token was right.
bool tokenMatches(const grpc::ServerContext* ctx, const std::string& token) {
  auto it = ctx->client_metadata().find("authorization");
  if (it == ctx->client_metadata().end()) return false;
  std::string_view got(it->second.data(), it->second.size());
  std::string want = "Bearer " + token;
  if (got.size() != want.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < got.size(); ++i) diff |= static_cast<unsigned char>(got[i] ^ want[i]);
  return diff == 0;
}

grpc::Status unauthenticated() {
  return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "missing or wrong Flight token");
}

// Handlers run on gRPC's threads while the reaper reads lastUse and shutdown, which is why both
// are atomic.
class Service final : public fpb::FlightService::Service {
 public:
  Service(std::shared_ptr<ResultStream> result, std::string token)
      : result_(std::move(result)), token_(std::move(token)) {}

  // Offers the one result with a row limit in its ticket. With 500 rows known and max_rows 100,
  // the ticket is "rows=100" and the total 100. While the count is unknown the ticket is the same
  // but the total is -1, and without max_rows the limit is INT64_MAX.
  grpc::Status ListFlights(grpc::ServerContext* ctx, const fpb::Criteria* req,
                           grpc::ServerWriter<fpb::FlightInfo>* w) override {
    touch();
    if (!tokenMatches(ctx, token_)) return unauthenticated();
    // While the rows are still being read their count is unknown.
    const std::optional<int64_t> rows = result_->rows();
    int64_t limit = rows.value_or(INT64_MAX);
    if (!req->expression().empty()) {
      auto c = lib::json::parse(req->expression());
      if (!c || !c->is_object()) {
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "criteria must be a JSON object");
      }
      if (c->contains("max_rows") && !(*c)["max_rows"].is_null()) {
        // The type is tested first, so that get() is reached only for integers.
        if (!(*c)["max_rows"].is_number_integer() || (*c)["max_rows"].get<int64_t>() < 0) {
          return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "max_rows must be a whole number from 0");
        }
        // A limit of 0 means every row, as the query command reads it.
        int64_t max = (*c)["max_rows"].get<int64_t>();
        if (max > 0) limit = std::min(limit, max);
      }
    }
    fpb::FlightInfo info;
    info.set_schema(lib::arrow::ipc::encapsulatedSchema(result_->schema()));
    info.mutable_flight_descriptor()->set_type(fpb::FlightDescriptor::CMD);
    info.mutable_flight_descriptor()->set_cmd("query");
    info.add_endpoint()->mutable_ticket()->set_ticket("rows=" + std::to_string(limit));
    info.set_total_records(rows ? limit : -1);
    info.set_total_bytes(-1);
    w->Write(info);
    return grpc::Status::OK;
  }

  // Streams the schema and then batches until the ticket's limit, the end of the stream or the
  // reader's departure.
  grpc::Status DoGet(grpc::ServerContext* ctx, const fpb::Ticket* req,
                     grpc::ServerWriter<fpb::FlightData>* w) override {
    touch();
    if (!tokenMatches(ctx, token_)) return unauthenticated();
    std::string_view t = req->ticket();
    int64_t limit = -1;
    // "rows=-1" parses as a number, so the sign needs its own test.
    if (!t.starts_with("rows=") || std::from_chars(t.data() + 5, t.data() + t.size(), limit).ec != std::errc() ||
        limit < 0) {
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such ticket");
    }
    lib::arrow::ipc::Writer writer(result_->schema());
    auto send = [&](lib::arrow::ipc::Message m) {
      fpb::FlightData d;
      d.set_data_header(std::move(m.header));
      d.set_data_body(std::move(m.body));
      return w->Write(d);
    };
    // The schema goes first because a reader cannot decode batches without it; even "rows=0" gets
    // it.
    if (!send(writer.schemaMessage())) return grpc::Status::CANCELLED;
    int64_t sent = 0;
    // i is the next batch to ask for. It advances only when a batch arrived, so a wait that times
    // out asks for the same one again.
    for (size_t i = 0;;) {
      if (sent >= limit || ctx->IsCancelled()) break;
      // Waits in short steps so that a reader going away is noticed.
      ResultStream::Next next = result_->next(i, 100ms);
      if (next.end) {
        if (next.error) return grpc::Status(grpc::StatusCode::INTERNAL, next.error.text());
        break;
      }
      if (next.batch == nullptr) {
        // A reader waiting for a slow statement's rows is not idle.
        touch();
        continue;
      }
      ++i;
      const std::shared_ptr<const lib::arrow::RecordBatch>& batch = next.batch;
      std::shared_ptr<const lib::arrow::RecordBatch> b = batch;
      // The last batch may cross the limit: with limit 10, 8 rows sent and a batch of 5, only its
      // first 2 rows go out.
      if (sent + batch->num_rows > limit) {
        auto head = headOf(*batch, limit - sent);
        if (!head) return grpc::Status(grpc::StatusCode::INTERNAL, head.error().text());
        b = *head;
      }
      auto msgs = writer.batchMessages(*b);
      if (!msgs) return grpc::Status(grpc::StatusCode::INTERNAL, msgs.error().text());
      for (auto& m : *msgs) {
        if (!send(std::move(m))) return grpc::Status::CANCELLED;
      }
      sent += b->num_rows;
      touch();
    }
    return grpc::Status::OK;
  }

  grpc::Status DoAction(grpc::ServerContext* ctx, const fpb::Action* req, grpc::ServerWriter<fpb::Result>* w) override {
    touch();
    if (!tokenMatches(ctx, token_)) return unauthenticated();
    if (req->type() != "shutdown") {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "unknown action; this server knows \"shutdown\"");
    }
    fpb::Result r;
    r.set_body("shutting down");
    w->Write(r);
    // The flag is set before the wake-up so that the reaper finds it. The stopping itself is left
    // to the reaper, because Shutdown waits for running calls and this handler is one of them.
    shutdown = true;
    if (onShutdown) onShutdown();
    return grpc::Status::OK;
  }

  // Stores raw steady_clock ticks; reap() converts the idle time to the same unit before
  // comparing.
  void touch() { lastUse = std::chrono::steady_clock::now().time_since_epoch().count(); }

  std::atomic<bool> shutdown{false};
  std::atomic<int64_t> lastUse{std::chrono::steady_clock::now().time_since_epoch().count()};
  std::function<void()> onShutdown;

 private:
  std::shared_ptr<ResultStream> result_;
  std::string token_;
};

}  // namespace

// The server holds a plain pointer to the service, so the service is declared first and destroyed
// last. stop() must run before the last reference goes once a producer was started, since
// destroying a joinable thread ends the process.
struct FlightServers::One {
  std::unique_ptr<Service> service;
  std::unique_ptr<grpc::Server> server;
  // The rows of a streamed result, read on a thread of their own until
  // they end or the server goes away.
  lib::Context producing;
  std::thread producer;

  // Cancelling first lets the producer wind down while open calls get up to a second to finish.
  // The join then waits for as long as the producer takes to notice its context.
  void stop() {
    producing.cancel();
    server->Shutdown(std::chrono::system_clock::now() + 1s);
    if (producer.joinable()) producer.join();
  }
};

FlightServers::FlightServers(std::string host, std::chrono::seconds idle, size_t maxLive)
    : host_(std::move(host)), idle_(idle), maxLive_(maxLive) {
  // A wildcard address can be listened on but is no address to connect to, so clients are told
  // loopback.
  announced_ = host_ == "0.0.0.0" || host_ == "::" || host_ == "[::]" ? "127.0.0.1" : host_;
  reaper_ = std::thread([this] { reap(); });
}

FlightServers::~FlightServers() { stopAll(); }

lib::Result<FlightEndpoint> FlightServers::serve(ArrowResult result) {
  return serve(ResultStream::of(std::move(result)), lib::Context::background().withCancel(), nullptr);
}

// Port 0 lets the system pick a free port, which BuildAndStart stores in port. A bare IPv6 host
// needs brackets before the port is added: "::1" becomes "[::1]:0".
lib::Result<FlightEndpoint> FlightServers::serve(std::shared_ptr<ResultStream> stream, lib::Context producing,
                                                 Producer produce) {
  auto one = std::make_shared<One>();
  one->producing = std::move(producing);
  std::string token = randomHex(24);
  one->service = std::make_unique<Service>(stream, token);
  one->service->onShutdown = [this] { cv_.notify_all(); };
  grpc::ServerBuilder b;
  int port = 0;
  std::string bindHost = host_.find(':') != std::string::npos && host_.front() != '[' ? "[" + host_ + "]" : host_;
  b.AddListeningPort(bindHost + ":0", grpc::InsecureServerCredentials(), &port);
  b.RegisterService(one->service.get());
  b.SetMaxReceiveMessageSize(1 << 20);
  one->server = b.BuildAndStart();
  if (!one->server || port == 0) return lib::fail(lib::Error("cannot start the query's Flight server"));
  // The thread starts after the server is known to run, so the early return above leaves nothing
  // to join. It holds the stream and context but not the One, which therefore does not keep itself
  // alive. finish() ends the stream on success as well as on error.
  if (produce) {
    one->producer = std::thread(
        [stream, ctx = one->producing, produce = std::move(produce)] { stream->finish(produce(ctx, *stream)); });
  }
  std::vector<std::shared_ptr<One>> evicted;
  {
    std::lock_guard lock(mu_);
    // Once stopAll() has emptied the map nobody would stop a late entry, so it is stopped here.
    if (stopping_) {
      one->stop();
      return lib::fail(lib::Error("keldra-local is stopping"));
    }
    // Ids only grow, so the first key in the map is the oldest server; with maxLive_ 32, the 33rd
    // pushes out the first.
    servers_[++next_] = one;
    // The oldest results go first when too many wait for their readers.
    while (servers_.size() > maxLive_) {
      evicted.push_back(servers_.begin()->second);
      servers_.erase(servers_.begin());
    }
  }
  // Stopping can take a second or more, so it happens after mu_ is released.
  for (auto& e : evicted) e->stop();
  std::string announced = announced_.find(':') != std::string::npos ? "[" + announced_ + "]" : announced_;
  return FlightEndpoint{announced + ":" + std::to_string(port), token};
}

size_t FlightServers::live() {
  std::lock_guard lock(mu_);
  return servers_.size();
}

void FlightServers::reap() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // onShutdown notifies without holding mu_, so a wake-up can be missed; the timeout limits that
    // delay to a second and also drives the idle check. An early wake is harmless because the
    // conditions are tested afresh.
    cv_.wait_for(lock, 1s);
    std::vector<std::shared_ptr<One>> done;
    const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    const int64_t idle = std::chrono::duration_cast<std::chrono::steady_clock::duration>(idle_).count();
    for (auto it = servers_.begin(); it != servers_.end();) {
      if (it->second->service->shutdown || now - it->second->service->lastUse > idle) {
        done.push_back(it->second);
        it = servers_.erase(it);
      } else {
        ++it;
      }
    }
    lock.unlock();
    for (auto& d : done) d->stop();
    lock.lock();
  }
}

// The lock is released before the join, since the reaper needs it to leave its wait. A later call
// finds stopping_ set and the reaper joined, and returns at once.
void FlightServers::stopAll() {
  std::vector<std::shared_ptr<One>> all;
  {
    std::lock_guard lock(mu_);
    if (stopping_ && !reaper_.joinable()) return;
    stopping_ = true;
    for (auto& [id, one] : servers_) all.push_back(one);
    servers_.clear();
  }
  cv_.notify_all();
  if (reaper_.joinable()) reaper_.join();
  for (auto& one : all) one->stop();
}

}  // namespace keldra::local
