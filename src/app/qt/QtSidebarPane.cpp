/*
 * Forwards the window's sidebar calls to the controller behind the sidebar widget, looking the
 * widget up anew on each call. The widget is held through a pointer that Qt clears on destruction,
 * so every method tests it first and otherwise does nothing or answers false, zero or no anchor.
 * The three asynchronous calls take shared ownership of the controller before they wait, since the
 * widget may disappear meanwhile.
 */
#include "app/qt/QtSidebarPane.h"

#include <QTabBar>

#include <cmath>
#include <memory>

namespace quorvel {

namespace {

// A step without a tab of its own gives nothing, which in turn makes the pane offer no anchor for
// it.
std::optional<SidebarTab> sidebarStepTab(QuorvelWalkthroughStep step) {
  switch (step) {
    case QuorvelWalkthroughStep::sidebarSummary:
      return SidebarTab::summary;
    case QuorvelWalkthroughStep::sidebarOriginal:
      return SidebarTab::original;
    case QuorvelWalkthroughStep::sidebarChat:
      return SidebarTab::chat;
    default:
      return std::nullopt;
  }
}

}  // namespace

QtSidebarPane::QtSidebarPane(SidebarWidget& widget) : widget_(&widget), tabControlAnchor_(&widget.tabBar()) {}

void QtSidebarPane::applyTabSelection(SidebarTab tab, bool syncChatModeToTimeline, bool persistPreference) {
  if (widget_) widget_->controller().applyTabSelection(tab, syncChatModeToTimeline, persistPreference);
}

void QtSidebarPane::setInteractionEnabled(bool enabled) {
  if (widget_) widget_->controller().setInteractionEnabled(enabled);
}

asio::awaitable<void> QtSidebarPane::startFreshChatFromToolbar(bool preservingContext) {
  // An awaitable's body starts only when it is awaited, so this tests the widget at that moment
  // and not when the method was called.
  if (!widget_) co_return;
  // The controller, not the widget, is held across the wait.
  const std::shared_ptr<SidebarController> controller = widget_->controller().shared_from_this();
  // The awaitable is move-only, so a named one has to be moved into the co_await.
  auto starting = controller->startFreshChatFromToolbar(preservingContext);
  co_await std::move(starting);
}

asio::awaitable<void> QtSidebarPane::startHelpDocsChatFromToolbar() {
  if (!widget_) co_return;
  // The copy lives in the coroutine's frame until the wait ends, and nothing after the wait
  // touches the widget.
  const std::shared_ptr<SidebarController> controller = widget_->controller().shared_from_this();
  auto starting = controller->startHelpDocsChatFromToolbar();
  co_await std::move(starting);
}

asio::awaitable<bool> QtSidebarPane::loadHistorySessionFromDeepLink(std::int64_t sessionId) {
  // A missing widget is answered with the same false as the controller itself may return.
  if (!widget_) co_return false;
  const std::shared_ptr<SidebarController> controller = widget_->controller().shared_from_this();
  auto loading = controller->loadChatSessionFromDeepLink(sessionId);
  co_return co_await std::move(loading);
}

bool QtSidebarPane::isTabEnabled(SidebarTab tab) const {
  return widget_ && widget_->controller().isTabEnabled(tab);
}

bool QtSidebarPane::isRegenerateSummaryEnabled() const {
  return widget_ && widget_->controller().isRegenerateSummaryEnabled();
}

void QtSidebarPane::triggerManualRegenerationFromMenu() {
  if (widget_) widget_->controller().triggerManualRegenerationFromMenu();
}

double QtSidebarPane::viewWidth() const { return widget_ ? widget_->width() : 0; }

std::optional<WalkthroughAnchor> QtSidebarPane::walkthroughAnchor(QuorvelWalkthroughStep step) const {
  const std::optional<SidebarTab> tab = sidebarStepTab(step);
  // Both are needed: the tab names the segment, and the widget must still exist to measure it.
  if (!tab || !widget_) return std::nullopt;
  const SidebarSegmentRect rect = widget_->segmentRect(*tab);
  // The anchor points at a member of this pane, so it must not be used after the pane is gone.
  // Each value is rounded to the nearest whole number, halves away from zero: 33.5 becomes 34.
  return WalkthroughAnchor{
      &tabControlAnchor_,
      FrameRect{static_cast<int>(std::lround(rect.x)), static_cast<int>(std::lround(rect.y)),
                static_cast<int>(std::lround(rect.width)), static_cast<int>(std::lround(rect.height))},
      WalkthroughAnchorEdge::bottom};
}

}  // namespace quorvel
