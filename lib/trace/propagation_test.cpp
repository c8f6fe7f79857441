/*
 * Tests the header formats on their own, then the propagator and carrier that use them. The parser
 * tests run tables of headers, with accepted and rejected input apart, and the round-trip tests
 * feed formatted output back to the parser. The propagator tests write into a plain list of header
 * pairs, so names, order and values can be compared. One test changes the process-wide propagator
 * and puts it back to propagating nothing.
 */
#include "lib/trace/propagation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lib::trace {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using ::testing::ElementsAre;
using ::testing::Pair;

// These are 32 and 16 lower-case hex digits, the widths traceparent requires; with version, flags
// and three dashes the header comes to 55 characters.
const std::string kTrace = "4bf92f3577b34da6a3ce929d0e0e4736";
const std::string kSpan = "00f067aa0ba902b7";

TEST(Traceparent, ParsesValidHeaders) {
  struct Case {
    std::string header;
    uint8_t flags;
  };
  const Case cases[] = {
      {"00-" + kTrace + "-" + kSpan + "-01", 0x01},
      {"00-" + kTrace + "-" + kSpan + "-00", 0x00},
      {"00-" + kTrace + "-" + kSpan + "-03", 0x01},                  // unknown flag bits dropped
      {"  00-" + kTrace + "-" + kSpan + "-01 ", 0x01},               // surrounding blanks
      {"cc-" + kTrace + "-" + kSpan + "-01-what-the-future", 0x01},  // later versions may add fields
      {"cc-" + kTrace + "-" + kSpan + "-01", 0x01},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto sc = parseTraceparent(c.header);
    ASSERT_TRUE(sc) << c.header;
    EXPECT_EQ(sc->traceIDHex(), kTrace);
    EXPECT_EQ(sc->spanIDHex(), kSpan);
    EXPECT_EQ(sc->flags, c.flags) << c.header;
    EXPECT_TRUE(sc->remote);
  }
}

// The misplaced-dash entry keeps the full 55 characters by dropping a digit from the trace id and
// adding one to the span id, so the length test passes and the fixed dash position has to reject
// it.
TEST(Traceparent, IgnoresMalformedHeaders) {
  const std::string cases[] = {
      "",
      "garbage",
      "00-" + kTrace + "-" + kSpan,                            // no flags
      "00-" + kTrace + "-" + kSpan + "-01-extra",              // version 00 has exactly four fields
      "ff-" + kTrace + "-" + kSpan + "-01",                    // forbidden version
      "00-" + std::string(32, '0') + "-" + kSpan + "-01",      // zero trace id
      "00-" + kTrace + "-" + std::string(16, '0') + "-01",     // zero span id
      "00-4BF92F3577B34DA6A3CE929D0E0E4736-" + kSpan + "-01",  // upper case
      "00-" + kTrace.substr(1) + "-" + kSpan + "0-01",         // misplaced dash
      "00-" + kTrace + "-" + kSpan + "-0g",                    // not hex
      "0x-" + kTrace + "-" + kSpan + "-01",                    // not hex version
      "00_" + kTrace + "-" + kSpan + "-01",                    // wrong separator
      "cc-" + kTrace + "-" + kSpan + "-01x",                   // later version, no dash after flags
  };
  for (const auto& h : cases) EXPECT_FALSE(parseTraceparent(h)) << h;
}

TEST(Traceparent, FormatRoundTrips) {
  SpanContext sc;
  sc.trace_id = newTraceID();
  sc.span_id = newSpanID();
  sc.flags = kFlagSampled;
  std::string h = formatTraceparent(sc);
  EXPECT_EQ(h, "00-" + sc.traceIDHex() + "-" + sc.spanIDHex() + "-01");
  auto back = parseTraceparent(h);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->trace_id, sc.trace_id);
  EXPECT_EQ(back->span_id, sc.span_id);
  EXPECT_EQ(back->flags, sc.flags);
}

TEST(BaggageHeader, Parses) {
  struct Case {
    std::string header;
    Baggage want;
  };
  // An empty header is valid and gives an empty baggage, unlike a malformed one, which gives no
  // value at all. In "k=a=b" the first equals sign splits, which leaves "a=b" as the value.
  const Case cases[] = {
      {"", {}},
      {"a=1", {{"a", "1"}}},
      {"a=1,b=two", {{"a", "1"}, {"b", "two"}}},
      {" a = 1 , b=2 ", {{"a", "1"}, {"b", "2"}}},
      {"a=1;prop=x;flag,b=2", {{"a", "1"}, {"b", "2"}}},
      {"k=hello%20world%2C%3Bx", {{"k", "hello world,;x"}}},
      {"k=a=b", {{"k", "a=b"}}},
      {"k=", {{"k", ""}}},
      {"a=1,,b=2", {{"a", "1"}, {"b", "2"}}},
  };
  for (const auto& c : cases) {
    auto b = parseBaggage(c.header);
    ASSERT_TRUE(b) << c.header;
    EXPECT_EQ(*b, c.want) << c.header;
  }
}

TEST(BaggageHeader, IgnoresMalformed) {
  // A good member does not rescue a bad one: "a=1,novalue" gives nothing, not just a. The last
  // entry is 9002 bytes long and exceeds the 8192-byte limit before its members are looked at.
  const std::string cases[] = {
      "novalue", "a=1,novalue", "=1", "bad key=1", "k=has space", "k=quote\"", "k(=1", std::string(9000, 'a') + "=1",
  };
  for (const auto& h : cases) EXPECT_FALSE(parseBaggage(h)) << h;
}

TEST(BaggageHeader, FormatRoundTrips) {
  // The path value is sent as a%2Cb%3Bc=d%25e%22f%5Cg: the equals sign may stay, as the parser
  // splits at the first one. The UTF-8 letters are encoded byte by byte.
  Baggage b{{"user", "Ann Lee"}, {"path", "a,b;c=d%e\"f\\g"}, {"utf8", "gr\xc3\xbc\xc3\x9f"}, {"empty", ""}};
  std::string h = formatBaggage(b);
  EXPECT_EQ(h.find(' '), std::string::npos) << h;
  auto back = parseBaggage(h);
  ASSERT_TRUE(back) << h;
  EXPECT_EQ(*back, b);
  EXPECT_EQ(formatBaggage({{"bad key", "x"}, {"ok", "y"}}), "ok=y");
}

TEST(Propagator, InjectExtractRoundTrip) {
  SpanContext sc;
  sc.trace_id = newTraceID();
  sc.span_id = newSpanID();
  sc.flags = kFlagSampled;
  sc.trace_state = "vendor=abc";
  auto ctx = withBaggage(withSpan(lib::Context::background(), std::make_shared<Span>(sc)), {{"tenant", "acme corp"}});
  // The stale entry differs in case from the name inject writes, so it must be replaced in place
  // and keep its spelling, while tracestate and baggage are added at the end.
  Headers h{{"Content-Type", "x"}, {"TraceParent", "stale"}};
  Propagator both(true, true);
  HeaderCarrier carrier(h);
  both.inject(ctx, carrier);
  EXPECT_THAT(h, ElementsAre(Pair("Content-Type", "x"), Pair("TraceParent", formatTraceparent(sc)),
                             Pair("tracestate", "vendor=abc"), Pair("baggage", "tenant=acme%20corp")));

  auto out = both.extract(lib::Context::background(), carrier);
  SpanContext got = spanContext(out);
  EXPECT_EQ(got.trace_id, sc.trace_id);
  EXPECT_EQ(got.span_id, sc.span_id);
  EXPECT_TRUE(got.sampled());
  EXPECT_TRUE(got.remote);
  EXPECT_EQ(got.trace_state, "vendor=abc");
  EXPECT_EQ(baggage(out), (Baggage{{"tenant", "acme corp"}}));
  EXPECT_EQ(traceIDHex(out), sc.traceIDHex());
}

TEST(Propagator, ExtractIgnoresMalformedAndKeepsContext) {
  auto parent = withBaggage(lib::Context::background(), {{"keep", "me"}});
  // Neither value parses: the first is far shorter than 55 characters and the second has no equals
  // sign. The parent's baggage must survive, since a failed parse must not replace it with an
  // empty set.
  Headers h{{"traceparent", "00-zz-zz-01"}, {"baggage", "not a list"}};
  HeaderCarrier carrier(h);
  auto out = Propagator(true, true).extract(parent, carrier);
  EXPECT_FALSE(spanContext(out).valid());
  EXPECT_EQ(baggage(out), (Baggage{{"keep", "me"}}));
}

TEST(Propagator, OnlyActivePartsTravel) {
  auto [ctx, span] = startSpan(withBaggage(lib::Context::background(), {{"a", "1"}}), "s");
  struct Case {
    Propagator p;
    std::vector<std::string> want_keys;
  };
  // The tracestate header is absent from these lists because the span has an empty trace state,
  // and inject then skips the header.
  const Case cases[] = {
      {Propagator(true, true), {"traceparent", "baggage"}},
      {Propagator(true, false), {"traceparent"}},
      {Propagator(false, true), {"baggage"}},
      {Propagator(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.want_keys));
    Headers h;
    HeaderCarrier carrier(h);
    c.p.inject(ctx, carrier);
    std::vector<std::string> keys;
    for (const auto& kv : h) keys.push_back(kv.first);
    EXPECT_EQ(keys, c.want_keys);
  }
  Headers none;
  HeaderCarrier carrier(none);
  Propagator(true, true).inject(lib::Context::background(), carrier);
  EXPECT_TRUE(none.empty());
}

TEST(Propagator, FromEnv) {
  struct Case {
    std::string value;
    bool traceContext, baggage;
    std::vector<std::string> unknown;
  };
  const Case cases[] = {
      {"", true, true, {}},
      {"tracecontext,baggage", true, true, {}},
      {"tracecontext", true, false, {}},
      {" baggage ", false, true, {}},
      {"none", false, false, {}},
      {"tracecontext,none", false, false, {}},
      {"b3,tracecontext", true, false, {"b3"}},
      {"TraceContext", true, false, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> unknown;
    auto p = Propagator::fromEnv(c.value, &unknown);
    EXPECT_EQ(p.traceContext(), c.traceContext) << c.value;
    EXPECT_EQ(p.baggage(), c.baggage) << c.value;
    EXPECT_EQ(unknown, c.unknown) << c.value;
  }
}

TEST(Propagator, GlobalDefaultsToNothing) {
  // The propagator is shared by the whole process, so the test sets it at the start and resets it
  // at the end; otherwise results would depend on which tests ran before.
  setGlobalPropagator(Propagator());
  auto [ctx, span] = startSpan(lib::Context::background(), "s");
  lib::Metadata md;
  HeaderCarrier carrier(md);
  inject(ctx, carrier);
  EXPECT_TRUE(md.empty());
  setGlobalPropagator(Propagator(true, false));
  inject(ctx, carrier);
  EXPECT_THAT(md, ElementsAre(Pair("traceparent", formatTraceparent(span->context()))));
  setGlobalPropagator(Propagator());
}

TEST(HeaderCarrier, CaseInsensitiveAndReplacesDuplicates) {
  Headers h{{"A", "1"}, {"b", "2"}, {"a", "3"}};
  HeaderCarrier c(h);
  EXPECT_EQ(c.get("a"), "1");
  EXPECT_EQ(c.get("missing"), std::nullopt);
  c.set("a", "new");
  EXPECT_THAT(h, ElementsAre(Pair("A", "new"), Pair("b", "2")));
}

TEST(PercentCoding, DecodeKeepsInvalidEscapes) {
  // Both %20 and %2c decode, as lower-case hex is accepted; %zz has no hex digits and %4 is one
  // digit short, so these stay as written.
  EXPECT_EQ(percentDecode("a%20b%2c%zz%4"), "a b,%zz%4");
  EXPECT_EQ(percentEncode("a b%"), "a%20b%25");
}

}  // namespace
}  // namespace lib::trace
