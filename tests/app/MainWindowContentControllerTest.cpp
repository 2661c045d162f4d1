// The main window's content over recording panes and settings on a temporary file: sidebar
// visibility and its setting, the divider's restore, width persistence after a user's drag only,
// and history mode disabling both panes.
#include "app/window/MainWindowContentController.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "app/RecordingWindowParts.h"
#include "platform/UserDefaults.h"
#include "search/HistoryMode.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Selection = std::tuple<SidebarTab, bool, bool>;

// Setters only store what they are given and report nothing back, so each divider position in the
// list is one call by the controller. A test that wants a resize has to call the controller
// itself.
struct RecordingSplitView : MainWindowSplitView {
  bool isSidebarCollapsed() const override { return collapsed; }
  void setSidebarCollapsed(bool value) override { collapsed = value; }
  double width() const override { return totalWidth; }
  void setDividerPosition(double position) override { dividerPositions.push_back(position); }

  bool collapsed = false;
  double totalWidth = 1600;
  std::vector<double> dividerPositions;
};

struct RecordingSidebar : SidebarPane {
  void applyTabSelection(SidebarTab tab, bool sync, bool persist) override {
    // The tuple keeps the order of the parameters: tab, sync, persist.
    selections.emplace_back(tab, sync, persist);
  }
  void setInteractionEnabled(bool value) override { enabled = value; }
  asio::awaitable<void> startFreshChatFromToolbar(bool) override { co_return; }
  asio::awaitable<bool> loadHistorySessionFromDeepLink(std::int64_t) override { co_return false; }
  bool isTabEnabled(SidebarTab) const override { return enabled; }
  bool isRegenerateSummaryEnabled() const override { return false; }
  void triggerManualRegenerationFromMenu() override {}
  double viewWidth() const override { return width; }
  std::optional<WalkthroughAnchor> walkthroughAnchor(QuorvelWalkthroughStep) const override {
    return std::nullopt;
  }

  bool enabled = true;
  double width = 665;
  std::vector<Selection> selections;
};

// ---- The divider rule -----------------------------------------------------------------------------

TEST(MainWindowContentControllerTest, DividerLeavesTheStoredWidthClampedToAtLeast450AndAtMostHalf) {
  struct Case {
    double totalWidth;
    double stored;
    double sidebarWidth;
    double divider;
  };
  // The stored width is cut to half the total first and then raised to 450, so the minimum wins:
  // at 800 the half is 400, yet the sidebar gets 450 and the divider 350. At 400 the sidebar would
  // need more than there is, and the divider stops at 0 instead of -50. The pair 800 and 801 tests
  // the edge of the half.
  const std::vector<Case> cases = {
      {1600, 665, 665, 935}, {1200, 665, 600, 600},  {800, 665, 450, 350},  {1600, 300, 450, 1150},
      {400, 665, 450, 0},    {1600, 450, 450, 1150}, {1600, 800, 800, 800}, {1600, 801, 800, 800},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(MainWindowContentController::restoredSidebarWidth(c.totalWidth, c.stored),
                     c.sidebarWidth)
        << c.totalWidth << " " << c.stored;
    EXPECT_DOUBLE_EQ(MainWindowContentController::sidebarDividerPosition(c.totalWidth, c.stored), c.divider)
        << c.totalWidth << " " << c.stored;
  }
  // A split view not laid out yet, or a width that is no number, puts the divider at 0.
  for (const double width : {0.0, -10.0, std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_DOUBLE_EQ(MainWindowContentController::sidebarDividerPosition(width, 665), 0) << width;
  }
  // A stored width that is no number falls back to the minimum, not to the registered 665.
  EXPECT_DOUBLE_EQ(
      MainWindowContentController::restoredSidebarWidth(1600, std::numeric_limits<double>::quiet_NaN()), 450);
}

// ---- The controller ---------------------------------------------------------------------------------

class MainWindowContentControllerFixture : public testing::Test {
 protected:
  MainWindowContentControllerFixture() : defaults(temp / "settings.json") {
    // These are registered defaults, not stored values: reads fall back to them, but they do not
    // count as written. Several tests rely on that to tell "nothing was saved" from "the same
    // value was saved".
    defaults.registerDefaults({{"showDetailSidebar", true}, {"detailSidebarWidth", 665}});
  }

  // Kept out of the constructor so that a test can set history mode or a setting before the
  // controller exists.
  void create() {
    controller = MainWindowContentController::create(historyMode, timeline, sidebar, splitView, defaults);
  }

  // Asks for a written value. boolean() would not do, as it also answers from the registered
  // default.
  bool storedVisibility() { return defaults.storedValues().contains("showDetailSidebar"); }

  // Declared before defaults because members are initialized in this order and the settings path
  // is built from it; it also outlives the settings on the way out.
  testing_support::TempDir temp;
  platform::UserDefaults defaults;
  HistoryMode historyMode;
  testing_support::MenuTestTimeline timeline;
  RecordingSidebar sidebar;
  RecordingSplitView splitView;
  std::shared_ptr<MainWindowContentController> controller;
};

TEST_F(MainWindowContentControllerFixture, RestoreUsesTheStoredWidthAndReadsZeroOrLessOrNothingAs665) {
  struct Case {
    std::optional<double> stored;
    double divider;
  };
  // The split view is 1600 wide: a stored 700 puts the divider at 900, and the other rows fall
  // back to 665, which gives 935.
  const std::vector<Case> cases = {{700, 900}, {0, 935}, {-20, 935}, {std::nullopt, 935}};
  create();
  for (const Case& c : cases) {
    if (c.stored) {
      defaults.setDouble("detailSidebarWidth", *c.stored);
    } else {
      defaults.remove("detailSidebarWidth");  // the registered 665
    }
    // Each row must produce exactly one position, so those of the row before are dropped.
    splitView.dividerPositions.clear();
    controller->viewDidAppear();
    EXPECT_EQ(splitView.dividerPositions, std::vector<double>{c.divider}) << c.stored.value_or(-1);
  }
}

TEST_F(MainWindowContentControllerFixture, NothingMovesBeforeLayoutOrWhileCollapsedAndShowingRestoresLater) {
  create();
  splitView.totalWidth = 0;
  controller->viewDidAppear();
  EXPECT_TRUE(splitView.dividerPositions.empty());

  splitView.totalWidth = 1200;
  splitView.collapsed = true;
  controller->viewDidAppear();
  EXPECT_TRUE(splitView.dividerPositions.empty());

  // Showing the sidebar makes up for the skipped restore. Half of 1200 is less than 665, so the
  // divider lands at 600.
  controller->setDetailSidebarVisible(true);
  EXPECT_FALSE(splitView.collapsed);
  EXPECT_EQ(splitView.dividerPositions, std::vector<double>{600});
}

TEST_F(MainWindowContentControllerFixture, VisibilityChangesTheSplitViewAndTheSettingOnlyWhenTheyDiffer) {
  create();
  // Both already say visible: nothing is written, no divider moves.
  controller->setDetailSidebarVisible(true);
  EXPECT_FALSE(storedVisibility());
  EXPECT_TRUE(splitView.dividerPositions.empty());

  controller->setDetailSidebarVisible(false);
  EXPECT_TRUE(splitView.collapsed);
  EXPECT_FALSE(defaults.boolean("showDetailSidebar"));
  EXPECT_TRUE(storedVisibility());
  EXPECT_TRUE(splitView.dividerPositions.empty());

  // The setting already says visible (written elsewhere): only the split view follows.
  defaults.setBool("showDetailSidebar", true);
  controller->setDetailSidebarVisible(true);
  EXPECT_FALSE(splitView.collapsed);
  EXPECT_EQ(splitView.dividerPositions, std::vector<double>{935});
}

TEST_F(MainWindowContentControllerFixture, TabRequestsShowTheSidebarTransientOrAsTheUsersChoice) {
  create();
  // Hidden before each request, so that either request has to show the sidebar on its own.
  controller->setDetailSidebarVisible(false);
  controller->openTransientSidebarTab(SidebarTab::original);
  EXPECT_FALSE(splitView.collapsed);
  // Even the transient request writes the visibility setting. Only the tab is transient: it is
  // passed on with sync and persist both false, against both true for the user's choice.
  EXPECT_TRUE(defaults.boolean("showDetailSidebar"));
  controller->setDetailSidebarVisible(false);
  controller->selectUserPreferredSidebarTab(SidebarTab::chat);
  EXPECT_FALSE(splitView.collapsed);
  EXPECT_EQ(sidebar.selections,
            (std::vector<Selection>{{SidebarTab::original, false, false}, {SidebarTab::chat, true, true}}));
}

TEST_F(MainWindowContentControllerFixture, OnlyAUsersDragOfAVisibleSidebarSavesItsWidth) {
  struct Case {
    bool collapsed;
    bool userDrag;
    double viewWidth;
    double stored;
  };
  const std::vector<Case> cases = {
      {false, true, 512, 512},
      {false, false, 700, 665},  // the window was resized
      {true, true, 700, 665},    // collapsed
      {false, true, 0, 665},     // not laid out
  };
  create();
  for (const Case& c : cases) {
    // Removing the value makes 665 the answer whenever nothing was written, so a refused save is
    // told apart from the 512 of the first row.
    defaults.remove("detailSidebarWidth");
    splitView.collapsed = c.collapsed;
    sidebar.width = c.viewWidth;
    controller->splitViewDidResizeSubviews(c.userDrag);
    EXPECT_DOUBLE_EQ(defaults.doubleValue("detailSidebarWidth"), c.stored)
        << c.collapsed << c.userDrag << c.viewWidth;
  }
}

TEST_F(MainWindowContentControllerFixture, HistoryModeDisablesBothPanesFromCreationAndWhileActive) {
  // Active before the controller is created, so the panes must be disabled from the current state
  // and not only on a later change.
  historyMode.setActive(true);
  create();
  EXPECT_FALSE(timeline.enabled);
  EXPECT_FALSE(sidebar.enabled);

  historyMode.setActive(false);
  EXPECT_TRUE(timeline.enabled);
  EXPECT_TRUE(sidebar.enabled);
  historyMode.setActive(true);
  EXPECT_FALSE(timeline.enabled);
  EXPECT_FALSE(sidebar.enabled);

  // History mode holds the controller weakly: once released it is not called.
  controller.reset();
  // A live controller would enable the timeline again at this point, as it did above; staying
  // disabled shows that nothing was called.
  historyMode.setActive(false);
  EXPECT_FALSE(timeline.enabled);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
