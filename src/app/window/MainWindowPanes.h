// What the main window's controllers drive, each as the narrow interface they call: the window
// itself, its split view, the timeline and sidebar panes, the toolbar, the status bar, the
// walkthrough and the onboarding. The Qt layer implements them; tests pass recording fakes. Main
// queue only.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/window/MainWindowFrame.h"
#include "ui/sidebar/SidebarTab.h"

namespace quorvel {

// The sidebar's tabs are the sidebar controller's SidebarTab (ui/sidebar/SidebarTab.h), in the order
// of its tab control.

enum class WalkthroughMode { manual, onboardingExcerpt };

// The steps of the guided walkthrough with their raw values, in the order of the manual tour: the
// toolbar's controls (1 to 9), the sidebar's tabs (10 to 12), the status bar's views (13 to 17).
enum class QuorvelWalkthroughStep {
  chatWithKnowledgeBase = 1,
  sources = 2,
  titles = 3,
  searchScope = 4,
  searchFuzzy = 5,
  searchField = 6,
  searchAdvanced = 7,
  chatWithSelection = 8,
  chatWithAll = 9,
  sidebarSummary = 10,
  sidebarOriginal = 11,
  sidebarChat = 12,
  statusOpenRouter = 13,
  statusNetwork = 14,
  statusRetry = 15,
  statusPipelineInfo = 16,
  statusCost = 17,
};

// The edge of an anchor's rectangle that a walkthrough card opens at. The toolbar and the sidebar
// answer the bottom edge (the card opens below them), the status bar the top edge (above it).
enum class WalkthroughAnchorEdge { bottom, top };

// A view a walkthrough card can point at, as the Qt layer measures it.
class WalkthroughAnchorView {
 public:
  virtual ~WalkthroughAnchorView() = default;
  // The view and every view above it are shown in a window on screen: only then can a card point
  // at it.
  virtual bool isShownInWindow() const = 0;
  // A rectangle given in the view's own coordinates, in global screen coordinates.
  virtual FrameRect rectOnScreen(const FrameRect& rect) const = 0;
};

// Where a walkthrough step's card points: a view, a rectangle in the view's own coordinates and the
// edge of that rectangle the card opens at. The view belongs to the pane that answered.
struct WalkthroughAnchor {
  const WalkthroughAnchorView* view = nullptr;
  FrameRect rect;
  WalkthroughAnchorEdge edge = WalkthroughAnchorEdge::bottom;
};

// The top-level window.
class MainWindowSurface {
 public:
  virtual ~MainWindowSurface() = default;
  virtual FrameRect frame() const = 0;
  virtual void setFrame(const FrameRect& frame) = 0;
  // The main screen's full rectangle, or nothing when there is no screen.
  virtual std::optional<FrameRect> mainScreen() const = 0;
  // The full rectangles of every screen.
  virtual std::vector<FrameRect> screens() const = 0;
  virtual FrameSize contentSize() const = 0;
  virtual void setContentSize(const FrameSize& size) = 0;
  virtual FrameSize minimumContentSize() const = 0;
  virtual void setMinimumContentSize(const FrameSize& size) = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual bool isVisible() const = 0;
  // Brings the window in front of the others and gives it the keyboard.
  virtual void makeKeyAndOrderFront() = 0;
};

// The split view of the timeline (left) and the detail sidebar (right).
class MainWindowSplitView {
 public:
  virtual ~MainWindowSplitView() = default;
  virtual bool isSidebarCollapsed() const = 0;
  // Hiding the sidebar leaves the window's size: the timeline takes the room.
  virtual void setSidebarCollapsed(bool collapsed) = 0;
  virtual double width() const = 0;
  // Moves the divider between the panes to the given distance from the left edge.
  virtual void setDividerPosition(double position) = 0;
};

// The timeline pane.
class TimelinePane {
 public:
  virtual ~TimelinePane() = default;
  virtual bool isInteractionEnabled() const = 0;
  virtual void setInteractionEnabled(bool enabled) = 0;
  virtual asio::awaitable<void> confirmDelete(std::vector<std::int64_t> itemIds) = 0;
  virtual asio::awaitable<void> moveBrowserClipsToOtherSet(std::vector<std::int64_t> itemIds) = 0;
  virtual void exportMarkdownFromContextMenu(const std::vector<std::int64_t>& itemIds) = 0;
  virtual void toggleQuickLookFromItemMenu() = 0;
  // Stars the selected item rows, or unstars them when all are starred.
  virtual void toggleStarForSelected() = 0;
  virtual void regenerateTitleTagsAndSummaryFromItemMenu(const std::vector<std::int64_t>& itemIds) = 0;
  virtual void generateFullSummaryForSelectionFromItemMenu(const std::vector<std::int64_t>& itemIds) = 0;
  virtual void reextractHTMLForSelectedItemFromDeveloperMenu() = 0;

  // ---- What the menus read; the defaults stand for a pane without a table -----------------------

  // The timeline's table view has the keyboard focus.
  virtual bool isTableFocused() const { return false; }
  // The Quick Look window is on screen.
  virtual bool isQuickLookShowing() const { return false; }
  // Nothing when no item row is selected or there is no table coordinator; true when at least one
  // selected item is not starred; false when all are.
  virtual std::optional<bool> shouldStarSelectedItems() const { return std::nullopt; }
  // The ids without YouTube items in online mode (order kept), unchanged in mixed mode; nothing
  // when there is no table coordinator.
  virtual std::optional<std::vector<std::int64_t>> filterFullSummaryItemIdsForOnlineMode(
      const std::vector<std::int64_t>& /*itemIds*/) const {
    return std::nullopt;
  }
};

// The detail sidebar pane.
class SidebarPane {
 public:
  virtual ~SidebarPane() = default;
  // Shows the tab; persistPreference saves it as the preferred tab, syncChatModeToTimeline pushes the
  // chat's retrieval mode to the timeline.
  virtual void applyTabSelection(SidebarTab tab, bool syncChatModeToTimeline, bool persistPreference) = 0;
  // False covers the pane and dims its views.
  virtual void setInteractionEnabled(bool enabled) = 0;
  // Opens the Chat tab with a new conversation (over the whole library with false).
  virtual asio::awaitable<void> startFreshChatFromToolbar(bool preservingContext) = 0;
  // Opens the Chat tab on the built-in documentation once it is ready; a pane without a chat
  // does nothing.
  virtual asio::awaitable<void> startHelpDocsChatFromToolbar() { co_return; }
  // True when the stored conversation was loaded into the chat; false changes nothing.
  virtual asio::awaitable<bool> loadHistorySessionFromDeepLink(std::int64_t sessionId) = 0;
  virtual bool isTabEnabled(SidebarTab tab) const = 0;
  virtual bool isRegenerateSummaryEnabled() const = 0;
  virtual void triggerManualRegenerationFromMenu() = 0;
  virtual double viewWidth() const = 0;
  // For sidebarSummary, sidebarOriginal and sidebarChat: the tab control, the rectangle of the
  // step's tab in it and the bottom edge; nothing for any other step.
  virtual std::optional<WalkthroughAnchor> walkthroughAnchor(QuorvelWalkthroughStep step) const = 0;
};

class MainWindowToolbar {
 public:
  virtual ~MainWindowToolbar() = default;
  // Prepares the toolbar's items; later calls do nothing.
  virtual void setup() = 0;
  // For the first nine steps: the step's toolbar control, its bounds and the bottom edge; nothing
  // for any other step. The control need not be in a window.
  virtual std::optional<WalkthroughAnchor> walkthroughAnchor(QuorvelWalkthroughStep step) const = 0;
};

class MainWindowStatusBar {
 public:
  virtual ~MainWindowStatusBar() = default;
  // Stops the status bar's tasks and observers.
  virtual void invalidate() = 0;
  // For the last five steps: the step's status-bar view, its bounds and the top edge; nothing for
  // any other step.
  virtual std::optional<WalkthroughAnchor> walkthroughAnchor(QuorvelWalkthroughStep step) const = 0;
};

class WalkthroughCoordinating {
 public:
  virtual ~WalkthroughCoordinating() = default;
  virtual bool isRunning() const = 0;
  virtual void finishFromKeyboard() = 0;
  // Return or Right on a card of the manual tour: on as its "Next" goes, or its "Done" on a card
  // without one. False when no such card is up (the excerpt goes on by itself).
  virtual bool advanceFromKeyboard() = 0;
  virtual void start(WalkthroughMode mode) = 0;
  virtual void stop() = 0;
};

class OnboardingPresenting {
 public:
  virtual ~OnboardingPresenting() = default;
  // Shows the onboarding as a sheet on the window, replaying the intro when forceIntroReplay is true.
  virtual void present(MainWindowSurface& window, bool forceIntroReplay) = 0;
};

// The parts of one main window; every pointer is required and outlives the controllers.
struct MainWindowParts {
  MainWindowSurface* window = nullptr;
  MainWindowSplitView* splitView = nullptr;
  TimelinePane* timeline = nullptr;
  SidebarPane* sidebar = nullptr;
  MainWindowToolbar* toolbar = nullptr;
  MainWindowStatusBar* statusBar = nullptr;
  WalkthroughCoordinating* walkthrough = nullptr;
  OnboardingPresenting* onboarding = nullptr;
};

}  // namespace quorvel
