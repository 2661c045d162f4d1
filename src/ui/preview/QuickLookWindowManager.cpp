/*
 * Keeps one window, the current item and a showing flag in step. show and updateItem push an item
 * into the window, while close hides it and leaves the item to a timer that clears it later. A
 * generation number, raised by configure, show and close, tells the timer's handler whether its
 * wait still counts. Methods that need the collaborators lock the weak environment first and do
 * without them when that fails.
 */
#include "ui/preview/QuickLookWindowManager.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "database/ItemNotifications.h"
#include "platform/Clock.h"
#include "platform/Liveness.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "ui/ItemOpening.h"

namespace quorvel {

QuickLookWindowManager& QuickLookWindowManager::shared() {
  static auto* manager = new QuickLookWindowManager();
  return *manager;
}

QuickLookWindowManager::QuickLookWindowManager()
    : liveness_(std::make_shared<QuickLookWindowManager*>(this)) {}

QuickLookWindowManager::~QuickLookWindowManager() {
  // Goes first, so that a handler still queued finds no live manager instead of a dangling
  // pointer.
  liveness_.reset();
  if (clearingTimer_) clearingTimer_->cancel();
}

void QuickLookWindowManager::configure(std::weak_ptr<QuickLookEnvironment> environment) {
  // A window made with earlier collaborators reads them: it goes with them, and so does the item.
  ++clearingGeneration_;
  if (clearingTimer_) clearingTimer_->cancel();
  // This timer belongs to the earlier clock and queue; the next close makes one from the new
  // environment.
  clearingTimer_.reset();
  window_.reset();
  isShowing_ = false;
  currentItemId_.reset();
  environment_ = std::move(environment);
}

void QuickLookWindowManager::show(std::int64_t itemId) {
  ++clearingGeneration_;
  if (clearingTimer_) clearingTimer_->cancel();
  // Set before a window is sure to exist, so the item becomes current even when none can be made.
  currentItemId_ = itemId;
  if (!window_) {
    const std::shared_ptr<QuickLookEnvironment> environment = environment_.lock();
    if (!environment || !environment->makeWindow) return;
    window_ = environment->makeWindow(*this);
    if (!window_) return;
  }
  window_->show(itemId);
  isShowing_ = true;
}

void QuickLookWindowManager::updateItem(std::int64_t itemId) {
  currentItemId_ = itemId;
  if (isShowing_ && window_) window_->update(itemId);
}

void QuickLookWindowManager::close() {
  ++clearingGeneration_;
  if (clearingTimer_) clearingTimer_->cancel();
  hideAndScheduleClearing();
}

void QuickLookWindowManager::windowWillClose() { close(); }

void QuickLookWindowManager::hideAndScheduleClearing() {
  isShowing_ = false;
  if (window_) window_->hide();
  const std::shared_ptr<QuickLookEnvironment> environment = environment_.lock();
  // Without a clock to wait on, the item is cleared at once.
  if (!environment) {
    currentItemId_.reset();
    return;
  }
  if (!clearingTimer_) clearingTimer_ = environment->clock.makeTimer(environment->mainQueue.executor());
  // The handler carries the number of its own wait. After a later show or close the numbers differ
  // and the item stays, even if the cancel came too late to stop the handler.
  const std::uint64_t generation = ++clearingGeneration_;
  clearingTimer_->expiresAfter(kCurrentItemKeptAfterClose);
  std::weak_ptr<QuickLookWindowManager*> liveness = liveness_;
  clearingTimer_->asyncWait([liveness, generation](std::error_code error) {
    if (error) return;
    QuickLookWindowManager* self = platform::aliveObject(liveness);
    if (self != nullptr && self->clearingGeneration_ == generation) self->currentItemId_.reset();
  });
}

bool QuickLookWindowManager::handleKeyDown(Key key) {
  switch (key) {
    case Key::returnKey:
    case Key::enter:
      if (currentItemId_) {
        if (const std::shared_ptr<QuickLookEnvironment> environment = environment_.lock())
          environment->opening.openItem(*currentItemId_);
      }
      return true;
    case Key::space:
    case Key::escape:
      close();
      return true;
    case Key::down:
    case Key::up:
      if (const std::shared_ptr<QuickLookEnvironment> environment = environment_.lock()) {
        environment->center.post(quorvelQuickLookNavigate,
                                 nlohmann::json{{"delta", key == Key::down ? 1 : -1}});
      }
      return true;
    case Key::other:
      return false;
  }
  return false;
}

}  // namespace quorvel
