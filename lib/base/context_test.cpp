/*
 * Tests contexts through their public interface: how an end travels down the tree, how it wakes
 * blocked threads, what children inherit, and how callbacks can be unregistered around the end.
 * The timing tests use real threads and clocks, with short delays set against much longer limits.
 */
#include "lib/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using lib::Context;
using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  auto parent = Context::background().withCancel();
  auto child = parent.withCancel();
  // A value context is a node of the tree too, so the cancel has to pass through to it.
  auto grandchild = child.withValue("k", std::make_shared<int>(3));
  EXPECT_FALSE(grandchild.done());
  child.cancel();
  EXPECT_TRUE(grandchild.done());
  EXPECT_EQ(grandchild.err().text(), "context canceled");
  EXPECT_FALSE(parent.done());
  EXPECT_TRUE(parent.err().ok());
  // A child of an ended context starts ended.
  EXPECT_TRUE(child.withCancel().done());
}

TEST(Context, DeadlineEndsContextAndWakesSleepers) {
  auto ctx = Context::background().withTimeout(50ms);
  std::atomic<bool> called{false};
  // The registration must be kept in a variable; dropping it would unregister the callback at
  // once.
  auto reg = ctx.onDone([&] { called = true; });
  auto start = Context::Clock::now();
  // A sleep that ran its full ten seconds would return false, so true and the short elapsed time
  // both show that the deadline woke it.
  EXPECT_TRUE(ctx.sleep_for(10s));
  EXPECT_LT(Context::Clock::now() - start, 5s);
  EXPECT_TRUE(Context::isDeadlineExceeded(ctx.err()));
  EXPECT_EQ(ctx.err().text(), "context deadline exceeded");
  // Callbacks run on the timer thread right after waiters are woken.
  for (int i = 0; i < 500 && !called; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(called);
}

TEST(Context, ExpiredDeadlineAndEarlierParentDeadline) {
  // A negative timeout puts the deadline in the past, so the context is already ended when it is
  // returned.
  auto expired = Context::background().withTimeout(-1s);
  EXPECT_TRUE(expired.done());
  auto parent = Context::background().withTimeout(1h);
  auto child = parent.withTimeout(2h);
  EXPECT_EQ(child.deadline(), parent.deadline());
}

TEST(Context, CancelFromAnotherThreadWakesWaiter) {
  auto ctx = Context::background().withCancel();
  // The delay lets the main thread reach wait() first, but either order passes, as wait() returns
  // at once on an ended context.
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  ctx.wait();
  t.join();
  EXPECT_TRUE(Context::isCanceled(ctx.err()));
}

TEST(Context, ValuesAndMetadataAreInherited) {
  auto ctx = Context::background().withValue("a", std::make_shared<std::string>("x"));
  auto md = ctx.withMetadata({{"k", "v"}});
  auto child = md.withCancel();
  ASSERT_TRUE(child.value<std::string>("a"));
  EXPECT_EQ(*child.value<std::string>("a"), "x");
  EXPECT_EQ(child.value<std::string>("missing"), nullptr);
  ASSERT_EQ(child.metadata().size(), 1u);
  EXPECT_EQ(child.metadata()[0].second, "v");
  EXPECT_TRUE(ctx.metadata().empty());
}

TEST(Context, WithoutCancelKeepsValuesAndMetadataOnly) {
  auto parent = Context::background()
                    .withValue("a", std::make_shared<std::string>("x"))
                    .withMetadata({{"k", "v"}})
                    .withTimeout(std::chrono::hours(1));
  auto detached = parent.withoutCancel();
  parent.cancel();
  EXPECT_FALSE(detached.done());
  EXPECT_FALSE(detached.deadline().has_value());
  ASSERT_TRUE(detached.value<std::string>("a"));
  EXPECT_EQ(*detached.value<std::string>("a"), "x");
  ASSERT_EQ(detached.metadata().size(), 1u);
  // It can be limited and cancelled on its own.
  auto limited = detached.withTimeout(std::chrono::milliseconds(1));
  limited.wait();
  EXPECT_TRUE(Context::isDeadlineExceeded(limited.err()));
  // Still possible because the end of the limited child did not travel up to its parent.
  detached.cancel();
  EXPECT_TRUE(Context::isCanceled(detached.err()));
}

TEST(Context, RegistrationResetPreventsCallback) {
  auto ctx = Context::background().withCancel();
  // A plain bool is enough here, since cancel() runs callbacks on the calling thread.
  bool called = false;
  {
    auto reg = ctx.onDone([&] { called = true; });
  }
  ctx.cancel();
  EXPECT_FALSE(called);
}

TEST(Context, UnregisteringWaitsForARunningCallback) {
  auto ctx = Context::background().withCancel();
  std::atomic<bool> started{false}, finished{false};
  auto reg = ctx.onDone([&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  std::thread t([&] { ctx.cancel(); });
  while (!started) std::this_thread::sleep_for(1ms);
  // The callback has started, so it can no longer be removed; finished is true here only if
  // reset() waited for it.
  reg.reset();
  EXPECT_TRUE(finished);
  t.join();
}

TEST(Context, CallbackMayUnregisterItself) {
  auto ctx = Context::background().withCancel();
  Context::Registration reg;
  // Runs inside cancel() on this same thread, so a reset() that waited would hang the test instead
  // of failing it.
  reg = ctx.onDone([&] { reg.reset(); });
  ctx.cancel();
  SUCCEED();
}
