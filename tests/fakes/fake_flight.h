// A scriptable in-process Arrow Flight server for tests and benchmarks: a real
// gRPC server on 127.0.0.1 whose ListFlights lists scripted infos and whose
// DoGet streams scripted IPC messages written by our own writer, with the
// failures a query job's server can show (a failing or hanging call, a
// stream broken midway, corrupt messages). It records the criteria, the
// tickets fetched, the actions and the bearer token of every call.
#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arrow/flight/flight.pb.h"
#include "lib/arrow/array.h"
#include "lib/arrow/ipc.h"

namespace fakes {

namespace fpb = ::arrow::flight::protocol;

// What one DoGet streams: messages, then the final status; optionally a
// pause before each message, or no end at all (the call then waits until the
// client goes away).
struct FlightStream {
  std::vector<fpb::FlightData> messages;
  grpc::Status status;
  std::chrono::milliseconds pause{0};
  bool hang = false;

  // The IPC stream of `batches` under `schema` (schema, dictionaries, batches).
  static FlightStream of(std::shared_ptr<const lib::arrow::Schema> schema,
                         const std::vector<std::shared_ptr<const lib::arrow::RecordBatch>>& batches,
                         lib::arrow::ipc::WriteOptions options = {});
  // A DoGet that fails at once.
  static FlightStream failing(grpc::StatusCode code, std::string message);
};

// One recorded call.
struct FlightCall {
  std::string method;         // "ListFlights", "DoGet", "DoAction"
  std::string argument;       // the criteria, the ticket, or the action type
  std::string authorization;  // the "authorization" header ("" when absent)
};

class FakeFlight {
 public:
  FakeFlight();
  ~FakeFlight();
  FakeFlight(const FakeFlight&) = delete;
  FakeFlight& operator=(const FakeFlight&) = delete;

  // "127.0.0.1:<port>".
  std::string address() const;

  // Appends an info to the listing: `schema` in its encapsulated form and
  // one endpoint per ticket.
  void list(std::shared_ptr<const lib::arrow::Schema> schema, const std::vector<std::string>& tickets);
  // Appends an info as given (corrupt schemas and the like).
  void list_raw(fpb::FlightInfo info);
  // The listing's end: its status after the infos, or no end at all.
  void end_listing(grpc::Status status);
  void hang_listing();
  // What DoGet of `ticket` streams; an unknown ticket fails with NOT_FOUND.
  void serve(const std::string& ticket, FlightStream stream);

  std::vector<FlightCall> calls() const;
  std::vector<FlightCall> calls(const std::string& method) const;
  // The tickets DoGet was called with, in order.
  std::vector<std::string> fetched() const;
  size_t shutdowns() const;
  // Waits until the shutdown action arrived `n` times; false on timeout.
  bool wait_for_shutdowns(size_t n, std::chrono::milliseconds timeout) const;
  // DoGet calls that ended because the client cancelled them.
  size_t cancelled() const;

  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The rows the benchmarks and tests stream: int64 "id", float64 "price",
// utf8 "name", timestamp[us, tz=UTC] "at", bool "flag".
std::shared_ptr<const lib::arrow::Schema> sample_schema();
// Rows start .. start+rows-1 of the sample: values derived from the row number.
std::shared_ptr<const lib::arrow::RecordBatch> sampleBatch(int64_t start, int64_t rows);

}  // namespace fakes
