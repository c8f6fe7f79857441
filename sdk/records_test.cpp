// The hand-over between the transfer task and the caller.
#include "sdk/records.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace keldra::sdk {
namespace {

using namespace std::chrono_literals;
using lib::Context;

std::shared_ptr<const lib::arrow::RecordBatch> batch(int64_t rows) {
  auto b = std::make_shared<lib::arrow::RecordBatch>();
  b->num_rows = rows;
  return b;
}

TEST(RecordQueue, EachSendWaitsForTheReceiver) {
  auto ch = std::make_shared<detail::BatchChannel>();
  RecordQueue q(ch);
  std::atomic<int> sent{0};
  std::thread sender([&] {
    for (int i = 1; i <= 3; ++i) {
      EXPECT_TRUE(ch->send(batch(i), Context::background()));
      // Counted only after send returns, so sent stays 0 until the first next() has emptied the
      // slot.
      ++sent;
    }
    ch->close({});
  });
  // Nothing is buffered: the first send is still waiting.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sent, 0);
  for (int i = 1; i <= 3; ++i) {
    auto b = q.next();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->num_rows, i);
  }
  EXPECT_EQ(q.next(), nullptr);
  // The closed state is lasting: a further next() returns nullptr again instead of blocking.
  EXPECT_EQ(q.next(), nullptr);
  sender.join();
  EXPECT_EQ(q.err().text(), "");
}

TEST(RecordQueue, StoppingReleasesTheSenderAndRunsTheStopAction) {
  auto ch = std::make_shared<detail::BatchChannel>();
  std::atomic<bool> stopped{false};
  ch->onStop([&] { stopped = true; });
  bool delivered = true;
  std::thread sender([&] { delivered = ch->send(batch(1), Context::background()); });
  {
    // The drop may come before or after the sender enters send. Either order gives false: a
    // stopped channel refuses at once, and a waiting send is woken and takes its batch back.
    RecordQueue q(ch);  // dropped without reading
  }
  sender.join();
  // delivered is a plain bool, so it is read only after join.
  EXPECT_FALSE(delivered);
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(ch->send(batch(2), Context::background()));
  // A stop action installed after the stop runs at once.
  std::atomic<bool> late{false};
  ch->onStop([&] { late = true; });
  EXPECT_TRUE(late);
}

TEST(RecordQueue, AnEndedContextReleasesTheSender) {
  auto ch = std::make_shared<detail::BatchChannel>();
  RecordQueue q(ch);
  const Context ctx = Context::background().withCancel();
  bool delivered = true;
  std::thread sender([&] { delivered = ch->send(batch(1), ctx); });
  // Gives the sender time to reach its wait, so that the cancel has to wake it.
  std::this_thread::sleep_for(20ms);
  ctx.cancel();
  sender.join();
  EXPECT_FALSE(delivered);
  // send does not close the channel when the context ends; the sending side has to, and the error
  // given here is what q.err() reports.
  ch->close(ctx.err());
  EXPECT_EQ(q.next(), nullptr);
  EXPECT_TRUE(Context::isCanceled(q.err()));
}

TEST(RecordQueue, OnlyTheFirstCloseCounts) {
  auto ch = std::make_shared<detail::BatchChannel>();
  RecordQueue q(ch);
  ch->close(lib::Error("DoGet: broken"));
  ch->close({});
  EXPECT_EQ(q.next(), nullptr);
  EXPECT_EQ(q.err().text(), "DoGet: broken");
  // A default-built queue has no channel, so next() returns nullptr without blocking.
  RecordQueue empty;
  EXPECT_EQ(empty.next(), nullptr);
}

}  // namespace
}  // namespace keldra::sdk
