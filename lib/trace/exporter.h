// Getting finished spans out of the process: OTLP exporters over gRPC,
// HTTP/protobuf and HTTP/JSON, and a batching processor with its own thread.
// Export failures are reported only to an optional callback; they never reach
// the code that ends spans, and shutdown never waits past its deadline, even
// when the collector accepts connections and never answers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/trace/trace.h"

namespace lib::trace {

// Sends one batch. May block, but must return promptly once `ctx` ends.
class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  virtual lib::Error exportSpans(const lib::Context& ctx, std::span<const SpanData> spans) = 0;
};

enum class OtlpProtocol { Grpc, HttpProtobuf, HttpJson };

struct OtlpConfig {
  OtlpProtocol protocol = OtlpProtocol::Grpc;
  // HTTP: the full URL posted to. gRPC: the channel target ("host:port").
  std::string endpoint;
  // gRPC only: plaintext instead of TLS.
  bool insecure = false;
  std::vector<std::pair<std::string, std::string>> headers;
  // Bound on one export call.
  std::chrono::milliseconds timeout{10000};

  bool operator==(const OtlpConfig&) const = default;
};

// Connects lazily, on the first export.
std::shared_ptr<SpanExporter> makeOtlpExporter(OtlpConfig cfg);

struct BatchOptions {
  size_t max_queue = 2048;  // spans beyond this are dropped
  size_t max_batch = 512;
  std::chrono::milliseconds schedule_delay{5000};
  // Export problems, called from the export thread.
  std::function<void(const lib::Error&)> on_error;
};

// Queues sampled spans and exports them in batches from a thread started when
// the first span ends, so processes that end no span start no thread.
class BatchSpanProcessor : public SpanProcessor {
 public:
  BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions opts = {});
  // Shuts down with a short bound when not done already.
  ~BatchSpanProcessor() override;

  void onStart(Span&, const lib::Context&) override {}
  void onEnd(const SpanData& span) override;
  // Exports what is queued, waiting at most until `deadline`.
  void forceFlush(std::chrono::steady_clock::time_point deadline) override;
  // Exports what is queued and stops the thread. At `deadline` the export in
  // flight is cancelled; a thread that still has not finished is left to end
  // on its own, so this never blocks past the deadline.
  void shutdown(std::chrono::steady_clock::time_point deadline) override;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace lib::trace
