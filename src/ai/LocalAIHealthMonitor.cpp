/*
 * Keeps the latest health event and announces its replacement. Both public coroutines hop to the
 * serial queue owned by notice_, so lastEvent_ needs no lock. A report runs record there, which
 * stores the event and then asks notice_ for a notice.
 */
#include "ai/LocalAIHealthMonitor.h"

#include <string>
#include <utility>

#include "database/ItemNotifications.h"
#include "platform/Clock.h"
#include "platform/SerialQueue.h"

namespace quorvel {

LocalAIHealthMonitor& LocalAIHealthMonitor::shared() {
  // Allocated and never deleted, so no destructor runs at exit while other code may still use the
  // monitor.
  static LocalAIHealthMonitor* monitor = new LocalAIHealthMonitor(Options{});
  return *monitor;
}

LocalAIHealthMonitor::LocalAIHealthMonitor(const Options& options)
    : notice_(kQueueLabel, quorvelLocalAIHealthChanged, "LocalAIHealthMonitor", kNoticeCoalescing, options) {}

asio::awaitable<void> LocalAIHealthMonitor::report(LocalAIHealthKind kind, std::string message,
                                                   std::optional<std::string> details) {
  // The callable owns both texts, so the views record takes stay valid while it runs on the queue.
  auto onQueue = [this, kind, message = std::move(message), details = std::move(details)] {
    record(kind, message, details);
  };
  co_await platform::runOn(queue().executor(), std::move(onQueue));
}

asio::awaitable<LocalAIHealthMonitor::Snapshot> LocalAIHealthMonitor::snapshot() {
  auto onQueue = [this] {
    notice_.assertOnQueue("snapshot()");
    return Snapshot{lastEvent_};
  };
  co_return co_await platform::runOn(queue().executor(), std::move(onQueue));
}

void LocalAIHealthMonitor::record(LocalAIHealthKind kind, std::string_view message,
                                  const std::optional<std::string>& details) {
  notice_.assertOnQueue("report(kind:message:details:)");
  LocalAIHealthEvent event;
  event.kind = kind;
  event.message = sanitize(message, kMessageCharacterLimit);
  if (details) event.details = sanitize(*details, kDetailsCharacterLimit);
  event.at = notice_.clock().wallNow();
  // Stored before the notice is scheduled, so a listener that asks for a snapshot finds this event
  // or a newer one.
  lastEvent_ = std::move(event);
  notice_.schedule();
}

}  // namespace quorvel
