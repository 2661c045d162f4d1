// Whether the user has left the program alone long enough for background work (database
// maintenance). Follows only the program's own input events and its becoming active or inactive,
// as reported by platform::UserActivity; the system's idle time is never asked.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/NotificationCenter.h"
#include "platform/UserActivity.h"

namespace quorvel {
namespace platform {
class Clock;
class MainQueue;
}  // namespace platform

class UserIdleMonitor {
 public:
  using Date = std::chrono::system_clock::time_point;

  // The input the monitor counts as interaction: presses, moves, drags, key downs, scrolls and
  // gestures; not releases, key ups, modifier changes or cursor updates.
  static constexpr platform::InputEventMask kWatchedEvents =
      platform::inputEventMask(platform::InputEventType::leftMouseDown) |
      platform::inputEventMask(platform::InputEventType::rightMouseDown) |
      platform::inputEventMask(platform::InputEventType::otherMouseDown) |
      platform::inputEventMask(platform::InputEventType::mouseMoved) |
      platform::inputEventMask(platform::InputEventType::leftMouseDragged) |
      platform::inputEventMask(platform::InputEventType::rightMouseDragged) |
      platform::inputEventMask(platform::InputEventType::otherMouseDragged) |
      platform::inputEventMask(platform::InputEventType::keyDown) |
      platform::inputEventMask(platform::InputEventType::scrollWheel) |
      platform::inputEventMask(platform::InputEventType::gesture) |
      platform::inputEventMask(platform::InputEventType::magnify) |
      platform::inputEventMask(platform::InputEventType::swipe) |
      platform::inputEventMask(platform::InputEventType::smartMagnify);

  // On UserActivity::shared(), NotificationCenter::shared(), MainQueue::shared() and the system
  // clock; never destroyed.
  static UserIdleMonitor& shared();

  // lastInteractionAt starts at the clock's now. Activation changes apply on mainQueue.
  UserIdleMonitor(platform::UserActivity& activity, platform::NotificationCenter& center,
                  platform::MainQueue& mainQueue, platform::Clock& clock);
  // Removes its input monitor; changes still queued on the main queue are dropped.
  ~UserIdleMonitor();
  UserIdleMonitor(const UserIdleMonitor&) = delete;
  UserIdleMonitor& operator=(const UserIdleMonitor&) = delete;

  // Starts watching; later calls do nothing.
  void start();

  void recordInteraction();
  double secondsSinceLastInteraction() const;
  bool isIdle(double minimum) const;
  // Nothing while the application is active (or before it was seen going inactive).
  std::optional<double> secondsSinceBackgrounded() const;
  // False while active; true when inactive without a known time; else whether the time since the
  // application went inactive reaches minimum (a negative minimum counts as 0).
  bool isBackgroundGraceElapsed(double minimum) const;

  bool started() const;
  Date lastInteractionAt() const;
  std::optional<Date> backgroundedAt() const;
  std::size_t localMonitorCount() const;
  std::size_t observerCount() const;

 private:
  void installLocalInputMonitor();
  void registerLifecycleObservers();
  void becameActive();
  void resignedActive();

  platform::UserActivity& activity_;
  platform::NotificationCenter& center_;
  platform::MainQueue& mainQueue_;
  platform::Clock& clock_;
  // Handlers and queued changes hold this weakly, so none reaches a destroyed monitor.
  std::shared_ptr<UserIdleMonitor*> self_;

  mutable std::mutex mutex_;
  bool started_ = false;
  std::vector<platform::UserActivity::MonitorToken> localMonitors_;
  std::vector<platform::NotificationCenter::Observation> observers_;
  Date lastInteractionAt_;
  std::optional<Date> backgroundedAt_;
};

}  // namespace quorvel
