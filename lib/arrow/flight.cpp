/*
 * Starts Flight calls and turns their gRPC streams into messages or record batches. Client creates
 * a Stream, binds its ClientContext to the caller's Context and then starts the call; for DoGet
 * the stream goes on into a RecordBatchReader, which feeds each message to an IPC decoder.
 * Finish() is called once per stream, either when reading ends or in the destructor. Both the
 * stream and the reader keep their first failure and report it again on later calls.
 */
#include "lib/arrow/flight.h"

#include "lib/rpc/rpc.h"

namespace lib::arrow::flight {

namespace pb = ::arrow::flight::protocol;

template <class Msg>
Stream<Msg>::~Stream() {
  cancel_.reset();
  if (reader_ && !finished_) {
    // Nobody reads the rest: cancel, so that Finish does not wait for the server.
    cc_.TryCancel();
    (void)reader_->Finish();
  }
}

template <class Msg>
Result<std::optional<Msg>> Stream<Msg>::next() {
  // Read() returns false both at a normal end and on failure; only Finish() tells which. The
  // outcome is stored, so further calls return the same error or nullopt without touching the
  // finished call.
  if (!finished_) {
    Msg m;
    if (reader_->Read(&m)) return std::optional<Msg>(std::move(m));
    grpc::Status st = reader_->Finish();
    cancel_.reset();
    finished_ = true;
    error_ = rpc::statusError(st, ctx_);
  }
  if (error_) return fail(error_);
  return std::nullopt;
}

// The member definitions are in this source file, so each message type must be instantiated here;
// a new kind of stream needs its own line.
template class Stream<pb::FlightInfo>;
template class Stream<pb::FlightData>;
template class Stream<pb::Result>;

RecordBatchReader::RecordBatchReader(std::unique_ptr<Stream<pb::FlightData>> stream, ipc::ReadLimits limits)
    : stream_(std::move(stream)), decoder_(limits) {}

// The result has three meanings: nullopt for the end of the stream, a null pointer for a message
// without a batch, and otherwise the batch. The callers loop over the middle case.
Result<std::optional<std::shared_ptr<const RecordBatch>>> RecordBatchReader::readOne() {
  if (error_) return fail(error_);
  auto m = stream_->next();
  if (!m) {
    error_ = m.error();
    return fail(error_);
  }
  if (!*m) {
    ended_ = true;
    return std::nullopt;
  }
  pb::FlightData& data = **m;
  // A message with only a descriptor (some servers start with one) carries no IPC message.
  if (data.data_header().empty()) return std::optional<std::shared_ptr<const RecordBatch>>(nullptr);
  // The body moves into the decoder, which keeps it alive for the batch's arrays.
  auto r = decoder_.decode(data.data_header(), std::move(*data.mutable_data_body()));
  if (!r) {
    // Nothing after a bad message can be trusted; stop the server's stream too.
    error_ = r.error();
    stream_->cancel();
    return fail(error_);
  }
  return std::optional<std::shared_ptr<const RecordBatch>>(std::move(*r));
}

// Returns at once when the schema is already known, so next() can call it every time. The
// early-end error is not stored in error_, but ended_ stays set, so a repeated call gives the same
// answer.
Error RecordBatchReader::open() {
  if (error_) return error_;
  while (!decoder_.schema()) {
    if (ended_) return Error("arrow/flight: stream ended before its schema");
    auto r = readOne();
    if (!r) return r.error();
  }
  return {};
}

Result<std::shared_ptr<const RecordBatch>> RecordBatchReader::next() {
  if (Error e = open()) return fail(e);
  while (!ended_) {
    auto r = readOne();
    if (!r) return fail(r.error());
    // The outer test rules out the end of the stream, the inner one a message that carried no
    // batch.
    if (*r && **r) return **r;
  }
  return nullptr;
}

Client::Client(std::shared_ptr<grpc::ChannelInterface> channel) : stub_(pb::FlightService::NewStub(channel)) {}

std::unique_ptr<Stream<pb::FlightInfo>> Client::listFlights(const Context& ctx, std::string criteria_expression) {
  // The Stream lives on the heap and cannot be copied, because the running call keeps using the
  // address of cc_.
  auto s = std::make_unique<Stream<pb::FlightInfo>>();
  s->ctx_ = ctx;
  s->cancel_ = rpc::bind(s->cc_, ctx);
  pb::Criteria req;
  req.set_expression(std::move(criteria_expression));
  s->reader_ = stub_->ListFlights(&s->cc_, req);
  return s;
}

std::unique_ptr<RecordBatchReader> Client::doGet(const Context& ctx, std::string ticket, ipc::ReadLimits limits) {
  auto s = std::make_unique<Stream<pb::FlightData>>();
  s->ctx_ = ctx;
  // Must come before the call starts, since gRPC reads settings such as the deadline from the
  // ClientContext at that point.
  s->cancel_ = rpc::bind(s->cc_, ctx);
  pb::Ticket req;
  req.set_ticket(std::move(ticket));
  s->reader_ = stub_->DoGet(&s->cc_, req);
  return std::make_unique<RecordBatchReader>(std::move(s), limits);
}

std::unique_ptr<Stream<pb::Result>> Client::doAction(const Context& ctx, std::string type, std::string body) {
  auto s = std::make_unique<Stream<pb::Result>>();
  // The copy kept here is what next() later passes to statusError() together with the final
  // status.
  s->ctx_ = ctx;
  s->cancel_ = rpc::bind(s->cc_, ctx);
  pb::Action req;
  req.set_type(std::move(type));
  req.set_body(std::move(body));
  s->reader_ = stub_->DoAction(&s->cc_, req);
  return s;
}

}  // namespace lib::arrow::flight
