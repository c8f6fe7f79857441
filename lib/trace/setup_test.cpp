/*
 * Checks how the OTEL_* variables and the caller's options become a tracing configuration, and
 * what installing that configuration does to the process. Environments are plain maps wrapped as
 * the options' getenv, so the cases do not depend on variables set in the shell. The configFromEnv
 * tests mostly run tables of inputs and compare derived fields or exact error texts, without
 * touching global state. The setupFromEnv tests work on the process-wide provider and propagator,
 * so they depend on those being empty at the start and clear them where needed.
 */
#include "lib/trace/setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lib::trace {
namespace {

using Env = std::map<std::string, std::string>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The map is moved into the closure, so the returned function owns its data and can outlive the
// caller's Env. A missing name gives "", which is how Getenv reports an unset variable.
Getenv envOf(Env e) {
  return [e = std::move(e)](const std::string& k) {
    auto it = e.find(k);
    return it == e.end() ? std::string() : it->second;
  };
}

// Fields not set here keep their defaults; in particular the sampler stays null, so
// OTEL_TRACES_SAMPLER still decides unless a test assigns one.
ProviderOptions options(Env e, std::string default_endpoint = "", Headers extra = {}) {
  ProviderOptions o;
  o.getenv = envOf(std::move(e));
  o.default_endpoint = std::move(default_endpoint);
  o.extra_headers = std::move(extra);
  return o;
}

// For grpc the expected endpoint is a bare host:port and the scheme survives only as the insecure
// flag. For the HTTP protocols the endpoint is a full URL whose scheme already says whether TLS is
// used, so insecure is expected to stay false there.
TEST(ConfigFromEnv, Exporter) {
  const std::string vendor = "https://api.vendor.example:443";
  struct Case {
    std::string name;
    Env env;
    std::string default_endpoint;
    OtlpProtocol protocol;
    std::string endpoint;
    bool insecure;
  };
  const Case cases[] = {
      {"nothing set: no export", {}, "", OtlpProtocol::Grpc, "", false},
      {"default endpoint over grpc", {}, vendor, OtlpProtocol::Grpc, "api.vendor.example:443", false},
      {"default endpoint over http gets the path",
       {{"OTEL_EXPORTER_OTLP_PROTOCOL", "http/protobuf"}},
       vendor,
       OtlpProtocol::HttpProtobuf,
       vendor + "/v1/traces",
       false},
      {"generic endpoint beats default",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://collector:4317"}},
       vendor,
       OtlpProtocol::Grpc,
       "collector:4317",
       true},
      {"generic http endpoint, trailing slash",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://collector:4318/"}, {"OTEL_EXPORTER_OTLP_PROTOCOL", "http/json"}},
       "",
       OtlpProtocol::HttpJson,
       "http://collector:4318/v1/traces",
       false},
      {"generic http endpoint with a base path",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "https://gw/otlp"}, {"OTEL_EXPORTER_OTLP_PROTOCOL", "http/protobuf"}},
       "",
       OtlpProtocol::HttpProtobuf,
       "https://gw/otlp/v1/traces",
       false},
      {"traces endpoint used as is",
       {{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://c:4318/custom"},
        {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://other:1"},
        {"OTEL_EXPORTER_OTLP_PROTOCOL", "http/protobuf"}},
       vendor,
       OtlpProtocol::HttpProtobuf,
       "http://c:4318/custom",
       false},
      {"traces protocol beats generic",
       {{"OTEL_EXPORTER_OTLP_PROTOCOL", "http/json"},
        {"OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", "grpc"},
        {"OTEL_EXPORTER_OTLP_ENDPOINT", "https://c:4317"}},
       "",
       OtlpProtocol::Grpc,
       "c:4317",
       false},
      {"grpc without scheme: TLS unless insecure",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "c:4317"}},
       "",
       OtlpProtocol::Grpc,
       "c:4317",
       false},
      {"grpc without scheme, insecure",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "c:4317"}, {"OTEL_EXPORTER_OTLP_INSECURE", "TRUE"}},
       "",
       OtlpProtocol::Grpc,
       "c:4317",
       true},
      {"insecure does not override https",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "https://c:4317"}, {"OTEL_EXPORTER_OTLP_INSECURE", "true"}},
       "",
       OtlpProtocol::Grpc,
       "c:4317",
       false},
      {"http without scheme, insecure",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "c:4318"},
        {"OTEL_EXPORTER_OTLP_PROTOCOL", "http/protobuf"},
        {"OTEL_EXPORTER_OTLP_TRACES_INSECURE", "true"}},
       "",
       OtlpProtocol::HttpProtobuf,
       "http://c:4318/v1/traces",
       false},
  };
  for (const auto& c : cases) {
    auto cfg = configFromEnv(options(c.env, c.default_endpoint));
    // Must be an ASSERT: the following lines read through cfg, which holds no config after a
    // failure.
    ASSERT_TRUE(cfg) << c.name << ": " << cfg.error().text();
    EXPECT_EQ(cfg->exporter.protocol, c.protocol) << c.name;
    EXPECT_EQ(cfg->exporter.endpoint, c.endpoint) << c.name;
    EXPECT_EQ(cfg->exporter.insecure, c.insecure) << c.name;
  }
}

TEST(ConfigFromEnv, Errors) {
  struct Case {
    Env env;
    std::string want;
  };
  const Case cases[] = {
      {{{"OTEL_EXPORTER_OTLP_PROTOCOL", "thrift"}}, "unsupported OTLP protocol \"thrift\""},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "ftp://c:1"}},
       "invalid OTLP endpoint \"ftp://c:1\": scheme must be http or https"},
      {{{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http:///v1/traces"}},
       "invalid OTLP endpoint \"http:///v1/traces\": no host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto cfg = configFromEnv(options(c.env));
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().text(), c.want);
  }
}

TEST(ConfigFromEnv, Headers) {
  struct Case {
    Env env;
    Headers extra;
    Headers want;
  };
  // In the second case "bad" has no '=' and "=x" has no key, so just a and b remain, with %20
  // decoded to a space. The third shows that the traces variable replaces the generic one instead
  // of merging with it. The fourth shows that keys match regardless of case and that an override
  // keeps the position and spelling of the existing entry.
  const Case cases[] = {
      {{}, {{"x-honeycomb-team", "key"}}, {{"x-honeycomb-team", "key"}}},
      {{{"OTEL_EXPORTER_OTLP_HEADERS", "a=1, b = two%20words ,bad,=x"}}, {}, {{"a", "1"}, {"b", "two words"}}},
      {{{"OTEL_EXPORTER_OTLP_HEADERS", "a=1"}, {"OTEL_EXPORTER_OTLP_TRACES_HEADERS", "b=2"}}, {}, {{"b", "2"}}},
      {{{"OTEL_EXPORTER_OTLP_HEADERS", "X-Honeycomb-Team=override,c=3"}},
       {{"x-honeycomb-team", "key"}},
       {{"x-honeycomb-team", "override"}, {"c", "3"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    auto cfg = configFromEnv(options(c.env, "", c.extra));
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->exporter.headers, c.want);
  }
}

TEST(ConfigFromEnv, ResourceAndServiceName) {
  struct Case {
    Env env;
    Attributes opts;
    Attributes want;
  };
  // Precedence rises from the options through OTEL_RESOURCE_ATTRIBUTES to OTEL_SERVICE_NAME.
  // Attributes is a vector, so order counts as well: in the last case host keeps its first place
  // while its value changes from "opt" to "h", and service.name comes last.
  const Case cases[] = {
      {{}, {}, {{"service.name", "unknown_service"}}},
      {{{"OTEL_SERVICE_NAME", "keldra-cli"}}, {}, {{"service.name", "keldra-cli"}}},
      {{{"OTEL_RESOURCE_ATTRIBUTES", "service.name=from-attrs,team=data%20eng"}},
       {},
       {{"service.name", "from-attrs"}, {"team", "data eng"}}},
      {{{"OTEL_RESOURCE_ATTRIBUTES", "service.name=from-attrs,host=h"}, {"OTEL_SERVICE_NAME", "wins"}},
       {{"host", "opt"}, {"extra", "1"}},
       {{"host", "h"}, {"extra", "1"}, {"service.name", "wins"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    auto o = options(c.env);
    o.resource = c.opts;
    auto cfg = configFromEnv(o);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->resource.attributes, c.want);
  }
}

// Unusable values here lead to warnings, not to a failed result, and the valid settings beside
// them still apply.
TEST(ConfigFromEnv, SamplerPropagatorsBatchAndWarnings) {
  auto cfg = configFromEnv(options({{"OTEL_TRACES_SAMPLER", "traceidratio"},
                                    {"OTEL_TRACES_SAMPLER_ARG", "0.25"},
                                    {"OTEL_PROPAGATORS", "baggage,xray"},
                                    {"OTEL_BSP_SCHEDULE_DELAY", "250"},
                                    {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "lots"},
                                    {"OTEL_EXPORTER_OTLP_TIMEOUT", "3000"}}));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->sampler->description(), "TraceIDRatioBased{0.25}");
  // Naming propagators replaces the default pair: with "baggage,xray" trace context is off, and
  // the unknown entry does not stop baggage from being enabled.
  EXPECT_FALSE(cfg->propagator.traceContext());
  EXPECT_TRUE(cfg->propagator.baggage());
  EXPECT_EQ(cfg->batch.schedule_delay, std::chrono::milliseconds(250));
  // "lots" is rejected, so the batch size stays at 512.
  EXPECT_EQ(cfg->batch.max_batch, 512u);
  EXPECT_EQ(cfg->exporter.timeout, std::chrono::milliseconds(3000));
  std::vector<std::string> warnings;
  for (const auto& w : cfg->warnings) warnings.push_back(w.text());
  // ElementsAre fixes both the number and the order of the warnings, so a valid setting that
  // starts to warn also fails here.
  EXPECT_THAT(warnings,
              ::testing::ElementsAre("ignoring unknown propagator \"xray\"",
                                     "ignoring OTEL_BSP_MAX_EXPORT_BATCH_SIZE=lots: not a non-negative integer"));

  auto defaults = configFromEnv(options({}));
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->sampler->description(), "ParentBased{root:AlwaysOnSampler}");
  EXPECT_TRUE(defaults->propagator.traceContext() && defaults->propagator.baggage());

  // Values beyond what clock arithmetic can hold are saturated, never overflowed.
  auto huge = configFromEnv(options(
      {{"OTEL_BSP_SCHEDULE_DELAY", "9223372036854775807"}, {"OTEL_EXPORTER_OTLP_TIMEOUT", "9223372036854775807"}}));
  ASSERT_TRUE(huge);
  // The LL suffix makes the product 64-bit; it is 3,153,600,000,000 ms, too large for a 32-bit
  // int. In nanoseconds that is about 3.15e18, below the 64-bit limit of about 9.22e18, which
  // leaves room to add the current clock reading.
  const auto century = std::chrono::milliseconds(100LL * 365 * 24 * 3600 * 1000);
  EXPECT_EQ(huge->batch.schedule_delay, century);
  EXPECT_EQ(huge->exporter.timeout, century);
  EXPECT_LT(std::chrono::steady_clock::now().time_since_epoch() + huge->exporter.timeout,
            std::chrono::steady_clock::duration::max());
}

TEST(SetupFromEnv, DisabledSdkInstallsNothing) {
  // The globals outlive a single test, so both are cleared first to keep earlier installs from
  // deciding the result.
  setGlobalProvider(nullptr);
  setGlobalPropagator(Propagator());
  // The bogus protocol would be an error in an enabled SDK, so success here shows that the
  // disabled switch takes precedence over it.
  auto o = options({{"OTEL_SDK_DISABLED", "true"}, {"OTEL_EXPORTER_OTLP_PROTOCOL", "bogus"}}, "http://127.0.0.1:1");
  auto shutdown = setupFromEnv(o);
  ASSERT_TRUE(shutdown);
  EXPECT_EQ(globalProvider(), nullptr);
  EXPECT_FALSE(globalPropagator().traceContext());
  auto [ctx, span] = startSpan(lib::Context::background(), "s");
  EXPECT_FALSE(span->recording());
  (*shutdown)();
}

TEST(SetupFromEnv, InstallsAndUninstallsProviderAndPropagator) {
  setGlobalProvider(nullptr);
  setGlobalPropagator(Propagator());
  std::vector<std::string> seen;
  auto o = options({{"OTEL_PROPAGATORS", "tracecontext"}});  // no endpoint: record, do not export
  // startSpan runs onStart before it returns, so the attribute can be checked while the span is
  // still open.
  o.processors.push_back(onStartProcessor([&](Span& s, const lib::Context&) { s.setAttribute("env", "qa"); }));
  auto shutdown = setupFromEnv(o);
  ASSERT_TRUE(shutdown);
  ASSERT_NE(globalProvider(), nullptr);
  EXPECT_TRUE(globalPropagator().traceContext());
  EXPECT_FALSE(globalPropagator().baggage());
  auto [ctx, span] = startSpan(lib::Context::background(), "s");
  EXPECT_TRUE(span->recording());
  EXPECT_EQ(span->data().attributes, (Attributes{{"env", "qa"}}));
  span->end();
  (*shutdown)();
  (*shutdown)();
  EXPECT_EQ(globalProvider(), nullptr);
  // Leaves the process-wide propagator empty for whichever test runs next.
  setGlobalPropagator(Propagator());
}

// This test does not clear the provider itself, so its last check needs the tests before it to
// have left none installed.
TEST(SetupFromEnv, ErrorsAreReturned) {
  auto r = setupFromEnv(options({{"OTEL_EXPORTER_OTLP_PROTOCOL", "udp"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unsupported OTLP protocol \"udp\"");
  EXPECT_EQ(globalProvider(), nullptr);
}

}  // namespace
}  // namespace lib::trace
