/*
 * Asks about costly sources one at a time, in the order their warnings came. A warning enters the
 * queue unless its source is already known, and a coroutine on the main queue presents it, passes
 * the answer to the configured handler and then starts the next. The presenting flag keeps a
 * second sequence from starting, while the set of source ids covers both waiting warnings and the
 * one being handled.
 */
#include "app/delegate/OnlineSourceCostWarningAlerts.h"

#include <utility>

#include "core/shell/AlertPresenter.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"

namespace quorvel {

namespace {
// The zero-based place of "Abort" in the button list that present builds; the two must change
// together. An answer with another index continues processing.
constexpr std::size_t kAbortButton = 1;
}

OnlineSourceCostWarningAlerts::OnlineSourceCostWarningAlerts(AlertPresenter& alerts,
                                                             platform::MainQueue& mainQueue,
                                                             SuppressAlerts suppressAlerts)
    : alerts_(alerts), mainQueue_(mainQueue), suppressAlerts_(std::move(suppressAlerts)) {
  // Filled in here so that present can call it unchecked; calling an empty std::function throws.
  if (!suppressAlerts_)
    suppressAlerts_ = [] { return OnlineSourceCostWarningPolicy::shouldSuppressAutomationAlerts(); };
}

void OnlineSourceCostWarningAlerts::configure(ActionHandler actionHandler) {
  actionHandler_ = std::move(actionHandler);
}

void OnlineSourceCostWarningAlerts::enqueue(OnlineSourceCostWarningPending pending) {
  // A source is never asked about twice at once.
  if (!queuedSourceIds_.insert(pending.sourceId).second) return;
  queue_.push_back(std::move(pending));
  drainQueueIfNeeded();
}

void OnlineSourceCostWarningAlerts::drainQueueIfNeeded() {
  // With sources 7, 7 and 9 enqueued in a row, the first 7 is presented, the second is dropped and
  // 9 waits here until 7 is done.
  if (isPresenting_ || queue_.empty()) return;
  isPresenting_ = true;
  OnlineSourceCostWarningPending next = std::move(queue_.front());
  queue_.pop_front();
  // The lambda captures nothing: its arguments are kept in the coroutine's frame, whereas captures
  // would go with the closure when this function returns.
  auto sequence = [](OnlineSourceCostWarningAlerts* self,
                     OnlineSourceCostWarningPending pending) -> asio::awaitable<void> {
    // Read first, since the warning is moved away on the next line.
    const std::int64_t sourceId = pending.sourceId;
    auto presenting = self->present(std::move(pending));
    co_await std::move(presenting);
    // Only now may the same source be asked about again: its handler and follow-up are done.
    self->queuedSourceIds_.erase(sourceId);
    // Cleared before draining, which would otherwise return at once and leave the rest of the
    // queue waiting.
    self->isPresenting_ = false;
    self->drainQueueIfNeeded();
  };
  platform::coSpawn(mainQueue_.executor(), sequence(this, std::move(next)));
}

asio::awaitable<void> OnlineSourceCostWarningAlerts::callHandler(SourceAction action) {
  // A copy: configure may replace the handler while this one runs.
  const ActionHandler handler = actionHandler_;
  // With no handler configured the answer is dropped, and the queue still moves on.
  if (!handler) co_return;
  auto handling = handler(std::move(action));
  co_await std::move(handling);
}

asio::awaitable<void> OnlineSourceCostWarningAlerts::present(OnlineSourceCostWarningPending pending) {
  // Asked when the warning's turn comes, not when it is enqueued.
  if (suppressAlerts_()) {
    auto handling = callHandler(SourceAction::continueProcessing(std::move(pending)));
    co_await std::move(handling);
    co_return;
  }
  Alert alert;
  alert.style = Alert::Style::warning;
  alert.title = kTitle;
  alert.message = pending.warningMessage();
  alert.buttons = {"Continue", "Abort"};
  auto asking = presentAwaitingChoice(alerts_, std::move(alert), AlertModality::application);
  const AlertAnswer answer = co_await std::move(asking);
  if (answer.buttonIndex == kAbortButton) {
    // Not moved, unlike in the continuing paths: the notice after the handler still needs the
    // warning.
    auto handling = callHandler(SourceAction::abortProcessing(pending));
    co_await std::move(handling);
    auto informing = presentAbortInfo(pending);
    co_await std::move(informing);
    co_return;
  }
  auto handling = callHandler(SourceAction::continueProcessing(std::move(pending)));
  co_await std::move(handling);
}

// The reference stays valid because present awaits this coroutine while holding the warning in its
// own frame.
asio::awaitable<void> OnlineSourceCostWarningAlerts::presentAbortInfo(
    const OnlineSourceCostWarningPending& pending) {
  Alert alert;
  alert.style = Alert::Style::informational;
  alert.title = kAbortInfoTitle;
  alert.message = pending.abortInfoMessage();
  alert.buttons = {"OK"};
  auto asking = presentAwaitingChoice(alerts_, std::move(alert), AlertModality::application);
  co_await std::move(asking);
}

}  // namespace quorvel
