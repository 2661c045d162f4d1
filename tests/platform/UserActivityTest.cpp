/*
 * Drives a UserActivity built on a local NotificationCenter by direct calls, so no window, event
 * loop or thread is needed. Handlers write into locals captured by reference and the expectations
 * read them straight after the call, so events and notices have to be handed over synchronously.
 */
#include "platform/UserActivity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/NotificationCenter.h"

namespace quorvel::platform {
namespace {
namespace QUORVEL_UNITY_ID {

TEST(UserActivity, MonitorsSeeOnlyTheEventTypesOfTheirMask) {
  NotificationCenter center;
  UserActivity activity(center);
  std::vector<InputEventType> seen;
  const auto token = activity.addLocalMonitor(
      inputEventMask(InputEventType::keyDown) | inputEventMask(InputEventType::scrollWheel),
      [&](InputEventType type) { seen.push_back(type); });
  activity.deliverInputEvent(InputEventType::keyDown);
  activity.deliverInputEvent(InputEventType::keyUp);
  activity.deliverInputEvent(InputEventType::scrollWheel);
  activity.deliverInputEvent(InputEventType::mouseMoved);
  EXPECT_EQ(seen, (std::vector{InputEventType::keyDown, InputEventType::scrollWheel}));

  EXPECT_EQ(activity.monitorCount(), 1u);
  activity.removeMonitor(token);
  EXPECT_EQ(activity.monitorCount(), 0u);
  // This type is in the mask, so a size still at 2 shows that the removal kept it out, not the
  // filter.
  activity.deliverInputEvent(InputEventType::keyDown);
  EXPECT_EQ(seen.size(), 2u);
}

TEST(UserActivity, ActivationChangesPostOneNoticeEach) {
  NotificationCenter center;
  UserActivity activity(center);
  std::vector<std::string> notices;
  auto observation = center.addObserver("", [&](const Notification& n) { notices.push_back(n.name); });

  EXPECT_FALSE(activity.isActive());
  // Sets the state it already has, which must post nothing. Four calls thus give two notices, in
  // the order of the real changes.
  activity.setActive(false);
  activity.setActive(true);
  activity.setActive(true);
  EXPECT_TRUE(activity.isActive());
  activity.setActive(false);
  EXPECT_EQ(notices, (std::vector<std::string>{std::string(UserActivity::kDidBecomeActiveNotification),
                                               std::string(UserActivity::kDidResignActiveNotification)}));
}

TEST(UserActivity, AHandlerMayAskTheStateWhileBeingCalled) {
  NotificationCenter center;
  // Starts active while the flag below starts false, so a handler that never runs fails the test
  // too.
  UserActivity activity(center, true);
  bool activeInHandler = false;
  activity.addLocalMonitor(inputEventMask(InputEventType::leftMouseDown),
                           [&](InputEventType) { activeInHandler = activity.isActive(); });
  activity.deliverInputEvent(InputEventType::leftMouseDown);
  EXPECT_TRUE(activeInHandler);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel::platform
