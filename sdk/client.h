// The client library: submits jobs to the commander, follows them to their
// end and hands over query results received over Arrow Flight. It has its own
// connection set-up, addresses and headers, prints nothing (debug lines only
// with KLDR_DEBUG set), and never depends on the command-line program.
//
//   auto client = sdk::NewClient({.APIKey = key, .Environment = "prod"});
//   auto handle = client->Query(ctx, &req);          // submitted and planned
//   auto result = client->QueryResult(ctx, *handle); // job over, schema known
//   while (auto batch = result->Records.next()) ...  // rows as they arrive
//   client->Flush();                                 // before the caller exits
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kldr_proto/commander/service/v2/common.pb.h"
#include "lib/arrow/type.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "sdk/records.h"

namespace keldra::sdk {

// The library's version, sent in the version header and in every job request.
inline constexpr const char* kModuleVersion = "0.0.3a503";

struct Config {
  // Sent as a bearer token when no session token is set.
  std::string APIKey{};
  // Sent instead of the API key when not empty.
  std::string SessionToken{};
  // "qa", "dev" and "local" select those environments; anything else production.
  std::string Environment{};
  // Logs the start and the end of every commander call.
  bool Debug = false;
};

// The one-slot signal a waiting operation fills once it has seen its job
// through, so that the job's cancellation watcher ends without cancelling.
class SuccessSignal;

struct QueryRequest {
  std::string SQL{};
  std::optional<std::string> Ref{};
  std::optional<std::string> Namespace{};
  std::string Cache{};
  std::optional<bool> DebugFlag{};
  std::map<std::string, std::string> Args{};
  // Rows the Flight server is asked for; none means all.
  std::optional<int64_t> MaxRows{};
  std::optional<int32_t> Priority{};
};

class QueryHandle {
 public:
  std::string JobID;
  google::protobuf::RepeatedPtrField<kldr_proto::commander::service::v2::PlannerLog> PlannerLogs;

 private:
  friend class ClientImpl;
  std::shared_ptr<SuccessSignal> success;
  std::optional<int64_t> maxRows;
};

struct QueryResult {
  std::shared_ptr<const lib::arrow::Schema> Schema{};
  sdk::RecordQueue Records{};
  std::string JobID{};
  // The Flight server the results come from (host and port, as the job announced it).
  std::string FlightEndpoint{};
};

struct SnapshotRequest {
  std::string ZipFile{};
  std::optional<std::string> Ref{};
  std::optional<std::string> Namespace{};
  std::string Cache{};
  std::optional<bool> DryRun{};
  std::string Transaction{};
  std::string Strict{};
  std::string Preview{};
  std::string ProjectID{};
  std::string ProjectName{};
  std::optional<bool> DebugFlag{};
  std::map<std::string, std::string> Args{};
  std::optional<int32_t> Priority{};
  std::vector<kldr_proto::commander::service::v2::Parameter> Parameters{};
};

class SnapshotHandle {
 public:
  std::string JobID;

 private:
  friend class ClientImpl;
  std::shared_ptr<SuccessSignal> success;
};

struct SnapshotResponse {
  std::string JobID{};
};

// Submit a job (Query, RunSnapshot), then wait for it with the handle
// (QueryResult, WaitForSnapshotJob), and Flush once before exiting so that a
// cancellation under way is finished. A client may be used from several
// tasks at once; it keeps no connection between operations.
class Client {
 public:
  virtual ~Client() = default;

  // Asks the commander to cancel the job; the call's error unchanged.
  virtual lib::Error CancelJob(const lib::Context& ctx, const std::string& jobID) = 0;
  virtual const ::keldra::sdk::Config& Config() const = 0;
  // The first call waits until every job watcher and result transfer started
  // so far has ended; later calls return at once.
  virtual void Flush() = 0;
  // Submits the query; returns once the commander has planned it. A null
  // request or an empty statement: "empty query text".
  virtual lib::Result<QueryHandle> Query(const lib::Context& ctx, const QueryRequest* req) = 0;
  // Follows the job to its end, connects to its Flight server and returns
  // the schema and the queue its batches arrive on.
  virtual lib::Result<::keldra::sdk::QueryResult> QueryResult(const lib::Context& ctx, const QueryHandle& handle) = 0;
  virtual lib::Result<SnapshotHandle> RunSnapshot(const lib::Context& ctx, const SnapshotRequest* req) = 0;
  virtual lib::Result<SnapshotResponse> WaitForSnapshotJob(const lib::Context& ctx, const SnapshotHandle& handle) = 0;
};

// Nothing is contacted until an operation is called.
std::unique_ptr<Client> NewClient(::keldra::sdk::Config cfg);

}  // namespace keldra::sdk
