/*
 * Checks how long the user has been idle and how long the application has been in the background,
 * using a clock that moves only by hand. Input reaches the monitor directly from the activity
 * source, while changes between active and inactive are announced through the notification center
 * and land later as main-queue tasks. Tests therefore run the executor after setActive() before
 * they expect the new times, and some look at the state in between on purpose.
 */
#include "core/time/UserIdleMonitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/NotificationCenter.h"
#include "platform/UserActivity.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using platform::InputEventType;

class UserIdleMonitorTest : public ::testing::Test {
 protected:
  // The activity state is set and its queued work drained before the monitor exists, so a test
  // begins in a settled state with no leftover change waiting.
  std::unique_ptr<UserIdleMonitor> makeMonitor(bool active) {
    activity.setActive(active);
    executor.runUntilIdle();
    return std::make_unique<UserIdleMonitor>(activity, center, mainQueue, clock);
  }

  // Declared in order of dependence: the clock and main queue are built on the executor, the
  // activity source on the center. Monitors are locals of the tests and go before them.
  platform::ManualExecutor executor;
  platform::ManualClock clock{executor};
  platform::MainQueue mainQueue{executor};
  platform::NotificationCenter center;
  platform::UserActivity activity{center};
};

// Until start() is called, a key press is not seen, so the idle time keeps counting from
// construction and reads 10 seconds.
TEST_F(UserIdleMonitorTest, BeforeStartLastInteractionIsTheCreationTimeAndNothingIsWatched) {
  const auto created = clock.wallNow();
  auto monitor = makeMonitor(true);
  clock.advance(10s);
  activity.deliverInputEvent(InputEventType::keyDown);
  EXPECT_FALSE(monitor->started());
  EXPECT_EQ(monitor->lastInteractionAt(), created);
  EXPECT_DOUBLE_EQ(monitor->secondsSinceLastInteraction(), 10.0);
  EXPECT_EQ(activity.monitorCount(), 0u);
}

TEST_F(UserIdleMonitorTest, ASecondStartAddsNoMonitorAndKeepsLastInteraction) {
  auto monitor = makeMonitor(true);
  clock.advance(5s);
  monitor->start();
  const auto startedAt = clock.wallNow();
  clock.advance(20s);
  monitor->start();
  // The first start() moved this time to 5 seconds after creation; a repeat 20 seconds later must
  // not make the user look active again.
  EXPECT_EQ(monitor->lastInteractionAt(), startedAt);
  EXPECT_EQ(monitor->localMonitorCount(), 1u);
  EXPECT_EQ(monitor->observerCount(), 2u);
  EXPECT_EQ(activity.monitorCount(), 1u);
}

TEST_F(UserIdleMonitorTest, StartedInactiveTheGraceCountsFromTheStart) {
  auto monitor = makeMonitor(false);
  clock.advance(3s);
  monitor->start();
  // Counted from start(), not from construction 3 seconds earlier. The limit is inclusive: 89
  // seconds are too few for 90, and exactly 90 are enough.
  EXPECT_EQ(monitor->backgroundedAt(), clock.wallNow());
  clock.advance(89s);
  EXPECT_FALSE(monitor->isBackgroundGraceElapsed(90));
  clock.advance(1s);
  EXPECT_TRUE(monitor->isBackgroundGraceElapsed(90));
  EXPECT_DOUBLE_EQ(*monitor->secondsSinceBackgrounded(), 90.0);
}

TEST_F(UserIdleMonitorTest, WhileActiveTheGraceNeverElapses) {
  auto monitor = makeMonitor(true);
  monitor->start();
  EXPECT_EQ(monitor->backgroundedAt(), std::nullopt);
  EXPECT_EQ(monitor->secondsSinceBackgrounded(), std::nullopt);
  clock.advance(100000s);
  EXPECT_FALSE(monitor->isBackgroundGraceElapsed(90));
  // Even a minimum of zero or less is not met, so being active decides before any time is
  // compared.
  EXPECT_FALSE(monitor->isBackgroundGraceElapsed(0));
  EXPECT_FALSE(monitor->isBackgroundGraceElapsed(-5));
}

TEST_F(UserIdleMonitorTest, InactiveWithoutABackgroundTimeTheGraceHasElapsed) {
  auto monitor = makeMonitor(true);
  monitor->start();
  // The deactivation has been announced but its change has not landed yet.
  activity.setActive(false);
  // The monitor already sees the application as inactive but has no time to count from, and it
  // treats the grace as over. Once the task has run, the time is set to now and the answer turns
  // back to false, with 0 of 90 seconds gone.
  EXPECT_EQ(monitor->backgroundedAt(), std::nullopt);
  EXPECT_TRUE(monitor->isBackgroundGraceElapsed(90));
  executor.runUntilIdle();
  EXPECT_EQ(monitor->backgroundedAt(), clock.wallNow());
  EXPECT_FALSE(monitor->isBackgroundGraceElapsed(90));
}

TEST_F(UserIdleMonitorTest, ANegativeMinimumActsAsZero) {
  auto monitor = makeMonitor(false);
  monitor->start();
  // No time has passed since start(), so -5 and 0 are both met by 0 seconds while 0.5 is not.
  EXPECT_TRUE(monitor->isBackgroundGraceElapsed(-5));
  EXPECT_TRUE(monitor->isBackgroundGraceElapsed(0));
  EXPECT_FALSE(monitor->isBackgroundGraceElapsed(0.5));
}

TEST_F(UserIdleMonitorTest, InputWhileInactiveDoesNotCount) {
  auto monitor = makeMonitor(false);
  monitor->start();
  const auto startedAt = monitor->lastInteractionAt();
  // 400 seconds exceed the limit of 300 used below, so a counted event would show as not idle.
  clock.advance(400s);
  activity.deliverInputEvent(InputEventType::leftMouseDown);
  activity.deliverInputEvent(InputEventType::keyDown);
  EXPECT_EQ(monitor->lastInteractionAt(), startedAt);
  EXPECT_TRUE(monitor->isIdle(300));
}

TEST_F(UserIdleMonitorTest, WatchedInputWhileActiveCountsAndOtherInputDoesNot) {
  auto monitor = makeMonitor(true);
  monitor->start();
  for (auto type : {InputEventType::leftMouseUp, InputEventType::keyUp, InputEventType::flagsChanged,
                    InputEventType::cursorUpdate, InputEventType::mouseEntered}) {
    // Advancing before each event makes the user idle again, so every type is judged by itself and
    // not by a reset from the one before.
    clock.advance(400s);
    activity.deliverInputEvent(type);
    EXPECT_TRUE(monitor->isIdle(300)) << static_cast<int>(type);
  }
  for (auto type :
       {InputEventType::leftMouseDown, InputEventType::rightMouseDown, InputEventType::otherMouseDown,
        InputEventType::mouseMoved, InputEventType::leftMouseDragged, InputEventType::rightMouseDragged,
        InputEventType::otherMouseDragged, InputEventType::keyDown, InputEventType::scrollWheel,
        InputEventType::gesture, InputEventType::magnify, InputEventType::swipe,
        InputEventType::smartMagnify}) {
    clock.advance(400s);
    activity.deliverInputEvent(type);
    EXPECT_FALSE(monitor->isIdle(300)) << static_cast<int>(type);
    EXPECT_DOUBLE_EQ(monitor->secondsSinceLastInteraction(), 0.0);
  }
}

TEST_F(UserIdleMonitorTest, ActivationRestartsTheIdleCountAndClearsTheBackgroundTime) {
  auto monitor = makeMonitor(false);
  monitor->start();
  clock.advance(400s);
  EXPECT_TRUE(monitor->isIdle(300));
  activity.setActive(true);
  // The change lands in its own main-queue task, not inside the notice.
  EXPECT_TRUE(monitor->isIdle(300));
  executor.runUntilIdle();
  EXPECT_FALSE(monitor->isIdle(300));
  // Zero seconds of idling already satisfy a minimum of zero, the same inclusive comparison as for
  // the grace.
  EXPECT_TRUE(monitor->isIdle(0));
  EXPECT_EQ(monitor->backgroundedAt(), std::nullopt);
  EXPECT_EQ(monitor->lastInteractionAt(), clock.wallNow());
}

TEST_F(UserIdleMonitorTest, ResigningActiveSetsTheBackgroundTime) {
  auto monitor = makeMonitor(true);
  monitor->start();
  clock.advance(7s);
  activity.setActive(false);
  executor.runUntilIdle();
  const auto resignedAt = clock.wallNow();
  EXPECT_EQ(monitor->backgroundedAt(), resignedAt);
  clock.advance(90s);
  // The 90 seconds run from resigning, not from start() 7 seconds earlier.
  EXPECT_TRUE(monitor->isBackgroundGraceElapsed(90));
}

TEST_F(UserIdleMonitorTest, ADestroyedMonitorLeavesNothingBehind) {
  auto monitor = makeMonitor(true);
  monitor->start();
  // Leaves a change waiting in the main queue when the monitor is destroyed on the next line.
  activity.setActive(false);
  monitor.reset();
  EXPECT_EQ(activity.monitorCount(), 0u);
  // Changes already queued for the monitor find it gone.
  executor.runUntilIdle();
  // Nothing is compared from here on: new notices and input just have to pass without reaching the
  // destroyed monitor.
  activity.setActive(true);
  activity.deliverInputEvent(InputEventType::keyDown);
  executor.runUntilIdle();
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
