/*
 * Creates spans, decides whether they record, and passes finished ones to processors. A start call
 * reads the parent from the context, picks ids, asks the sampler, runs the onStart hooks and
 * returns a new context carrying the span; ending the span copies its data and sends it back
 * through the provider to the onEnd hooks. Each recording span shares ownership of its provider,
 * so the provider outlives its open spans. Span data, the shutdown flag and the global provider
 * each have their own mutex, and none of these is held while samplers or processors run.
 */
#include "lib/trace/trace.h"

#include <sys/random.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <random>

namespace lib::trace {

namespace {

const std::string kSpanKey = "lib.trace.span";
const std::string kBaggageKey = "lib.trace.baggage";

// Context values are shared_ptr<const void>; the holder gives back a mutable span.
struct SpanHolder {
  std::shared_ptr<Span> span;
};

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
// continues from what it already has. Another failure leaves the loop, and the fallback fills only
// the remaining bytes.
void fillRandom(uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  if (got == n) return;
  // No kernel generator (very old kernel or seccomp): a per-thread engine
  // seeded from random_device is still unique enough for ids.
  thread_local std::mt19937_64 engine{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  for (size_t i = got; i < n; ++i) out[i] = static_cast<uint8_t>(engine());
}

// Draws again on an all-zero result, because SpanContext::valid() treats a zero id as no id at
// all.
template <size_t N>
std::array<uint8_t, N> randomID() {
  std::array<uint8_t, N> id{};
  do {
    fillRandom(id.data(), N);
  } while (isZero(id));
  return id;
}

// The callback runs without a lock on whichever thread starts the span, so it may be entered by
// several threads at once.
class FnStartProcessor : public SpanProcessor {
 public:
  explicit FnStartProcessor(std::function<void(Span&, const lib::Context&)> fn) : fn_(std::move(fn)) {}
  void onStart(Span& span, const lib::Context& parent) override { fn_(span, parent); }
  void onEnd(const SpanData&) override {}

 private:
  std::function<void(Span&, const lib::Context&)> fn_;
};

class AlwaysOn : public Sampler {
 public:
  bool shouldSample(const SamplingParams&) const override { return true; }
  std::string description() const override { return "AlwaysOnSampler"; }
};

class AlwaysOff : public Sampler {
 public:
  bool shouldSample(const SamplingParams&) const override { return false; }
  std::string description() const override { return "AlwaysOffSampler"; }
};

class TraceIdRatio : public Sampler {
 public:
  // Scales the ratio to the 63-bit range that shouldSample compares against: 0.25 gives 2^61. A
  // ratio of zero or less keeps the bound at 0, which no value is below, so nothing is sampled.
  explicit TraceIdRatio(double ratio) : ratio_(ratio) {
    if (ratio >= 1) {
      bound_ = UINT64_MAX;
    } else if (ratio > 0) {
      bound_ = static_cast<uint64_t>(ratio * 9223372036854775808.0);  // 2^63
    }
  }
  bool shouldSample(const SamplingParams& p) const override {
    if (ratio_ >= 1) return true;
    uint64_t x = 0;
    // Reads bytes 8 to 15 as a big-endian number, then drops the lowest bit to get 63 bits. With
    // ratio 0.25, an id whose byte 8 is 0x3f falls below 2^61 and is sampled; with 0x40 it reaches
    // the bound and is not.
    for (size_t i = 8; i < 16; ++i) x = (x << 8) | p.trace_id[i];
    return (x >> 1) < bound_;
  }
  std::string description() const override { return "TraceIDRatioBased{" + formatDouble(ratio_) + "}"; }

 private:
  static std::string formatDouble(double d) {
    char buf[64];
    // to_chars writes no terminating zero, so the string's end must come from r.ptr.
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
  }
  double ratio_;
  uint64_t bound_ = 0;
};

class ParentBased : public Sampler {
 public:
  explicit ParentBased(std::shared_ptr<Sampler> root) : root_(std::move(root)) {}
  bool shouldSample(const SamplingParams& p) const override {
    // A valid parent's decision is final, whether local or remote, which keeps a trace whole;
    // root_ is consulted only without one.
    if (p.parent.valid()) return p.parent.sampled();
    return root_->shouldSample(p);
  }
  std::string description() const override { return "ParentBased{root:" + root_->description() + "}"; }

 private:
  std::shared_ptr<Sampler> root_;
};

std::mutex g_provider_mu;
std::shared_ptr<TracerProvider> g_provider;

}  // namespace

TraceId newTraceID() { return randomID<16>(); }
SpanId newSpanID() { return randomID<8>(); }

std::string toHex(const uint8_t* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xf];
  }
  return out;
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string AttrValue::to_string() const {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      // Handled first because to_chars would spell these values "nan" and "inf".
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, d);
      return std::string(buf, r.ptr);
    }
  };
  return std::visit(Visitor{}, v_);
}

// A linear search keeps insertion order and key uniqueness; a replaced value stays at its old
// position.
void setAttribute(Attributes& attrs, std::string key, AttrValue value) {
  for (auto& a : attrs) {
    if (a.key == key) {
      a.value = std::move(value);
      return;
    }
  }
  attrs.push_back(Attribute{std::move(key), std::move(value)});
}

// The result points into attrs, so it is valid only until the vector is changed or destroyed.
const AttrValue* findAttribute(const Attributes& attrs, std::string_view key) {
  for (const auto& a : attrs)
    if (a.key == key) return &a.value;
  return nullptr;
}

// ---- Span ----

Span::Span(SpanContext sc) : sc_(std::move(sc)) { data_.context = sc_; }

// sc_ must be copied from data before data is moved away. Members are initialised in declaration
// order, so sc_ has to stay declared ahead of data_.
Span::Span(std::shared_ptr<TracerProvider> provider, SpanData data)
    : sc_(data.context), provider_(std::move(provider)), data_(std::move(data)) {}

void Span::setAttribute(std::string key, AttrValue value) {
  // Read without the lock because provider_ is not changed after construction.
  if (!provider_) return;
  std::lock_guard lock(mu_);
  if (ended_) return;
  // The qualifier is required: the member function of the same name hides the free one.
  trace::setAttribute(data_.attributes, std::move(key), std::move(value));
}

void Span::add_event(std::string name, Attributes attrs) {
  if (!provider_) return;
  // Taken before the lock, so waiting for another thread does not shift the event's time.
  int64_t t = nowNs();
  std::lock_guard lock(mu_);
  if (ended_) return;
  data_.events.push_back(Event{std::move(name), t, std::move(attrs)});
}

// Error can still become Ok, which also clears the description, but nothing replaces Ok.
void Span::set_status(StatusCode code, std::string description) {
  if (!provider_ || code == StatusCode::Unset) return;
  std::lock_guard lock(mu_);
  if (ended_ || data_.status == StatusCode::Ok) return;
  data_.status = code;
  data_.statusMessage = code == StatusCode::Error ? std::move(description) : std::string();
}

void Span::set_name(std::string name) {
  if (!provider_) return;
  std::lock_guard lock(mu_);
  if (ended_) return;
  data_.name = std::move(name);
}

// The copy is made under the lock and handed over after its release, so a processor can call back
// into this span without deadlocking. Setting ended_ in the same locked section lets just one of
// several concurrent callers reach finish().
void Span::end() {
  int64_t t = nowNs();
  SpanData done;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    if (!provider_) return;
    data_.end_ns = t;
    done = data_;
  }
  provider_->finish(done);
}

bool Span::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

SpanData Span::data() const {
  std::lock_guard lock(mu_);
  return data_;
}

std::shared_ptr<SpanProcessor> onStartProcessor(std::function<void(Span&, const lib::Context&)> fn) {
  return std::make_shared<FnStartProcessor>(std::move(fn));
}

// ---- Samplers ----

std::shared_ptr<Sampler> alwaysOn() { return std::make_shared<AlwaysOn>(); }
std::shared_ptr<Sampler> alwaysOff() { return std::make_shared<AlwaysOff>(); }
std::shared_ptr<Sampler> traceIDRatio(double ratio) {
  // Without this the sampler's description would print a NaN; as 0 it samples nothing and says so.
  if (std::isnan(ratio)) ratio = 0;
  return std::make_shared<TraceIdRatio>(ratio);
}
std::shared_ptr<Sampler> parentBased(std::shared_ptr<Sampler> root) {
  return std::make_shared<ParentBased>(std::move(root));
}

std::shared_ptr<Sampler> samplerFromEnv(std::string_view name, std::string_view arg) {
  auto ratio = [&] {
    double r = 1.0;
    if (arg.empty()) return r;
    auto res = std::from_chars(arg.data(), arg.data() + arg.size(), r);
    // The whole text must be consumed, so "0.25x" gives 1.0. The negated range test also rejects
    // NaN, for which both comparisons are false.
    if (res.ec != std::errc() || res.ptr != arg.data() + arg.size() || !(r >= 0 && r <= 1)) return 1.0;
    return r;
  };
  if (name == "always_on") return alwaysOn();
  if (name == "always_off") return alwaysOff();
  if (name == "traceidratio") return traceIDRatio(ratio());
  if (name == "parentbased_always_off") return parentBased(alwaysOff());
  if (name == "parentbased_traceidratio") return parentBased(traceIDRatio(ratio()));
  return parentBased(alwaysOn());
}

// ---- Provider ----

TracerProvider::TracerProvider(std::vector<std::shared_ptr<SpanProcessor>> processors, std::shared_ptr<Sampler> sampler,
                               Resource resource)
    : processors_(std::move(processors)),
      sampler_(sampler ? std::move(sampler) : parentBased(alwaysOn())),
      resource_(std::make_shared<const Resource>(std::move(resource))) {}

// Spans that are not sampled still get a valid id and go into the returned context, so children
// continue the same trace. Their flags stay 0, which makes a ParentBased sampler drop those
// children too.
std::pair<lib::Context, std::shared_ptr<Span>> TracerProvider::startSpan(const lib::Context& parent, std::string name,
                                                                         SpanKind kind, std::string scope) {
  SpanContext parent_sc = spanContext(parent);
  SpanContext sc;
  sc.trace_id = parent_sc.valid() ? parent_sc.trace_id : newTraceID();
  sc.span_id = newSpanID();
  sc.trace_state = parent_sc.valid() ? parent_sc.trace_state : std::string();
  bool sample = false;
  {
    std::lock_guard lock(shutdown_mu_);
    // After shutdown new spans do not record and the sampler is not asked.
    sample = !shut_down_;
  }
  // SamplingParams holds references and a view into these locals, so this has to come before name
  // is moved into the span data.
  if (sample) sample = sampler_->shouldSample(SamplingParams{parent_sc, sc.trace_id, name, kind});
  if (!sample) {
    auto span = std::make_shared<Span>(sc);
    return {withSpan(parent, span), span};
  }
  sc.flags = kFlagSampled;

  SpanData d;
  d.name = std::move(name);
  d.kind = kind;
  d.context = sc;
  if (parent_sc.valid()) {
    d.parent_span_id = parent_sc.span_id;
    d.parent_remote = parent_sc.remote;
  }
  d.start_ns = nowNs();
  d.resource = resource_;
  d.scope = std::move(scope);
  // The recording constructor is private, which make_shared cannot reach. shared_from_this needs
  // the provider itself to be owned by a shared_ptr.
  auto span = std::shared_ptr<Span>(new Span(shared_from_this(), std::move(d)));
  // Hooks run in list order and receive the parent context, which does not yet carry the new span.
  for (auto& p : processors_) p->onStart(*span, parent);
  return {withSpan(parent, span), span};
}

// Spans that end after shutdown are dropped. The lock covers only the check, so an onEnd that has
// passed it can overlap a processor's shutdown.
void TracerProvider::finish(const SpanData& data) {
  {
    std::lock_guard lock(shutdown_mu_);
    if (shut_down_) return;
  }
  for (auto& p : processors_) p->onEnd(data);
}

void TracerProvider::forceFlush(std::chrono::milliseconds timeout) {
  // One fixed deadline is shared: if the first processor uses 800 of 1000 ms, the next has 200
  // left.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (auto& p : processors_) p->forceFlush(deadline);
}

void TracerProvider::shutdown(std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(shutdown_mu_);
    if (shut_down_) return;
    // Set before the processors are stopped, so a second concurrent caller returns at once,
    // possibly while the first is still working.
    shut_down_ = true;
  }
  // One deadline for all processors, so the total stays within `timeout`.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (auto& p : processors_) p->shutdown(deadline);
}

// Swapping only drops this reference; it does not shut the old provider down, and open spans keep
// it alive.
void setGlobalProvider(std::shared_ptr<TracerProvider> provider) {
  std::lock_guard lock(g_provider_mu);
  g_provider = std::move(provider);
}

// Returns an owning copy, so the caller's provider survives a concurrent replacement.
std::shared_ptr<TracerProvider> globalProvider() {
  std::lock_guard lock(g_provider_mu);
  return g_provider;
}

std::pair<lib::Context, std::shared_ptr<Span>> startSpan(const lib::Context& parent, std::string name, SpanKind kind) {
  // Works on a local copy of the pointer; the code below it covers the case of no provider, with
  // flags left at 0.
  if (auto p = globalProvider()) return p->startSpan(parent, std::move(name), kind);
  SpanContext parent_sc = spanContext(parent);
  SpanContext sc;
  sc.trace_id = parent_sc.valid() ? parent_sc.trace_id : newTraceID();
  sc.span_id = newSpanID();
  sc.trace_state = parent_sc.trace_state;
  auto span = std::make_shared<Span>(sc);
  return {withSpan(parent, span), span};
}

// ---- Context ----

std::shared_ptr<Span> spanFrom(const lib::Context& ctx) {
  auto h = ctx.value<SpanHolder>(kSpanKey);
  return h ? h->span : nullptr;
}

SpanContext spanContext(const lib::Context& ctx) {
  auto s = spanFrom(ctx);
  return s ? s->context() : SpanContext{};
}

std::string traceIDHex(const lib::Context& ctx) {
  SpanContext sc = spanContext(ctx);
  return sc.valid() ? sc.traceIDHex() : std::string();
}

// A null span can be stored too; spanFrom then returns nullptr, which hides a span carried by the
// outer context and makes the next one a root.
lib::Context withSpan(const lib::Context& ctx, std::shared_ptr<Span> span) {
  return ctx.withValue(kSpanKey, std::make_shared<const SpanHolder>(SpanHolder{std::move(span)}));
}

lib::Context withRemoteSpanContext(const lib::Context& ctx, SpanContext sc) {
  // startSpan copies this mark into the child's parent_remote.
  sc.remote = true;
  return withSpan(ctx, std::make_shared<Span>(std::move(sc)));
}

lib::Context withBaggage(const lib::Context& ctx, Baggage b) {
  return ctx.withValue(kBaggageKey, std::make_shared<const Baggage>(std::move(b)));
}

// Returns a copy, so changes to it reach a context only through withBaggage.
Baggage baggage(const lib::Context& ctx) {
  auto b = ctx.value<Baggage>(kBaggageKey);
  return b ? *b : Baggage{};
}

}  // namespace lib::trace
