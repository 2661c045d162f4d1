/*
 * Shows an alert when a Feedbin sync failure is announced, one at a time and without quick
 * repeats. The observer copies the failure out of the notification on the posting thread and posts
 * it to the main queue, where presentSyncFailedAlert builds the alert and waits for the choice.
 * showing_ and lastPresented_ have no lock and rely on being used on that queue. Weak references
 * to liveness_ tell pending work whether the object still exists.
 */
#include "sources/feedbin/FeedbinAlerts.h"

#include <asio/post.hpp>

#include "core/shell/AlertPresenter.h"
#include "database/ItemNotifications.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "sources/feedbin/FeedbinSourceWatcher.h"
#include "sources/feedbin/FeedbinSyncErrorAlert.h"

namespace quorvel {

FeedbinAlerts& FeedbinAlerts::shared() {
  static FeedbinAlerts* instance = new FeedbinAlerts(Options{});
  return *instance;
}

FeedbinAlerts::FeedbinAlerts(Options options)
    : options_(options), liveness_(std::make_shared<FeedbinAlerts*>(this)) {
  if (options_.notificationCenter == nullptr)
    options_.notificationCenter = &platform::NotificationCenter::shared();
  if (options_.clock == nullptr) options_.clock = &platform::Clock::system();
  const std::weak_ptr<FeedbinAlerts*> weak = liveness_;
  // Received on the posting thread and handed to the main queue, which is looked up only then: the
  // program's is installed after this object may have been made.
  observation_ = options_.notificationCenter->addObserver(
      std::string(quorvelFeedbinSyncFailed), [weak](const platform::Notification& notice) {
        const std::shared_ptr<FeedbinAlerts*> alive = weak.lock();
        if (!alive) return;
        std::optional<std::string> sourceNamespace;
        std::exception_ptr error;
        // A notice with another payload leaves error null, and presentSyncFailedAlert then returns
        // without an alert.
        if (const auto* failure = notice.payloadAs<FeedbinSyncFailure>()) {
          sourceNamespace = failure->sourceNamespace;
          error = failure->error;
        }
        FeedbinAlerts* self = *alive;
        platform::MainQueue& main =
            self->options_.mainQueue != nullptr ? *self->options_.mainQueue : platform::MainQueue::shared();
        asio::post(main.executor(), [weak, self, &main, sourceNamespace, error] {
          // Checked again because the object may have been destroyed while this work sat in the
          // queue.
          if (weak.expired()) return;
          platform::coSpawn(main.executor(), self->presentSyncFailedAlert(sourceNamespace, error));
        });
      });
}

// Remembers just the latest signature: failures A, B, A in quick succession are all presented,
// while A, A shows one. A suppressed repeat doesn't renew the time, so a steady failure comes up
// again once kRepeatSuppression has passed.
bool FeedbinAlerts::shouldPresent(const std::string& signature) {
  const auto now = options_.clock->wallNow();
  if (lastPresented_ && lastPresented_->first == signature &&
      now - lastPresented_->second < kRepeatSuppression) {
    return false;
  }
  lastPresented_ = std::make_pair(signature, now);
  return true;
}

asio::awaitable<void> FeedbinAlerts::presentSyncFailedAlert(std::optional<std::string> sourceNamespace,
                                                            std::exception_ptr error) {
  // Tested before shouldPresent, so that a failure dropped here isn't recorded as presented.
  if (showing_ || !error || options_.alertPresenter == nullptr) co_return;
  const FeedbinSyncErrorAlertDescriptor descriptor =
      FeedbinSyncErrorAlertDescriptor::build(error, sourceNamespace);
  if (!shouldPresent(descriptor.signature)) co_return;
  // Set before the wait below: a failure that arrives while the alert is open is dropped, not
  // queued.
  showing_ = true;
  Alert alert{
      Alert::Style::warning, descriptor.title, descriptor.informativeText, {"Manage Sources…", "Dismiss"}};
  const std::weak_ptr<FeedbinAlerts*> weak = liveness_;
  const std::size_t choice = co_await presentAwaitingChoice(*options_.alertPresenter, std::move(alert));
  // The object may have gone while the alert was open, so no member is touched before this check.
  if (weak.expired()) co_return;
  // Choice 0 is the first button, "Manage Sources…".
  if (choice == 0) options_.notificationCenter->post(quorvelShowSourcesTab);
  showing_ = false;
}

}  // namespace quorvel
