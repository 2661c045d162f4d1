// Stand-ins for the main window's panes until their subsystems exist: a timeline and a detail
// sidebar that hold only what the window calls, the 44-point status strip, and toolbar and
// onboarding stand-ins with nothing to show. Until the real controls exist, each pane answers the
// walkthrough with its own widget's bounds for its steps, so the tour can be seen. Main thread only.
#pragma once

#include "app/MainWindowPanes.h"
#include "app/qt/QtWalkthroughCard.h"
#include "ui/timeline/QuickLookPresenting.h"

#include <QWidget>

#include <cstdint>
#include <vector>

namespace quorvel {

// The timeline's place: interaction is the widget's enabled state; item commands have no items.
// Whether Quick Look shows is the Quick Look window's answer (one that never shows until it
// exists).
class QtTimelinePlaceholder final : public QWidget, public TimelinePane {
  Q_OBJECT
 public:
  explicit QtTimelinePlaceholder(QWidget* parent = nullptr,
                                 QuickLookPresenting& quickLook = QuickLookPresenting::neverShowing());

  bool isInteractionEnabled() const override;
  void setInteractionEnabled(bool enabled) override;
  asio::awaitable<void> confirmDelete(std::vector<std::int64_t> itemIds) override;
  asio::awaitable<void> moveBrowserClipsToOtherSet(std::vector<std::int64_t> itemIds) override;
  void exportMarkdownFromContextMenu(const std::vector<std::int64_t>& itemIds) override;
  void toggleQuickLookFromItemMenu() override;
  void toggleStarForSelected() override;
  void regenerateTitleTagsAndSummaryFromItemMenu(const std::vector<std::int64_t>& itemIds) override;
  void generateFullSummaryForSelectionFromItemMenu(const std::vector<std::int64_t>& itemIds) override;
  void reextractHTMLForSelectedItemFromDeveloperMenu() override;
  // The placeholder stands for the table: its own keyboard focus.
  bool isTableFocused() const override { return hasFocus(); }
  bool isQuickLookShowing() const override { return quickLook_.isShowing(); }

 private:
  QuickLookPresenting& quickLook_;
};

// The detail sidebar's place: it keeps the current tab; no conversation can be loaded yet.
class QtSidebarPlaceholder final : public QWidget, public SidebarPane {
  Q_OBJECT
 public:
  explicit QtSidebarPlaceholder(QWidget* parent = nullptr);

  SidebarTab currentTab() const { return currentTab_; }

  void applyTabSelection(SidebarTab tab, bool syncChatModeToTimeline, bool persistPreference) override;
  void setInteractionEnabled(bool enabled) override;
  asio::awaitable<void> startFreshChatFromToolbar(bool preservingContext) override;
  asio::awaitable<bool> loadHistorySessionFromDeepLink(std::int64_t sessionId) override;
  bool isTabEnabled(SidebarTab tab) const override;
  bool isRegenerateSummaryEnabled() const override;
  void triggerManualRegenerationFromMenu() override;
  double viewWidth() const override;
  // The whole pane, below which the card opens, for the three sidebar steps.
  std::optional<WalkthroughAnchor> walkthroughAnchor(QuorvelWalkthroughStep step) const override;

 private:
  SidebarTab currentTab_ = SidebarTab::summary;
  QtWidgetAnchorView anchorView_{this};
};

// The status bar's place below the split view.
class QtStatusStrip final : public QWidget, public MainWindowStatusBar {
  Q_OBJECT
 public:
  static constexpr int kHeight = 44;
  explicit QtStatusStrip(QWidget* parent = nullptr);
  void invalidate() override {}
  // The whole strip, above which the card opens, for the five status steps.
  std::optional<WalkthroughAnchor> walkthroughAnchor(QuorvelWalkthroughStep step) const override;

 private:
  QtWidgetAnchorView anchorView_{this};
};

// The toolbar has no items yet; setup runs once.
class PlaceholderToolbarController final : public MainWindowToolbar {
 public:
  void setup() override { didSetup_ = true; }
  bool didSetup() const { return didSetup_; }
  // The toolbar widget the walkthrough's toolbar steps point at.
  void setToolbarWidget(QWidget* toolbar) { anchorView_.setWidget(toolbar); }
  // The whole toolbar, below which the card opens, for the nine toolbar steps; nothing without a
  // toolbar widget.
  std::optional<WalkthroughAnchor> walkthroughAnchor(QuorvelWalkthroughStep step) const override;

 private:
  bool didSetup_ = false;
  QtWidgetAnchorView anchorView_;
};

// There is no onboarding to show yet.
class PlaceholderOnboarding final : public OnboardingPresenting {
 public:
  void present(MainWindowSurface&, bool) override {}
};

}  // namespace quorvel
