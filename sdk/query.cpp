// Query execution: submitting the statement, following the job to its end,
// and the result transfer from the job's Arrow Flight server.
#include <memory>
#include <utility>

#include "kldr_proto/commander/service/v2/query_run.pb.h"
#include "kldr_proto/commander/service/v2/subscribe_logs.pb.h"
#include "lib/arrow/flight.h"
#include "lib/arrow/ipc.h"
#include "lib/base/format.h"
#include "lib/log/log.h"
#include "lib/pbjson/pbjson.h"
#include "sdk/client_impl.h"

namespace keldra::sdk {

namespace v2 = kldr_proto::commander::service::v2;
namespace fpb = ::arrow::flight::protocol;
using lib::Context;
using lib::Error;

namespace {

// Time allowed for the shutdown action, whatever became of the transfer.
constexpr std::chrono::seconds kShutdownTimeout{5};
// How long dialling waits for the connection to start.
constexpr std::chrono::seconds kDialWait{30};
// Decompressed bytes of one Flight message body, at most: a compressed
// batch cannot make the client allocate without bound.
constexpr int64_t kMaxBatchBytes = int64_t{256} << 20;

// Where the job's Flight server listens and the token it accepts.
struct FlightServer {
  std::string endpoint;
  std::string token;
  bool useTLS = false;
};

lib::Result<FlightServer> subscribeLogsAndWaitForFlight(const Context& ctx, CommanderConn& conn,
                                                        const std::string& jobID) {
  v2::SubscribeLogsRequest req;
  req.set_job_id(jobID);
  CommanderConn::Stub& stub = conn.stub();
  lib::rpc::ServerStream<v2::SubscribeLogsResponse> stream(
      ctx, kCommanderService, "SubscribeLogs", [&](grpc::ClientContext* cc) { return stub.SubscribeLogs(cc, req); });
  FlightServer server;
  bool first = true;
  for (;;) {
    auto msg = stream.next();
    if (!msg) {
      if (first && neverConnected(msg.error(), *conn.channel())) {
        return lib::fail(lib::errorf("subscribe logs: %w", msg.error()));
      }
      return lib::fail(lib::errorf("commander stream error: %w", msg.error()));
    }
    first = false;
    if (!*msg) return server;
    if (!(*msg)->has_runner_event()) continue;
    const v2::RunnerEvent& event = (*msg)->runner_event();
    if (event.has_job_completion()) {
      if (Error e = handleJobCompletion(event.job_completion())) return lib::fail(e);
      // The server keeps the stream open until it has sent everything; keep reading.
    } else if (event.has_flight_server_start()) {
      const v2::FlightServerStartEvent& f = event.flight_server_start();
      server = FlightServer{f.endpoint(), f.magic_token(), f.use_tls()};
    }
  }
}

lib::Result<std::shared_ptr<grpc::Channel>> dialFlight(const std::string& endpoint, bool useTLS) {
  debugLine("dialing flight", {{"host", endpoint}, {"useTLS", useTLS}});
  if (endpoint.empty()) return lib::fail(Error("the job did not announce a Flight server"));
  grpc::ChannelArguments args;
  args.SetMaxSendMessageSize(kMaxMessageSize);
  args.SetMaxReceiveMessageSize(kMaxMessageSize);
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (useTLS) {
    grpc::SslCredentialsOptions opts;
    opts.pem_root_certs = lib::rpc::systemRoots();
    creds = grpc::SslCredentials(opts);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(endpoint, creds, args);
  if (!channel) return lib::fail(Error("cannot create a channel to " + endpoint));
  awaitConnecting(*channel, Context::background(), kDialWait);
  return channel;
}

// The shutdown action, on a fresh context carrying the transfer's headers so
// that it goes out even when the transfer's context has ended.
void shutdownFlightServer(lib::arrow::flight::Client& client, const lib::Metadata& headers) {
  const Context ctx = Context::background().withMetadata(headers).withTimeout(kShutdownTimeout);
  auto stream = client.doAction(ctx, "shutdown", "");
  auto r = stream->next();
  if (!r) {
    // The call's own failure and a failed first result look the same from here.
    debugLine("error shutting down flight server", {{"err", r.error()}});
  } else {
    debugLine("shut down flight server successfully");
  }
  stream.reset();
  ctx.cancel();
}

// One query's transfer task and what it works with.
class Transfer {
 public:
  Transfer(Context ctx, Context flightCtx, std::shared_ptr<grpc::Channel> channel,
           std::unique_ptr<lib::arrow::flight::Client> client,
           std::unique_ptr<lib::arrow::flight::Stream<fpb::FlightInfo>> listing, fpb::FlightInfo first,
           std::shared_ptr<detail::BatchChannel> out)
      : ctx_(std::move(ctx)),
        flightCtx_(std::move(flightCtx)),
        channel_(std::move(channel)),
        client_(std::move(client)),
        listing_(std::move(listing)),
        first_(std::move(first)),
        out_(std::move(out)) {}

  // collectFlightData: every endpoint of every info, in order, into the
  // queue; then, however it ended, the shutdown action, the queue closed,
  // the connection closed and the context cancelled.
  void run() {
    collect();
    shutdownFlightServer(*client_, flightCtx_.metadata());
    out_->close(failure_);
    listing_.reset();
    client_.reset();
    channel_.reset();
    ctx_.cancel();
  }

 private:
  enum class Sent { All, Failed, Stopped };

  void collect() {
    debugLine("processing initial endpoints", {{"count", static_cast<int64_t>(first_.endpoint_size())}});
    for (const auto& ep : first_.endpoint()) {
      if (sendEndpointRecords(ep, "initial") != Sent::All) return;
    }
    debugLine("starting to receive additional endpoints");
    for (;;) {
      auto info = listing_->next();
      if (!info) {
        debugLine("error in listStream.Recv()", {{"err", info.error()}});
        failed(info.error());
        return;
      }
      if (!*info) break;
      debugLine("processing additional endpoints", {{"count", static_cast<int64_t>((*info)->endpoint_size())}});
      for (const auto& ep : (*info)->endpoint()) {
        if (sendEndpointRecords(ep, "additional") != Sent::All) return;
      }
    }
    debugLine("reached end of listStream");
  }

  // The first reason the result is incomplete. An ended context is reported
  // as itself; a receiver that stopped reading is no failure.
  void failed(const Error& err) {
    if (failure_ || out_->stopped()) return;
    failure_ = ctx_.done() ? ctx_.err() : err;
  }

  Sent sendEndpointRecords(const fpb::FlightEndpoint& ep, const std::string& label) {
    auto reader = client_->doGet(flightCtx_, ep.ticket().ticket(), {.max_decompressed_bytes = kMaxBatchBytes});
    if (Error e = reader->open()) {
      debugLine("error creating record reader", {{"label", label}, {"err", e}});
      failed(lib::errorf("DoGet: %w", e));
      return out_->stopped() ? Sent::Stopped : Sent::Failed;
    }
    debugLine("processing record batches", {{"label", label}});
    for (;;) {
      auto batch = reader->next();
      if (!batch) {
        // A broken stream ends this endpoint's batches; the next endpoint may still deliver.
        debugLine("error reading record batch", {{"label", label}, {"err", batch.error()}});
        failed(lib::errorf("DoGet: %w", batch.error()));
        return out_->stopped() ? Sent::Stopped : (ctx_.done() ? Sent::Failed : Sent::All);
      }
      if (!*batch) return Sent::All;
      debugLine("sending batch", {{"label", label}, {"rows", (*batch)->num_rows}});
      if (!out_->send(std::move(*batch), ctx_)) {
        if (!out_->stopped()) failed(ctx_.err());
        return out_->stopped() ? Sent::Stopped : Sent::Failed;
      }
    }
  }

  Context ctx_;
  Context flightCtx_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<lib::arrow::flight::Client> client_;
  std::unique_ptr<lib::arrow::flight::Stream<fpb::FlightInfo>> listing_;
  fpb::FlightInfo first_;
  std::shared_ptr<detail::BatchChannel> out_;
  Error failure_;
};

}  // namespace

lib::Result<QueryHandle> ClientImpl::Query(const Context& callerCtx, const QueryRequest* req) {
  auto ctx = ctxWithDefaultFeatures(callerCtx);
  if (!ctx) return lib::fail(ctx.error());
  if (req == nullptr || req->SQL.empty()) return lib::fail(Error("empty query text"));
  auto conn = dialCommander(*ctx, cfg_);
  if (!conn) return lib::fail(lib::errorf("dialCommander: %w", conn.error()));

  v2::QueryRunRequest r;
  if (Error e = fillJobRequestCommon(r.mutable_job_request_common(), req->Args, req->DebugFlag, req->Priority)) {
    return lib::fail(e);
  }
  r.set_sql_query(req->SQL);
  if (req->Ref) r.set_ref(*req->Ref);
  if (req->Namespace) r.set_namespace_(*req->Namespace);
  r.set_cache(req->Cache);
  auto resp = (*conn)->call(*ctx, "QueryRun", &CommanderConn::Stub::QueryRun, r);
  if (!resp) return lib::fail(submitError(resp.error()));

  QueryHandle h;
  h.JobID = resp->job_response_common().job_id();
  h.PlannerLogs = resp->job_response_common().logs();
  debugLine("got job", {{"jobID", h.JobID}});
  debugLine("got plan");
  if (debugOn()) debugLine(lib::pbjson::multilineJSON(*resp));

  h.success = std::make_shared<SuccessSignal>();
  h.maxRows = req->MaxRows;
  cancelJobOnContext(*ctx, h.JobID, h.success);
  return h;
}

lib::Result<::keldra::sdk::QueryResult> ClientImpl::QueryResult(const Context& callerCtx, const QueryHandle& handle) {
  auto conn = dialCommander(callerCtx, cfg_);
  if (!conn) return lib::fail(lib::errorf("dialCommander: %w", conn.error()));
  // Everything below, the transfer included, runs on this context.
  const Context ctx = callerCtx.withCancel();

  auto server = subscribeLogsAndWaitForFlight(ctx, **conn, handle.JobID);
  if (!server) {
    ctx.cancel();
    return lib::fail(server.error());
  }
  conn->reset();

  // fetchFlightData
  auto channel = dialFlight(server->endpoint, server->useTLS);
  if (!channel) {
    ctx.cancel();
    return lib::fail(lib::errorf("flight dial error: %w", channel.error()));
  }
  // The Flight server gets its own token and nothing of the commander's headers.
  const Context flightCtx = ctx.withMetadata({{"authorization", "Bearer " + server->token}});
  auto client = std::make_unique<lib::arrow::flight::Client>(*channel);
  auto criteria = flightCriteriaExpression(handle.maxRows);
  if (!criteria) {
    ctx.cancel();
    return lib::fail(lib::errorf("error serializing flight criteria: %w", criteria.error()));
  }
  auto listing = client->listFlights(flightCtx, *criteria);
  auto first = listing->next();
  if (!first || !*first) {
    ctx.cancel();
    if (!first && neverConnected(first.error(), **channel)) {
      return lib::fail(lib::errorf("ListFlights: %w", first.error()));
    }
    return lib::fail(lib::errorf("flight info recv: %w", first ? Error("EOF") : first.error()));
  }
  auto schema = lib::arrow::ipc::readSchema((*first)->schema());
  if (!schema) {
    ctx.cancel();
    return lib::fail(lib::errorf("deserialize schema: %w", schema.error()));
  }

  auto out = std::make_shared<detail::BatchChannel>();
  // A receiver that stops reading ends the transfer's calls at once.
  out->onStop([ctx] { ctx.cancel(); });
  auto transfer = std::make_shared<Transfer>(ctx, flightCtx, *channel, std::move(client), std::move(listing),
                                             std::move(**first), out);
  startTask([transfer] { transfer->run(); });

  if (handle.success) handle.success->put();
  ::keldra::sdk::QueryResult result;
  result.Schema = *schema;
  result.Records = RecordQueue(out);
  result.JobID = handle.JobID;
  result.FlightEndpoint = server->endpoint;
  return result;
}

}  // namespace keldra::sdk
