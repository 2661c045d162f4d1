/*
 * Drives the preview from a request to a published presentation: displayItem may wait out a
 * debounce, then runItemLoad fetches the descriptor and the content, and applyContent puts them on
 * show. Each request or placeholder raises loadGeneration_, and a coroutine acts after a wait only
 * if its generation and item are still the requested ones. The coroutines are static and hold a
 * weak liveness handle, so they must look the model up again after each suspension. A second timer
 * dims the old content meanwhile, and mutation notices reload the shown item in place.
 */
#include "ui/preview/OriginalPreviewModel.h"

#include <utility>

#include "database/ItemNotifications.h"
#include "platform/Clock.h"
#include "platform/Liveness.h"
#include "platform/MainQueue.h"
#include "sources/SourceChangeNotices.h"
#include "sources/extraction/HTMLCleanViewRunCoordinator.h"

namespace quorvel {

OriginalPreviewModel::OriginalPreviewModel(Services services)
    : services_(std::move(services)), liveness_(std::make_shared<OriginalPreviewModel*>(this)) {
  showPlaceholder(kSelectPrompt);
  // The observers capture this weak handle instead of the model, because a posted call can still
  // be queued when the model is destroyed.
  Liveness liveness = liveness_;
  platform::MainQueue& mainQueue = services_.mainQueue;
  notificationTokens_.push_back(
      services_.center.addObserver(std::string(quorvelItemsMutated), mainQueue.executor(),
                                   [liveness, &mainQueue](const platform::Notification& notification) {
                                     // The notification is captured by value, since the posted
                                     // call runs after the observer's reference may have ended.
                                     mainQueue.post([liveness, notification] {
                                       if (OriginalPreviewModel* self = platform::aliveObject(liveness))
                                         self->handleItemsMutatedNotification(notification);
                                     });
                                   }));
  notificationTokens_.push_back(services_.center.addObserver(
      std::string(quorvelHTMLCleanViewRunStateChanged), mainQueue.executor(),
      [liveness, &mainQueue](const platform::Notification& notification) {
        // The pointer leads into the notification, so the change itself is copied into the posted
        // call. A notice without this payload is ignored.
        const auto* change = notification.payloadAs<HTMLCleanViewRunStateChange>();
        if (change == nullptr) return;
        mainQueue.post([liveness, change = *change] {
          if (OriginalPreviewModel* self = platform::aliveObject(liveness))
            self->handleHTMLCleanViewRunStateChanged(change);
        });
      }));
}

OriginalPreviewModel::~OriginalPreviewModel() {
  // Goes first: from here on a task that resumes finds no model, whatever the cancellations below
  // set off.
  liveness_.reset();
  for (auto* task :
       {&loadDebounceTask_, &currentLoadTask_, &staleOverlayTask_, &mutationTask_, &cleanToastTask_,
        &openButtonTask_}) {
    if (*task) (*task)->cancel();
  }
  notificationTokens_.clear();
}

void OriginalPreviewModel::update(const std::optional<TimelineSelection>& selection) {
  if (!selection) {
    showPlaceholder(kSelectPrompt);
  } else if (const auto* item = selection->as<TimelineSelection::Item>()) {
    // A single pick loads at once, while picks made during a load or a wait are debounced.
    displayItem(item->itemId, LoadPolicy::debouncedWhenBusy, true);
  } else if (selection->as<TimelineSelection::Items>()) {
    showPlaceholder(kMultipleItems);
  } else {
    showPlaceholder(kIndividualNotesOnly);
  }
}

void OriginalPreviewModel::show(std::optional<std::int64_t> itemId, LoadPolicy loadPolicy) {
  if (itemId)
    displayItem(*itemId, loadPolicy, true);
  else
    showPlaceholder(kSelectPrompt);
}

void OriginalPreviewModel::displayItem(std::int64_t itemId, LoadPolicy loadPolicy, bool showsStaleOverlay) {
  // Raised even when the same item is asked for again, so an earlier load of that item cannot
  // apply its older result.
  const std::uint64_t generation = ++loadGeneration_;
  const bool isShownItem = currentItemId_ == itemId;
  // Must be read before the debounce task is reset below. Example: while item 1 loads, a pick of
  // item 2 waits 75 ms; a pick of item 3 after 30 ms finds that wait pending, replaces it with a
  // new one, and item 2 is never loaded.
  const bool busy = isItemLoadInFlight_ || loadDebounceTask_.has_value();
  requestedItemId_ = itemId;
  if (loadDebounceTask_) loadDebounceTask_->cancel();
  loadDebounceTask_.reset();
  if (currentLoadTask_) currentLoadTask_->cancel();
  currentLoadTask_.reset();

  if (!isShownItem && showsStaleOverlay) {
    scheduleStaleOverlay(generation, itemId);
  } else {
    // Going back to the shown item, or reloading it in place, needs no dimming: an overlay engaged
    // for another request is lifted.
    if (staleOverlayTask_) staleOverlayTask_->cancel();
    staleOverlayTask_.reset();
    dismissStaleOverlay();
  }

  const bool debounce =
      loadPolicy == LoadPolicy::debounced || (loadPolicy == LoadPolicy::debouncedWhenBusy && busy);
  if (!debounce) {
    startItemLoad(itemId, generation);
    return;
  }
  loadDebounceTask_ = platform::coSpawn(services_.mainQueue.executor(),
                                        loadDebounce(liveness_, services_.clock, itemId, generation));
}

asio::awaitable<void> OriginalPreviewModel::loadDebounce(Liveness liveness, platform::Clock& clock,
                                                         std::int64_t itemId, std::uint64_t generation) {
  // A cancelled wait ends the task.
  co_await clock.sleep(kLoadDebounce);
  OriginalPreviewModel* self = platform::aliveObject(liveness);
  if (self == nullptr || !self->isCurrent(generation, itemId)) co_return;
  // Dropped before the load starts; a handle left behind would make later requests count as busy
  // after this load has ended.
  self->loadDebounceTask_.reset();
  self->startItemLoad(itemId, generation);
}

bool OriginalPreviewModel::isCurrent(std::uint64_t generation, std::int64_t itemId) const {
  return generation == loadGeneration_ && requestedItemId_ == itemId;
}

void OriginalPreviewModel::startItemLoad(std::int64_t itemId, std::uint64_t generation) {
  // Set before the spawn, so that the load's own clearing of the flag always comes later.
  isItemLoadInFlight_ = true;
  platform::TaskHandle task =
      platform::coSpawn(services_.mainQueue.executor(), runItemLoad(liveness_, itemId, generation));
  if (currentLoadTask_) currentLoadTask_->cancel();
  currentLoadTask_ = std::move(task);
}

asio::awaitable<void> OriginalPreviewModel::runItemLoad(Liveness liveness, std::int64_t itemId,
                                                        std::uint64_t generation) {
  // Cancellation must not throw here: the code after the loop has to run to clear the in-flight
  // flag. The loop body runs once, and break serves as the jump to that code.
  co_await asio::this_coro::throw_if_cancelled(false);
  // Gives the model only while it is alive and still wants this load. It is called anew after
  // every wait, as a pointer taken before the wait may dangle.
  const auto current = [&liveness, itemId, generation]() -> OriginalPreviewModel* {
    OriginalPreviewModel* self = platform::aliveObject(liveness);
    return self != nullptr && self->isCurrent(generation, itemId) ? self : nullptr;
  };
  OriginalPreviewModel* self = nullptr;
  do {
    if ((self = current()) == nullptr || co_await platform::isCancelled()) break;
    // Copies: a step's frame may use its function after the model has gone.
    auto loadDescriptor = self->services_.loadDescriptor;
    auto resolveContent = self->services_.resolveContent;
    std::optional<OriginalItemDescriptor> descriptor;
    {
      auto loading = loadDescriptor(itemId);
      descriptor = co_await platform::ignoringCancellation(std::move(loading));
    }
    if ((self = current()) == nullptr || co_await platform::isCancelled()) break;
    if (!descriptor) {
      // This raises the generation and clears the in-flight flag itself, so the check at the end
      // then leaves the flag alone.
      self->showPlaceholder(kUnableToLoad);
      break;
    }
    if (descriptor->itemId != itemId) break;
    std::optional<OriginalLoadedContent> content;
    {
      // The step receives a copy of the descriptor, because applyContent still needs the original.
      auto resolving = resolveContent(*descriptor);
      content.emplace(co_await platform::ignoringCancellation(std::move(resolving)));
    }
    // A dropped content gives back its folder access as it goes out of scope.
    if ((self = current()) == nullptr || co_await platform::isCancelled()) break;
    self->applyContent(std::move(*content), std::move(*descriptor));
  } while (false);
  self = platform::aliveObject(liveness);
  // The flag belongs to the newest request. If load 5 ends after request 6 was made, clearing it
  // would make request 6 look finished.
  if (self != nullptr && self->loadGeneration_ == generation) self->isItemLoadInFlight_ = false;
}

void OriginalPreviewModel::applyContent(OriginalLoadedContent content, OriginalItemDescriptor descriptor) {
  // The previous content's access ends before the new one is kept.
  shownContent_.reset();
  shownContent_.emplace(std::move(content));
  // The id is read before the descriptor is moved from on the next line.
  currentItemId_ = descriptor.itemId;
  currentItemDescriptor_ = std::move(descriptor);
  presentation_.placeholderText.clear();
  presentation_.placeholderVisible = false;
  presentation_.contentVisible = true;
  if (staleOverlayTask_) staleOverlayTask_->cancel();
  staleOverlayTask_.reset();
  isStaleOverlayEngaged_ = false;
  presentation_.staleOverlayVisible = false;
  presentation_.contentOpacity = 1.0;
  presentation_.actionControlsEnabled = true;
  applyViewState();
  publish();
}

void OriginalPreviewModel::scheduleStaleOverlay(std::uint64_t generation, std::int64_t itemId) {
  if (staleOverlayTask_) staleOverlayTask_->cancel();
  staleOverlayTask_ = platform::coSpawn(services_.mainQueue.executor(),
                                        staleOverlayTimer(liveness_, services_.clock, itemId, generation));
}

asio::awaitable<void> OriginalPreviewModel::staleOverlayTimer(Liveness liveness, platform::Clock& clock,
                                                              std::int64_t itemId, std::uint64_t generation) {
  co_await clock.sleep(kStaleOverlayDelay);
  OriginalPreviewModel* self = platform::aliveObject(liveness);
  // The 200 ms run from the request, not from the start of the load: after a 75 ms debounce the
  // load has about 125 ms left before the old content is dimmed.
  if (self == nullptr || !self->isCurrent(generation, itemId) || self->currentItemId_ == itemId) co_return;
  self->staleOverlayTask_.reset();
  self->engageStaleOverlay();
}

void OriginalPreviewModel::engageStaleOverlay() {
  // Nothing to dim while the placeholder stands.
  if (!shownContent_) return;
  isStaleOverlayEngaged_ = true;
  presentation_.staleOverlayVisible = true;
  presentation_.contentOpacity = kStaleContentOpacity;
  presentation_.actionControlsEnabled = false;
  updateDisplayedActionControls();
  publish();
}

void OriginalPreviewModel::dismissStaleOverlay() {
  isStaleOverlayEngaged_ = false;
  presentation_.staleOverlayVisible = false;
  presentation_.contentOpacity = 1.0;
  // The controls come back only if there is content for them to act on; with a placeholder they
  // stay disabled.
  presentation_.actionControlsEnabled = shownContent_.has_value();
  updateDisplayedActionControls();
  publish();
}

void OriginalPreviewModel::showPlaceholder(std::string_view message) {
  // Makes any load or timer still under way outdated, even one whose cancellation comes too late
  // to stop it.
  ++loadGeneration_;
  requestedItemId_.reset();
  isItemLoadInFlight_ = false;
  for (auto* task : {&loadDebounceTask_, &staleOverlayTask_}) {
    if (*task) (*task)->cancel();
    task->reset();
  }
  // A load that found no descriptor calls this method from inside itself and so cancels its own
  // task. The handle is kept here and reset by the next displayItem.
  if (currentLoadTask_) currentLoadTask_->cancel();
  currentItemId_.reset();
  currentItemDescriptor_.reset();
  shownContent_.reset();
  isStaleOverlayEngaged_ = false;
  // A fresh record brings back the defaults: placeholder visible, content hidden, full opacity and
  // controls disabled.
  presentation_ = OriginalPreviewPresentation{};
  presentation_.placeholderText = std::string(message);
  resetViewState();
  publish();
}

bool OriginalPreviewModel::shouldRefreshDisplayedItemAfterMutation(std::int64_t itemId) const {
  // Example: with item 7 shown and item 9 requested this is false, so a change to item 7 cannot
  // replace the pending load of item 9.
  return currentItemId_ == itemId && (!requestedItemId_ || requestedItemId_ == currentItemId_);
}

void OriginalPreviewModel::handleItemsMutatedNotification(const platform::Notification& notification) {
  if (!currentItemId_) return;
  const std::int64_t shown = *currentItemId_;
  const std::optional<ItemsMutatedEvent> event = decodeItemsMutatedEvent(notification);
  if (!event) {
    // An unreadable notice does not tell which source changed, so the item is reloaded without
    // comparing namespaces.
    if (shouldRefreshDisplayedItemAfterMutation(shown)) displayItem(shown, LoadPolicy::immediate, false);
    return;
  }
  if (!event->requiresSnapshotReload || event->changedCount <= 0) return;
  if (mutationTask_) mutationTask_->cancel();
  mutationTask_ = platform::coSpawn(services_.mainQueue.executor(),
                                    reloadIfSourceMatches(liveness_, shown, event->sourceNamespace));
}

// The namespace is taken by value because the coroutine outlives the event it came from.
asio::awaitable<void> OriginalPreviewModel::reloadIfSourceMatches(Liveness liveness, std::int64_t shown,
                                                                  std::string eventNamespace) {
  OriginalPreviewModel* self = platform::aliveObject(liveness);
  if (self == nullptr || !self->services_.itemSourceNamespace) co_return;
  // A copy, so that the lookup can finish even if the model goes away while it is awaited.
  auto lookup = self->services_.itemSourceNamespace;
  std::string sourceNamespace;
  {
    auto reading = lookup(shown);
    sourceNamespace = co_await std::move(reading);
  }
  self = platform::aliveObject(liveness);
  // Checked after the lookup, as another item may have been requested during it.
  if (self == nullptr || !self->shouldRefreshDisplayedItemAfterMutation(shown) ||
      sourceNamespace != eventNamespace)
    co_return;
  self->mutationTask_.reset();
  self->displayItem(shown, LoadPolicy::immediate, false);
}

void OriginalPreviewModel::publish() {
  // Called synchronously, so callers bring the presentation up to date first. During construction
  // no callback is set yet and the call does nothing.
  if (presentationChanged_) presentationChanged_();
}

}  // namespace quorvel
