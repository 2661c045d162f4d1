/*
 * Keeps the split view, the sidebar and the stored settings in agreement. Menu commands and the
 * settings observer both go through one visibility method, which touches the split view or the
 * setting only where it differs. Dragged widths flow from the sidebar into the settings and come
 * back as a divider position computed from the current total width. All of these width steps do
 * nothing while the sidebar is collapsed.
 */
#include "app/window/MainWindowContentController.h"

#include <algorithm>

#include "platform/UserDefaults.h"

namespace quorvel {

std::shared_ptr<MainWindowContentController> MainWindowContentController::create(
    HistoryMode& historyMode, TimelinePane& timeline, SidebarPane& sidebar, MainWindowSplitView& splitView,
    platform::UserDefaults& defaults) {
  // The private constructor rules out std::make_shared. Registration needs the finished
  // shared_ptr, so it cannot happen inside the constructor.
  std::shared_ptr<MainWindowContentController> controller(
      new MainWindowContentController(timeline, sidebar, splitView, defaults));
  historyMode.addObserver(controller);
  return controller;
}

MainWindowContentController::MainWindowContentController(TimelinePane& timeline, SidebarPane& sidebar,
                                                         MainWindowSplitView& splitView,
                                                         platform::UserDefaults& defaults)
    : timeline_(timeline), sidebar_(sidebar), splitView_(splitView), defaults_(defaults) {}

void MainWindowContentController::setDetailSidebarVisible(bool visible) {
  // The comparison ends the loop through the settings observer: the write below brings another
  // call with the same value, which changes nothing.
  if (splitView_.isSidebarCollapsed() != !visible) {
    splitView_.setSidebarCollapsed(!visible);
    // Must follow the uncollapse, because the restore returns early for a collapsed sidebar.
    if (visible) restoreSidebarWidth();
  }
  if (defaults_.boolean(kShowDetailSidebarKey) != visible) defaults_.setBool(kShowDetailSidebarKey, visible);
}

void MainWindowContentController::openTransientSidebarTab(SidebarTab tab) {
  setDetailSidebarVisible(true);
  sidebar_.applyTabSelection(tab, /*syncChatModeToTimeline=*/false, /*persistPreference=*/false);
}

void MainWindowContentController::selectUserPreferredSidebarTab(SidebarTab tab) {
  setDetailSidebarVisible(true);
  sidebar_.applyTabSelection(tab, /*syncChatModeToTimeline=*/true, /*persistPreference=*/true);
}

void MainWindowContentController::historyMode(HistoryMode&, bool didActivate) {
  timeline_.setInteractionEnabled(!didActivate);
  sidebar_.setInteractionEnabled(!didActivate);
}

void MainWindowContentController::viewDidAppear() { restoreSidebarWidth(); }

void MainWindowContentController::splitViewDidResizeSubviews(bool isUserDrag) {
  if (splitView_.isSidebarCollapsed() || !isUserDrag) return;
  const double width = sidebar_.viewWidth();
  if (width > 0) defaults_.setDouble(kDetailSidebarWidthKey, width);
}

void MainWindowContentController::restoreSidebarWidth() {
  if (splitView_.isSidebarCollapsed()) return;
  const double totalWidth = splitView_.width();
  // Not laid out yet: the restore comes again when the content appears or the sidebar is shown.
  if (!(totalWidth > 0)) return;
  double stored = defaults_.doubleValue(kDetailSidebarWidthKey);
  if (!(stored > 0)) stored = kDefaultSidebarWidth;
  splitView_.setDividerPosition(sidebarDividerPosition(totalWidth, stored));
}

double MainWindowContentController::restoredSidebarWidth(double totalWidth, double storedSidebarWidth) {
  // A stored 665 in a total of 1200 gives 600, half the total; in a total of 800 the upper bound
  // stays 450, not 400. NaN fails the comparison below and gives 450.
  const double upper = std::max(kMinimumSidebarWidth, totalWidth / 2);
  if (!(storedSidebarWidth >= kMinimumSidebarWidth)) return kMinimumSidebarWidth;
  return std::min(storedSidebarWidth, upper);
}

double MainWindowContentController::sidebarDividerPosition(double totalWidth, double storedSidebarWidth) {
  if (!(totalWidth > 0)) return 0;
  // A total of 1200 with 665 stored puts the divider at 600; a total of 400 would give 400 - 450 =
  // -50 and becomes 0.
  return std::max(0.0, totalWidth - restoredSidebarWidth(totalWidth, storedSidebarWidth));
}

}  // namespace quorvel
