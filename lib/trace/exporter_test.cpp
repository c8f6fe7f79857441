/*
 * Exercises batched span export at two levels. The Batching tests drive BatchSpanProcessor
 * directly with TestExporter, which records span names and can hold an export open; the Export
 * tests run once per protocol and go from setupFromEnv through real spans to a fake collector. To
 * reach a known state, tests wait for a batch or request to arrive rather than sleep, and only
 * then flush, release or shut down. Calls that might hang run through returns(), so the result is
 * judged against the guard time.
 */
#include "lib/trace/exporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "lib/trace/setup.h"
#include "tests/fakes/fake_otlp.h"

namespace lib::trace {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

// Generous bound for "this returns at all"; never a performance expectation.
constexpr auto kHangGuard = 30s;

// The map moves into the closure, so the lookup stays valid after the caller's map is gone. A name
// missing from the map reads as an empty string, and the real process environment is not
// consulted.
Getenv envOf(Env e) {
  return [e = std::move(e)](const std::string& k) {
    auto it = e.find(k);
    return it == e.end() ? std::string() : it->second;
  };
}

// Linux lists one directory per live thread of the process under /proc/self/task, so counting the
// entries counts the threads, including any started by libraries.
size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Runs `fn` on another thread and reports whether it finished within the guard.
bool returns(std::function<void()> fn) {
  auto f = std::async(std::launch::async, std::move(fn));
  return f.wait_for(kHangGuard) == std::future_status::ready;
}

// Both limits are size_t, so swapping them still compiles: the batch size comes before the queue
// size. on_error stays unset unless the test fills it in.
BatchOptions batchOptions(std::chrono::milliseconds delay, size_t max_batch = 512, size_t max_queue = 2048) {
  BatchOptions o;
  o.schedule_delay = delay;
  o.max_batch = max_batch;
  o.max_queue = max_queue;
  return o;
}

// The sampled flag matters: onEnd drops a span without it before queueing anything or starting the
// worker.
SpanData sampledSpan(std::string name) {
  SpanData d;
  d.name = std::move(name);
  d.context.trace_id = newTraceID();
  d.context.span_id = newSpanID();
  d.context.flags = kFlagSampled;
  return d;
}

// Records batches; optionally blocks each export until the context ends, or
// (ignore_cancel) until released, like a collector that never answers.
class TestExporter : public SpanExporter {
 public:
  enum class Behaviour { Answer, BlockUntilCancelled, IgnoreCancel };
  explicit TestExporter(Behaviour b = Behaviour::Answer) : b_(b) {}

  lib::Error exportSpans(const lib::Context& ctx, std::span<const SpanData> spans) override {
    std::unique_lock lock(mu_);
    // The batch is recorded before any blocking, so waitForBatches(n) means that n exports have
    // begun, not that they have finished.
    batches_.emplace_back();
    for (const auto& s : spans) batches_.back().push_back(s.name);
    cv_.notify_all();
    if (b_ == Behaviour::BlockUntilCancelled) {
      // The mutex is let go while waiting for the context; otherwise batches() and
      // waitForBatches() would block for as long as the export does.
      lock.unlock();
      ctx.wait();
      lock.lock();
      ++cancelled_;
      return ctx.err();
    }
    // This wait looks only at released_, so cancelling the context does not end it. Since the flag
    // is never reset, exports that start after release() return at once.
    if (b_ == Behaviour::IgnoreCancel) cv_.wait(lock, [&] { return released_; });
    return {};
  }
  std::vector<std::vector<std::string>> batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }
  // Returns false if the guard time runs out first, which lets a test fail with ASSERT_TRUE
  // instead of hanging.
  bool waitForBatches(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kHangGuard, [&] { return batches_.size() >= n; });
  }
  int cancelled() {
    std::lock_guard lock(mu_);
    return cancelled_;
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  Behaviour b_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<std::string>> batches_;
  int cancelled_ = 0;
  bool released_ = false;
};

// First in the file: the thread count is only meaningful before other tests
// leave gRPC or export threads behind (ctest runs each test in its own process).
TEST(Batching, NoThreadBeforeTheFirstSpanEnds) {
  auto exporter = std::make_shared<TestExporter>();
  size_t before = threadCount();
  BatchSpanProcessor bsp(exporter, batchOptions(10ms));
  EXPECT_EQ(threadCount(), before);
  // An unsampled span must not start the worker either, which is why the count is checked again
  // before the first sampled span.
  SpanData unsampled = sampledSpan("dropped");
  unsampled.context.flags = 0;
  bsp.onEnd(unsampled);
  EXPECT_EQ(threadCount(), before);
  bsp.onEnd(sampledSpan("a"));
  EXPECT_GT(threadCount(), before);
  ASSERT_TRUE(exporter->waitForBatches(1));
  EXPECT_EQ(exporter->batches(), (std::vector<std::vector<std::string>>{{"a"}}));
}

// With an hour's delay, only a full batch or shutdown can trigger an export. Five spans and a
// batch size of 2 therefore give {1,2}, {3,4} and, once stopping is set, the leftover {5}: three
// batches however the threads interleave.
TEST(Batching, BatchesBySizeAndFlushesOnShutdown) {
  auto exporter = std::make_shared<TestExporter>();
  BatchSpanProcessor bsp(exporter, batchOptions(1h, 2));
  for (const char* n : {"1", "2", "3", "4", "5"}) bsp.onEnd(sampledSpan(n));
  bsp.shutdown(std::chrono::steady_clock::now() + kHangGuard);
  std::vector<std::string> all;
  for (const auto& batch : exporter->batches()) {
    EXPECT_LE(batch.size(), 2u);
    all.insert(all.end(), batch.begin(), batch.end());
  }
  EXPECT_EQ(all, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  // A span that ends after shutdown is dropped in onEnd, so the count stays at three.
  bsp.onEnd(sampledSpan("after-shutdown"));
  EXPECT_EQ(exporter->batches().size(), 3u);
}

// The worker moves "first" out of the queue before exporting it, so the queue is empty while that
// export blocks. Spans 1 to 4 then fill the limit of 4 and 5 is dropped; after release the rest
// leaves in pairs.
TEST(Batching, DropsWhatDoesNotFitTheQueue) {
  auto exporter = std::make_shared<TestExporter>(TestExporter::Behaviour::IgnoreCancel);
  BatchSpanProcessor bsp(exporter, batchOptions(1ms, 2, 4));
  bsp.onEnd(sampledSpan("first"));
  ASSERT_TRUE(exporter->waitForBatches(1));  // the worker is now busy
  for (const char* n : {"1", "2", "3", "4", "5"}) bsp.onEnd(sampledSpan(n));
  exporter->release();
  bsp.shutdown(std::chrono::steady_clock::now() + kHangGuard);
  EXPECT_EQ(exporter->batches(), (std::vector<std::vector<std::string>>{{"first"}, {"1", "2"}, {"3", "4"}}));
}

TEST(Batching, ForceFlushExportsQueuedSpans) {
  auto exporter = std::make_shared<TestExporter>();
  // The delay is an hour and the batch far from full, so the export seen here can only come from
  // forceFlush.
  BatchSpanProcessor bsp(exporter, batchOptions(1h));
  bsp.onEnd(sampledSpan("x"));
  bsp.forceFlush(std::chrono::steady_clock::now() + kHangGuard);
  EXPECT_EQ(exporter->batches(), (std::vector<std::vector<std::string>>{{"x"}}));
}

// Shutdown keeps back a quarter of the remaining time, at most 100 ms, for unwinding. With 200 ms
// it waits about 150 ms, cancels the context, and has about 50 ms left for the export to return
// its error.
TEST(Batching, ShutdownCancelsAnExportInFlightAndReportsItsError) {
  auto exporter = std::make_shared<TestExporter>(TestExporter::Behaviour::BlockUntilCancelled);
  // Shared with the callback, because a worker that shutdown had to detach could still report
  // after this test has returned. One span means one export, so set_value runs only once; a second
  // call would throw.
  auto errors = std::make_shared<std::promise<std::string>>();
  auto opts = batchOptions(1ms);
  opts.on_error = [errors](const lib::Error& e) { errors->set_value(e.text()); };
  BatchSpanProcessor bsp(exporter, opts);
  bsp.onEnd(sampledSpan("a"));
  ASSERT_TRUE(exporter->waitForBatches(1));
  EXPECT_TRUE(returns([&] { bsp.shutdown(std::chrono::steady_clock::now() + 200ms); }));
  auto err = errors->get_future();
  ASSERT_EQ(err.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(err.get(), "context canceled");
}

// The export ignores the cancellation sent at about 75 ms, so at 100 ms shutdown detaches the
// worker. The processor is then destroyed while the export still runs; the worker's own shared
// pointer keeps the state and the exporter alive.
TEST(Batching, ShutdownLetsGoOfAnExporterThatIgnoresCancellation) {
  auto exporter = std::make_shared<TestExporter>(TestExporter::Behaviour::IgnoreCancel);
  {
    BatchSpanProcessor bsp(exporter, batchOptions(1ms));
    bsp.onEnd(sampledSpan("a"));
    ASSERT_TRUE(exporter->waitForBatches(1));
    EXPECT_TRUE(returns([&] { bsp.shutdown(std::chrono::steady_clock::now() + 100ms); }));
  }
  exporter->release();  // the detached worker finishes on its own
}

class Export : public ::testing::TestWithParam<std::string> {
 protected:
  // Provider and propagator are process-wide, so both are reset to keep one test's setup from
  // reaching the next when they share a process.
  void TearDown() override {
    setGlobalProvider(nullptr);
    setGlobalPropagator(Propagator());
  }
};

TEST_P(Export, SpansArriveWithAttributesResourceAndHeaders) {
  fakes::FakeOtlp fake;
  const std::string protocol = GetParam();
  ProviderOptions o;
  o.getenv = envOf({{"OTEL_EXPORTER_OTLP_PROTOCOL", protocol},
                    {"OTEL_SERVICE_NAME", "keldra-test"},
                    {"OTEL_EXPORTER_OTLP_HEADERS", "x-extra=a%20b"}});
  o.default_endpoint = protocol == "grpc" ? fake.grpcEndpoint() : fake.httpEndpoint();
  o.extra_headers = {{"x-honeycomb-team", "secret-key"}};
  o.shutdown_timeout = kHangGuard;
  std::mutex mu;
  std::vector<std::string> errors;
  // The callback runs on the export thread, so the list it appends to is guarded by a mutex.
  o.on_error = [&](const lib::Error& e) {
    std::lock_guard lock(mu);
    errors.push_back(e.text());
  };
  auto shutdown = setupFromEnv(std::move(o));
  ASSERT_TRUE(shutdown) << shutdown.error().text();

  auto [ctx, root] = startSpan(lib::Context::background(), "cmdBranch", SpanKind::Server);
  root->setAttribute("text", "v");
  // Too large for 32 bits, so a narrowing anywhere on the way would change the value. In JSON it
  // travels as a string.
  root->setAttribute("int", int64_t{-9000000000});
  root->setAttribute("flag", true);
  root->setAttribute("ratio", 1.5);
  root->set_status(StatusCode::Error, "failed");
  auto [child_ctx, child] = startSpan(ctx, "GET /catalog", SpanKind::Client);
  child->end();
  root->end();
  (*shutdown)();

  auto spans = fake.waitForSpans(2, kHangGuard);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_THAT(errors, ::testing::IsEmpty());
  // Picks the spans by name, so the checks don't depend on the order of arrival; the child ends
  // first here.
  const fakes::OtlpSpan& c = spans[0].name == "GET /catalog" ? spans[0] : spans[1];
  const fakes::OtlpSpan& r = spans[0].name == "GET /catalog" ? spans[1] : spans[0];
  EXPECT_EQ(r.name, "cmdBranch");
  EXPECT_EQ(r.protocol, protocol);
  EXPECT_EQ(r.trace_id, root->context().traceIDHex());
  EXPECT_EQ(r.span_id, root->context().spanIDHex());
  EXPECT_EQ(r.parent_span_id, "");
  // The fake reports OTLP's own numbers: kind 2 is server, 3 is client, and status code 2 is
  // error.
  EXPECT_EQ(r.kind, 2);
  EXPECT_EQ(r.status_code, 2);
  EXPECT_EQ(r.statusMessage, "failed");
  EXPECT_EQ(r.attributes, (std::map<std::string, std::string>{
                              {"text", "v"}, {"int", "-9000000000"}, {"flag", "true"}, {"ratio", "1.5"}}));
  EXPECT_EQ(r.resource.at("service.name"), "keldra-test");
  EXPECT_EQ(r.headers.at("x-honeycomb-team"), "secret-key");
  // Configured as a%20b, so this also checks that header values from the environment are
  // percent-decoded.
  EXPECT_EQ(r.headers.at("x-extra"), "a b");
  EXPECT_EQ(c.trace_id, r.trace_id);
  EXPECT_EQ(c.parent_span_id, r.span_id);
  EXPECT_EQ(c.kind, 3);
}

// The 1 ms schedule delay gets the export going before shutdown is called, so shutdown meets a
// request already in flight. Its 300 ms limit is far below the 30 s guard.
TEST_P(Export, ShutdownReturnsWhenTheCollectorNeverAnswers) {
  fakes::FakeOtlp fake(fakes::FakeOtlp::Mode::Hang);
  const std::string protocol = GetParam();
  ProviderOptions o;
  o.getenv = envOf({{"OTEL_EXPORTER_OTLP_PROTOCOL", protocol}, {"OTEL_BSP_SCHEDULE_DELAY", "1"}});
  o.default_endpoint = protocol == "grpc" ? fake.grpcEndpoint() : fake.httpEndpoint();
  o.shutdown_timeout = 300ms;
  auto shutdown = setupFromEnv(std::move(o));
  ASSERT_TRUE(shutdown);
  startSpan(lib::Context::background(), "s").second->end();
  // The export is now stuck inside the collector.
  ASSERT_TRUE(fake.waitForRequests(1, kHangGuard));
  EXPECT_TRUE(returns(*shutdown));
}

// Only the return of shutdown is checked. No on_error is set, so the failed export itself goes
// unnoticed here.
TEST_P(Export, ShutdownReturnsWhenNothingListens) {
  const std::string protocol = GetParam();
  ProviderOptions o;
  o.getenv = envOf({{"OTEL_EXPORTER_OTLP_PROTOCOL", protocol}});
  o.default_endpoint = "http://127.0.0.1:" + std::to_string(fakes::closedPort());
  auto shutdown = setupFromEnv(std::move(o));
  ASSERT_TRUE(shutdown);
  auto [ctx, span] = startSpan(lib::Context::background(), "s");
  span->end();
  EXPECT_TRUE(returns(*shutdown));
}

INSTANTIATE_TEST_SUITE_P(Protocols, Export, ::testing::Values("grpc", "http/protobuf", "http/json"),
                         [](const auto& param_info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so "http/protobuf" becomes "http_protobuf".
                           std::string n = param_info.param;
                           for (auto& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

}  // namespace
}  // namespace lib::trace
