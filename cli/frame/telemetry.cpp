/*
 * Sets up logging and tracing for one command and gives it a span to run under. setupTelemetry
 * installs the logger, puts the environment's key into HONEYCOMB_API_KEY and, for traced commands,
 * goes on to SetupTelemetry, which builds the tracer provider and returns its shutdown function. A
 * CommandSpan made afterwards carries the context for child work, and recordJobArgs adds selected
 * job arguments to it. Process environment variables are shared state here: they are written for
 * child processes and read back by later steps.
 */
#include "cli/frame/telemetry.h"

#include <cstdlib>

#include "keldra/deployment.h"
#include "lib/base/format.h"
#include "lib/base/strconv.h"
#include "lib/base/strings.h"
#include "lib/log/log.h"
#include "lib/trace/setup.h"

namespace keldra {

void setupLogger(const Settings& settings) {
  lib::log::Options opts;
  opts.level = (settings.debug || settings.verbose) ? lib::log::Level::Debug : lib::log::Level::Info;
  opts.add_source = settings.debug;
  lib::log::setup(std::move(opts));
}

std::string HoneycombAPIKey(const std::string& env) {
  if (env == "qa") return deployment::kHoneycombKeyQA;
  if (env == "dev") return deployment::kHoneycombKeyDev;
  if (env == "prod") return deployment::kHoneycombKeyProd;
  if (env == "local") return deployment::kHoneycombKeyLocal;
  lib::log::debug("Unrecognized environment, defaulting Honeycomb API key to prod", {{"env", env}});
  return deployment::kHoneycombKeyProd;
}

std::string ConfigureHoneycomb(const std::string& service, const std::string& env) {
  setenv("OTEL_SERVICE_NAME", service.c_str(), 1);
  std::string key;
  // A key already in the environment is kept; an empty variable counts as missing and is filled in
  // from the environment's name.
  if (!lib::lookupEnv("HONEYCOMB_API_KEY", &key) || key.empty()) {
    key = HoneycombAPIKey(env);
    setenv("HONEYCOMB_API_KEY", key.c_str(), 1);
  }
  return key;
}

lib::Result<ShutdownFn> SetupTelemetry(const std::string& service, const std::string& env,
                                       std::vector<std::shared_ptr<lib::trace::SpanProcessor>> extra) {
  const std::string key = ConfigureHoneycomb(service, env);

  // Users of data tools expect DO_NOT_TRACK to turn telemetry export off.
  // The tracer is told so directly; the variable is set for child processes.
  std::string dnt;
  // A value that parseBoolWord can't read counts as false, so export stays on.
  const bool do_not_track = lib::lookupEnv("DO_NOT_TRACK", &dnt) && lib::parseBoolWord(lib::trim(dnt)).value_or(false);
  if (do_not_track) setenv("OTEL_SDK_DISABLED", "true", 1);

  lib::trace::ProviderOptions opts;
  // The caller's processors come first, followed by the two that add attributes when a span
  // starts.
  opts.processors = std::move(extra);
  // Copies the parent context's baggage onto each span as it starts, so a value placed there once
  // shows on the spans below it.
  opts.processors.push_back(lib::trace::onStartProcessor([](lib::trace::Span& span, const lib::Context& parent) {
    for (const auto& [k, v] : lib::trace::baggage(parent)) span.setAttribute(k, v);
  }));
  // `env` is captured by value because the processor outlives this call.
  opts.processors.push_back(lib::trace::onStartProcessor(
      [env](lib::trace::Span& span, const lib::Context&) { span.setAttribute("env.KLDR_ENV", env); }));
  if (!key.empty()) {
    opts.extra_headers.push_back({"x-honeycomb-team", key});
    // With no key there is nowhere to send to unless an endpoint is configured.
    opts.default_endpoint = deployment::kHoneycombEndpoint;
  }
  opts.resource.push_back({"service.name", service});
  opts.shutdown_timeout = std::chrono::milliseconds(1000);
  // Telemetry problems are only ever worth a debug line; they never change a command's outcome.
  opts.on_error = [](const lib::Error& e) { lib::log::debug("Telemetry", {{"error", e}}); };
  // Answers the tracer's variable lookups. The service name and the do-not-track decision come
  // from the captured values, so they hold whatever the process environment says; other names are
  // looked up when asked for.
  opts.getenv = [service, do_not_track](const std::string& name) -> std::string {
    if (name == "OTEL_SERVICE_NAME") return service;
    if (name == "OTEL_SDK_DISABLED" && do_not_track) return "true";
    std::string v;
    lib::lookupEnv(name.c_str(), &v);
    return v;
  };
  return lib::trace::setupFromEnv(std::move(opts));
}

lib::Result<ShutdownFn> setupTelemetry(const Settings& settings, bool traced) {
  setupLogger(settings);
  // The key is chosen now that the logger exists, so the unknown-environment
  // debug line is visible with --debug.
  setenv("HONEYCOMB_API_KEY", HoneycombAPIKey(settings.env).c_str(), 1);
  // An empty function, so the caller can run the shutdown step without knowing whether tracing was
  // set up.
  if (!traced) return ShutdownFn([] {});
  return SetupTelemetry(kServiceName, settings.env, {});
}

std::string HoneycombTraceURL(const lib::Context& ctx, const std::string& dataset, const std::string& env) {
  return lib::format("%s/%s/environments/%s/datasets/%s/trace?trace_id=%s", deployment::kHoneycombUIURL,
                     deployment::kHoneycombTeamSlug, env, dataset, lib::trace::traceIDHex(ctx));
}

void logHoneycombTraceURL(const lib::Context& ctx, const std::string& env) {
  lib::log::debug("HONEYCOMB TRACE", {{"url", HoneycombTraceURL(ctx, kServiceName, env)}});
}

CommandSpan::CommandSpan(const lib::Context& parent, std::string name) {
  // startSpan returns a new context along with the span. Work must use ctx() and not the parent
  // context for its spans to nest under this one.
  auto [c, s] = lib::trace::startSpan(parent, std::move(name));
  ctx_ = c;
  span_ = s;
}

CommandSpan::~CommandSpan() { span_->end(); }

std::string CommandSpan::trace_id() const { return span_->context().traceIDHex(); }

// An allow-list with exact, case-sensitive matches: job arguments are free text from the user, so
// a key that isn't listed stays out of the exported trace.
bool isTracedJobArg(const std::string& key) {
  static const char* const names[] = {
      "codeint-verbose", "runner-plan-verbose", "runner-cache", "runner-force-disk-cache", "codeint-cache", "cache",
      "write-branch",    "read-branch",         "docker-image", "allocation-strategy"};
  for (const char* n : names) {
    if (key == n) return true;
  }
  return false;
}

void recordJobArgs(lib::trace::Span& span, const std::vector<std::string>& args) {
  for (const auto& a : args) {
    std::string k, v;
    // "write-branch=main" sets app.cli.job_args.write-branch to "main"; "foo=1" records nothing
    // because its key isn't listed.
    if (lib::cut(a, "=", &k, &v) && isTracedJobArg(k)) span.setAttribute("app.cli.job_args." + k, v);
  }
}

}  // namespace keldra
