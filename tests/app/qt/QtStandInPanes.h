// Panes for the tests that need a main window but not the program's panes: a timeline and a detail
// sidebar that hold only what the window calls, the 44-point status strip, a toolbar that records
// its setup and an onboarding with nothing to show. Each answers the walkthrough with its own
// widget's bounds for its steps, so the tour can be seen. Main thread only.
#pragma once

#include <QLabel>
#include <QToolBar>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app/qt/QtMainWindow.h"
#include "app/qt/QtWalkthroughCard.h"
#include "app/window/MainWindowPanes.h"

namespace quorvel::testing_support {

// The anchor of the widget's whole bounds when the step is one of the pane's, else nothing.
inline std::optional<WalkthroughAnchor> wholeWidgetAnchor(const QtWidgetAnchorView& view,
                                                          QuorvelWalkthroughStep step,
                                                          QuorvelWalkthroughStep first,
                                                          QuorvelWalkthroughStep last,
                                                          WalkthroughAnchorEdge edge) {
  if (step < first || step > last || view.widget() == nullptr) return std::nullopt;
  return WalkthroughAnchor{&view, view.bounds(), edge};
}

inline void addCentredLabel(QWidget* widget, const QString& text) {
  auto* layout = new QVBoxLayout(widget);
  auto* label = new QLabel(text, widget);
  label->setAlignment(Qt::AlignCenter);
  label->setEnabled(false);
  layout->addWidget(label);
}

// The timeline's place: interaction is the widget's enabled state; item commands have no items.
class QtTimelineStandIn final : public QWidget, public TimelinePane {
 public:
  explicit QtTimelineStandIn(QWidget* parent) : QWidget(parent) {
    setObjectName("quorvel.main.timeline");
    // Takes the keyboard, as the timeline's table does, so keys reach the window's panes.
    setFocusPolicy(Qt::StrongFocus);
    addCentredLabel(this, "Timeline");
  }

  bool isInteractionEnabled() const override { return isEnabled(); }
  void setInteractionEnabled(bool enabled) override { setEnabled(enabled); }
  asio::awaitable<void> confirmDelete(std::vector<std::int64_t>) override { co_return; }
  asio::awaitable<void> moveBrowserClipsToOtherSet(std::vector<std::int64_t>) override { co_return; }
  void exportMarkdownFromContextMenu(const std::vector<std::int64_t>&) override {}
  void toggleQuickLookFromItemMenu() override {}
  void toggleStarForSelected() override {}
  void regenerateTitleTagsAndSummaryFromItemMenu(const std::vector<std::int64_t>&) override {}
  void generateFullSummaryForSelectionFromItemMenu(const std::vector<std::int64_t>&) override {}
  void reextractHTMLForSelectedItemFromDeveloperMenu() override {}
  // The stand-in stands for the table: its own keyboard focus.
  bool isTableFocused() const override { return hasFocus(); }
  bool isQuickLookShowing() const override { return false; }
};

// The detail sidebar's place: it keeps the current tab; no conversation can be loaded.
class QtSidebarStandIn final : public QWidget, public SidebarPane {
 public:
  explicit QtSidebarStandIn(QWidget* parent) : QWidget(parent) {
    setObjectName("quorvel.main.sidebar");
    addCentredLabel(this, "Summary \u00b7 Original \u00b7 Chat");
  }

  SidebarTab currentTab() const { return currentTab_; }

  void applyTabSelection(SidebarTab tab, bool, bool) override { currentTab_ = tab; }
  void setInteractionEnabled(bool enabled) override { setEnabled(enabled); }
  asio::awaitable<void> startFreshChatFromToolbar(bool) override {
    currentTab_ = SidebarTab::chat;
    co_return;
  }
  asio::awaitable<bool> loadHistorySessionFromDeepLink(std::int64_t) override { co_return false; }
  bool isTabEnabled(SidebarTab) const override { return isEnabled(); }
  bool isRegenerateSummaryEnabled() const override { return false; }
  void triggerManualRegenerationFromMenu() override {}
  double viewWidth() const override { return width(); }
  // The whole pane, below which the card opens, for the three sidebar steps.
  std::optional<WalkthroughAnchor> walkthroughAnchor(QuorvelWalkthroughStep step) const override {
    return wholeWidgetAnchor(anchorView_, step, QuorvelWalkthroughStep::sidebarSummary,
                             QuorvelWalkthroughStep::sidebarChat, WalkthroughAnchorEdge::bottom);
  }

 private:
  SidebarTab currentTab_ = SidebarTab::summary;
  QtWidgetAnchorView anchorView_{this};
};

// The status bar's place below the split view.
class QtStatusStripStandIn final : public QWidget, public MainWindowStatusBar {
 public:
  static constexpr int kHeight = 44;
  explicit QtStatusStripStandIn(QWidget* parent) : QWidget(parent) {
    setObjectName("quorvel.main.status");
    setFixedHeight(kHeight);
  }
  void invalidate() override {}
  // The whole strip, above which the card opens, for the five status steps.
  std::optional<WalkthroughAnchor> walkthroughAnchor(QuorvelWalkthroughStep step) const override {
    return wholeWidgetAnchor(anchorView_, step, QuorvelWalkthroughStep::statusOpenRouter,
                             QuorvelWalkthroughStep::statusCost, WalkthroughAnchorEdge::top);
  }

 private:
  QtWidgetAnchorView anchorView_{this};
};

// A toolbar without items; setup runs once.
class ToolbarStandIn final : public MainWindowToolbar {
 public:
  void setup() override { didSetup_ = true; }
  bool didSetup() const { return didSetup_; }
  // The toolbar widget the walkthrough's toolbar steps point at.
  void setToolbarWidget(QWidget* toolbar) { anchorView_.setWidget(toolbar); }
  // The whole toolbar, below which the card opens, for the nine toolbar steps.
  std::optional<WalkthroughAnchor> walkthroughAnchor(QuorvelWalkthroughStep step) const override {
    return wholeWidgetAnchor(anchorView_, step, QuorvelWalkthroughStep::chatWithKnowledgeBase,
                             QuorvelWalkthroughStep::chatWithAll, WalkthroughAnchorEdge::bottom);
  }

 private:
  bool didSetup_ = false;
  QtWidgetAnchorView anchorView_;
};

// No onboarding to show.
class OnboardingStandIn final : public OnboardingPresenting {
 public:
  void present(MainWindowSurface&, bool) override {}
};

// A main window of stand-ins, each pane replaced where a test gives its own maker. The toolbar and
// onboarding stand-ins live here: keep this as long as the window.
struct QtStandInPanes {
  ToolbarStandIn toolbar;
  OnboardingStandIn onboarding;

  std::unique_ptr<QtMainWindow> makeWindow(QuorvelWalkthroughCoordinator::Options walkthrough = {},
                                           QtMainWindow::MakeToolbar makeToolbar = {}) {
    auto timeline = [](QWidget* parent) {
      auto* pane = new QtTimelineStandIn(parent);
      return QtMainWindow::TimelineSlot{pane, pane};
    };
    auto sidebar = [](QWidget* parent) {
      auto* pane = new QtSidebarStandIn(parent);
      return QtMainWindow::SidebarSlot{pane, pane};
    };
    if (!makeToolbar) {
      makeToolbar = [this](QToolBar& bar, SidebarPane&) -> MainWindowToolbar* {
        toolbar.setToolbarWidget(&bar);
        return &toolbar;
      };
    }
    auto status = [](QWidget* parent) {
      auto* strip = new QtStatusStripStandIn(parent);
      return QtMainWindow::StatusBarSlot{strip, strip};
    };
    auto window = std::make_unique<QtMainWindow>(std::move(walkthrough), timeline, sidebar, makeToolbar, status);
    window->setOnboarding(&onboarding);
    return window;
  }
};

}  // namespace quorvel::testing_support
