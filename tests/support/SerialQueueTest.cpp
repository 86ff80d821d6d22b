/*
 * Checks SerialQueue from the outside: posting order, waiting with sync, the assertions against
 * deadlocks and wrong-queue calls, and delayed or repeating timers. Each test makes its own queues
 * and shares nothing with the others. Where possible a sync serves as the barrier before results
 * are read; sleeps remain where a test must show that something does not happen. The death tests
 * need assertions and are skipped when NDEBUG is defined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/support/SerialQueue.h"

namespace vantorel {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueueTest, RunsItemsOneAtATimeInPostingOrder) {
  SerialQueue queue("com.kelvaro.vantorel.test");
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  for (int i = 0; i < 200; ++i) {
    queue.async([&, i] {
      // A nonzero earlier count means another item was inside its body at that moment.
      if (running.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);
      running.fetch_sub(1);
    });
  }
  // An empty item posted last returns only after the 200 before it, so `order` is complete and can
  // be read here without a lock.
  queue.sync([] {});
  // Stops the test on a short vector, since the loop below indexes all 200 entries.
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  EXPECT_FALSE(overlapped);
}

TEST(SerialQueueTest, SyncWaitsForTheWorkAndKnowsItsQueue) {
  SerialQueue queue("com.kelvaro.vantorel.test");
  bool ran = false;
  bool onQueue = false;
  queue.sync([&] {
    // Gives a sync that returned too early time to be caught: `ran` would still be false at the
    // check.
    std::this_thread::sleep_for(20ms);
    ran = true;
    onQueue = queue.isCurrent();
  });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(onQueue);
  EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueueTest, SyncFromAnotherQueueWorks) {
  SerialQueue first("com.kelvaro.vantorel.first");
  SerialQueue second("com.kelvaro.vantorel.second");
  int value = 0;
  // The test thread waits for `first`, whose item waits for `second`. The queues differ, so no
  // wait closes a circle.
  first.sync([&] { second.sync([&] { value = 7; }); });
  EXPECT_EQ(value, 7);
}

TEST(SerialQueueDeathTest, SyncFromItsOwnQueueAsserts) {
#ifdef NDEBUG
  GTEST_SKIP() << "assertions are compiled out in this build";
#else
  // This style runs the test binary afresh in a child process for the dying statement instead of
  // only forking, which matters in a program that has other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The inner sync would wait for an item that cannot start until the outer one ends. The test
  // expects an assertion message in place of that hang.
  EXPECT_DEATH(
      {
        SerialQueue queue("com.kelvaro.vantorel.test");
        queue.sync([&] { queue.sync([] {}); });
      },
      "own queue");
#endif
}

// The upload chain's shape: a sink's item hands the next step off to the server queue. Had that
// item then waited for the server queue, the two would wait for each other.
TEST(SerialQueueDeathTest, SyncWithAQueueTheItemHandedOffToAsserts) {
#ifdef NDEBUG
  GTEST_SKIP() << "assertions are compiled out in this build";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SerialQueue sink("com.kelvaro.vantorel.sink");
        SerialQueue server("com.kelvaro.vantorel.server");
        sink.sync([&] {
          // An empty hand-off is enough, because the assertion concerns the two calls made within
          // one item and not the work handed over.
          server.handOff([] {});
          server.sync([] {});
        });
      },
      "sync on com.kelvaro.vantorel.server from an item that handed work off to it");
#endif
}

// The assertion message begins with the name of the function holding the macro, so the tests below
// need one with a known name. With NDEBUG its callers are compiled out, and the attribute prevents
// an unused-function warning.
[[maybe_unused]] void onlyOnItsQueue(const SerialQueue& queue) { VANTOREL_ASSERT_ON(queue); }

TEST(SerialQueueDeathTest, AssertOnNamesTheFunctionAndTheQueueCalledFromElsewhere) {
#ifdef NDEBUG
  GTEST_SKIP() << "assertions are compiled out in this build";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SerialQueue server("com.kelvaro.vantorel.server");
  // The call on the right queue has to pass silently before the failing ones mean anything.
  server.sync([&] { onlyOnItsQueue(server); });
  EXPECT_DEATH(onlyOnItsQueue(server),
               "onlyOnItsQueue called off its queue: it must run on com.kelvaro.vantorel.server");
  SerialQueue other("com.kelvaro.vantorel.other");
  // Being on some queue is not enough: an item of `other` must fail just as the test thread does.
  EXPECT_DEATH(other.sync([&] { onlyOnItsQueue(server); }), "onlyOnItsQueue called off its queue");
#endif
}

TEST(SerialQueueTest, AHandOffBindsOnlyTheItemThatMadeIt) {
  SerialQueue sink("com.kelvaro.vantorel.sink");
  SerialQueue server("com.kelvaro.vantorel.server");
  std::atomic<bool> handedOffRan{false};
  sink.sync([&] { server.handOff([&] { handedOffRan = true; }); });
  // The next item may wait for the server queue: the hand-off is no longer held back.
  sink.sync([&] { server.sync([] {}); });
  // The second item's sync on `server` was posted after the hand-off, so posting order guarantees
  // that the flag is set without a sleep.
  EXPECT_TRUE(handedOffRan);
}

TEST(SerialQueueTest, AfterRunsOnTheQueueOnceTheDelayHasPassed) {
  SerialQueue queue("com.kelvaro.vantorel.test");
  std::promise<std::pair<double, bool>> done;
  // Taken before the timer is made, so the measured time can only come out longer than the real
  // delay and the lower bound of 0.05 holds.
  const auto start = std::chrono::steady_clock::now();
  queue.after(0.05, [&] {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    done.set_value({elapsed.count(), queue.isCurrent()});
  });
  auto future = done.get_future();
  // The bounded wait turns a timer that never fires into a failure; get() alone would block
  // forever.
  ASSERT_EQ(future.wait_for(2s), std::future_status::ready);
  const auto [elapsed, onQueue] = future.get();
  EXPECT_GE(elapsed, 0.05);
  EXPECT_TRUE(onQueue);
}

TEST(SerialQueueTest, CancelledTimerNeverRuns) {
  SerialQueue queue("com.kelvaro.vantorel.test");
  std::atomic<bool> ran{false};
  auto handle = queue.after(0.05, [&] { ran = true; });
  handle.cancel();
  handle.cancel();  // idempotent
  EXPECT_TRUE(handle.isCancelled());
  // Three times the delay, so a timer that survived the cancel would have fired by now.
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(ran);
}

TEST(SerialQueueTest, CancelOnTheQueueStopsAPendingRunEvenWhenDue) {
  SerialQueue queue("com.kelvaro.vantorel.test");
  std::atomic<bool> ran{false};
  TaskHandle handle;
  // The item keeps the queue busy, so the due timer cannot run before cancel is called in the same
  // item.
  queue.sync([&] {
    handle = queue.after(0, [&] { ran = true; });
    std::this_thread::sleep_for(20ms);  // the timer is due while this item still runs
    handle.cancel();
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ran);
}

TEST(SerialQueueTest, RepeatingTimerRunsUntilCancelled) {
  SerialQueue queue("com.kelvaro.vantorel.test");
  std::atomic<int> runs{0};
  TaskHandle handle = queue.repeating(0.01, 0.01, [&] { runs++; });
  // Five runs need about 50 ms; the 2 s limit only keeps a broken timer from looping forever.
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (runs < 5 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_GE(runs.load(), 5);
  // Cancelling in an item of the queue means no run is in progress at that moment, so the count
  // read next is final.
  queue.sync([&] { handle.cancel(); });
  const int afterCancel = runs;
  // Six periods long, enough for a timer still alive to raise the count.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(runs.load(), afterCancel);
}

TEST(SerialQueueTest, RepeatingTaskCanCancelItselfFromInside) {
  SerialQueue queue("com.kelvaro.vantorel.test");
  std::atomic<int> runs{0};
  // The task must reach its own handle, so both share ownership of it. That makes a cycle of
  // handle, task and captured handle, which the last line of the test breaks.
  auto handle = std::make_shared<TaskHandle>();
  // Stored on the queue, so the first run cannot read the handle before it is assigned.
  queue.sync([&] {
    *handle = queue.repeating(0, 0.005, [&runs, handle] {
      if (++runs == 3) handle->cancel();
    });
  });
  // At one run every 5 ms about 20 would fit in here, so a count of exactly 3 shows that the
  // cancel took effect.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(runs.load(), 3);
  queue.sync([&] { *handle = TaskHandle(); });  // break the cycle
}

}  // namespace
}  // namespace vantorel
