#include "lib/base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

namespace lib {
namespace {

using namespace std::chrono_literals;

// A task that blocks until the group's context ends, as a request would.
Result<int> blockUntilEnd(const Context& ctx) {
  ctx.wait();
  return fail(ctx.err());
}

TEST(TaskGroup, FirstResultWinsAndTheRestIsCancelled) {
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  {
    TaskGroup<int> g(Context::background());
    // Ends when the test releases it, or with the group should the test fail early.
    const Context release = g.ctx().withCancel();
    ASSERT_EQ(g.spawn([stopped](const Context& ctx) {
      ctx.wait();
      *stopped = true;
      return Result<int>(fail(ctx.err()));
    }),
              0u);
    // Finishes only after the waiter took the other task's result, so the
    // order of results is the order of finishing, not of spawning.
    ASSERT_EQ(g.spawn([release](const Context&) -> Result<int> {
      release.wait();
      return 20;
    }),
              1u);
    ASSERT_EQ(g.spawn([](const Context&) -> Result<int> { return 10; }), 2u);

    auto first = g.next();
    ASSERT_TRUE(first.has_value()) << first.error().text();
    EXPECT_EQ(first->task, 2u);
    EXPECT_EQ(first->value, 10);
    release.cancel();
    auto second = g.next();
    ASSERT_TRUE(second.has_value()) << second.error().text();
    EXPECT_EQ(second->task, 1u);
    EXPECT_EQ(second->value, 20);
    EXPECT_FALSE(g.ctx().done());
    EXPECT_FALSE(*stopped);
  }
  // The group went away: the blocked task saw the cancellation and was joined.
  EXPECT_TRUE(*stopped);
}

TEST(TaskGroup, AFailingTaskCancelsTheOthers) {
  std::promise<std::string> other_saw;
  TaskGroup<int> g(Context::background());
  ASSERT_TRUE(g.spawn([&other_saw](const Context& ctx) -> Result<int> {
    ctx.wait();
    other_saw.set_value(ctx.err().text());
    // Failing as a consequence of the end does not replace the cause.
    return fail(Error("stopped"));
  }));
  ASSERT_TRUE(g.spawn([](const Context&) -> Result<int> { return fail(Error("boom")); }));

  auto r = g.next();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "boom");
  EXPECT_EQ(other_saw.get_future().get(), "context canceled");
  EXPECT_TRUE(g.ctx().done());
  // Once ended, the group keeps answering with the cause.
  EXPECT_EQ(g.next().error().text(), "boom");
}

TEST(TaskGroup, TheContextsEndWakesTheWaiter) {
  struct Case {
    std::string name;
    // Makes the group's parent; `end` ends it from within a task.
    std::function<Context()> parent;
    std::function<void(const Context& parent, TaskGroup<int>& g)> end;
    std::string want;
  };
  const Case cases[] = {
      {"parent cancelled", [] { return Context::background().withCancel(); },
       [](const Context& parent, TaskGroup<int>&) { parent.cancel(); }, "context canceled"},
      {"group cancelled", [] { return Context::background(); }, [](const Context&, TaskGroup<int>& g) { g.cancel(); },
       "context canceled"},
      {"parent's deadline", [] { return Context::background().withTimeout(5ms); },
       [](const Context&, TaskGroup<int>&) {}, "context deadline exceeded"},
      {"parent ended before the group began",
       [] {
         Context c = Context::background().withCancel();
         c.cancel();
         return c;
       },
       [](const Context&, TaskGroup<int>&) {}, "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Context parent = c.parent();
    TaskGroup<int> g(parent);
    ASSERT_TRUE(g.spawn([&](const Context& ctx) {
      c.end(parent, g);
      return blockUntilEnd(ctx);
    }));
    auto r = g.next();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_TRUE(g.ctx().done());
  }
}

TEST(TaskGroup, GoingAwayCancelsAndJoinsBlockedTasks) {
  struct Case {
    std::string name;
    std::function<void(const Context&)> block;
  };
  const Case cases[] = {
      {"waiting", [](const Context& ctx) { ctx.wait(); }},
      {"sleeping", [](const Context& ctx) { ctx.sleep_for(24h); }},
      {"on a callback",
       [](const Context& ctx) {
         std::promise<void> woken;
         auto reg = ctx.onDone([&woken] { woken.set_value(); });
         woken.get_future().wait();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> finished = 0;
    {
      TaskGroup<int> g(Context::background());
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(g.spawn([&](const Context& ctx) -> Result<int> {
          c.block(ctx);
          ++finished;
          return 0;
        }));
      }
      // Nobody waits for the results: the tasks are abandoned.
    }
    EXPECT_EQ(finished, 3);
  }
}

}  // namespace
}  // namespace lib
