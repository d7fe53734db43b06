/*
 * Checks the concurrency helpers: Context cancellation trees with deadlines, the bounded
 * BlockingQueue, one-shot PubSub subscriptions by topic, and the Event latch.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/blocking_queue.h"
#include "core/context.h"
#include "core/event.h"
#include "core/pubsub.h"

namespace {

using namespace std::chrono_literals;

TEST(Context, CancellingAParentEndsItsChildren) {
  auto root = tessaly::Context::background();
  auto child = tessaly::Context::withCancel(root);
  // The grandchild has its own one-hour deadline, yet cancelling the root still reaches it through
  // child.
  auto grandchild = tessaly::Context::withTimeout(child, 1h);
  bool called = false;
  grandchild->onCancel([&] { called = true; });
  EXPECT_FALSE(grandchild->done());
  // The callback has already run when cancel returns, since called is checked with no wait.
  root->cancel();
  EXPECT_TRUE(grandchild->done());
  EXPECT_TRUE(called);
  EXPECT_EQ(grandchild->err().text(), "context canceled");
}

TEST(Context, DeadlineEndsTheWait) {
  auto ctx = tessaly::Context::withTimeout(tessaly::Context::background(), 30ms);
  // The 30 ms deadline ends the context well within the 5 s limit, so waitFor returns true.
  EXPECT_TRUE(ctx->waitFor(5s));
  EXPECT_EQ(ctx->err().text(), "context deadline exceeded");
  EXPECT_TRUE(ctx->err().is(tessaly::ErrorKind::Timeout));
}

TEST(BlockingQueue, CloseWakesWaitersAndKeepsQueuedItems) {
  tessaly::BlockingQueue<int> q(2);
  EXPECT_TRUE(q.tryPush(1));
  EXPECT_TRUE(q.tryPush(2));
  EXPECT_FALSE(q.tryPush(3)) << "bounded";
  // With the queue full, push blocks until the pop below frees a slot.
  std::thread t([&] { EXPECT_TRUE(q.push(3)); });  // waits for room
  EXPECT_EQ(q.pop(), 1);
  t.join();
  // After close, the items already queued still pop in order, then pop returns nullopt and push is
  // refused.
  q.close();
  EXPECT_EQ(q.pop(), 2);
  EXPECT_EQ(q.pop(), 3);
  EXPECT_EQ(q.pop(), std::nullopt);
  EXPECT_FALSE(q.push(4));
}

TEST(PubSub, DeliversOnceToSubscribersOfTheTopic) {
  tessaly::PubSub<int> bus;
  auto a = bus.subscribeOnce("PID_1");
  auto b = bus.subscribeOnce("PID_2");
  // publish returns how many subscribers got the value. A one-shot subscription is gone after its
  // first delivery, so the second publish reaches none.
  EXPECT_EQ(bus.publish("PID_1", 7), 1u);
  EXPECT_EQ(bus.publish("PID_1", 8), 0u) << "one-shot";
  EXPECT_EQ(a->waitFor(1s), 7);
  EXPECT_EQ(b->waitFor(10ms), std::nullopt);
  // Unsubscribing one that never fired removes it from the topic's count.
  bus.unsubscribe(b);
  EXPECT_EQ(bus.subscriberCount("PID_2"), 0u);
}

TEST(Event, SetReleasesEveryWaiter) {
  tessaly::Event e;
  std::thread t([&] { e.wait(); });
  EXPECT_FALSE(e.waitFor(5ms));
  e.set();
  t.join();
  // The event stays set, so even a zero-length wait returns true.
  EXPECT_TRUE(e.waitFor(0ms));
}

}  // namespace
