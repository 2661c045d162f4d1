/*
 * Keeps the current health of the online service as four values: the count of running requests,
 * the last success, the present issue and the start of a wait for the network. Operations that
 * read or change them run as jobs on the monitor's serial queue, which stands in for a lock. A
 * request is framed by beginRequest and endRequest; its error passes through the classifier and
 * becomes the issue. Jobs that change the state then schedule a notice, upon which a reader takes
 * a new snapshot.
 */
#include "ai/online/OpenRouterHealthMonitor.h"

#include <string>
#include <utility>

#include "ai/online/TaskCancellation.h"
#include "database/ItemNotifications.h"
#include "platform/Clock.h"
#include "platform/SerialQueue.h"

namespace quorvel {

OpenRouterHealthMonitor& OpenRouterHealthMonitor::shared() {
  // The object is left on the heap on purpose: no static destructor can end it at program exit
  // while a job on its queue still uses it.
  static OpenRouterHealthMonitor* monitor = new OpenRouterHealthMonitor(Options{});
  return *monitor;
}

OpenRouterHealthMonitor::OpenRouterHealthMonitor(const Options& options)
    : notice_(kQueueLabel, quorvelOpenRouterHealthChanged, "OpenRouterHealthMonitor", kNoticeCoalescing,
              options) {}

asio::awaitable<OpenRouterHealthMonitor::Snapshot> OpenRouterHealthMonitor::snapshot() {
  auto onQueue = [this] {
    notice_.assertOnQueue("snapshot()");
    // One job copies all four values, so they belong to the same moment.
    return Snapshot{inFlightRequests_, lastSuccessAt_, issue_, waitingForConnectivitySince_};
  };
  co_return co_await platform::runOn(queue().executor(), std::move(onQueue));
}

asio::awaitable<void> OpenRouterHealthMonitor::beginRequest() {
  auto onQueue = [this] {
    notice_.assertOnQueue("beginRequest()");
    ++inFlightRequests_;
    notice_.schedule();
  };
  co_await platform::runOn(queue().executor(), std::move(onQueue));
}

asio::awaitable<void> OpenRouterHealthMonitor::endRequest(std::exception_ptr error) {
  auto onQueue = [this, error = std::move(error)] {
    notice_.assertOnQueue("endRequest(error:)");
    if (inFlightRequests_ > 0) --inFlightRequests_;
    // Of two waiting requests, the first to fail lowers the count from 2 to 1 and the wait stays;
    // the second brings it to 0 and ends the wait.
    if (inFlightRequests_ == 0) waitingForConnectivitySince_.reset();
    if (error) {
      // A cancellation says nothing about the service, so the issue and the last success stay as
      // they were.
      if (!isCancellationError(error)) {
        const OpenRouterHealthIssueClassification classification =
            OpenRouterHealthIssueClassifier::classify(error);
        record(classification.kind, classification.message, classification.details);
      }
    } else {
      lastSuccessAt_ = notice_.clock().wallNow();
      issue_.reset();
      // A success proves the network is back, so the wait ends even while other requests are in
      // flight.
      waitingForConnectivitySince_.reset();
    }
    // Also scheduled after a cancellation, because the count may have changed.
    notice_.schedule();
  };
  co_await platform::runOn(queue().executor(), std::move(onQueue));
}

asio::awaitable<void> OpenRouterHealthMonitor::reportWaitingForConnectivity() {
  auto onQueue = [this] {
    notice_.assertOnQueue("reportWaitingForConnectivity()");
    if (!waitingForConnectivitySince_) waitingForConnectivitySince_ = notice_.clock().wallNow();
    notice_.schedule();
  };
  co_await platform::runOn(queue().executor(), std::move(onQueue));
}

asio::awaitable<void> OpenRouterHealthMonitor::reportIssue(OpenRouterHealthIssueKind kind,
                                                           std::string message,
                                                           std::optional<std::string> details) {
  auto onQueue = [this, kind, message = std::move(message), details = std::move(details)] {
    notice_.assertOnQueue("reportIssue(kind:message:details:)");
    record(kind, message, details);
    notice_.schedule();
  };
  co_await platform::runOn(queue().executor(), std::move(onQueue));
}

asio::awaitable<void> OpenRouterHealthMonitor::reportMissingAPIKey() {
  // The strings move into the coroutine made by reportIssue, so none of them dangles. Nothing is
  // recorded until the returned awaitable is awaited.
  return reportIssue(OpenRouterHealthIssueKind::missingApiKey(), std::string(kMissingAPIKeyMessage),
                     std::string(kMissingAPIKeyDetails));
}

asio::awaitable<void> OpenRouterHealthMonitor::reflectStoredAPIKey(bool present) {
  if (!present) {
    auto report = reportMissingAPIKey();
    co_await std::move(report);
    co_return;
  }
  // clearIssue matches a single kind, hence two calls. An issue of another kind, such as
  // noCredits, survives both.
  auto clearMissing = clearIssue(OpenRouterHealthIssueKind::missingApiKey());
  co_await std::move(clearMissing);
  auto clearInvalid = clearIssue(OpenRouterHealthIssueKind::invalidApiKey());
  co_await std::move(clearInvalid);
}

asio::awaitable<void> OpenRouterHealthMonitor::clearIssue(OpenRouterHealthIssueKind ifKind) {
  auto onQueue = [this, ifKind] {
    notice_.assertOnQueue("clearIssue(ifKind:)");
    if (!issue_ || issue_->kind != ifKind) return;
    issue_.reset();
    notice_.schedule();
  };
  co_await platform::runOn(queue().executor(), std::move(onQueue));
}

void OpenRouterHealthMonitor::record(OpenRouterHealthIssueKind kind, std::string_view message,
                                     const std::optional<std::string>& details) {
  // Must run on the queue, and leaves the notice to its caller. The issue is built whole and then
  // replaces the old one, so a repeated problem gets a new time.
  OpenRouterHealthIssue issue;
  issue.kind = kind;
  issue.message = sanitizeMessage(message, kMessageCharacterLimit);
  if (details) issue.details = sanitizeMessage(*details, kDetailsCharacterLimit);
  issue.at = notice_.clock().wallNow();
  issue_ = std::move(issue);
}

}  // namespace quorvel
