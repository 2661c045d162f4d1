#include "ai/LocalAIHealthMonitor.h"

#include <string>
#include <system_error>
#include <utility>

#include "core/TextUtils.h"
#include "database/ItemNotifications.h"
#include "platform/Clock.h"
#include "platform/FatalError.h"
#include "platform/GlobalQueue.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"

namespace quorvel {

namespace {

constexpr std::string_view kEllipsis = "\u2026";

}  // namespace

LocalAIHealthMonitor& LocalAIHealthMonitor::shared() {
  static LocalAIHealthMonitor* monitor = new LocalAIHealthMonitor(Options{});
  return *monitor;
}

LocalAIHealthMonitor::LocalAIHealthMonitor(Options options)
    : mainQueue_(options.mainQueue != nullptr ? options.mainQueue : &platform::MainQueue::shared()),
      center_(options.notificationCenter != nullptr ? options.notificationCenter
                                                    : &platform::NotificationCenter::shared()),
      clock_(options.clock != nullptr ? options.clock : &platform::Clock::system()),
      queue_(std::make_unique<platform::SerialQueue>(
          std::string(kQueueLabel),
          options.queueExecutor ? options.queueExecutor : platform::GlobalQueue::shared().executor())),
      liveness_(std::make_shared<LocalAIHealthMonitor*>(this)) {}

LocalAIHealthMonitor::~LocalAIHealthMonitor() { *liveness_ = nullptr; }

std::string LocalAIHealthMonitor::sanitize(std::string_view text, std::int64_t limit) {
  const std::string_view trimmed = trimmedView(text);
  const std::string_view prefix = characterPrefix(trimmed, limit);
  if (prefix.size() == trimmed.size()) return std::string(trimmed);
  return std::string(prefix) + std::string(kEllipsis);
}

asio::awaitable<void> LocalAIHealthMonitor::report(LocalAIHealthKind kind, std::string message,
                                                   std::optional<std::string> details) {
  auto onQueue = [this, kind, message = std::move(message), details = std::move(details)] {
    record(kind, message, details);
  };
  co_await platform::runOn(queue_->executor(), std::move(onQueue));
}

asio::awaitable<LocalAIHealthMonitor::Snapshot> LocalAIHealthMonitor::snapshot() {
  auto onQueue = [this] {
    assertOnQueue("snapshot()");
    return Snapshot{lastEvent_};
  };
  co_return co_await platform::runOn(queue_->executor(), std::move(onQueue));
}

void LocalAIHealthMonitor::record(LocalAIHealthKind kind, std::string_view message,
                                  const std::optional<std::string>& details) {
  assertOnQueue("report(kind:message:details:)");
  LocalAIHealthEvent event;
  event.kind = kind;
  event.message = sanitize(message, kMessageCharacterLimit);
  if (details) event.details = sanitize(*details, kDetailsCharacterLimit);
  event.at = clock_->wallNow();
  lastEvent_ = std::move(event);
  scheduleNotifyChanged();
}

void LocalAIHealthMonitor::scheduleNotifyChanged() {
  // The pending notice announces whatever the newest event is when it is posted.
  if (notifyPending_) return;
  notifyPending_ = true;
  notifyTask_ =
      platform::coSpawn(queue_->executor(), postAfterCoalescing(liveness_, *clock_, *mainQueue_, *center_));
}

void LocalAIHealthMonitor::clearNotifyTask() {
  assertOnQueue("clearNotifyTask()");
  notifyPending_ = false;
  notifyTask_ = {};
}

asio::awaitable<void> LocalAIHealthMonitor::postAfterCoalescing(std::weak_ptr<LocalAIHealthMonitor*> monitor,
                                                                platform::Clock& clock,
                                                                platform::MainQueue& mainQueue,
                                                                platform::NotificationCenter& center) {
  try {
    co_await clock.sleep(kNoticeCoalescing);
  } catch (const std::system_error&) {
    // An interrupted wait ends the coalescing early; the notice is still due.
  }
  // Cleared before the post, not after it: a report that arrives while observers handle this
  // notice (and read the snapshot it announces) would otherwise find a notice still pending and
  // never be announced.
  if (const Liveness alive = monitor.lock(); alive && *alive != nullptr) (*alive)->clearNotifyTask();
  auto post = [&center] { center.post(quorvelLocalAIHealthChanged); };
  co_await platform::runOn(mainQueue.executor(), std::move(post));
}

void LocalAIHealthMonitor::assertOnQueue(std::string_view operation) const {
  if (!queue_->isCurrent()) {
    platform::fatalError("LocalAIHealthMonitor." + std::string(operation) + " ran off the monitor's queue");
  }
}

}  // namespace quorvel
