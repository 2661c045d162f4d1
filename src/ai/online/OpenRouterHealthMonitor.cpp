#include "ai/online/OpenRouterHealthMonitor.h"

#include <string>
#include <system_error>
#include <utility>

#include "ai/online/TaskCancellation.h"
#include "core/TextUtils.h"
#include "database/ItemNotifications.h"
#include "platform/Clock.h"
#include "platform/FatalError.h"
#include "platform/GlobalQueue.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"
#include "platform/UrlError.h"

namespace quorvel {

namespace {

constexpr std::string_view kEllipsis = "\u2026";

}  // namespace

OpenRouterHealthMonitor& OpenRouterHealthMonitor::shared() {
  static OpenRouterHealthMonitor* monitor = new OpenRouterHealthMonitor(Options{});
  return *monitor;
}

OpenRouterHealthMonitor::OpenRouterHealthMonitor(Options options)
    : mainQueue_(options.mainQueue != nullptr ? options.mainQueue : &platform::MainQueue::shared()),
      center_(options.notificationCenter != nullptr ? options.notificationCenter
                                                    : &platform::NotificationCenter::shared()),
      clock_(options.clock != nullptr ? options.clock : &platform::Clock::system()),
      queue_(std::make_unique<platform::SerialQueue>(
          std::string(kQueueLabel),
          options.queueExecutor ? options.queueExecutor : platform::GlobalQueue::shared().executor())),
      liveness_(std::make_shared<OpenRouterHealthMonitor*>(this)) {}

OpenRouterHealthMonitor::~OpenRouterHealthMonitor() { *liveness_ = nullptr; }

std::string OpenRouterHealthMonitor::sanitizeMessage(std::string_view text, std::int64_t max) {
  const std::string_view trimmed = trimmedView(text);
  const std::string_view prefix = characterPrefix(trimmed, max);
  if (prefix.size() == trimmed.size()) return std::string(trimmed);
  return std::string(prefix) + std::string(kEllipsis);
}

bool OpenRouterHealthMonitor::isCancellation(const std::exception_ptr& error) {
  if (!error) return false;
  if (isTaskCancellation(error)) return true;
  try {
    std::rethrow_exception(error);
  } catch (const platform::UrlError& failure) {
    return failure.code() == platform::UrlError::Code::cancelled;
  } catch (...) {
    return false;
  }
}

asio::awaitable<OpenRouterHealthMonitor::Snapshot> OpenRouterHealthMonitor::snapshot() {
  auto onQueue = [this] {
    assertOnQueue("snapshot()");
    return Snapshot{inFlightRequests_, lastSuccessAt_, issue_, waitingForConnectivitySince_};
  };
  co_return co_await platform::runOn(queue_->executor(), std::move(onQueue));
}

asio::awaitable<void> OpenRouterHealthMonitor::beginRequest() {
  auto onQueue = [this] {
    assertOnQueue("beginRequest()");
    ++inFlightRequests_;
    scheduleNotifyChanged();
  };
  co_await platform::runOn(queue_->executor(), std::move(onQueue));
}

asio::awaitable<void> OpenRouterHealthMonitor::endRequest(std::exception_ptr error) {
  auto onQueue = [this, error = std::move(error)] {
    assertOnQueue("endRequest(error:)");
    if (inFlightRequests_ > 0) --inFlightRequests_;
    if (inFlightRequests_ == 0) waitingForConnectivitySince_.reset();
    if (error) {
      if (!isCancellation(error)) {
        const OpenRouterHealthIssueClassification classification =
            OpenRouterHealthIssueClassifier::classify(error);
        record(classification.kind, classification.message, classification.details);
      }
    } else {
      lastSuccessAt_ = clock_->wallNow();
      issue_.reset();
      waitingForConnectivitySince_.reset();
    }
    scheduleNotifyChanged();
  };
  co_await platform::runOn(queue_->executor(), std::move(onQueue));
}

asio::awaitable<void> OpenRouterHealthMonitor::reportWaitingForConnectivity() {
  auto onQueue = [this] {
    assertOnQueue("reportWaitingForConnectivity()");
    if (!waitingForConnectivitySince_) waitingForConnectivitySince_ = clock_->wallNow();
    scheduleNotifyChanged();
  };
  co_await platform::runOn(queue_->executor(), std::move(onQueue));
}

asio::awaitable<void> OpenRouterHealthMonitor::reportIssue(OpenRouterHealthIssueKind kind,
                                                           std::string message,
                                                           std::optional<std::string> details) {
  auto onQueue = [this, kind, message = std::move(message), details = std::move(details)] {
    assertOnQueue("reportIssue(kind:message:details:)");
    record(kind, message, details);
    scheduleNotifyChanged();
  };
  co_await platform::runOn(queue_->executor(), std::move(onQueue));
}

asio::awaitable<void> OpenRouterHealthMonitor::reportMissingAPIKey() {
  return reportIssue(OpenRouterHealthIssueKind::missingApiKey(), std::string(kMissingAPIKeyMessage),
                     std::string(kMissingAPIKeyDetails));
}

asio::awaitable<void> OpenRouterHealthMonitor::clearIssue(OpenRouterHealthIssueKind ifKind) {
  auto onQueue = [this, ifKind] {
    assertOnQueue("clearIssue(ifKind:)");
    if (!issue_ || issue_->kind != ifKind) return;
    issue_.reset();
    scheduleNotifyChanged();
  };
  co_await platform::runOn(queue_->executor(), std::move(onQueue));
}

void OpenRouterHealthMonitor::record(OpenRouterHealthIssueKind kind, std::string_view message,
                                     const std::optional<std::string>& details) {
  OpenRouterHealthIssue issue;
  issue.kind = kind;
  issue.message = sanitizeMessage(message, kMessageCharacterLimit);
  if (details) issue.details = sanitizeMessage(*details, kDetailsCharacterLimit);
  issue.at = clock_->wallNow();
  issue_ = std::move(issue);
}

void OpenRouterHealthMonitor::scheduleNotifyChanged() {
  // The pending notice announces whatever the state is when it is posted.
  if (notifyPending_) return;
  notifyPending_ = true;
  notifyTask_ =
      platform::coSpawn(queue_->executor(), postAfterCoalescing(liveness_, *clock_, *mainQueue_, *center_));
}

void OpenRouterHealthMonitor::clearNotifyTask() {
  assertOnQueue("clearNotifyTask()");
  notifyPending_ = false;
  notifyTask_ = {};
}

asio::awaitable<void> OpenRouterHealthMonitor::postAfterCoalescing(
    std::weak_ptr<OpenRouterHealthMonitor*> monitor, platform::Clock& clock, platform::MainQueue& mainQueue,
    platform::NotificationCenter& center) {
  try {
    co_await clock.sleep(kNoticeCoalescing);
  } catch (const std::system_error&) {
    // An interrupted wait ends the coalescing early; the notice is still due.
  }
  // Cleared before the post, not after it: a change made while observers handle this notice (and
  // read the snapshot it announces) would otherwise find a notice still pending and never be
  // announced.
  if (const Liveness alive = monitor.lock(); alive && *alive != nullptr) (*alive)->clearNotifyTask();
  auto post = [&center] { center.post(quorvelOpenRouterHealthChanged); };
  co_await platform::runOn(mainQueue.executor(), std::move(post));
}

void OpenRouterHealthMonitor::assertOnQueue(std::string_view operation) const {
  if (!queue_->isCurrent()) {
    platform::fatalError("OpenRouterHealthMonitor." + std::string(operation) +
                         " ran off the monitor's queue");
  }
}

}  // namespace quorvel
