/*
 * Checks the two OTLP encodings, protobuf and JSON, against one shared set of three spans. Each
 * test builds the spans afresh, converts them, and reads back the nesting of resource, scope and
 * span along with the field values. For the same data the protobuf test expects raw id bytes and
 * numbers, while the JSON test expects hex ids and 64-bit integers as decimal strings.
 */
#include "lib/trace/otlp.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace lib::trace {
namespace {

// Copies one span three times and varies the copies: the first and third share resource "a" but
// differ in scope, and the second has resource "b". The matching pair is therefore not adjacent,
// so an encoder that merged just neighbouring spans would yield three resource groups instead of
// two.
std::vector<SpanData> twoResources() {
  auto r1 = std::make_shared<const Resource>(Resource{{{"service.name", "a"}}});
  auto r2 = std::make_shared<const Resource>(Resource{{{"service.name", "b"}}});
  SpanData s;
  s.name = "op";
  s.kind = SpanKind::Client;
  s.context.trace_id = TraceId{0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfe, 0xff};
  s.context.span_id = SpanId{0, 0, 0, 0, 0, 0, 0xab, 0xcd};
  s.context.flags = kFlagSampled;
  s.parent_span_id = SpanId{1, 2, 3, 4, 5, 6, 7, 8};
  s.start_ns = 1700000000123456789;
  s.end_ns = 1700000000223456789;
  // The integer is 2^53 + 1, which a double cannot hold, so a detour through floating point would
  // change it to 9007199254740992.
  s.attributes = {{"n", int64_t{9007199254740993}}, {"d", 0.25}, {"b", false}, {"s", "x"}};
  s.events = {Event{"retry", 1700000000200000000, {{"attempt", 2}}}};
  s.status = StatusCode::Error;
  s.statusMessage = "boom";
  s.resource = r1;
  std::vector<SpanData> out{s, s, s};
  out[1].resource = r2;
  out[2].scope = "other";
  out[2].parent_span_id = SpanId{};
  // The message "boom" stays in this copy, so the tests show that an unset status is left out even
  // when text is present.
  out[2].status = StatusCode::Unset;
  return out;
}

TEST(OtlpProto, GroupsByResourceThenScopeAndKeepsFields) {
  auto spans = twoResources();
  auto req = toOtlpRequest(spans);
  ASSERT_EQ(req.resource_spans_size(), 2);
  const auto& rs = req.resource_spans(0);
  EXPECT_EQ(rs.resource().attributes(0).value().string_value(), "a");
  ASSERT_EQ(rs.scope_spans_size(), 2);
  EXPECT_EQ(rs.scope_spans(1).scope().name(), "other");
  const auto& s = rs.scope_spans(0).spans(0);
  // The explicit length is needed because the literal holds zero bytes; without it the string
  // would end after two bytes.
  EXPECT_EQ(s.trace_id(), std::string("\x01\x02\0\0\0\0\0\0\0\0\0\0\0\0\xfe\xff", 16));
  EXPECT_EQ(s.span_id(), std::string("\0\0\0\0\0\0\xab\xcd", 8));
  EXPECT_EQ(s.parent_span_id(), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  EXPECT_EQ(s.flags(), 1u);
  EXPECT_EQ(s.kind(), opentelemetry::proto::trace::v1::Span::SPAN_KIND_CLIENT);
  EXPECT_EQ(s.start_time_unix_nano(), 1700000000123456789u);
  EXPECT_EQ(s.attributes(0).value().int_value(), 9007199254740993);
  EXPECT_EQ(s.events(0).attributes(0).value().int_value(), 2);
  EXPECT_EQ(s.status().code(), opentelemetry::proto::trace::v1::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(s.status().message(), "boom");
  const auto& root = rs.scope_spans(1).spans(0);
  EXPECT_TRUE(root.parent_span_id().empty());
  EXPECT_FALSE(root.has_status());
  EXPECT_EQ(req.resource_spans(1).resource().attributes(0).value().string_value(), "b");
}

TEST(OtlpJson, UsesHexIdsCamelCaseAndStringIntegers) {
  auto spans = twoResources();
  auto j = nlohmann::json::parse(toOtlpJSON(spans));
  ASSERT_EQ(j["resourceSpans"].size(), 2u);
  const auto& rs = j["resourceSpans"][0];
  EXPECT_EQ(rs["resource"]["attributes"][0],
            nlohmann::json::parse(R"({"key":"service.name","value":{"stringValue":"a"}})"));
  const auto& s = rs["scopeSpans"][0]["spans"][0];
  EXPECT_EQ(s["traceId"], "0102000000000000000000000000feff");
  EXPECT_EQ(s["spanId"], "000000000000abcd");
  EXPECT_EQ(s["parentSpanId"], "0102030405060708");
  EXPECT_EQ(s["kind"], 3);
  EXPECT_EQ(s["startTimeUnixNano"], "1700000000123456789");
  EXPECT_EQ(s["endTimeUnixNano"], "1700000000223456789");
  EXPECT_EQ(s["attributes"], nlohmann::json::parse(R"([
    {"key":"n","value":{"intValue":"9007199254740993"}},
    {"key":"d","value":{"doubleValue":0.25}},
    {"key":"b","value":{"boolValue":false}},
    {"key":"s","value":{"stringValue":"x"}}])"));
  EXPECT_EQ(s["events"][0]["timeUnixNano"], "1700000000200000000");
  EXPECT_EQ(s["status"], nlohmann::json::parse(R"({"code":2,"message":"boom"})"));
  const auto& root = rs["scopeSpans"][1]["spans"][0];
  // Absence is tested with contains, since indexing a const nlohmann::json object with a missing
  // key is undefined.
  EXPECT_FALSE(root.contains("parentSpanId"));
  EXPECT_FALSE(root.contains("status"));
  EXPECT_EQ(rs["scopeSpans"][1]["scope"]["name"], "other");
}

}  // namespace
}  // namespace lib::trace
