/*
 * Builds a tracing setup from OTEL_ environment variables and the caller's options. configFromEnv
 * reads and checks the settings without installing anything; setupFromEnv calls it, reports its
 * warnings, then installs the propagator and the provider and returns a function that takes the
 * provider down again. An unsupported protocol or an invalid endpoint is an error and leaves the
 * global state as it was, while a malformed number or an unknown propagator name gives a warning.
 */
#include "lib/trace/setup.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace lib::trace {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool iequal(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

std::string processEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

// Durations in milliseconds kept where clock arithmetic cannot overflow: a
// wait longer than a century is as good as one that never ends.
int64_t saturatedMs(int64_t ms) {
  constexpr int64_t kCentury = 100LL * 365 * 24 * 3600 * 1000;
  return std::clamp<int64_t>(ms, 0, kCentury);
}

bool knownSampler(std::string_view name) {
  static constexpr std::string_view kNames[] = {"always_on",
                                                "always_off",
                                                "traceidratio",
                                                "parentbased_always_on",
                                                "parentbased_always_off",
                                                "parentbased_traceidratio"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

}  // namespace

// Splits at commas and the first equals sign before decoding, so an escaped %2C stays inside its
// value. Items without an equals sign or key are skipped: "a=1,b,=x,c=2%2C3" gives a as "1" and c
// as "2,3". Repeated keys are all kept, in order.
std::vector<std::pair<std::string, std::string>> parseKeyValues(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!s.empty()) {
    size_t comma = s.find(',');
    std::string_view item = s.substr(0, comma);
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = percentDecode(trim(item.substr(0, eq)));
    if (key.empty()) continue;
    out.emplace_back(std::move(key), percentDecode(trim(item.substr(eq + 1))));
  }
  return out;
}

lib::Result<EnvConfig> configFromEnv(const ProviderOptions& opts) {
  Getenv env = opts.getenv ? opts.getenv : Getenv(processEnv);
  auto get = [&](const std::string& name) { return std::string(trim(env(name))); };
  // The traces-specific variable wins over the generic one.
  auto signal = [&](const std::string& generic, const std::string& traces) {
    // Values are trimmed by get, so a variable set to blanks counts as unset and the generic one
    // is used.
    std::string v = get(traces);
    return v.empty() ? get(generic) : v;
  };
  auto get_int = [&](const std::string& name, auto& out, EnvConfig& c) {
    std::string v = get(name);
    if (v.empty()) return;
    long long n = 0;
    auto r = std::from_chars(v.data(), v.data() + v.size(), n);
    // from_chars stops at the first character it cannot use, so the end pointer must be checked
    // too: "5s" parses as 5 but is refused. On this path, as for an unset variable, out keeps the
    // default it had.
    if (r.ec != std::errc() || r.ptr != v.data() + v.size() || n < 0) {
      c.warnings.push_back(lib::Error("ignoring " + name + "=" + v + ": not a non-negative integer"));
      return;
    }
    out = static_cast<std::remove_reference_t<decltype(out)>>(n);
  };

  EnvConfig c;
  // Comes first so that a disabled setup cannot fail on a bad protocol or endpoint.
  if (lower(get("OTEL_SDK_DISABLED")) == "true") {
    c.disabled = true;
    return c;
  }

  std::string protocol = lower(signal("OTEL_EXPORTER_OTLP_PROTOCOL", "OTEL_EXPORTER_OTLP_TRACES_PROTOCOL"));
  if (protocol.empty() || protocol == "grpc") {
    c.exporter.protocol = OtlpProtocol::Grpc;
  } else if (protocol == "http/protobuf") {
    c.exporter.protocol = OtlpProtocol::HttpProtobuf;
  } else if (protocol == "http/json") {
    c.exporter.protocol = OtlpProtocol::HttpJson;
  } else {
    return lib::fail(lib::Error("unsupported OTLP protocol \"" + protocol + "\"", "OtlpConfig"));
  }

  // The traces endpoint is a complete address; the generic one (and the
  // caller's default) is a base that HTTP exporters add the signal path to.
  std::string endpoint = get("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT");
  bool complete = !endpoint.empty();
  if (!complete) endpoint = get("OTEL_EXPORTER_OTLP_ENDPOINT");
  if (endpoint.empty()) endpoint = std::string(trim(opts.default_endpoint));
  bool insecure = lower(signal("OTEL_EXPORTER_OTLP_INSECURE", "OTEL_EXPORTER_OTLP_TRACES_INSECURE")) == "true";
  if (!endpoint.empty()) {
    size_t sep = endpoint.find("://");
    std::string scheme = sep == std::string::npos ? "" : lower(endpoint.substr(0, sep));
    std::string rest = sep == std::string::npos ? endpoint : endpoint.substr(sep + 3);
    auto invalid = [&](const std::string& why) {
      return lib::fail(lib::Error("invalid OTLP endpoint \"" + endpoint + "\": " + why, "OtlpConfig"));
    };
    if (sep != std::string::npos && scheme != "http" && scheme != "https")
      return invalid("scheme must be http or https");
    // The port stays with the host and the path is cut off: "h:1/x" gives "h:1".
    std::string host = rest.substr(0, rest.find('/'));
    if (host.empty()) return invalid("no host");
    if (c.exporter.protocol == OtlpProtocol::Grpc) {
      // gRPC dials host:port; TLS unless the address says http or, without
      // a scheme, the insecure setting asks for plaintext.
      c.exporter.endpoint = host;
      // An explicit scheme settles the question, so https together with the insecure setting still
      // uses TLS.
      c.exporter.insecure = scheme == "http" || (scheme.empty() && insecure);
    } else {
      std::string url = scheme.empty() ? (insecure ? "http://" : "https://") + endpoint : endpoint;
      // Trailing slashes go first so that the path is not joined with a double slash. The loop
      // ends at the host at the latest, which was checked to be non-empty.
      if (!complete) {
        while (url.ends_with('/')) url.pop_back();
        url += "/v1/traces";
      }
      c.exporter.endpoint = std::move(url);
    }
  }

  c.exporter.headers = opts.extra_headers;
  // The traces list replaces the generic one as a whole; the two are not merged. Its entries then
  // override the caller's headers, with names compared without regard to case, and on repeats the
  // last one wins.
  std::string headers = get("OTEL_EXPORTER_OTLP_TRACES_HEADERS");
  if (headers.empty()) headers = get("OTEL_EXPORTER_OTLP_HEADERS");
  for (auto& [k, v] : parseKeyValues(headers)) {
    auto it = std::find_if(c.exporter.headers.begin(), c.exporter.headers.end(),
                           [&](const auto& kv) { return iequal(kv.first, k); });
    if (it == c.exporter.headers.end()) {
      c.exporter.headers.emplace_back(std::move(k), std::move(v));
    } else {
      it->second = std::move(v);
    }
  }

  int64_t timeout_ms = c.exporter.timeout.count();
  // Choosing the name first lets a warning name the variable that was used. A malformed traces
  // timeout therefore leaves the default and does not fall back to the generic variable.
  std::string timeout_var = get("OTEL_EXPORTER_OTLP_TRACES_TIMEOUT").empty() ? "OTEL_EXPORTER_OTLP_TIMEOUT"
                                                                             : "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT";
  get_int(timeout_var, timeout_ms, c);
  c.exporter.timeout = std::chrono::milliseconds(saturatedMs(timeout_ms));

  c.resource.attributes = opts.resource;
  for (auto& [k, v] : parseKeyValues(get("OTEL_RESOURCE_ATTRIBUTES"))) setAttribute(c.resource.attributes, k, v);
  // Applied last, after the caller's attributes and the attribute list; the placeholder name is
  // used if neither of those has a service name.
  if (std::string name = get("OTEL_SERVICE_NAME"); !name.empty()) {
    setAttribute(c.resource.attributes, "service.name", name);
  } else if (!findAttribute(c.resource.attributes, "service.name")) {
    setAttribute(c.resource.attributes, "service.name", "unknown_service");
  }

  // A sampler from the caller wins, and the sampler variables are then not read, so they give no
  // warning either.
  if (opts.sampler) {
    c.sampler = opts.sampler;
  } else {
    std::string name = lower(get("OTEL_TRACES_SAMPLER"));
    if (!name.empty() && !knownSampler(name))
      c.warnings.push_back(lib::Error("ignoring unknown OTEL_TRACES_SAMPLER \"" + name + "\""));
    c.sampler = samplerFromEnv(name, get("OTEL_TRACES_SAMPLER_ARG"));
  }

  std::vector<std::string> unknown;
  c.propagator = Propagator::fromEnv(get("OTEL_PROPAGATORS"), &unknown);
  for (const auto& u : unknown) c.warnings.push_back(lib::Error("ignoring unknown propagator \"" + u + "\""));

  int64_t delay_ms = c.batch.schedule_delay.count();
  get_int("OTEL_BSP_SCHEDULE_DELAY", delay_ms, c);
  c.batch.schedule_delay = std::chrono::milliseconds(saturatedMs(delay_ms));
  get_int("OTEL_BSP_MAX_QUEUE_SIZE", c.batch.max_queue, c);
  get_int("OTEL_BSP_MAX_EXPORT_BATCH_SIZE", c.batch.max_batch, c);
  c.batch.on_error = opts.on_error;
  return c;
}

lib::Result<ShutdownFn> setupFromEnv(ProviderOptions opts) {
  auto cfg = configFromEnv(opts);
  if (!cfg) return lib::fail(cfg.error());
  if (opts.on_error)
    for (const auto& w : cfg->warnings) opts.on_error(w);
  if (cfg->disabled) return ShutdownFn([] {});

  setGlobalPropagator(cfg->propagator);
  auto processors = opts.processors;
  // With no endpoint there is no OTLP exporter, but the caller's processors still go into the
  // provider.
  if (!cfg->exporter.endpoint.empty())
    processors.push_back(std::make_shared<BatchSpanProcessor>(makeOtlpExporter(cfg->exporter), cfg->batch));
  auto provider = std::make_shared<TracerProvider>(std::move(processors), cfg->sampler, std::move(cfg->resource));
  setGlobalProvider(provider);
  // The function shares ownership of the provider, which keeps it alive even if another one has
  // become global. In that case the newer one is left in place and just this provider is shut
  // down.
  return ShutdownFn([provider, timeout = opts.shutdown_timeout] {
    // Spans started from here on no longer record.
    if (globalProvider() == provider) setGlobalProvider(nullptr);
    provider->shutdown(timeout);
  });
}

}  // namespace lib::trace
