#include "lib/trace/trace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace lib::trace {
namespace {

using ::testing::ElementsAre;

// Keeps every span it sees; records the parent context's span at start.
class Recorder : public SpanProcessor {
 public:
  void onStart(Span& span, const lib::Context& parent) override {
    std::lock_guard lock(mu);
    started.push_back(span.context().spanIDHex());
    start_parents.push_back(spanContext(parent).spanIDHex());
  }
  void onEnd(const SpanData& span) override {
    std::lock_guard lock(mu);
    ended.push_back(span);
  }
  std::mutex mu;
  std::vector<std::string> started;
  std::vector<std::string> start_parents;
  std::vector<SpanData> ended;
};

bool isLowerHex(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST(Ids, HexFormAndUniqueness) {
  std::set<std::string> traces, spans;
  for (int i = 0; i < 1000; ++i) {
    std::string t = toHex(newTraceID()), s = toHex(newSpanID());
    ASSERT_EQ(t.size(), 32u);
    ASSERT_EQ(s.size(), 16u);
    ASSERT_TRUE(isLowerHex(t) && isLowerHex(s)) << t << " " << s;
    ASSERT_NE(t, std::string(32, '0'));
    traces.insert(t);
    spans.insert(s);
  }
  EXPECT_EQ(traces.size(), 1000u);
  EXPECT_EQ(spans.size(), 1000u);
  EXPECT_EQ(toHex(TraceId{0x00, 0x01, 0xab, 0xff}), "0001abff" + std::string(24, '0'));
}

TEST(Ids, BytesSpreadAcrossAllValues) {
  // A generator stuck on a few values (or only filling some bytes) shows here.
  std::array<std::set<uint8_t>, 16> seen;
  for (int i = 0; i < 2000; ++i) {
    auto id = newTraceID();
    for (size_t b = 0; b < id.size(); ++b) seen[b].insert(id[b]);
  }
  for (size_t b = 0; b < seen.size(); ++b) EXPECT_GT(seen[b].size(), 200u) << "byte " << b;
}

class ProviderTest : public ::testing::Test {
 protected:
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<TracerProvider> provider = std::make_shared<TracerProvider>(
      std::vector<std::shared_ptr<SpanProcessor>>{rec}, alwaysOn(), Resource{{{"service.name", "svc"}}});
  void SetUp() override { setGlobalProvider(provider); }
  void TearDown() override { setGlobalProvider(nullptr); }
};

TEST_F(ProviderTest, ChildrenLinkToTheSpanInTheirContext) {
  auto root_ctx = lib::Context::background();
  auto [ctx1, parent] = startSpan(root_ctx, "parent", SpanKind::Server);
  auto [ctx2, child] = startSpan(ctx1, "child", SpanKind::Client);
  auto [ctx3, sibling] = startSpan(ctx1, "sibling");
  child->end();
  sibling->end();
  parent->end();

  EXPECT_EQ(spanFrom(ctx2), child);
  EXPECT_EQ(traceIDHex(ctx2), parent->context().traceIDHex());
  EXPECT_EQ(traceIDHex(root_ctx), "");
  EXPECT_TRUE(parent->context().sampled());

  ASSERT_EQ(rec->ended.size(), 3u);
  const SpanData& c = rec->ended[0];
  const SpanData& p = rec->ended[2];
  EXPECT_EQ(c.name, "child");
  EXPECT_EQ(c.kind, SpanKind::Client);
  EXPECT_EQ(c.context.trace_id, p.context.trace_id);
  EXPECT_EQ(c.parent_span_id, p.context.span_id);
  EXPECT_EQ(rec->ended[1].parent_span_id, p.context.span_id);
  EXPECT_NE(c.context.span_id, rec->ended[1].context.span_id);
  EXPECT_TRUE(isZero(p.parent_span_id));
  EXPECT_EQ(p.kind, SpanKind::Server);
  EXPECT_LE(p.start_ns, c.start_ns);
  EXPECT_LE(c.end_ns, p.end_ns);
  ASSERT_TRUE(p.resource);
  EXPECT_EQ(p.resource->attributes, (Attributes{{"service.name", "svc"}}));
  // A new root from the same background context starts a new trace.
  auto [ctx4, other] = startSpan(root_ctx, "other");
  EXPECT_NE(other->context().trace_id, parent->context().trace_id);
}

TEST_F(ProviderTest, ProcessorsSeeStartWithParentAndAddAttributes) {
  auto env = onStartProcessor([](Span& s, const lib::Context& parent) {
    s.setAttribute("env.KLDR_ENV", "qa");
    for (const auto& [k, v] : baggage(parent)) s.setAttribute(k, v);
  });
  auto p =
      std::make_shared<TracerProvider>(std::vector<std::shared_ptr<SpanProcessor>>{env, rec}, alwaysOn(), Resource{});
  auto parent_ctx = withBaggage(lib::Context::background(), {{"user", "ann"}});
  auto [ctx1, outer] = p->startSpan(parent_ctx, "outer");
  auto [ctx2, inner] = p->startSpan(ctx1, "inner");
  inner->setAttribute("count", 3);
  inner->setAttribute("ratio", 0.5);
  inner->setAttribute("ok", true);
  inner->setAttribute("count", 4);  // replaces in place
  inner->end();
  outer->end();

  EXPECT_THAT(rec->start_parents, ElementsAre(std::string(16, '0'), outer->context().spanIDHex()));
  ASSERT_EQ(rec->ended.size(), 2u);
  EXPECT_EQ(rec->ended[0].attributes,
            (Attributes{{"env.KLDR_ENV", "qa"}, {"user", "ann"}, {"count", 4}, {"ratio", 0.5}, {"ok", true}}));
}

TEST_F(ProviderTest, EndTakesEffectOnceAcrossThreads) {
  auto [ctx, span] = startSpan(lib::Context::background(), "s");
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      span->setAttribute("k" + std::to_string(i), i);
      span->end();
      span->setAttribute("late", true);
    });
  threads.clear();
  ASSERT_EQ(rec->ended.size(), 1u);
  EXPECT_TRUE(span->ended());
  EXPECT_EQ(findAttribute(rec->ended[0].attributes, "late"), nullptr);
  EXPECT_EQ(findAttribute(span->data().attributes, "late"), nullptr);
}

TEST_F(ProviderTest, ManySpansFromManyThreads) {
  std::vector<std::jthread> threads;
  auto [root_ctx, root] = startSpan(lib::Context::background(), "root");
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) startSpan(root_ctx, "work").second->end();
    });
  threads.clear();
  root->end();
  ASSERT_EQ(rec->ended.size(), 801u);
  std::set<SpanId> ids;
  for (const auto& d : rec->ended) ids.insert(d.context.span_id);
  EXPECT_EQ(ids.size(), 801u);
}

TEST_F(ProviderTest, StatusRules) {
  struct Case {
    std::vector<std::pair<StatusCode, std::string>> calls;
    StatusCode want;
    std::string want_message;
  };
  const Case cases[] = {
      {{}, StatusCode::Unset, ""},
      {{{StatusCode::Error, "boom"}}, StatusCode::Error, "boom"},
      {{{StatusCode::Ok, "ignored"}}, StatusCode::Ok, ""},
      {{{StatusCode::Ok, ""}, {StatusCode::Error, "late"}}, StatusCode::Ok, ""},  // Ok is final
      {{{StatusCode::Error, "a"}, {StatusCode::Unset, ""}}, StatusCode::Error, "a"},
      {{{StatusCode::Error, "a"}, {StatusCode::Ok, ""}}, StatusCode::Ok, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case #" << (&c - cases));
    auto [ctx, span] = startSpan(lib::Context::background(), "s");
    for (const auto& [code, msg] : c.calls) span->set_status(code, msg);
    span->end();
    EXPECT_EQ(span->data().status, c.want);
    EXPECT_EQ(span->data().statusMessage, c.want_message);
  }
}

TEST(NoProvider, SpansDoNotRecordButHaveValidIds) {
  setGlobalProvider(nullptr);
  auto [ctx1, parent] = startSpan(lib::Context::background(), "a");
  auto [ctx2, child] = startSpan(ctx1, "b");
  EXPECT_FALSE(parent->recording());
  EXPECT_TRUE(parent->context().valid());
  EXPECT_FALSE(parent->context().sampled());
  EXPECT_EQ(traceIDHex(ctx1).size(), 32u);
  EXPECT_EQ(traceIDHex(ctx2), traceIDHex(ctx1));
  EXPECT_NE(child->context().span_id, parent->context().span_id);
  child->setAttribute("x", 1);
  child->end();
  EXPECT_TRUE(child->data().attributes.empty());
}

TEST(NoProvider, RemoteParentKeepsItsTrace) {
  SpanContext remote;
  remote.trace_id = newTraceID();
  remote.span_id = newSpanID();
  remote.flags = kFlagSampled;
  auto ctx = withRemoteSpanContext(lib::Context::background(), remote);
  EXPECT_TRUE(spanContext(ctx).remote);
  auto [child_ctx, child] = startSpan(ctx, "c");
  EXPECT_EQ(child->context().trace_id, remote.trace_id);
  EXPECT_FALSE(child->context().remote);
}

TEST(Samplers, Decisions) {
  SpanContext none;
  SpanContext sampled_parent{newTraceID(), newSpanID(), kFlagSampled, true, ""};
  SpanContext unsampled_parent{newTraceID(), newSpanID(), 0, false, ""};
  TraceId low{}, high{};
  high.fill(0xff);
  low[15] = 1;
  struct Case {
    std::string name, arg;
    const SpanContext& parent;
    const TraceId& trace;
    bool want;
  };
  const Case cases[] = {
      {"always_on", "", unsampled_parent, low, true},
      {"always_off", "", sampled_parent, low, false},
      {"traceidratio", "0.5", none, low, true},
      {"traceidratio", "0.5", none, high, false},
      {"traceidratio", "0", none, low, false},
      {"traceidratio", "1", none, high, true},
      {"traceidratio", "bogus", none, high, true},           // bad ratio: 1.0
      {"traceidratio", "0.5", sampled_parent, high, false},  // ignores parents
      {"parentbased_always_on", "", none, low, true},
      {"parentbased_always_on", "", unsampled_parent, low, false},
      {"parentbased_always_off", "", none, low, false},
      {"parentbased_always_off", "", sampled_parent, low, true},
      {"parentbased_traceidratio", "0.5", none, high, false},
      {"parentbased_traceidratio", "0.5", sampled_parent, high, true},
      {"", "", none, low, true},  // default parentbased_always_on
      {"", "", unsampled_parent, low, false},
      {"no_such_sampler", "", none, low, true},
  };
  for (const auto& c : cases) {
    auto s = samplerFromEnv(c.name, c.arg);
    EXPECT_EQ(s->shouldSample(SamplingParams{c.parent, c.trace, "n", SpanKind::Internal}), c.want)
        << c.name << " " << c.arg << " " << s->description();
  }
}

TEST(Samplers, RatioSamplesAboutThatShare) {
  auto s = traceIDRatio(0.25);
  SpanContext none;
  int n = 0;
  for (int i = 0; i < 4000; ++i) {
    TraceId t = newTraceID();
    n += s->shouldSample(SamplingParams{none, t, "n", SpanKind::Internal});
  }
  EXPECT_GT(n, 700);
  EXPECT_LT(n, 1300);
}

TEST(Samplers, UnsampledSpansDoNotReachProcessors) {
  auto rec = std::make_shared<Recorder>();
  TracerProvider p({rec}, alwaysOff(), Resource{});
  auto [ctx, span] = p.startSpan(lib::Context::background(), "s");
  span->end();
  EXPECT_FALSE(span->recording());
  EXPECT_TRUE(span->context().valid());
  EXPECT_TRUE(rec->started.empty());
  EXPECT_TRUE(rec->ended.empty());
}

TEST(Provider, ShutdownStopsProcessorsOnceAndLaterSpansDoNotRecord) {
  struct Counting : SpanProcessor {
    void onStart(Span&, const lib::Context&) override {}
    void onEnd(const SpanData&) override { ++ends; }
    void shutdown(std::chrono::steady_clock::time_point) override { ++shutdowns; }
    int ends = 0, shutdowns = 0;
  };
  auto c = std::make_shared<Counting>();
  auto p = std::make_shared<TracerProvider>(std::vector<std::shared_ptr<SpanProcessor>>{c}, nullptr, Resource{});
  auto [ctx, open] = p->startSpan(lib::Context::background(), "open");
  p->shutdown(std::chrono::milliseconds(100));
  p->shutdown(std::chrono::milliseconds(100));
  open->end();
  auto [ctx2, late] = p->startSpan(lib::Context::background(), "late");
  EXPECT_EQ(c->shutdowns, 1);
  EXPECT_EQ(c->ends, 0);
  EXPECT_FALSE(late->recording());
}

TEST(Baggage, CarriedByContext) {
  auto root = lib::Context::background();
  EXPECT_TRUE(baggage(root).empty());
  auto ctx = withBaggage(root, {{"a", "1"}, {"b", "2"}});
  auto [child, span] = startSpan(ctx, "s");
  EXPECT_EQ(baggage(child), (Baggage{{"a", "1"}, {"b", "2"}}));
  EXPECT_TRUE(baggage(root).empty());
}

TEST(AttrValue, TextForms) {
  EXPECT_EQ(AttrValue("x").to_string(), "x");
  EXPECT_EQ(AttrValue(std::string("y")).to_string(), "y");
  EXPECT_EQ(AttrValue(true).to_string(), "true");
  EXPECT_EQ(AttrValue(-42).to_string(), "-42");
  EXPECT_EQ(AttrValue(size_t{7}).to_string(), "7");
  EXPECT_EQ(AttrValue(0.1).to_string(), "0.1");
  EXPECT_TRUE(std::holds_alternative<std::string>(AttrValue("lit").get()));
}

}  // namespace
}  // namespace lib::trace
