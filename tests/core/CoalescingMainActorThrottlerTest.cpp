// The throttler in virtual time on a main queue over a manual executor: when values are delivered,
// which ones, and when the timer stops.
#include "core/time/CoalescingMainActorThrottler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/MainQueueTestSupport.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing_support::ManualMainQueueWorld;

class CoalescingMainActorThrottlerTest : public testing::Test, public ManualMainQueueWorld {
 protected:
  // Keeps the submitted value, the virtual time of its arrival and the label of the callback that
  // received it, so a test can tell whose flush was used.
  struct Delivery {
    std::string value;
    std::chrono::milliseconds at;
    std::string by;
    bool operator==(const Delivery&) const = default;
  };

  // The callback captures the fixture and appends to its list, so it must not run after the
  // fixture is gone. It also checks that it was called on the main queue.
  CoalescingMainActorThrottler<std::string>::Flush recorder(std::string by) {
    return [this, by = std::move(by)](std::string value) {
      EXPECT_TRUE(main.isCurrent());
      deliveries.push_back({std::move(value), elapsed(), by});
    };
  }
  void submit(std::string value, std::string by = "first") {
    // The block refers to this function's parameters, so it has to finish before submit returns.
    onMain([&] { throttler.submit(std::move(value), recorder(std::move(by))); });
  }

  // The interval is in nanoseconds: 250'000'000 is the 250 ms the tests step through.
  CoalescingMainActorThrottler<std::string> throttler{250'000'000, {&main, &clock}};
  std::vector<Delivery> deliveries;
};

TEST_F(CoalescingMainActorThrottlerTest, OneValueIsDeliveredOnceAndTheNextEmptyTickStopsTheTimer) {
  submit("a");
  clock.advance(249ms);
  EXPECT_TRUE(deliveries.empty());
  clock.advance(1ms);
  EXPECT_EQ(deliveries, (std::vector<Delivery>{{"a", 250ms, "first"}}));
  EXPECT_TRUE(throttler.isRunning());
  // The tick at 500 ms finds no value waiting, and that is what stops the timer.
  clock.advance(250ms);
  EXPECT_FALSE(throttler.isRunning());
  EXPECT_EQ(clock.pendingTimers(), 0u);
  clock.advance(1s);
  EXPECT_EQ(deliveries.size(), 1u);
}

TEST_F(CoalescingMainActorThrottlerTest, OnlyTheNewestValueOfAnIntervalArrivesThroughTheFirstFlush) {
  // Later submits replace the value but neither the callback nor the running timer: "c" arrives at
  // 250 ms through "first", not 250 ms after its own submit.
  submit("a", "first");
  clock.advance(100ms);
  submit("b", "second");
  submit("c", "third");
  clock.advance(150ms);
  EXPECT_EQ(deliveries, (std::vector<Delivery>{{"c", 250ms, "first"}}));
  // A burst that keeps going: one delivery per interval, each the newest at its tick.
  submit("d", "fourth");
  clock.advance(100ms);
  submit("e", "fifth");
  clock.advance(150ms);
  EXPECT_EQ(deliveries.back(), (Delivery{"e", 500ms, "first"}));
}

TEST_F(CoalescingMainActorThrottlerTest, CancelDropsThePendingValueAndTheNextSubmitWaitsAFullInterval) {
  submit("a");
  onMain([&] { throttler.cancel(); });
  clock.advance(1s);
  EXPECT_TRUE(deliveries.empty());
  EXPECT_FALSE(throttler.isRunning());
  EXPECT_EQ(clock.pendingTimers(), 0u);

  // The cancelled callback is forgotten too, so "later" receives the value, at 1000 + 250 = 1250
  // ms.
  submit("b", "later");
  clock.advance(249ms);
  EXPECT_TRUE(deliveries.empty());
  clock.advance(1ms);
  EXPECT_EQ(deliveries, (std::vector<Delivery>{{"b", 1250ms, "later"}}));
}

TEST_F(CoalescingMainActorThrottlerTest, SubmitsFromOtherThreadsAreDeliveredOnTheMainQueue) {
  // Joining each thread before starting the next fixes the order: x first, y newest.
  std::thread([&] { throttler.submit("x", recorder("thread")); }).join();
  std::thread([&] { throttler.submit("y", recorder("other")); }).join();
  // Work the threads posted to the main queue must run before time moves, or the interval would
  // not start at zero.
  manual.runUntilIdle();
  clock.advance(250ms);
  EXPECT_EQ(deliveries, (std::vector<Delivery>{{"y", 250ms, "thread"}}));
}

TEST_F(CoalescingMainActorThrottlerTest, DestroyingARunningThrottlerStopsItsTimer) {
  {
    CoalescingMainActorThrottler<int> local{33'000'000, {&main, &clock}};
    int delivered = 0;
    onMain([&] { local.submit(1, [&delivered](int) { ++delivered; }); });
  }
  // Lets anything queued by the destruction run first. The second that follows spans about thirty
  // 33 ms intervals.
  manual.runUntilIdle();
  clock.advance(1s);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

}  // namespace
}  // namespace quorvel
