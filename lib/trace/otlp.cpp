/*
 * Encodes a batch of finished spans as OTLP, either as a protobuf request or as JSON text. Both
 * encoders first call groupSpans, which returns indices into the batch nested by resource and
 * scope, and then walk that nesting to write each span. They share no writing code beyond the
 * grouping, so a field added to one has to be added to the other by hand to keep the protocols
 * alike.
 */
#include "lib/trace/otlp.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace lib::trace {

namespace {

namespace common = opentelemetry::proto::common::v1;
namespace otrace = opentelemetry::proto::trace::v1;

// Indices of spans sharing a resource and scope, in first-seen order.
struct Group {
  // Borrowed from the spans, so a Group must not outlive the batch it was built from. Null when a
  // span has no resource.
  const Resource* resource;
  std::string scope;
  std::vector<size_t> spans;
};

// Resources are compared by address, so two equal resources held in separate objects get separate
// entries. For spans (R1,a), (R2,a), (R1,b), (R1,a) the result is R1 with a:[0,3] and b:[2], then
// R2 with a:[1].
std::vector<std::vector<Group>> groupSpans(std::span<const SpanData> spans) {
  std::vector<std::vector<Group>> by_resource;
  for (size_t i = 0; i < spans.size(); ++i) {
    const Resource* r = spans[i].resource.get();
    auto rit = std::find_if(by_resource.begin(), by_resource.end(),
                            [&](const auto& groups) { return groups.front().resource == r; });
    if (rit == by_resource.end()) {
      // Every entry starts with one group, which is what makes groups.front() valid here and in
      // both encoders.
      by_resource.push_back({Group{r, spans[i].scope, {i}}});
      continue;
    }
    auto sit = std::find_if(rit->begin(), rit->end(), [&](const Group& g) { return g.scope == spans[i].scope; });
    if (sit == rit->end()) {
      rit->push_back(Group{r, spans[i].scope, {i}});
    } else {
      sit->spans.push_back(i);
    }
  }
  return by_resource;
}

// The overload chosen by the held type decides which field of AnyValue is set. A new attribute
// type needs handling both here and in jsonValue.
void fillValue(common::AnyValue* out, const AttrValue& v) {
  struct Visitor {
    common::AnyValue* out;
    void operator()(const std::string& s) const { out->set_string_value(s); }
    void operator()(bool b) const { out->set_bool_value(b); }
    void operator()(int64_t i) const { out->set_int_value(i); }
    void operator()(double d) const { out->set_double_value(d); }
  };
  std::visit(Visitor{out}, v.get());
}

// A template so that the same code fills the attribute lists of resources, spans and events.
// Entries are appended in order, with no check for repeated keys.
template <class Repeated>
void fillAttrs(Repeated* out, const Attributes& attrs) {
  for (const auto& a : attrs) {
    auto* kv = out->Add();
    kv->set_key(a.key);
    fillValue(kv->mutable_value(), a.value);
  }
}

nlohmann::json jsonValue(const AttrValue& v) {
  struct Visitor {
    nlohmann::json operator()(const std::string& s) const { return {{"stringValue", s}}; }
    nlohmann::json operator()(bool b) const { return {{"boolValue", b}}; }
    // Protobuf's JSON mapping writes 64-bit integers as strings.
    nlohmann::json operator()(int64_t i) const { return {{"intValue", std::to_string(i)}}; }
    nlohmann::json operator()(double d) const {
      // JSON has no literals for these values, and nlohmann would write null; protobuf's JSON
      // mapping uses the strings instead.
      if (std::isnan(d)) return {{"doubleValue", "NaN"}};
      if (std::isinf(d)) return {{"doubleValue", d > 0 ? "Infinity" : "-Infinity"}};
      return {{"doubleValue", d}};
    }
  };
  return std::visit(Visitor{}, v.get());
}

nlohmann::json jsonAttrs(const Attributes& attrs) {
  // Starting from an explicit array makes an empty list come out as [] rather than null.
  auto out = nlohmann::json::array();
  for (const auto& a : attrs) out.push_back({{"key", a.key}, {"value", jsonValue(a.value)}});
  return out;
}

}  // namespace

opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest toOtlpRequest(std::span<const SpanData> spans) {
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest req;
  for (const auto& groups : groupSpans(spans)) {
    auto* rs = req.add_resource_spans();
    // Without a resource the field is left unset, while the JSON encoder writes one with an empty
    // attribute list.
    if (groups.front().resource)
      fillAttrs(rs->mutable_resource()->mutable_attributes(), groups.front().resource->attributes);
    for (const auto& g : groups) {
      auto* ss = rs->add_scope_spans();
      ss->mutable_scope()->set_name(g.scope);
      for (size_t i : g.spans) {
        const SpanData& d = spans[i];
        auto* s = ss->add_spans();
        // Protobuf carries ids as raw bytes; the JSON form writes the same ids as hex.
        s->set_trace_id(d.context.trace_id.data(), d.context.trace_id.size());
        s->set_span_id(d.context.span_id.data(), d.context.span_id.size());
        if (!d.context.trace_state.empty()) s->set_trace_state(d.context.trace_state);
        // A zero parent id marks a root span, and the field is then left out.
        if (!isZero(d.parent_span_id)) s->set_parent_span_id(d.parent_span_id.data(), d.parent_span_id.size());
        s->set_flags(d.context.flags);
        s->set_name(d.name);
        // A plain numeric cast, so the kind values must keep matching OTLP's numbering, where
        // server is 2 and client is 3. The status code below relies on the same match.
        s->set_kind(static_cast<otrace::Span::SpanKind>(d.kind));
        s->set_start_time_unix_nano(static_cast<uint64_t>(d.start_ns));
        s->set_end_time_unix_nano(static_cast<uint64_t>(d.end_ns));
        fillAttrs(s->mutable_attributes(), d.attributes);
        for (const auto& e : d.events) {
          auto* pe = s->add_events();
          pe->set_time_unix_nano(static_cast<uint64_t>(e.time_ns));
          pe->set_name(e.name);
          fillAttrs(pe->mutable_attributes(), e.attributes);
        }
        // An unset status is left out as a whole, including any message stored with it.
        if (d.status != StatusCode::Unset) {
          s->mutable_status()->set_code(static_cast<otrace::Status::StatusCode>(d.status));
          s->mutable_status()->set_message(d.statusMessage);
        }
      }
    }
  }
  return req;
}

std::string toOtlpJSON(std::span<const SpanData> spans) {
  auto resource_spans = nlohmann::json::array();
  for (const auto& groups : groupSpans(spans)) {
    nlohmann::json rs;
    const Resource* r = groups.front().resource;
    rs["resource"] = {{"attributes", jsonAttrs(r ? r->attributes : Attributes{})}};
    auto scope_spans = nlohmann::json::array();
    for (const auto& g : groups) {
      auto out = nlohmann::json::array();
      for (size_t i : g.spans) {
        const SpanData& d = spans[i];
        nlohmann::json s;
        s["traceId"] = d.context.traceIDHex();
        s["spanId"] = d.context.spanIDHex();
        if (!d.context.trace_state.empty()) s["traceState"] = d.context.trace_state;
        if (!isZero(d.parent_span_id)) s["parentSpanId"] = toHex(d.parent_span_id);
        s["flags"] = d.context.flags;
        s["name"] = d.name;
        s["kind"] = static_cast<int>(d.kind);
        // Nanoseconds since the epoch are around 10^18, beyond the 2^53 up to which a double is
        // exact, so a number could lose digits in a JSON reader.
        s["startTimeUnixNano"] = std::to_string(d.start_ns);
        s["endTimeUnixNano"] = std::to_string(d.end_ns);
        s["attributes"] = jsonAttrs(d.attributes);
        // The key is omitted when there are no events, whereas attributes are written even when
        // empty.
        if (!d.events.empty()) {
          auto events = nlohmann::json::array();
          for (const auto& e : d.events)
            events.push_back({{"timeUnixNano", std::to_string(e.time_ns)},
                              {"name", e.name},
                              {"attributes", jsonAttrs(e.attributes)}});
          s["events"] = std::move(events);
        }
        if (d.status != StatusCode::Unset)
          s["status"] = {{"code", static_cast<int>(d.status)}, {"message", d.statusMessage}};
        out.push_back(std::move(s));
      }
      scope_spans.push_back({{"scope", {{"name", g.scope}}}, {"spans", std::move(out)}});
    }
    rs["scopeSpans"] = std::move(scope_spans);
    resource_spans.push_back(std::move(rs));
  }
  nlohmann::json root;
  // An empty batch still gives a valid body, {"resourceSpans":[]}, because the array was created
  // explicitly.
  root["resourceSpans"] = std::move(resource_spans);
  // Replace rather than throw on invalid UTF-8 in names or values.
  return root.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace lib::trace
