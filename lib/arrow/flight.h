// A thin Arrow Flight client: ListFlights, DoGet as a record batch reader
// that decodes while the stream arrives (one batch at a time), and DoAction,
// each bound to a lib::Context (deadline, cancellation from any thread). It
// never dials or retries: the caller owns the channel and its options.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <optional>
#include <string>

#include "arrow/flight/flight.grpc.pb.h"
#include "lib/arrow/ipc.h"
#include "lib/base/context.h"
#include "lib/base/error.h"

namespace lib::arrow::flight {

// One server-streaming call bound to a context.
template <class Msg>
class Stream {
 public:
  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  // The next message; nullopt when the stream ended normally, the call's
  // error when it failed.
  Result<std::optional<Msg>> next();
  // Ends the call early; later next() calls report it as cancelled.
  void cancel() { cc_.TryCancel(); }

 private:
  friend class Client;
  Context ctx_;
  grpc::ClientContext cc_;
  Context::Registration cancel_;
  std::unique_ptr<grpc::ClientReaderInterface<Msg>> reader_;
  bool finished_ = false;
  Error error_;
};

// DoGet's stream as record batches. The first messages up to the schema are
// read by open(); next() then decodes one FlightData at a time.
class RecordBatchReader {
 public:
  explicit RecordBatchReader(std::unique_ptr<Stream<::arrow::flight::protocol::FlightData>> stream,
                             ipc::ReadLimits limits = {});

  // Reads up to and including the schema; fails when the stream fails or
  // ends first, or the schema is malformed.
  Error open();
  const std::shared_ptr<const Schema>& schema() const { return decoder_.schema(); }
  // The next record batch; nullptr at the end of the stream. After a
  // failure every call reports that failure again.
  Result<std::shared_ptr<const RecordBatch>> next();
  void cancel() { stream_->cancel(); }

 private:
  // One message into the decoder; the batch it carried, if any.
  Result<std::optional<std::shared_ptr<const RecordBatch>>> readOne();

  std::unique_ptr<Stream<::arrow::flight::protocol::FlightData>> stream_;
  ipc::Decoder decoder_;
  bool ended_ = false;
  Error error_;  // the first failure, reported by every later call
};

class Client {
 public:
  explicit Client(std::shared_ptr<grpc::ChannelInterface> channel);

  // The calls start at once; their failures show on the first next() (or open()).
  std::unique_ptr<Stream<::arrow::flight::protocol::FlightInfo>> listFlights(const Context& ctx,
                                                                             std::string criteria_expression);
  std::unique_ptr<RecordBatchReader> doGet(const Context& ctx, std::string ticket, ipc::ReadLimits limits = {});
  std::unique_ptr<Stream<::arrow::flight::protocol::Result>> doAction(const Context& ctx, std::string type,
                                                                      std::string body);

 private:
  std::unique_ptr<::arrow::flight::protocol::FlightService::Stub> stub_;
};

}  // namespace lib::arrow::flight
