// Tracing in the shape of OpenTelemetry: spans with W3C-sized ids carried in
// lib::Context, span processors, samplers and one process-wide provider. It
// knows nothing of the program using it, and no tracing problem ever reaches a
// caller. With no provider installed, spans do not record but still get fresh
// valid ids (children keep their parent's trace id), so trace ids can always
// be shown in log lines.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/base/context.h"

namespace lib::trace {

using TraceId = std::array<uint8_t, 16>;
using SpanId = std::array<uint8_t, 8>;

// Random, never all-zero ids from the kernel's generator.
TraceId newTraceID();
SpanId newSpanID();

// Lower-case hexadecimal, two digits per byte.
std::string toHex(const uint8_t* data, size_t n);
template <size_t N>
std::string toHex(const std::array<uint8_t, N>& id) {
  return toHex(id.data(), N);
}
template <size_t N>
bool isZero(const std::array<uint8_t, N>& id) {
  for (uint8_t b : id)
    if (b != 0) return false;
  return true;
}

inline constexpr uint8_t kFlagSampled = 0x01;

// The part of a span that crosses process boundaries.
struct SpanContext {
  TraceId trace_id{};
  SpanId span_id{};
  uint8_t flags = 0;
  bool remote = false;  // extracted from an incoming carrier
  std::string trace_state;

  bool valid() const { return !isZero(trace_id) && !isZero(span_id); }
  bool sampled() const { return (flags & kFlagSampled) != 0; }
  std::string traceIDHex() const { return toHex(trace_id); }
  std::string spanIDHex() const { return toHex(span_id); }
};

// Values match the OTLP enumerations.
enum class SpanKind { Internal = 1, Server = 2, Client = 3, Producer = 4, Consumer = 5 };
enum class StatusCode { Unset = 0, Ok = 1, Error = 2 };

// An attribute value: text, boolean, 64-bit integer or double. The
// constructors keep literals unambiguous ("x" is text, 3 is an integer).
class AttrValue {
 public:
  using Variant = std::variant<std::string, bool, int64_t, double>;
  AttrValue() : v_(std::string()) {}
  AttrValue(std::string s) : v_(std::move(s)) {}
  AttrValue(std::string_view s) : v_(std::string(s)) {}
  AttrValue(const char* s) : v_(std::string(s)) {}
  AttrValue(bool b) : v_(b) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) AttrValue(T i) : v_(static_cast<int64_t>(i)) {}
  template <std::floating_point T>
  AttrValue(T d) : v_(static_cast<double>(d)) {}

  const Variant& get() const { return v_; }
  // "text", "true", "42", "1.5" (shortest round-trip form for doubles).
  std::string to_string() const;
  bool operator==(const AttrValue&) const = default;

 private:
  Variant v_;
};

struct Attribute {
  std::string key;
  AttrValue value;
  bool operator==(const Attribute&) const = default;
};
// In insertion order; setting an existing key replaces its value in place.
using Attributes = std::vector<Attribute>;
void setAttribute(Attributes& attrs, std::string key, AttrValue value);
const AttrValue* findAttribute(const Attributes& attrs, std::string_view key);

struct Event {
  std::string name;
  int64_t time_ns = 0;
  Attributes attributes;
};

// Describes the process producing the spans (service.name, ...).
struct Resource {
  Attributes attributes;
};

// A span as processors and exporters see it once it has ended.
struct SpanData {
  std::string name;
  SpanKind kind = SpanKind::Internal;
  SpanContext context;
  SpanId parent_span_id{};  // zero for a root span
  bool parent_remote = false;
  int64_t start_ns = 0;  // system clock, nanoseconds since the epoch
  int64_t end_ns = 0;
  Attributes attributes;
  std::vector<Event> events;
  StatusCode status = StatusCode::Unset;
  std::string statusMessage;
  std::shared_ptr<const Resource> resource;
  std::string scope;  // instrumentation scope name
};

class TracerProvider;

// One operation. All methods are thread-safe; after end() (which takes effect
// once) and on non-recording spans every mutation is ignored.
class Span {
 public:
  // A non-recording span holding `sc`; used for remote parents and when no
  // provider records.
  explicit Span(SpanContext sc);

  const SpanContext& context() const { return sc_; }
  bool recording() const { return provider_ != nullptr; }

  void setAttribute(std::string key, AttrValue value);
  void add_event(std::string name, Attributes attrs = {});
  // OTel rules: Ok is final; a description is kept only with Error.
  void set_status(StatusCode code, std::string description = {});
  void set_name(std::string name);
  void end();
  bool ended() const;
  SpanData data() const;

 private:
  friend class TracerProvider;
  Span(std::shared_ptr<TracerProvider> provider, SpanData data);

  SpanContext sc_;
  std::shared_ptr<TracerProvider> provider_;  // null: not recording
  mutable std::mutex mu_;
  SpanData data_;
  bool ended_ = false;
};

// Hooks run for every recording span. onStart may add attributes; onEnd
// gets the finished span. Both are called on the thread that starts/ends it.
class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  virtual void onStart(Span& span, const lib::Context& parent) = 0;
  virtual void onEnd(const SpanData& span) = 0;
  virtual void forceFlush(std::chrono::steady_clock::time_point /*deadline*/) {}
  virtual void shutdown(std::chrono::steady_clock::time_point /*deadline*/) {}
};

// A processor that only runs `fn` at span start (for adding attributes).
std::shared_ptr<SpanProcessor> onStartProcessor(std::function<void(Span&, const lib::Context&)> fn);

// Sampling decides at span start whether a span records and is exported.
struct SamplingParams {
  const SpanContext& parent;  // invalid for a root span
  const TraceId& trace_id;
  std::string_view name;
  SpanKind kind;
};
class Sampler {
 public:
  virtual ~Sampler() = default;
  virtual bool shouldSample(const SamplingParams& p) const = 0;
  virtual std::string description() const = 0;
};
std::shared_ptr<Sampler> alwaysOn();
std::shared_ptr<Sampler> alwaysOff();
// Samples when the trace id's last 8 bytes fall below ratio·2^63 (after a
// one-bit shift), so every process decides the same for one trace.
std::shared_ptr<Sampler> traceIDRatio(double ratio);
// Follows a valid parent's sampled flag; uses `root` for root spans.
std::shared_ptr<Sampler> parentBased(std::shared_ptr<Sampler> root);
// From OTEL_TRACES_SAMPLER / OTEL_TRACES_SAMPLER_ARG values; an empty or
// unknown name gives parentbased_always_on, a bad ratio gives 1.0.
std::shared_ptr<Sampler> samplerFromEnv(std::string_view name, std::string_view arg);

// Creates spans and hands finished ones to the processors.
class TracerProvider : public std::enable_shared_from_this<TracerProvider> {
 public:
  TracerProvider(std::vector<std::shared_ptr<SpanProcessor>> processors, std::shared_ptr<Sampler> sampler,
                 Resource resource);

  // A child of the span in `parent` (a root when there is none); returns the
  // parent context carrying the new span, and the span.
  std::pair<lib::Context, std::shared_ptr<Span>> startSpan(const lib::Context& parent, std::string name,
                                                           SpanKind kind = SpanKind::Internal, std::string scope = {});
  void forceFlush(std::chrono::milliseconds timeout);
  // Flushes and stops every processor within `timeout`; later calls do nothing.
  void shutdown(std::chrono::milliseconds timeout);
  const std::shared_ptr<const Resource>& resource() const { return resource_; }

 private:
  friend class Span;
  void finish(const SpanData& data);

  std::vector<std::shared_ptr<SpanProcessor>> processors_;
  std::shared_ptr<Sampler> sampler_;
  std::shared_ptr<const Resource> resource_;
  std::mutex shutdown_mu_;
  bool shut_down_ = false;
};

// The process-wide provider; nullptr uninstalls it.
void setGlobalProvider(std::shared_ptr<TracerProvider> provider);
std::shared_ptr<TracerProvider> globalProvider();

// Starts a span with the global provider (the tracer with the empty scope
// name). Without a provider the span is non-recording but has valid ids.
std::pair<lib::Context, std::shared_ptr<Span>> startSpan(const lib::Context& parent, std::string name,
                                                         SpanKind kind = SpanKind::Internal);

// The span carried by `ctx`, or nullptr.
std::shared_ptr<Span> spanFrom(const lib::Context& ctx);
// The carried span's context; an invalid one when there is none.
SpanContext spanContext(const lib::Context& ctx);
// 32 lower-case hex digits, or "" when `ctx` carries no valid span.
std::string traceIDHex(const lib::Context& ctx);
lib::Context withSpan(const lib::Context& ctx, std::shared_ptr<Span> span);
// Carries a parent received from another process (marked remote).
lib::Context withRemoteSpanContext(const lib::Context& ctx, SpanContext sc);

// Baggage: key/value pairs carried with the context and propagated.
using Baggage = std::map<std::string, std::string>;
lib::Context withBaggage(const lib::Context& ctx, Baggage baggage);
Baggage baggage(const lib::Context& ctx);

// Wall-clock now in nanoseconds since the epoch.
int64_t nowNs();

}  // namespace lib::trace
