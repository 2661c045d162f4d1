// The user's scrolling: the user-scroll lease and the frozen updates it parks, the visible item ids
// and their promotion to the front of processing once scrolling stopped, and the column and the
// prepared area following the viewport width.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/diagnostics/LogManager.h"
#include "core/diagnostics/UIAutomationEventLog.h"
#include "core/settings/PerformanceFeatureFlags.h"
#include "database/ItemNotifications.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

namespace quorvel {

// Called for each scroll notice. The first one opens a scroll by taking the lease and freezing
// updates; later ones renew the lease and push back the end.
void FlatTimelineTableCoordinator::scrollViewDidScroll(const void* scrollView) {
  TimelineTableSurface* table = this->table();
  // Notices from a scroll view other than the one around this table are ignored.
  if (table == nullptr || scrollView == nullptr || scrollView != table->enclosingScrollView()) return;
  const TimelineRect visible = table->visibleRect();
  const double documentHeight = table->boundsHeight();
  // Elastic scrolling past either end shows no rows that were not there before.
  const bool overscroll =
      visible.y < 0 || (documentHeight > 0 && visible.y + visible.height > documentHeight);
  const Date now = clock_.wallNow();
  // The coordinator's own row swap moves the rows; only a scroll of the user's already under way
  // goes on being followed.
  if (scroll_.suppressNotifications && !isScrolling_) return;
  if (!isScrolling_) {
    logger_.debug("[AppKit Timeline] ACTION_1: Begin scroll clamp (first scroll event)", LogCategory::debug);
    // A lease left from before is given back before a new one is taken, so scroll_.token stands
    // for one lease at a time.
    scrollState_.end(scroll_.token);
    scroll_.token = scrollState_.beginUserScroll(ScrollStateController::Source::timeline);
    freezeUIUpdates_ = true;
    // The old value goes into the log as the start and the raised one as the end of the
    // transition.
    const std::int64_t from = updateEpoch_++;
    automationLog_.record(UIAutomationEvent::Kind::epochTransition, {{"subsystem", "timeline.scroll"},
                                                                     {"from", std::to_string(from)},
                                                                     {"to", std::to_string(updateEpoch_)},
                                                                     {"setId", automationCurrentSetId()}});
    cancelReloadQueue();
    // Work parked by an earlier scroll waits for this one to end.
    scroll_.afterScrollCoalesce.timer.reset();
    // Dropping the timer does not recall a handler that is already queued. The raised generation
    // makes such a handler do nothing, so updates stay frozen through the new scroll.
    ++scroll_.afterScrollCoalesce.generation;
    stopVisiblePromotionBoost();
  }
  scrollState_.refresh(scroll_.token);
  isScrolling_ = true;
  scroll_.lastScrollTime = now;
  // While the table bounces past an end, the visible ids are left as they were, but the scroll
  // still counts as going on.
  if (!overscroll) updateVisibleRowsForScrollTick();

  // Every notice restarts this wait, so the scroll also ends when notices simply stop and no
  // explicit end arrives.
  restartOneShot(&ScrollState::endDebounce, kScrollEndDebounce,
                 &FlatTimelineTableCoordinator::handleScrollEnd);
}

// Starts or restarts one of the waits in scroll_. The slot and the action are passed as member
// pointers and resolved after the weak pointer has been locked, so a late handler does not touch a
// destroyed coordinator.
void FlatTimelineTableCoordinator::restartOneShot(OneShotWait ScrollState::*wait,
                                                  std::chrono::nanoseconds delay,
                                                  void (FlatTimelineTableCoordinator::*action)()) {
  OneShotWait& slot = scroll_.*wait;
  if (!slot.timer) slot.timer = clock_.makeTimer(mainQueue_.executor());
  // Each start gets its own number. If wait 4 has expired but is still queued when wait 5 starts,
  // it finds 5 in the slot and leaves the action to the newer wait.
  const std::uint64_t current = ++slot.generation;
  slot.timer->expiresAfter(delay);
  slot.timer->asyncWait([weak = weak_from_this(), wait, current, action](std::error_code error) {
    if (error) return;
    const std::shared_ptr<FlatTimelineTableCoordinator> self = weak.lock();
    // A restart or a cancel since leaves this wait's action undone.
    if (self && (self->scroll_.*wait).generation == current) ((*self).*action)();
  });
}

void FlatTimelineTableCoordinator::scrollViewDidEndScrolling(const void* scrollView) {
  TimelineTableSurface* table = this->table();
  if (table == nullptr || scrollView == nullptr || scrollView != table->enclosingScrollView()) return;
  handleScrollEnd();
}

void FlatTimelineTableCoordinator::cancelReloadQueue() {
  reloadQueue_.clear();
  reloadQueueProcessing_ = false;
}

// Reached from the end notice and from the debounce, whichever comes first. Updates remain frozen
// here; they are released only after the coalescing wait below.
void FlatTimelineTableCoordinator::handleScrollEnd() {
  // Raised even if the timer has already fired, so a queued debounce handler does not end the
  // scroll a second time.
  ++scroll_.endDebounce.generation;
  if (scroll_.endDebounce.timer) scroll_.endDebounce.timer->cancel();
  if (!isScrolling_) {
    // A second end notice, or an end without a scroll.
    scrollState_.end(scroll_.token);
    scroll_.token.reset();
    if (scroll_.programmaticSwapToken) endProgrammaticSwapIfNeeded();
    return;
  }
  // Cleared before the visible ids are updated, because updateVisibleNoteIds starts the promotion
  // only while no scroll is under way.
  isScrolling_ = false;
  logger_.debug("[AppKit Timeline] ACTION_1: End scroll clamp", LogCategory::debug);
  scrollState_.end(scroll_.token);
  scroll_.token.reset();
  // The pending throttled update is dropped and the ids are read directly, so they are those of
  // the rows where the scroll came to rest.
  visibleRowsThrottle_.cancel();
  updateVisibleNoteIds();
  schedulePrewarmIfNeeded(snapshotGeneration_);
  // Needed besides the call in updateVisibleNoteIds, which returns early if the ids are unchanged.
  // The start of the scroll had stopped the promotion, so it has to be started again even then.
  scheduleVisiblePromotionBoost();

  // A scroll that begins within this wait discards it, so parked work is not applied between two
  // quick scrolls.
  restartOneShot(&ScrollState::afterScrollCoalesce, kAfterScrollCoalesce,
                 &FlatTimelineTableCoordinator::finishAfterScrollCoalesce);
}

// The swap token is released after the parked snapshot and rows have been handled.
void FlatTimelineTableCoordinator::finishAfterScrollCoalesce() {
  unfreezeAndApply();
  if (scroll_.programmaticSwapToken) endProgrammaticSwapIfNeeded();
}

void FlatTimelineTableCoordinator::unfreezeAndApply() {
  // Lifted before the parked work is taken up. Without a table that work stays parked.
  freezeUIUpdates_ = false;
  TimelineTableSurface* table = this->table();
  if (table == nullptr) return;
  const platform::SignpostId interval = platform::SignpostLog::makeId();
  spLog_.begin("UnfreezeApply", interval);
  if (pendingSnapshot_) {
    // Moved out and cleared before it is applied, so a snapshot parked in the course of applying
    // is not erased afterwards.
    PendingSnapshotEnvelope envelope = std::move(*pendingSnapshot_);
    pendingSnapshot_.reset();
    // The new rows were all read again: the parked row reloads are covered.
    if (applySnapshotEnvelope(std::move(envelope))) pendingReloads_.clear();
  }
  if (!pendingReloads_.empty()) {
    // Copied and cleared first, so rows parked while these reload are kept for another time.
    std::vector<std::int64_t> rows(pendingReloads_.begin(), pendingReloads_.end());
    pendingReloads_.clear();
    // The snapshot may have been replaced meanwhile: only rows it still has are reloaded.
    std::erase_if(rows, [count = numberOfRows()](std::int64_t row) { return row < 0 || row >= count; });
    // Asked for again, since applying the snapshot may have changed the table since the start of
    // this method.
    if (TimelineTableSurface* current = this->table()) reloadRowsChunked(std::move(rows), *current);
  }
  startReadsAfterScrolling();
  spLog_.end("UnfreezeApply", interval);
}

// ---- Visible rows and their promotion ----

void FlatTimelineTableCoordinator::updateVisibleRowsForScrollTick() {
  // Without prewarming the ids are updated directly on every scroll notice, with no throttle in
  // between.
  if (!PerformanceFeatureFlags::timelinePrewarmEnabled(defaults_)) {
    updateVisibleNoteIds();
    return;
  }
  // Each submission raises the token, and a delivery counts only if its token is still the latest.
  // After submissions 11 and 12, a late delivery of 11 is ignored.
  const std::int64_t token = ++scroll_.visibleRowsThrottleToken;
  visibleRowsThrottle_.submit(token, [weak = weak_from_this()](std::int64_t delivered) {
    const std::shared_ptr<FlatTimelineTableCoordinator> self = weak.lock();
    if (!self || delivered != self->scroll_.visibleRowsThrottleToken) return;
    self->updateVisibleNoteIds();
    self->schedulePrewarmIfNeeded(self->snapshotGeneration_);
  });
}

void FlatTimelineTableCoordinator::updateVisibleNoteIds() {
  TimelineTableSurface* table = this->table();
  if (table == nullptr) return;
  const TimelineRowRange range = table->rowsInRect(table->visibleRect());
  const std::int64_t first = std::max<std::int64_t>(range.location, 0);
  // Cut to the rows that exist: a range of 10 rows from -2 gives rows 0 to 7.
  const std::int64_t end = std::min(range.location + range.length, numberOfRows());
  // From the meta cache only: no row data is built on the scroll path.
  std::unordered_set<std::int64_t> ids;
  for (std::int64_t row = first; row < end; ++row) {
    const auto r = static_cast<std::size_t>(row);
    // Headers carry no item id and are not promoted.
    if (r >= kinds_.size() || kinds_[r] != RowKind::item) continue;
    const FlatTimelineSnapshot::ItemRow* item = knownMetaRow(r);
    if (item != nullptr && item->itemId) ids.insert(*item->itemId);
  }
  // An unchanged set returns here and does not prolong a running promotion.
  if (ids == scroll_.visibleItemIds) return;
  scroll_.visibleItemIds = std::move(ids);
  if (scroll_.visibleItemIds.empty()) {
    stopVisiblePromotionBoost();
  } else if (!isScrolling_) {
    scheduleVisiblePromotionBoost();
  }
}

// Each call extends the deadline, but a timer already running keeps its rhythm. The posted tick
// promotes the visible items without waiting for the first interval.
void FlatTimelineTableCoordinator::scheduleVisiblePromotionBoost() {
  if (scroll_.visibleItemIds.empty()) return;
  scroll_.visiblePromotionExpiry = clock_.steadyNow() + kVisiblePromotionDuration;
  if (!scroll_.visiblePromotion.timer) {
    scroll_.visiblePromotion.timer = clock_.makeTimer(mainQueue_.executor());
    scroll_.visiblePromotion.timer->expiresAfter(kVisiblePromotionInterval);
    armVisiblePromotionTimer(++scroll_.visiblePromotion.generation);
  }
  mainQueue_.post([weak = weak_from_this()] {
    if (const std::shared_ptr<FlatTimelineTableCoordinator> self = weak.lock())
      self->handleVisiblePromotionTick();
  });
}

void FlatTimelineTableCoordinator::armVisiblePromotionTimer(std::uint64_t generation) {
  // The wait carries the generation it was armed for. stopVisiblePromotionBoost raises that number
  // and drops the timer, so a wait that has already fired neither rearms nor promotes.
  scroll_.visiblePromotion.timer->asyncWait([weak = weak_from_this(), generation](std::error_code error) {
    if (error) return;
    const std::shared_ptr<FlatTimelineTableCoordinator> self = weak.lock();
    if (!self || self->scroll_.visiblePromotion.generation != generation ||
        !self->scroll_.visiblePromotion.timer)
      return;
    // Repeating: the next firing one interval after this one.
    platform::Timer& timer = *self->scroll_.visiblePromotion.timer;
    // Counted from the planned time, not from now, so delays do not add up: with an interval of 2
    // seconds, a firing due at 10 but handled at 10.3 is followed by one at 12.
    timer.expiresAt(timer.expiry() + kVisiblePromotionInterval);
    self->armVisiblePromotionTimer(generation);
    // Posted because the tick may stop the promotion and destroy the timer, which this handler has
    // only just rearmed.
    self->mainQueue_.post([weak] {
      if (const std::shared_ptr<FlatTimelineTableCoordinator> alive = weak.lock())
        alive->handleVisiblePromotionTick();
    });
  });
}

// The promotion ends by itself once the deadline has passed or nothing is visible; the repeating
// timer has no end of its own.
void FlatTimelineTableCoordinator::handleVisiblePromotionTick() {
  if (!scroll_.visiblePromotionExpiry || clock_.steadyNow() > *scroll_.visiblePromotionExpiry ||
      scroll_.visibleItemIds.empty()) {
    stopVisiblePromotionBoost();
    return;
  }
  postVisiblePromotion();
}

// Sends the ids as one notification. They come from an unordered set, so their order says nothing
// about the position of the rows.
void FlatTimelineTableCoordinator::postVisiblePromotion() {
  if (scroll_.visibleItemIds.empty()) return;
  nlohmann::json ids = nlohmann::json::array();
  for (const std::int64_t id : scroll_.visibleItemIds) ids.push_back(id);
  center_.post(quorvelEnqueueVisibleTitles, nlohmann::json{{"itemIds", std::move(ids)}});
}

// Can be called when nothing runs. The empty timer slot is what lets scheduleVisiblePromotionBoost
// create a new timer next time.
void FlatTimelineTableCoordinator::stopVisiblePromotionBoost() {
  ++scroll_.visiblePromotion.generation;
  scroll_.visiblePromotion.timer.reset();
  scroll_.visiblePromotionExpiry.reset();
}

// ---- Viewport width ----

bool FlatTimelineTableCoordinator::adjustColumnWidthIfNeeded() {
  TimelineTableSurface* table = this->table();
  if (table == nullptr) return false;
  const std::optional<double> width = table->enclosingContentWidth();
  // A missing, infinite, zero or negative width is not taken over, so the last usable width
  // remains the one compared with.
  if (!width || !std::isfinite(*width) || *width <= 0) return false;
  // Compared with the width last acted on, not the one last seen. Small changes in one direction
  // therefore add up until they reach the minimum.
  if (std::abs(*width - scroll_.lastKnownViewportWidth) < kMinimumViewportWidthChange) return false;
  // Stored before the column is resized, so a width notice raised by the resizing itself finds no
  // difference.
  scroll_.lastKnownViewportWidth = *width;
  table->sizeLastColumnToFit();
  return true;
}

void FlatTimelineTableCoordinator::handleViewportWidthChange() {
  // The prepared area is recalculated only when a new width was taken over, so tiny or unusable
  // changes cost nothing further.
  if (adjustColumnWidthIfNeeded()) updatePreparedContentRect();
}

}  // namespace quorvel
