/*
 * Checks that a stall monitor stays idle: configuring and starting it, even twice, sets no timer
 * on its clock, leaves its last tick at creation time and never calls the context provider it
 * holds.
 */
#include "core/diagnostics/MainThreadStallMonitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/Clock.h"
#include "platform/ManualExecutor.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;

TEST(MainThreadStallMonitor, KeepsTheLatestContextProviderAndNeverAsksIt) {
  platform::ManualExecutor executor;
  platform::ManualClock clock(executor);
  MainThreadStallMonitor monitor(clock);
  const auto created = clock.steadyNow();
  int calls = 0;
  auto firstCapture = std::make_shared<int>(1);
  std::weak_ptr<int> firstAlive = firstCapture;
  monitor.configure([&calls, firstCapture] {
    ++calls;
    return std::string("first");
  });
  // Leaves the provider's captured copy as the only owner, so firstAlive expires exactly when the
  // monitor lets that provider go.
  firstCapture.reset();
  EXPECT_FALSE(firstAlive.expired());
  monitor.startIfNeeded();
  monitor.configure([&calls] {
    ++calls;
    return std::string("second");
  });
  // The previous provider is released when replaced.
  EXPECT_TRUE(firstAlive.expired());
  monitor.startIfNeeded();
  // Manual time moves only here, giving any timer set by either start a full minute to show
  // itself.
  clock.advance(60s);

  EXPECT_TRUE(monitor.hasContextProvider());
  EXPECT_FALSE(monitor.isWatching());
  EXPECT_EQ(monitor.lastTickUptime(), created);
  EXPECT_EQ(clock.pendingTimers(), 0u);
  EXPECT_EQ(calls, 0);
}

TEST(MainThreadStallMonitor, SharedInstanceDoesNothingWhenStarted) {
  // The lambda captures nothing, so the shared instance can hold it after this test ends.
  MainThreadStallMonitor::shared().configure([] { return std::string("chat: idle"); });
  MainThreadStallMonitor::shared().startIfNeeded();
  EXPECT_FALSE(MainThreadStallMonitor::shared().isWatching());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
