// Installing the process-wide tracer provider and propagator from the
// standard OTEL_* environment variables, the way OpenTelemetry SDKs and
// launchers read them. Nothing here starts a thread or opens a connection:
// the exporter connects when the first batch is sent. Only a caller that is
// going to trace should call setupFromEnv.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/trace/exporter.h"
#include "lib/trace/propagation.h"
#include "lib/trace/trace.h"

namespace lib::trace {

// Reads one environment variable; "" when unset (an empty value counts as unset).
using Getenv = std::function<std::string(const std::string&)>;

struct ProviderOptions {
  // Run, in order, before the exporter's processor.
  std::vector<std::shared_ptr<SpanProcessor>> processors;
  // Sent with every export (e.g. a vendor's API key header); the
  // OTEL_EXPORTER_OTLP_*HEADERS variables override entries with the same key.
  std::vector<std::pair<std::string, std::string>> extra_headers;
  // Used when neither OTEL_EXPORTER_OTLP_TRACES_ENDPOINT nor
  // OTEL_EXPORTER_OTLP_ENDPOINT is set, treated like the latter. When the
  // final endpoint is empty, spans are recorded but not exported.
  std::string default_endpoint;
  // Lowest-precedence resource attributes.
  Attributes resource;
  // Overrides OTEL_TRACES_SAMPLER when set.
  std::shared_ptr<Sampler> sampler;
  // Hard bound on the whole shutdown action, flush included.
  std::chrono::milliseconds shutdown_timeout{1000};
  // Told about ignored settings and failed exports (from the export thread);
  // by default they are dropped.
  std::function<void(const lib::Error&)> on_error;
  // The environment; null reads the process environment.
  Getenv getenv;
};

// Everything setupFromEnv derives from the environment; exposed for tests.
struct EnvConfig {
  bool disabled = false;  // OTEL_SDK_DISABLED=true
  OtlpConfig exporter;    // exporter.endpoint empty: no export
  Resource resource;
  std::shared_ptr<Sampler> sampler;
  Propagator propagator;
  BatchOptions batch;
  std::vector<lib::Error> warnings;  // settings that were ignored
};

// Fails only for settings that cannot mean anything: an unknown protocol or
// an endpoint whose scheme is not http or https.
lib::Result<EnvConfig> configFromEnv(const ProviderOptions& opts);

// Flushes pending spans and stops exporting, within the options' bound.
// Calling it more than once is harmless.
using ShutdownFn = std::function<void()>;

// Installs the global provider and propagator. With OTEL_SDK_DISABLED=true it
// installs nothing and returns a shutdown action that does nothing.
lib::Result<ShutdownFn> setupFromEnv(ProviderOptions opts);

// "k1=v1,k2=v2" as used by the header and resource variables: entries are
// trimmed, values percent-decoded, entries without '=' or key skipped.
std::vector<std::pair<std::string, std::string>> parseKeyValues(std::string_view s);

}  // namespace lib::trace
