// Carrying trace context across process boundaries in W3C form: the
// `traceparent`/`tracestate` headers and the `baggage` header, injected into
// and extracted from any list of header pairs (HTTP headers, gRPC metadata).
// Extraction never fails: malformed headers are ignored.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/trace/trace.h"

namespace lib::trace {

// Where headers are read from and written to.
class Carrier {
 public:
  virtual ~Carrier() = default;
  virtual std::optional<std::string> get(std::string_view key) const = 0;
  virtual void set(std::string_view key, std::string value) = 0;
};

// A carrier over header pairs (lib::Metadata has this shape). Lookup ignores
// case; set replaces an existing entry with the same key or appends one.
class HeaderCarrier : public Carrier {
 public:
  explicit HeaderCarrier(std::vector<std::pair<std::string, std::string>>& headers) : h_(headers) {}
  std::optional<std::string> get(std::string_view key) const override;
  void set(std::string_view key, std::string value) override;

 private:
  std::vector<std::pair<std::string, std::string>>& h_;
};

// "00-<32 hex trace id>-<16 hex span id>-<2 hex flags>"
std::string formatTraceparent(const SpanContext& sc);
// A remote span context, or nothing for a malformed or all-zero header.
std::optional<SpanContext> parseTraceparent(std::string_view header);
// "k1=v1,k2=v2" with values percent-encoded; keys that are not tokens are skipped.
std::string formatBaggage(const Baggage& b);
// Entry properties (";p") are dropped; nothing when any member is malformed.
std::optional<Baggage> parseBaggage(std::string_view header);

// The set of active propagators.
class Propagator {
 public:
  Propagator() = default;  // propagates nothing
  Propagator(bool traceContext, bool baggage) : trace_context_(traceContext), baggage_(baggage) {}
  // From an OTEL_PROPAGATORS value: comma-separated "tracecontext", "baggage",
  // "none"; empty means both. Unknown names are ignored and listed in `unknown`.
  static Propagator fromEnv(std::string_view value, std::vector<std::string>* unknown = nullptr);

  // Writes the span of `ctx` (when valid) and its baggage (when not empty).
  void inject(const lib::Context& ctx, Carrier& carrier) const;
  // A child of `ctx` carrying the remote parent and baggage found in the carrier.
  lib::Context extract(const lib::Context& ctx, const Carrier& carrier) const;
  // The header names this propagator writes.
  std::vector<std::string> fields() const;

  bool traceContext() const { return trace_context_; }
  bool baggage() const { return baggage_; }

 private:
  bool trace_context_ = false;
  bool baggage_ = false;
};

// The process-wide propagator. Until tracing is set up it propagates nothing,
// so an untraced process sends no trace headers.
void setGlobalPropagator(Propagator p);
Propagator globalPropagator();

// Shorthands through the global propagator.
void inject(const lib::Context& ctx, Carrier& carrier);
lib::Context extract(const lib::Context& ctx, const Carrier& carrier);

// Percent-encoding as used in baggage values and OTLP header variables.
std::string percentEncode(std::string_view s);
// Invalid escapes are kept literally.
std::string percentDecode(std::string_view s);

}  // namespace lib::trace
