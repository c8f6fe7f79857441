// Logging and tracing for an invocation: the structured logger, the vendor key
// per environment, the tracer provider with its two span processors, command
// spans and the trace link. Export never changes a command's output or exit
// status, and the shutdown at exit is bounded.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/frame/seams.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/trace/trace.h"

namespace keldra {

using ShutdownFn = std::function<void()>;

inline constexpr const char* kServiceName = "keldra-cli";

// Installs the structured logger (debug lines with debug or verbose; source
// locations with debug).
void setupLogger(const Settings& settings);

// The vendor key of an environment; unknown environments use the prod key
// and write a debug line saying so.
std::string HoneycombAPIKey(const std::string& env);

// Logger first, then tracing for the settings' environment when `traced`
// (commands that open no span set up nothing of the tracer).
lib::Result<ShutdownFn> setupTelemetry(const Settings& settings, bool traced);

// Sets OTEL_SERVICE_NAME and a missing HONEYCOMB_API_KEY, installs the
// provider with the baggage and environment processors.
lib::Result<ShutdownFn> SetupTelemetry(const std::string& service, const std::string& env,
                                       std::vector<std::shared_ptr<lib::trace::SpanProcessor>> extra);
// Sets OTEL_SERVICE_NAME and a missing HONEYCOMB_API_KEY (for child
// processes); returns the key in force.
std::string ConfigureHoneycomb(const std::string& service, const std::string& env);

std::string HoneycombTraceURL(const lib::Context& ctx, const std::string& dataset, const std::string& env);
void logHoneycombTraceURL(const lib::Context& ctx, const std::string& env);

// A command span: started with the request context as parent, ended when the
// scope ends, on every path.
class CommandSpan {
 public:
  CommandSpan(const lib::Context& parent, std::string name);
  ~CommandSpan();
  CommandSpan(const CommandSpan&) = delete;
  CommandSpan& operator=(const CommandSpan&) = delete;
  const lib::Context& ctx() const { return ctx_; }
  lib::trace::Span& span() { return *span_; }
  // The span's trace id as 32 lower-case hexadecimal digits.
  std::string trace_id() const;

 private:
  lib::Context ctx_;
  std::shared_ptr<lib::trace::Span> span_;
};

// The --arg keys that are also recorded on the command span.
bool isTracedJobArg(const std::string& key);
// Records "app.cli.job_args.<key>" for each traced key=value entry.
void recordJobArgs(lib::trace::Span& span, const std::vector<std::string>& args);

}  // namespace keldra
