#include "lib/trace/exporter.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "lib/http/http.h"
#include "lib/trace/otlp.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace lib::trace {

namespace {

namespace collector = opentelemetry::proto::collector::trace::v1;

// Runs `fn` when the context ends, but never after disarm(): the context may
// fire its callbacks on another thread just as the call it cancels returns,
// and the objects `fn` touches die with the call.
class CancelHook {
 public:
  CancelHook(const lib::Context& ctx, std::function<void()> fn) : g_(std::make_shared<Guard>()) {
    g_->fn = std::move(fn);
    reg_ = ctx.onDone([g = g_] {
      std::lock_guard lock(g->mu);
      if (g->fn) g->fn();
    });
  }
  ~CancelHook() { disarm(); }
  void disarm() {
    reg_.reset();
    std::lock_guard lock(g_->mu);
    g_->fn = nullptr;
  }

 private:
  struct Guard {
    std::mutex mu;
    std::function<void()> fn;
  };
  std::shared_ptr<Guard> g_;
  lib::Context::Registration reg_;
};

// The earlier of the context's deadline and now + timeout, on the wall clock
// (what gRPC deadlines use).
std::chrono::system_clock::time_point callDeadline(const lib::Context& ctx, std::chrono::milliseconds timeout) {
  auto steady_now = std::chrono::steady_clock::now();
  auto end = steady_now + timeout;
  if (auto d = ctx.deadline(); d && *d < end) end = *d;
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(end - steady_now);
}

bool validGrpcKey(std::string_view k) {
  if (k.empty()) return false;
  return std::all_of(k.begin(), k.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  });
}

bool printableASCII(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

class GrpcExporter : public SpanExporter {
 public:
  explicit GrpcExporter(OtlpConfig cfg) : cfg_(std::move(cfg)) {
    // gRPC rejects upper-case or odd metadata keys; drop what it cannot carry.
    for (auto& [k, v] : cfg_.headers) {
      std::string key = k;
      std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
      if (validGrpcKey(key) && (key.ends_with("-bin") || printableASCII(v))) md_.emplace_back(key, v);
    }
  }

  lib::Error exportSpans(const lib::Context& ctx, std::span<const SpanData> spans) override {
    if (ctx.done()) return lib::Error::wrap("OTLP gRPC export: " + ctx.err().text(), ctx.err());
    collector::TraceService::Stub* stub = this->stub();
    auto req = toOtlpRequest(spans);
    collector::ExportTraceServiceResponse resp;
    grpc::ClientContext cc;
    cc.set_deadline(callDeadline(ctx, cfg_.timeout));
    for (const auto& [k, v] : md_) cc.AddMetadata(k, v);
    grpc::Status st;
    {
      CancelHook hook(ctx, [&cc] { cc.TryCancel(); });
      st = stub->Export(&cc, req, &resp);
    }
    if (!st.ok())
      return lib::Error("OTLP gRPC export to " + cfg_.endpoint + ": " + st.error_message(), "OtlpExport")
          .withKind("OtlpExport", static_cast<int>(st.error_code()));
    return {};
  }

 private:
  collector::TraceService::Stub* stub() {
    std::lock_guard lock(mu_);
    if (!stub_) {
      auto creds =
          cfg_.insecure ? grpc::InsecureChannelCredentials() : grpc::SslCredentials(grpc::SslCredentialsOptions());
      grpc::ChannelArguments args;
      channel_ = grpc::CreateCustomChannel(cfg_.endpoint, creds, args);
      stub_ = collector::TraceService::NewStub(channel_);
    }
    return stub_.get();
  }

  OtlpConfig cfg_;
  std::vector<std::pair<std::string, std::string>> md_;
  std::mutex mu_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<collector::TraceService::Stub> stub_;
};

class HttpExporter : public SpanExporter {
 public:
  explicit HttpExporter(OtlpConfig cfg) : cfg_(std::move(cfg)) {}

  lib::Error exportSpans(const lib::Context& ctx, std::span<const SpanData> spans) override {
    if (ctx.done()) return lib::Error::wrap("OTLP HTTP export: " + ctx.err().text(), ctx.err());
    bool json = cfg_.protocol == OtlpProtocol::HttpJson;
    lib::http::Request req;
    req.method = "POST";
    req.url = cfg_.endpoint;
    req.body = json ? toOtlpJSON(spans) : toOtlpRequest(spans).SerializeAsString();
    req.headers.emplace_back("Content-Type", json ? "application/json" : "application/x-protobuf");
    for (const auto& [k, v] : cfg_.headers) {
      if (k.empty() || !printableASCII(k) || !printableASCII(v)) continue;
      req.headers.emplace_back(k, v);
    }
    // Straight to libcurl rather than through lib::http::send: the process
    // transport may be wrapped with tracing, and exporting spans must not
    // make more of them. The transport takes its time limit from the context,
    // and a cancelled context aborts the transfer at once.
    const lib::Context call = ctx.withTimeout(cfg_.timeout);
    auto resp = lib::http::curlTransport()(call, req);
    if (!resp) {
      if (ctx.done()) {
        return lib::Error::wrap("OTLP HTTP export to " + cfg_.endpoint + ": " + ctx.err().text(), ctx.err());
      }
      return lib::Error::wrap("OTLP HTTP export: " + resp.error().text(), resp.error()).withKind("OtlpExport");
    }
    if (resp->status < 200 || resp->status > 299) {
      return lib::Error("OTLP HTTP export to " + cfg_.endpoint + ": status " + std::to_string(resp->status),
                        "OtlpExport")
          .withKind("OtlpExport", static_cast<int>(resp->status));
    }
    return {};
  }

 private:
  OtlpConfig cfg_;
};

}  // namespace

std::shared_ptr<SpanExporter> makeOtlpExporter(OtlpConfig cfg) {
  if (cfg.protocol == OtlpProtocol::Grpc) return std::make_shared<GrpcExporter>(std::move(cfg));
  return std::make_shared<HttpExporter>(std::move(cfg));
}

// ---- Batching ----

struct BatchSpanProcessor::State {
  std::shared_ptr<SpanExporter> exporter;
  BatchOptions opts;
  // Cancelled when shutdown runs out of time, which aborts the export in flight.
  lib::Context root = lib::Context::background().withCancel();
  std::mutex mu;
  std::condition_variable cv;
  std::deque<SpanData> queue;
  uint64_t flush_requested = 0;
  uint64_t flush_done = 0;
  bool stopping = false;
  bool worker_done = false;
  // Detached or joined by shutdown; a plain thread because a worker stuck past
  // the deadline is let go rather than joined.
  std::thread worker;

  void exportBatch(std::vector<SpanData>& batch) {
    lib::Error err;
    try {
      err = exporter->exportSpans(root, batch);
    } catch (const std::exception& e) {
      err = lib::Error(std::string("OTLP export: ") + e.what(), "OtlpExport");
    } catch (...) {
      err = lib::Error("OTLP export: unknown exception", "OtlpExport");
    }
    if (err && opts.on_error) opts.on_error(err);
  }

  static void run(std::shared_ptr<State> s) {
    std::unique_lock lock(s->mu);
    while (true) {
      bool woken = s->cv.wait_for(lock, s->opts.schedule_delay, [&] {
        return s->stopping || s->queue.size() >= s->opts.max_batch || s->flush_requested > s->flush_done;
      });
      uint64_t target = s->flush_requested;
      while (!s->queue.empty()) {
        // Full batches go at once; the rest waits for the delay, a flush or
        // shutdown, so spans ending during an export join the next batch.
        bool drain = !woken || s->stopping || s->flush_requested > s->flush_done;
        if (!drain && s->queue.size() < s->opts.max_batch) break;
        size_t n = std::min(s->queue.size(), s->opts.max_batch);
        std::vector<SpanData> batch(std::make_move_iterator(s->queue.begin()),
                                    std::make_move_iterator(s->queue.begin() + static_cast<ptrdiff_t>(n)));
        s->queue.erase(s->queue.begin(), s->queue.begin() + static_cast<ptrdiff_t>(n));
        lock.unlock();
        s->exportBatch(batch);
        lock.lock();
      }
      s->flush_done = target;
      s->cv.notify_all();
      if (s->stopping) break;
    }
    s->worker_done = true;
    s->cv.notify_all();
  }
};

BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions opts)
    : s_(std::make_shared<State>()) {
  s_->exporter = std::move(exporter);
  if (opts.max_batch == 0) opts.max_batch = 1;
  if (opts.max_queue < opts.max_batch) opts.max_queue = opts.max_batch;
  opts.schedule_delay = std::max(opts.schedule_delay, std::chrono::milliseconds(1));
  s_->opts = std::move(opts);
}

BatchSpanProcessor::~BatchSpanProcessor() {
  shutdown(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
}

void BatchSpanProcessor::onEnd(const SpanData& span) {
  if (!span.context.sampled()) return;
  std::lock_guard lock(s_->mu);
  if (s_->stopping || s_->queue.size() >= s_->opts.max_queue) return;
  s_->queue.push_back(span);
  if (!s_->worker.joinable()) {
    try {
      s_->worker = std::thread(&State::run, s_);
    } catch (const std::system_error&) {
      // No thread, no export: keep the caller unaffected.
      s_->queue.clear();
      s_->stopping = true;
      return;
    }
  }
  if (s_->queue.size() >= s_->opts.max_batch) s_->cv.notify_all();
}

void BatchSpanProcessor::forceFlush(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(s_->mu);
  if (!s_->worker.joinable() || s_->worker_done) return;
  uint64_t target = ++s_->flush_requested;
  s_->cv.notify_all();
  s_->cv.wait_until(lock, deadline, [&] { return s_->flush_done >= target || s_->worker_done; });
}

void BatchSpanProcessor::shutdown(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(s_->mu);
  if (s_->stopping && !s_->worker.joinable()) return;
  s_->stopping = true;
  s_->cv.notify_all();
  if (!s_->worker.joinable()) return;
  // Leave a little time before the deadline for the cancelled export to
  // unwind, so the worker can still be joined in time.
  auto left = deadline - std::chrono::steady_clock::now();
  auto grace = std::clamp<std::chrono::steady_clock::duration>(left / 4, std::chrono::steady_clock::duration::zero(),
                                                               std::chrono::milliseconds(100));
  auto done = [&] { return s_->worker_done; };
  if (!s_->cv.wait_until(lock, deadline - grace, done)) {
    lock.unlock();
    s_->root.cancel();
    lock.lock();
    s_->cv.wait_until(lock, deadline, done);
  }
  std::thread worker = std::move(s_->worker);
  bool finished = s_->worker_done;
  lock.unlock();
  if (!worker.joinable()) return;  // another shutdown call took it
  if (finished) {
    worker.join();
  } else {
    worker.detach();
  }
}

}  // namespace lib::trace
