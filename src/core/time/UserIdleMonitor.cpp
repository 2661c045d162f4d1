/*
 * Keeps two moments, the last interaction and the time the application went inactive, and answers
 * idle questions by comparing them with the wall clock. After start(), input events update the
 * first directly, while activation notices update both through tasks posted to the main queue. One
 * mutex guards the moments and the registration lists, and it is not recursive, so methods that
 * lock it must not call each other while holding it. Callbacks reach the monitor through a weak
 * handle that expires when destruction begins.
 */
#include "core/time/UserIdleMonitor.h"

#include <algorithm>
#include <string>

#include "platform/Clock.h"
#include "platform/MainQueue.h"

namespace quorvel {

namespace {

// Fractional and signed: 1500 ms gives 1.5, and a from later than to gives a negative number.
double secondsBetween(UserIdleMonitor::Date from, UserIdleMonitor::Date to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

// Created once, on first use, and left on the heap so callbacks that run during process exit still
// find it. Creating it does not begin watching; start() has to be called.
UserIdleMonitor& UserIdleMonitor::shared() {
  static auto* monitor =
      new UserIdleMonitor(platform::UserActivity::shared(), platform::NotificationCenter::shared(),
                          platform::MainQueue::shared(), platform::Clock::system());
  return *monitor;
}

// self_ holds a pointer to this rather than owning the monitor, which lets callbacks test whether
// it still exists without extending its life.
UserIdleMonitor::UserIdleMonitor(platform::UserActivity& activity, platform::NotificationCenter& center,
                                 platform::MainQueue& mainQueue, platform::Clock& clock)
    : activity_(activity),
      center_(center),
      mainQueue_(mainQueue),
      clock_(clock),
      self_(std::make_shared<UserIdleMonitor*>(this)),
      lastInteractionAt_(clock.wallNow()) {}

UserIdleMonitor::~UserIdleMonitor() {
  // Expires the weak handles first, so a callback that fires while the monitors are being removed
  // finds nothing and returns.
  self_.reset();
  for (auto token : localMonitors_) activity_.removeMonitor(token);
}

void UserIdleMonitor::start() {
  {
    std::lock_guard lock(mutex_);
    // Checked and set under one lock, so of two simultaneous calls just one goes on to register.
    if (started_) return;
    started_ = true;
    const Date now = clock_.wallNow();
    lastInteractionAt_ = now;
    // An application that is already inactive sends no further notice of it, so the background
    // time starts counting here.
    if (!activity_.isActive()) backgroundedAt_ = now;
  }
  // Called after the lock is released, because both functions lock mutex_ themselves and would
  // otherwise deadlock.
  installLocalInputMonitor();
  registerLifecycleObservers();
}

void UserIdleMonitor::installLocalInputMonitor() {
  const auto token = activity_.addLocalMonitor(
      kWatchedEvents, [weak = std::weak_ptr<UserIdleMonitor*>(self_)](platform::InputEventType) {
        auto self = weak.lock();
        if (!self) return;
        UserIdleMonitor& monitor = **self;
        // Input reaching an inactive application (a scroll over a background window) is not the
        // user working with the program.
        if (monitor.activity_.isActive()) monitor.recordInteraction();
      });
  std::lock_guard lock(mutex_);
  localMonitors_.push_back(token);
}

void UserIdleMonitor::registerLifecycleObservers() {
  const std::weak_ptr<UserIdleMonitor*> weak = self_;
  // The notice handlers capture the queue by plain pointer, so they can post without touching the
  // monitor; the queue must outlive these registrations. Whether the monitor still exists is
  // checked later, inside the posted task.
  platform::MainQueue* mainQueue = &mainQueue_;
  // The change lands in a task of its own on the main queue, shortly after the notice.
  auto becameActive =
      center_.addObserver(std::string(platform::UserActivity::kDidBecomeActiveNotification),
                          mainQueue_.executor(), [mainQueue, weak](const platform::Notification&) {
                            mainQueue->post([weak] {
                              if (auto self = weak.lock()) (*self)->becameActive();
                            });
                          });
  auto resignedActive =
      center_.addObserver(std::string(platform::UserActivity::kDidResignActiveNotification),
                          mainQueue_.executor(), [mainQueue, weak](const platform::Notification&) {
                            mainQueue->post([weak] {
                              if (auto self = weak.lock()) (*self)->resignedActive();
                            });
                          });
  std::lock_guard lock(mutex_);
  observers_.push_back(std::move(becameActive));
  observers_.push_back(std::move(resignedActive));
}

// Coming back counts as an interaction, so the idle time restarts from zero even before any input.
void UserIdleMonitor::becameActive() {
  std::lock_guard lock(mutex_);
  backgroundedAt_.reset();
  lastInteractionAt_ = clock_.wallNow();
}

// Leaves lastInteractionAt_ alone: idle time goes on counting from the last input, not from the
// switch away.
void UserIdleMonitor::resignedActive() {
  std::lock_guard lock(mutex_);
  backgroundedAt_ = clock_.wallNow();
}

void UserIdleMonitor::recordInteraction() {
  std::lock_guard lock(mutex_);
  lastInteractionAt_ = clock_.wallNow();
}

double UserIdleMonitor::secondsSinceLastInteraction() const {
  std::lock_guard lock(mutex_);
  return secondsBetween(lastInteractionAt_, clock_.wallNow());
}

// Reaching the minimum exactly counts as idle: with a minimum of 300, 299.9 seconds gives false
// and 300 gives true.
bool UserIdleMonitor::isIdle(double minimum) const { return secondsSinceLastInteraction() >= minimum; }

std::optional<double> UserIdleMonitor::secondsSinceBackgrounded() const {
  std::lock_guard lock(mutex_);
  if (!backgroundedAt_) return std::nullopt;
  return secondsBetween(*backgroundedAt_, clock_.wallNow());
}

bool UserIdleMonitor::isBackgroundGraceElapsed(double minimum) const {
  // Asks for the live state first, since backgroundedAt_ may still be set while the task that
  // clears it waits in the main queue.
  if (activity_.isActive()) return false;
  const auto elapsed = secondsSinceBackgrounded();
  // Inactive with no recorded time happens before start() or while the task that records it is
  // still queued.
  if (!elapsed) return true;
  // With a minimum of -5 the comparison is against 0, so any background time from zero up is
  // enough.
  return *elapsed >= std::max(minimum, 0.0);
}

bool UserIdleMonitor::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

UserIdleMonitor::Date UserIdleMonitor::lastInteractionAt() const {
  std::lock_guard lock(mutex_);
  return lastInteractionAt_;
}

std::optional<UserIdleMonitor::Date> UserIdleMonitor::backgroundedAt() const {
  std::lock_guard lock(mutex_);
  return backgroundedAt_;
}

std::size_t UserIdleMonitor::localMonitorCount() const {
  std::lock_guard lock(mutex_);
  return localMonitors_.size();
}

std::size_t UserIdleMonitor::observerCount() const {
  std::lock_guard lock(mutex_);
  return observers_.size();
}

}  // namespace quorvel
