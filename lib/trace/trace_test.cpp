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
  void on_start(Span& span, const lib::Context& parent) override {
    std::lock_guard lock(mu);
    started.push_back(span.context().span_id_hex());
    start_parents.push_back(span_context(parent).span_id_hex());
  }
  void on_end(const SpanData& span) override {
    std::lock_guard lock(mu);
    ended.push_back(span);
  }
  std::mutex mu;
  std::vector<std::string> started;
  std::vector<std::string> start_parents;
  std::vector<SpanData> ended;
};

bool is_lower_hex(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST(Ids, HexFormAndUniqueness) {
  std::set<std::string> traces, spans;
  for (int i = 0; i < 1000; ++i) {
    std::string t = to_hex(new_trace_id()), s = to_hex(new_span_id());
    ASSERT_EQ(t.size(), 32u);
    ASSERT_EQ(s.size(), 16u);
    ASSERT_TRUE(is_lower_hex(t) && is_lower_hex(s)) << t << " " << s;
    ASSERT_NE(t, std::string(32, '0'));
    traces.insert(t);
    spans.insert(s);
  }
  EXPECT_EQ(traces.size(), 1000u);
  EXPECT_EQ(spans.size(), 1000u);
  EXPECT_EQ(to_hex(TraceId{0x00, 0x01, 0xab, 0xff}), "0001abff" + std::string(24, '0'));
}

TEST(Ids, BytesSpreadAcrossAllValues) {
  // A generator stuck on a few values (or only filling some bytes) shows here.
  std::array<std::set<uint8_t>, 16> seen;
  for (int i = 0; i < 2000; ++i) {
    auto id = new_trace_id();
    for (size_t b = 0; b < id.size(); ++b) seen[b].insert(id[b]);
  }
  for (size_t b = 0; b < seen.size(); ++b) EXPECT_GT(seen[b].size(), 200u) << "byte " << b;
}

class ProviderTest : public ::testing::Test {
 protected:
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<TracerProvider> provider = std::make_shared<TracerProvider>(
      std::vector<std::shared_ptr<SpanProcessor>>{rec}, always_on(), Resource{{{"service.name", "svc"}}});
  void SetUp() override { set_global_provider(provider); }
  void TearDown() override { set_global_provider(nullptr); }
};

TEST_F(ProviderTest, ChildrenLinkToTheSpanInTheirContext) {
  auto root_ctx = lib::Context::background();
  auto [ctx1, parent] = start_span(root_ctx, "parent", SpanKind::Server);
  auto [ctx2, child] = start_span(ctx1, "child", SpanKind::Client);
  auto [ctx3, sibling] = start_span(ctx1, "sibling");
  child->end();
  sibling->end();
  parent->end();

  EXPECT_EQ(span_from(ctx2), child);
  EXPECT_EQ(trace_id_hex(ctx2), parent->context().trace_id_hex());
  EXPECT_EQ(trace_id_hex(root_ctx), "");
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
  EXPECT_TRUE(is_zero(p.parent_span_id));
  EXPECT_EQ(p.kind, SpanKind::Server);
  EXPECT_LE(p.start_ns, c.start_ns);
  EXPECT_LE(c.end_ns, p.end_ns);
  ASSERT_TRUE(p.resource);
  EXPECT_EQ(p.resource->attributes, (Attributes{{"service.name", "svc"}}));
  // A new root from the same background context starts a new trace.
  auto [ctx4, other] = start_span(root_ctx, "other");
  EXPECT_NE(other->context().trace_id, parent->context().trace_id);
}

TEST_F(ProviderTest, ProcessorsSeeStartWithParentAndAddAttributes) {
  auto env = on_start_processor([](Span& s, const lib::Context& parent) {
    s.set_attribute("env.KLDR_ENV", "qa");
    for (const auto& [k, v] : baggage(parent)) s.set_attribute(k, v);
  });
  auto p =
      std::make_shared<TracerProvider>(std::vector<std::shared_ptr<SpanProcessor>>{env, rec}, always_on(), Resource{});
  auto parent_ctx = with_baggage(lib::Context::background(), {{"user", "ann"}});
  auto [ctx1, outer] = p->start_span(parent_ctx, "outer");
  auto [ctx2, inner] = p->start_span(ctx1, "inner");
  inner->set_attribute("count", 3);
  inner->set_attribute("ratio", 0.5);
  inner->set_attribute("ok", true);
  inner->set_attribute("count", 4);  // replaces in place
  inner->end();
  outer->end();

  EXPECT_THAT(rec->start_parents, ElementsAre(std::string(16, '0'), outer->context().span_id_hex()));
  ASSERT_EQ(rec->ended.size(), 2u);
  EXPECT_EQ(rec->ended[0].attributes,
            (Attributes{{"env.KLDR_ENV", "qa"}, {"user", "ann"}, {"count", 4}, {"ratio", 0.5}, {"ok", true}}));
}

TEST_F(ProviderTest, EndTakesEffectOnceAcrossThreads) {
  auto [ctx, span] = start_span(lib::Context::background(), "s");
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      span->set_attribute("k" + std::to_string(i), i);
      span->end();
      span->set_attribute("late", true);
    });
  threads.clear();
  ASSERT_EQ(rec->ended.size(), 1u);
  EXPECT_TRUE(span->ended());
  EXPECT_EQ(find_attribute(rec->ended[0].attributes, "late"), nullptr);
  EXPECT_EQ(find_attribute(span->data().attributes, "late"), nullptr);
}

TEST_F(ProviderTest, ManySpansFromManyThreads) {
  std::vector<std::jthread> threads;
  auto [root_ctx, root] = start_span(lib::Context::background(), "root");
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) start_span(root_ctx, "work").second->end();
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
    auto [ctx, span] = start_span(lib::Context::background(), "s");
    for (const auto& [code, msg] : c.calls) span->set_status(code, msg);
    span->end();
    EXPECT_EQ(span->data().status, c.want);
    EXPECT_EQ(span->data().status_message, c.want_message);
  }
}

TEST(NoProvider, SpansDoNotRecordButHaveValidIds) {
  set_global_provider(nullptr);
  auto [ctx1, parent] = start_span(lib::Context::background(), "a");
  auto [ctx2, child] = start_span(ctx1, "b");
  EXPECT_FALSE(parent->recording());
  EXPECT_TRUE(parent->context().valid());
  EXPECT_FALSE(parent->context().sampled());
  EXPECT_EQ(trace_id_hex(ctx1).size(), 32u);
  EXPECT_EQ(trace_id_hex(ctx2), trace_id_hex(ctx1));
  EXPECT_NE(child->context().span_id, parent->context().span_id);
  child->set_attribute("x", 1);
  child->end();
  EXPECT_TRUE(child->data().attributes.empty());
}

TEST(NoProvider, RemoteParentKeepsItsTrace) {
  SpanContext remote;
  remote.trace_id = new_trace_id();
  remote.span_id = new_span_id();
  remote.flags = kFlagSampled;
  auto ctx = with_remote_span_context(lib::Context::background(), remote);
  EXPECT_TRUE(span_context(ctx).remote);
  auto [child_ctx, child] = start_span(ctx, "c");
  EXPECT_EQ(child->context().trace_id, remote.trace_id);
  EXPECT_FALSE(child->context().remote);
}

TEST(Samplers, Decisions) {
  SpanContext none;
  SpanContext sampled_parent{new_trace_id(), new_span_id(), kFlagSampled, true, ""};
  SpanContext unsampled_parent{new_trace_id(), new_span_id(), 0, false, ""};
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
    auto s = sampler_from_env(c.name, c.arg);
    EXPECT_EQ(s->should_sample(SamplingParams{c.parent, c.trace, "n", SpanKind::Internal}), c.want)
        << c.name << " " << c.arg << " " << s->description();
  }
}

TEST(Samplers, RatioSamplesAboutThatShare) {
  auto s = trace_id_ratio(0.25);
  SpanContext none;
  int n = 0;
  for (int i = 0; i < 4000; ++i) {
    TraceId t = new_trace_id();
    n += s->should_sample(SamplingParams{none, t, "n", SpanKind::Internal});
  }
  EXPECT_GT(n, 700);
  EXPECT_LT(n, 1300);
}

TEST(Samplers, UnsampledSpansDoNotReachProcessors) {
  auto rec = std::make_shared<Recorder>();
  TracerProvider p({rec}, always_off(), Resource{});
  auto [ctx, span] = p.start_span(lib::Context::background(), "s");
  span->end();
  EXPECT_FALSE(span->recording());
  EXPECT_TRUE(span->context().valid());
  EXPECT_TRUE(rec->started.empty());
  EXPECT_TRUE(rec->ended.empty());
}

TEST(Provider, ShutdownStopsProcessorsOnceAndLaterSpansDoNotRecord) {
  struct Counting : SpanProcessor {
    void on_start(Span&, const lib::Context&) override {}
    void on_end(const SpanData&) override { ++ends; }
    void shutdown(std::chrono::steady_clock::time_point) override { ++shutdowns; }
    int ends = 0, shutdowns = 0;
  };
  auto c = std::make_shared<Counting>();
  auto p = std::make_shared<TracerProvider>(std::vector<std::shared_ptr<SpanProcessor>>{c}, nullptr, Resource{});
  auto [ctx, open] = p->start_span(lib::Context::background(), "open");
  p->shutdown(std::chrono::milliseconds(100));
  p->shutdown(std::chrono::milliseconds(100));
  open->end();
  auto [ctx2, late] = p->start_span(lib::Context::background(), "late");
  EXPECT_EQ(c->shutdowns, 1);
  EXPECT_EQ(c->ends, 0);
  EXPECT_FALSE(late->recording());
}

TEST(Baggage, CarriedByContext) {
  auto root = lib::Context::background();
  EXPECT_TRUE(baggage(root).empty());
  auto ctx = with_baggage(root, {{"a", "1"}, {"b", "2"}});
  auto [child, span] = start_span(ctx, "s");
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
