/*
 * Runs an in-process gRPC server on a loopback port that answers from queued scripts, falls back
 * to handlers, and refuses the rest with UNIMPLEMENTED. gRPC's threads enter through Service,
 * which forwards to Impl; there calls are recorded and answered, while the test queues scripts and
 * reads the records through FakeCommander. Both sides share Impl's state under one mutex, and a
 * condition variable wakes tests that wait for calls or cancelled streams. Delays and hanging
 * streams poll for cancellation and shutdown, which is how stop() gets them to return.
 */
#include "tests/fakes/fake_commander.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "kldr_proto/commander/service/v2/service.grpc.pb.h"

namespace fakes {

namespace v2 = kldr_proto::commander::service::v2;
using namespace std::chrono_literals;

namespace {

// Names accepted by expect() and on(). The list has to match the KL_FAKE_UNARY lines below: a
// method missing here would be served but couldn't be scripted, and its script would be reported
// as a problem.
const char* const kUnaryMethods[] = {
    "GetJobs",
    "GetLogs",
    "GetJobContext",
    "TableCreatePlan",
    "TableCreatePlanApply",
    "TableDataImport",
    "ExternalTableCreate",
    "CodeSnapshotRun",
    "CodeSnapshotReRun",
    "QueryRun",
    "PushRunnerStatus",
    "CancelJob",
    "GetSnapshotInfo",
    "GetKeldraInfo",
};

bool isUnary(std::string_view method) {
  return std::find(std::begin(kUnaryMethods), std::end(kUnaryMethods), method) != std::end(kUnaryMethods);
}

// How often waits look at the client's cancellation and at server shutdown.
constexpr auto kPoll = 5ms;

}  // namespace

// Names are stored in lower case, so the key must be in lower case to be found. An absent header
// and an empty one both give "".
std::string CommanderCall::header(const std::string& key) const {
  auto it = metadata.find(key);
  return it == metadata.end() ? "" : it->second;
}

// New() creates an empty message of the same concrete type, so the copy works through the base
// class and the reply doesn't depend on the caller's message staying alive or unchanged.
Reply Reply::ok(const google::protobuf::Message& response, std::chrono::milliseconds delay) {
  std::shared_ptr<google::protobuf::Message> copy(response.New());
  copy->CopyFrom(response);
  return Reply{std::move(copy), grpc::Status::OK, delay};
}

Reply Reply::error(grpc::StatusCode code, std::string message, std::chrono::milliseconds delay) {
  return Reply{nullptr, grpc::Status(code, std::move(message)), delay};
}

StreamStep StreamStep::send(v2::SubscribeLogsResponse message) {
  StreamStep s;
  s.kind = Kind::Send;
  s.message = std::move(message);
  return s;
}

StreamStep StreamStep::event(const v2::RunnerEvent& event, std::string job_id) {
  v2::SubscribeLogsResponse r;
  r.set_job_id(std::move(job_id));
  *r.mutable_runner_event() = event;
  return send(std::move(r));
}

StreamStep StreamStep::sleep(std::chrono::milliseconds duration) {
  StreamStep s;
  s.kind = Kind::Sleep;
  s.duration = duration;
  return s;
}

StreamStep StreamStep::end() { return StreamStep{}; }

StreamStep StreamStep::fail(grpc::StatusCode code, std::string message) {
  StreamStep s;
  s.kind = Kind::Fail;
  s.status = grpc::Status(code, std::move(message));
  return s;
}

StreamStep StreamStep::hang() {
  StreamStep s;
  s.kind = Kind::Hang;
  return s;
}

// mu guards the scripts, handlers and records, which gRPC's threads and the test both touch. It
// isn't recursive, and it is never held while a handler runs, a delay passes or a message is
// written, so other calls go on meanwhile.
struct FakeCommander::Impl {
  class Service;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  // Queued answers carry their ordinal per method, for unusedScripts().
  std::map<std::string, std::deque<std::pair<int, Reply>>, std::less<>> replies;
  // Counts the replies ever queued for a method and never goes down, so ordinals stay fixed: with
  // two queued and one used, the one left is still reported as "#2".
  std::map<std::string, int, std::less<>> queued;
  std::map<std::string, Handler, std::less<>> handlers;
  std::deque<std::pair<int, std::vector<StreamStep>>> streams;
  int streams_queued = 0;
  StreamHandler stream_handler;
  std::vector<CommanderCall> calls;
  std::vector<std::string> unexpected;
  size_t cancelled = 0;

  std::atomic<bool> stopping{false};
  // Separate from mu because stop() holds it while waiting for running calls, and those may need
  // mu to finish.
  std::mutex stop_mu;
  bool stopped = false;
  // Declared before the server so that it is destroyed after it: the server keeps a raw pointer to
  // the service.
  std::unique_ptr<Service> service;
  std::unique_ptr<grpc::Server> server;
  int port = 0;

  // Takes mu, so the caller must not hold it. The text is printed at once and also kept for
  // check().
  void problem(std::string text) {
    std::fprintf(stderr, "fake commander: %s\n", text.c_str());
    std::lock_guard lock(mu);
    unexpected.push_back(std::move(text));
  }

  // The request is copied because the original lasts only as long as the call. The record goes
  // into calls and a separate copy is returned, so the caller can read it without the lock while
  // the vector grows.
  CommanderCall record(std::string method, grpc::ServerContext* ctx, const google::protobuf::Message& request) {
    CommanderCall call;
    call.method = std::move(method);
    std::shared_ptr<google::protobuf::Message> copy(request.New());
    copy->CopyFrom(request);
    call.request = std::move(copy);
    for (const auto& [k, v] : ctx->client_metadata()) {
      std::string key(k.data(), k.size());
      std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
      call.metadata.emplace(std::move(key), std::string(v.data(), v.size()));
    }
    call.time = std::chrono::system_clock::now();
    {
      std::lock_guard lock(mu);
      calls.push_back(call);
    }
    changed.notify_all();
    return call;
  }

  // Sleeps up to `d`; false when the client cancelled or the server is stopping.
  bool pause(std::chrono::milliseconds d, grpc::ServerContext* ctx) const {
    const auto until = std::chrono::steady_clock::now() + d;
    while (true) {
      // Checked before the deadline, so even a zero delay reports a call that is already
      // cancelled. A 12ms pause sleeps about 5, 5 and 2ms, looking at both conditions in between.
      if (ctx->IsCancelled() || stopping) return false;
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return true;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kPoll, until - now));
    }
  }

  // The status of a call cut short; counts streams the client cancelled.
  grpc::Status gone(grpc::ServerContext* ctx, bool stream) {
    // Shutdown can also cancel calls, so a cancellation counts as the client's only while the
    // server isn't stopping.
    if (ctx->IsCancelled() && !stopping) {
      if (!stream) return grpc::Status::CANCELLED;
      {
        std::lock_guard lock(mu);
        ++cancelled;
      }
      changed.notify_all();
      return grpc::Status::CANCELLED;
    }
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "fake commander stopping");
  }

  // Picks a queued reply first, then the handler, then refuses. The reply is taken and removed
  // under one lock, so two calls at once can't get the same one.
  grpc::Status unary(const char* method, grpc::ServerContext* ctx, const google::protobuf::Message& request,
                     google::protobuf::Message* response) {
    // The scripted answer is taken before the call is recorded, so a test that
    // waits for the call and then ends it never finds the answer unused.
    std::optional<Reply> reply;
    // Copied out so that it runs without mu: it may take long or call back into the fake, for
    // example to wait for another call.
    Handler handler;
    {
      std::lock_guard lock(mu);
      auto q = replies.find(method);
      if (q != replies.end() && !q->second.empty()) {
        reply = std::move(q->second.front().second);
        q->second.pop_front();
      } else if (auto h = handlers.find(method); h != handlers.end()) {
        handler = h->second;
      }
    }
    const CommanderCall call = record(method, ctx, request);
    if (!reply && handler) reply = handler(call);
    if (!reply) {
      problem("unexpected call " + call.method + "(" + request.ShortDebugString() + ")");
      return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "fake commander: no script for " + call.method);
    }
    if (!pause(reply->delay, ctx)) return gone(ctx, false);
    if (!reply->status.ok() || reply->response == nullptr) return reply->status;
    // expect() checks the type of scripted replies, but a handler's reply is first checked here.
    // CopyFrom() with a different message type would abort the process.
    if (reply->response->GetDescriptor() != response->GetDescriptor()) {
      problem(call.method + " answered with a " + reply->response->GetDescriptor()->full_name());
      return grpc::Status(grpc::StatusCode::INTERNAL, "fake commander: wrong response type");
    }
    response->CopyFrom(*reply->response);
    return grpc::Status::OK;
  }

  grpc::Status subscribeLogs(grpc::ServerContext* ctx, const v2::SubscribeLogsRequest& request,
                             grpc::ServerWriter<v2::SubscribeLogsResponse>* writer) {
    const CommanderCall call = record("SubscribeLogs", ctx, request);
    std::optional<std::vector<StreamStep>> steps;
    StreamHandler handler;
    {
      std::lock_guard lock(mu);
      if (!streams.empty()) {
        steps = std::move(streams.front().second);
        streams.pop_front();
      } else {
        handler = stream_handler;
      }
    }
    if (!steps && handler) steps = handler(call);
    if (!steps) {
      problem("unexpected call SubscribeLogs(" + request.ShortDebugString() + ")");
      return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "fake commander: no script for SubscribeLogs");
    }
    // Steps run in order on the call's thread. Running out of them ends the stream with OK, just
    // as an End step does.
    for (const StreamStep& step : *steps) {
      if (ctx->IsCancelled() || stopping) return gone(ctx, true);
      switch (step.kind) {
        case StreamStep::Kind::Send:
          if (!writer->Write(step.message)) return gone(ctx, true);
          break;
        case StreamStep::Kind::Sleep:
          if (!pause(step.duration, ctx)) return gone(ctx, true);
          break;
        case StreamStep::Kind::End:
          return grpc::Status::OK;
        case StreamStep::Kind::Fail:
          return step.status;
        case StreamStep::Kind::Hang:
          // An hour that passes undisturbed just starts another; the loop ends when pause() sees a
          // cancellation or the shutdown.
          while (pause(1h, ctx)) {
          }
          return gone(ctx, true);
      }
    }
    return grpc::Status::OK;
  }
};

class FakeCommander::Impl::Service final : public v2::V2CommanderService::Service {
 public:
  explicit Service(Impl* impl) : impl_(impl) {}

// NAME supplies the method, its message types by pasting (GetJobs gives GetJobsRequest and
// GetJobsResponse), and the string under which unary() looks up scripts.
#define KL_FAKE_UNARY(NAME)                                                                                   \
  grpc::Status NAME(grpc::ServerContext* ctx, const v2::NAME##Request* request, v2::NAME##Response* response) \
      override {                                                                                              \
    return impl_->unary(#NAME, ctx, *request, response);                                                      \
  }
  KL_FAKE_UNARY(GetJobs)
  KL_FAKE_UNARY(GetLogs)
  KL_FAKE_UNARY(GetJobContext)
  KL_FAKE_UNARY(TableCreatePlan)
  KL_FAKE_UNARY(TableCreatePlanApply)
  KL_FAKE_UNARY(TableDataImport)
  KL_FAKE_UNARY(ExternalTableCreate)
  KL_FAKE_UNARY(CodeSnapshotRun)
  KL_FAKE_UNARY(CodeSnapshotReRun)
  KL_FAKE_UNARY(QueryRun)
  KL_FAKE_UNARY(PushRunnerStatus)
  KL_FAKE_UNARY(CancelJob)
  KL_FAKE_UNARY(GetSnapshotInfo)
  KL_FAKE_UNARY(GetKeldraInfo)
#undef KL_FAKE_UNARY

  grpc::Status SubscribeLogs(grpc::ServerContext* ctx, const v2::SubscribeLogsRequest* request,
                             grpc::ServerWriter<v2::SubscribeLogsResponse>* writer) override {
    return impl_->subscribeLogs(ctx, *request, writer);
  }

  grpc::Status SubscribeRunner(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<v2::SubscribeRunnerResponse, v2::SubscribeRunnerRequest>* /*stream*/) override {
    // Nothing is read from the stream, so the record holds an empty default request.
    impl_->record("SubscribeRunner", ctx, v2::SubscribeRunnerRequest::default_instance());
    impl_->problem("unexpected call SubscribeRunner");
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "fake commander: SubscribeRunner is not scriptable");
  }

 private:
  Impl* impl_;
};

FakeCommander::FakeCommander() : FakeCommander(Options{}) {}

FakeCommander::FakeCommander(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->service = std::make_unique<Impl::Service>(impl_.get());
  grpc::ServerBuilder builder;
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (!options.tls_cert_pem.empty() && !options.tls_key_pem.empty()) {
    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back({options.tls_key_pem, options.tls_cert_pem});
    creds = grpc::SslServerCredentials(tls);
  }
  // Port 0 lets the system choose a free port, which is written to impl_->port when the server
  // starts, so fakes running side by side don't collide.
  builder.AddListeningPort("127.0.0.1:0", creds, &impl_->port);
  builder.RegisterService(impl_->service.get());
  if (options.max_receive_message_size != -1) builder.SetMaxReceiveMessageSize(options.max_receive_message_size);
  if (options.max_send_message_size != -1) builder.SetMaxSendMessageSize(options.max_send_message_size);
  impl_->server = builder.BuildAndStart();
  if (impl_->server == nullptr || impl_->port == 0) {
    std::fprintf(stderr, "fake commander: cannot listen on 127.0.0.1\n");
    std::abort();
  }
}

FakeCommander::~FakeCommander() { stop(); }

int FakeCommander::port() const { return impl_->port; }

std::string FakeCommander::address() const { return "127.0.0.1:" + std::to_string(impl_->port); }

// A script that can't be used is dropped and reported as a problem, so the mistake surfaces in
// check(). problem() takes mu itself, so these checks come before the lock.
void FakeCommander::expect(std::string method, Reply reply) {
  if (!isUnary(method)) {
    impl_->problem("script for unknown unary method " + method);
    return;
  }
  // Error replies hold no message and skip this check. For "GetJobs" the message must be the v2
  // package's GetJobsResponse.
  if (reply.response != nullptr &&
      reply.response->GetDescriptor()->full_name() != "kldr_proto.commander.service.v2." + method + "Response") {
    impl_->problem("script for " + method + " holds a " + reply.response->GetDescriptor()->full_name());
    return;
  }
  std::lock_guard lock(impl_->mu);
  const int n = ++impl_->queued[method];
  impl_->replies[method].emplace_back(n, std::move(reply));
}

void FakeCommander::on(std::string method, Handler handler) {
  if (!isUnary(method)) {
    impl_->problem("handler for unknown unary method " + method);
    return;
  }
  std::lock_guard lock(impl_->mu);
  impl_->handlers[method] = std::move(handler);
}

void FakeCommander::expectSubscribeLogs(std::vector<StreamStep> steps) {
  std::lock_guard lock(impl_->mu);
  impl_->streams.emplace_back(++impl_->streams_queued, std::move(steps));
}

void FakeCommander::onSubscribeLogs(StreamHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->stream_handler = std::move(handler);
}

std::vector<CommanderCall> FakeCommander::calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

std::vector<CommanderCall> FakeCommander::calls(std::string_view method) const {
  std::lock_guard lock(impl_->mu);
  std::vector<CommanderCall> out;
  for (const CommanderCall& c : impl_->calls) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

std::vector<std::string> FakeCommander::unexpectedCalls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->unexpected;
}

// Replies are listed by method name, as the map sorts them, and in queue order within a method;
// streams come last.
std::vector<std::string> FakeCommander::unusedScripts() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& [method, queue] : impl_->replies) {
    for (const auto& [n, reply] : queue) out.push_back(method + " reply #" + std::to_string(n));
  }
  for (const auto& [n, steps] : impl_->streams) out.push_back("SubscribeLogs stream #" + std::to_string(n));
  return out;
}

std::string FakeCommander::check() const {
  std::string out;
  for (const std::string& s : unexpectedCalls()) out += s + "\n";
  for (const std::string& s : unusedScripts()) out += "unused script " + s + "\n";
  return out;
}

// Counts calls from the start, so one that arrived before the wait is included and needs no new
// wake-up.
bool FakeCommander::waitForCalls(std::string_view method, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(impl_->calls.begin(), impl_->calls.end(),
                                             [&](const CommanderCall& c) { return c.method == method; })) >= n;
  });
}

size_t FakeCommander::cancelledStreams() const {
  std::lock_guard lock(impl_->mu);
  return impl_->cancelled;
}

// A stream is counted when its call notices the cancellation, which may be a poll after the client
// cancelled, so reading the count at once could come too early.
bool FakeCommander::waitForCancelledStreams(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->cancelled >= n; });
}

// A second caller, even from another thread, waits on stop_mu until the first has finished, so the
// server is down whenever stop() returns.
void FakeCommander::stop() {
  std::lock_guard lock(impl_->stop_mu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  // Handlers see the flag within one poll and return; the deadline only
  // matters for a default handler that blocks on its own.
  impl_->stopping = true;
  impl_->server->Shutdown(std::chrono::system_clock::now() + 200ms);
  impl_->server->Wait();
}

}  // namespace fakes
