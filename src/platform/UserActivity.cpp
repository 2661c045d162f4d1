/*
 * Keeps the input monitors and the active flag under one mutex, and calls handlers and posts
 * notices only after releasing it.
 */
#include "platform/UserActivity.h"

#include <algorithm>
#include <utility>

#include "platform/NotificationCenter.h"

namespace quorvel::platform {

UserActivity::UserActivity(NotificationCenter& center, bool initiallyActive)
    : center_(center), active_(initiallyActive) {}

UserActivity& UserActivity::shared() {
  static auto* activity = new UserActivity(NotificationCenter::shared());
  return *activity;
}

bool UserActivity::isActive() const {
  std::lock_guard lock(mutex_);
  return active_;
}

UserActivity::MonitorToken UserActivity::addLocalMonitor(InputEventMask mask, InputHandler handler) {
  std::lock_guard lock(mutex_);
  // Tokens count up from 1 and are not reused, so removing an old token a second time cannot hit a
  // newer monitor.
  const MonitorToken token = nextToken_++;
  monitors_.push_back(Monitor{token, mask, std::move(handler)});
  return token;
}

void UserActivity::removeMonitor(MonitorToken token) {
  std::lock_guard lock(mutex_);
  std::erase_if(monitors_, [token](const Monitor& monitor) { return monitor.token == token; });
}

std::size_t UserActivity::monitorCount() const {
  std::lock_guard lock(mutex_);
  return monitors_.size();
}

void UserActivity::deliverInputEvent(InputEventType type) {
  // Works on copies: a monitor removed meanwhile may still get this event, and one added by a
  // handler first sees the next.
  std::vector<InputHandler> handlers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& monitor : monitors_) {
      // For example keyDown has value 12, so its bit is 0x1000.
      if ((monitor.mask & inputEventMask(type)) != 0) handlers.push_back(monitor.handler);
    }
  }
  // Outside the lock, so a handler may ask isActive() or add a monitor.
  for (const auto& handler : handlers) handler(type);
}

void UserActivity::setActive(bool active) {
  {
    std::lock_guard lock(mutex_);
    // Repeating the current state ends here, without a notice.
    if (active_ == active) return;
    active_ = active;
  }
  center_.post(active ? kDidBecomeActiveNotification : kDidResignActiveNotification);
}

}  // namespace quorvel::platform
