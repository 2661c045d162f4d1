// The program's own signs of its user: input events inside its windows and the application becoming
// active or inactive. Nothing here asks the system for machine-wide idle time. The desktop program
// feeds it from an event filter on the GUI thread; tests feed it directly.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

namespace quorvel::platform {

class NotificationCenter;

enum class InputEventType : std::uint8_t {
  leftMouseDown,
  leftMouseUp,
  rightMouseDown,
  rightMouseUp,
  otherMouseDown,
  otherMouseUp,
  mouseMoved,
  leftMouseDragged,
  rightMouseDragged,
  otherMouseDragged,
  mouseEntered,
  mouseExited,
  keyDown,
  keyUp,
  flagsChanged,
  scrollWheel,
  gesture,
  magnify,
  swipe,
  smartMagnify,
  rotate,
  cursorUpdate,
};

// A set of event types, one bit per type.
using InputEventMask = std::uint32_t;

constexpr InputEventMask inputEventMask(InputEventType type) {
  return InputEventMask{1} << static_cast<unsigned>(type);
}

class UserActivity {
 public:
  // Posted on the notification center (no payload) when the state changes.
  static constexpr std::string_view kDidBecomeActiveNotification = "applicationDidBecomeActive";
  static constexpr std::string_view kDidResignActiveNotification = "applicationDidResignActive";

  using MonitorToken = std::uint64_t;
  using InputHandler = std::function<void(InputEventType)>;

  // Inactive until the application says otherwise.
  explicit UserActivity(NotificationCenter& center, bool initiallyActive = false);
  UserActivity(const UserActivity&) = delete;
  UserActivity& operator=(const UserActivity&) = delete;

  // The program's instance, on NotificationCenter::shared(); never destroyed.
  static UserActivity& shared();

  bool isActive() const;

  // The handler sees every event of a type in mask, on the thread that delivers it (the main
  // thread in the program). Observers only: an event is never consumed.
  MonitorToken addLocalMonitor(InputEventMask mask, InputHandler handler);
  void removeMonitor(MonitorToken token);
  std::size_t monitorCount() const;

  // The feeding side.
  void deliverInputEvent(InputEventType type);
  // Posts the matching notice when the state changes; nothing when it does not.
  void setActive(bool active);

 private:
  struct Monitor {
    MonitorToken token;
    InputEventMask mask;
    InputHandler handler;
  };

  NotificationCenter& center_;
  mutable std::mutex mutex_;
  bool active_;
  MonitorToken nextToken_ = 1;
  std::vector<Monitor> monitors_;
};

}  // namespace quorvel::platform
